#include "host/wide_text.h"

std::u16string Utf8ToWide(const std::string& text) {
    if (text.empty()) return std::u16string();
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
