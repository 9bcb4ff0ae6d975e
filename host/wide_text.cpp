/*
 * Checks UTF-8 strictly and converts between UTF-8 and UTF-16, giving an empty string for whatever
 * cannot be converted.
 */
#include "host/wide_text.h"

#include <cstdint>

bool ValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = (unsigned char)text[i];
        // The lead byte's high bits give the number of continuation bytes; 4 marks a byte that
        // cannot start a character.
        size_t more = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 4;
        if (more == 4) return false;
        // Keeps the lead byte's payload bits: E2 82 AC has two more bytes, so the mask is 0x0F and
        // the point grows from 2 to 0x20AC.
        uint32_t point = more == 0 ? lead : lead & (0x3F >> more);
        for (size_t k = 1; k <= more; ++k) {
            if (i + k >= text.size() || ((unsigned char)text[i + k] & 0xC0) != 0x80) return false;
            point = point << 6 | ((unsigned char)text[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the 0x80 a two-byte form must reach, and is refused.
        if (point < smallest[more] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
        i += more + 1;
    }
    return true;
}

std::u16string Utf8ToWide(const std::string& text) {
    if (text.empty() || !ValidUtf8(text)) return std::u16string();
    // The first call only measures. With an explicit length the count includes no terminator.
    int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    if (count <= 0) return std::u16string();
    std::u16string wide((size_t)count, u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), reinterpret_cast<LPWSTR>(wide.data()), count);
    return wide;
}

std::string WideToUtf8(const WCHAR* text) {
    if (text == nullptr || text[0] == 0) return std::string();
    int length = lstrlenW(text);
    int count = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (count <= 0) return std::string();
    std::string narrow((size_t)count, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), count, nullptr, nullptr);
    return narrow;
}
