// Wide strings, code-page conversion and wide formatting.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_internal.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Converts text between UTF-16 and UTF-8 or Latin-1, compares and copies NUL-terminated wide
// strings, and formats them printf-style. The conversions share two decoders, NextCodePoint for
// UTF-16 and NextUtf8 for UTF-8, which advance the caller's index and so decide how far each step
// moves. The std::string helpers always mean UTF-8, while the Win32-style pair chooses between
// UTF-8 and Latin-1 on each call. That choice rests on AnsiIsLatin1, whose cached answer is the
// one piece of state kept between calls.
constexpr char16_t kReplacement = 0xFFFD;
constexpr DWORD kMbErrInvalidChars = 0x00000008;
constexpr DWORD kNoUnicodeTranslation = 1113;
// Counts the terminator: wvsprintfW stores at most 1023 units and then the NUL, so an output
// buffer of 1024 units fits whatever the arguments are.
constexpr int kWsprintfLimit = 1024;

// The ANSI code page follows the locale's character set: ISO-8859-1 when the
// locale names it, UTF-8 otherwise.
bool AnsiIsLatin1() {
    // Evaluated once, at the first call; a later change to the environment does not alter the code
    // page of a running process.
    static const bool latin1 = [] {
        const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // An empty variable counts as unset, and the first non-empty one decides alone: with
            // LC_ALL set to a UTF-8 locale, a Latin-1 LANG is not looked at.
            if (value == nullptr || *value == 0) continue;
            std::string locale(value);
            // The cast to unsigned char matters: tolower is undefined for negative values other
            // than EOF.
            for (char& c : locale) c = (char)std::tolower((unsigned char)c);
            return locale.find("8859-1") != std::string::npos || locale.find("88591") != std::string::npos ||
                   locale.find("latin1") != std::string::npos;
        }
        return false;
    }();
    return latin1;
}

// Decodes one code point from UTF-16; unpaired surrogates become U+FFFD.
char32_t NextCodePoint(const char16_t* text, int length, int* index) {
    char16_t unit = text[(*index)++];
    // The bound is tested before the low half is read, so a high surrogate as the last unit counts
    // as unpaired.
    if (unit >= 0xD800 && unit <= 0xDBFF && *index < length) {
        char16_t low = text[*index];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++*index;
            // Each half carries ten bits above 0x10000. D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = U+1F600.
            return 0x10000 + (((char32_t)unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    // Only the unpaired unit has been consumed; what follows it is decoded on its own by the next
    // call.
    if (unit >= 0xD800 && unit <= 0xDFFF) return kReplacement;
    return unit;
}

// Returns the number of bytes stored, one to four; out needs room for four. U+20AC falls in the
// three-byte range and becomes E2 82 AC. The callers pass results of NextCodePoint, so a surrogate
// does not arrive here.
int EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes one UTF-8 sequence; returns false for a malformed one, consuming a
// single byte.
bool NextUtf8(const unsigned char* text, int length, int* index, char32_t* cp) {
    unsigned char lead = text[(*index)++];
    if (lead < 0x80) {
        *cp = lead;
        return true;
    }
    int extra = 0;
    char32_t value = 0;
    // The smallest value that needs this sequence length. Anything below it is an overlong form:
    // C0 80 decodes to 0, under 0x80, and is refused.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    if (*index + extra > length) return false;
    // *index stays just after the lead byte until the whole sequence has passed, which is what
    // limits a failure to one byte. A cut E2 82 therefore fails twice, and the replacing
    // converters give two U+FFFD for it.
    for (int i = 0; i < extra; ++i) {
        unsigned char next = text[*index + i];
        if ((next & 0xC0) != 0x80) return false;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *index += extra;
    *cp = value;
    return true;
}

// The count excludes the terminator. The text must be non-null and terminated; callers check for
// null first.
int WideLength(LPCWSTR text) {
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

std::string NbkWideToUtf8(LPCWSTR text) {
    if (text == nullptr) return std::string();
    return NbkWideToUtf8(std::u16string(text, (size_t)WideLength(text)));
}

std::string NbkWideToUtf8(const std::u16string& text) {
    std::string out;
    LPCWSTR units = (LPCWSTR)text.data();
    int length = (int)text.size();
    for (int i = 0; i < length;) {
        char buffer[4];
        int n = EncodeUtf8(NextCodePoint(units, length, &i), buffer);
        out.append(buffer, (size_t)n);
    }
    return out;
}

// On failure *out keeps what was decoded before the bad sequence, so the caller has to discard it.
// *badOffset is written only on failure.
bool NbkUtf8ToWideExact(const std::string& text, std::u16string* out, size_t* badOffset) {
    out->clear();
    const auto* bytes = (const unsigned char*)text.data();
    int length = (int)text.size();
    for (int i = 0; i < length;) {
        int start = i;
        char32_t cp;
        if (!NextUtf8(bytes, length, &i, &cp)) {
            *badOffset = (size_t)start;
            return false;
        }
        if (cp >= 0x10000) {
            // Splits a code point above U+FFFF into a surrogate pair: for U+1F600 the remainder is
            // 0xF600, whose upper ten bits give D83D and lower ten DE00.
            out->push_back((char16_t)(0xD800 + ((cp - 0x10000) >> 10)));
            out->push_back((char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out->push_back((char16_t)cp);
        }
    }
    return true;
}

std::u16string NbkUtf8ToWide(const std::string& text) {
    std::u16string out;
    const auto* bytes = (const unsigned char*)text.data();
    int length = (int)text.size();
    for (int i = 0; i < length;) {
        char32_t cp;
        // The index has moved one byte even on failure, so the loop advances through malformed
        // input and leaves one U+FFFD per rejected byte.
        if (!NextUtf8(bytes, length, &i, &cp)) cp = kReplacement;
        if (cp >= 0x10000) {
            out.push_back((char16_t)(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back((char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
    }
    return out;
}

// Returns the bytes written or, with cbMultiByte 0, the bytes needed, without touching the buffer.
// A negative cchWideChar means NUL-terminated and includes the terminator in the count; an
// explicit length converts exactly that many units, NULs among them. 0 means failure, with the
// reason in the last error.
NBK_PLATFORM_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                                LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                                LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 || (CodePage != CP_ACP && CodePage != CP_UTF8) ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool utf8 = CodePage == CP_UTF8 || !AnsiIsLatin1();
    // UTF-8 can encode every code point, so a default character has no meaning there. CP_ACP is
    // refused in the same way when the locale makes it UTF-8.
    if (utf8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int length = cchWideChar < 0 ? WideLength(lpWideCharStr) + 1 : cchWideChar;
    char fallback = lpDefaultChar ? *lpDefaultChar : '?';
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    int written = 0;
    for (int i = 0; i < length;) {
        char32_t cp = NextCodePoint(lpWideCharStr, length, &i);
        char buffer[4];
        int n;
        if (utf8) {
            n = EncodeUtf8(cp, buffer);
        } else {
            n = 1;
            // Latin-1 bytes equal the first 256 code points. A surrogate pair was decoded into one
            // code point, so it costs one fallback character, not two.
            buffer[0] = cp <= 0xFF ? (char)cp : fallback;
            if (cp > 0xFF && lpUsedDefaultChar) *lpUsedDefaultChar = TRUE;
        }
        if (cbMultiByte > 0) {
            // Tested for the whole sequence, so a character is never stored in part. What was
            // converted before it stays in the buffer although the call returns 0.
            if (written + n > cbMultiByte) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            std::memcpy(lpMultiByteStr + written, buffer, (size_t)n);
        }
        written += n;
    }
    return written;
}

// Mirrors WideCharToMultiByte: cchWideChar 0 asks for the count of units, a negative cbMultiByte
// includes the terminator. Malformed UTF-8 becomes U+FFFD unless the strict flag is given, which
// makes the call fail instead. In Latin-1 each byte is a character, so the flag has no effect
// there.
NBK_PLATFORM_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                                LPWSTR lpWideCharStr, int cchWideChar) {
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 || (CodePage != CP_ACP && CodePage != CP_UTF8) ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool utf8 = CodePage == CP_UTF8 || !AnsiIsLatin1();
    const auto* bytes = (const unsigned char*)lpMultiByteStr;
    int length = cbMultiByte < 0 ? (int)std::strlen(lpMultiByteStr) + 1 : cbMultiByte;
    int written = 0;
    for (int i = 0; i < length;) {
        char32_t cp;
        if (utf8) {
            if (!NextUtf8(bytes, length, &i, &cp)) {
                if (dwFlags & kMbErrInvalidChars) {
                    SetLastError(kNoUnicodeTranslation);
                    return 0;
                }
                cp = kReplacement;
            }
        } else {
            cp = bytes[i++];
        }
        char16_t units[2];
        int n = 1;
        if (cp >= 0x10000) {
            units[0] = (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
            units[1] = (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
            n = 2;
        } else {
            units[0] = (char16_t)cp;
        }
        if (cchWideChar > 0) {
            // A pair needs both units to fit; with one unit left the call fails rather than store
            // half of it.
            if (written + n > cchWideChar) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            for (int k = 0; k < n; ++k) lpWideCharStr[written + k] = units[k];
        }
        written += n;
    }
    return written;
}

NBK_PLATFORM_API int WINAPI lstrlenW(LPCWSTR lpString) { return lpString ? WideLength(lpString) : 0; }

// Compares code units by number, without regard to locale. A null string sorts before a non-null
// one, and two nulls are equal.
NBK_PLATFORM_API int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

char16_t NbkFoldCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return (char16_t)(c - u'a' + u'A');
    // In Latin-1 the capitals lie 0x20 below the small letters: 0xE9 becomes 0xC9. 0xF7 is the
    // division sign, whose counterpart 0xD7 is the multiplication sign, so it is left alone. 0xFF
    // has no capital within Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (char16_t)(c - 0x20);
    return c;
}

NBK_PLATFORM_API int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (;; ++a, ++b) {
        char16_t x = NbkFoldCase(*a), y = NbkFoldCase(*b);
        if (x != y) return x < y ? -1 : 1;
        // x equals y here, so one test finds the end of both strings.
        if (x == 0) return 0;
    }
}

NBK_PLATFORM_API LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr) return nullptr;
    int i = 0;
    // The test follows the copy, so the terminator is copied too; lpString1 must have room for it.
    do {
        lpString1[i] = lpString2[i];
    } while (lpString2[i++] != 0);
    return lpString1;
}

// iMaxLength counts the terminator: with 4, "hello" is stored as "hel" plus NUL. With 0 or less
// nothing is written, not even a terminator.
NBK_PLATFORM_API LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (lpString1 == nullptr || lpString2 == nullptr || iMaxLength <= 0) return lpString1;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i] != 0; ++i) lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

NBK_PLATFORM_API LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2) {
    if (lpString1 == nullptr || lpString2 == nullptr) return nullptr;
    lstrcpyW(lpString1 + WideLength(lpString1), lpString2);
    return lpString1;
}

NBK_PLATFORM_API int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list args) {
    if (lpOut == nullptr || lpFmt == nullptr) return 0;
    int out = 0;
    auto put = [&](char16_t c) {
        // Units beyond the limit are dropped silently, so formatting runs on and the arguments are
        // still consumed in order.
        if (out < kWsprintfLimit - 1) lpOut[out++] = c;
    };
    for (const char16_t* p = lpFmt; *p != 0; ++p) {
        if (*p != u'%') {
            put(*p);
            continue;
        }
        ++p;
        if (*p == u'%') {
            put(u'%');
            continue;
        }
        bool leftAlign = false, zeroPad = false;
        // Flags may come in either order and repeat. Zeros are taken here, before the width is
        // read, so "%08x" is zero padding with width 8.
        for (; *p == u'-' || *p == u'0'; ++p) (*p == u'-' ? leftAlign : zeroPad) = true;
        int width = 0;
        for (; *p >= u'0' && *p <= u'9'; ++p) width = width * 10 + (*p - u'0');
        bool narrow = false;
        if (*p == u'l') {
            // The "l" is accepted without effect: integers are read as 32 bits and %s is wide
            // already.
            ++p;
        } else if (*p == u'h') {
            narrow = true;
            ++p;
        }
        std::u16string piece;
        char16_t conversion = *p;
        // The format ended inside a specification. Leaving the loop here keeps its ++p from
        // stepping over the terminator.
        if (conversion == 0) break;
        switch (conversion) {
            case u's':
            case u'S': {
                // %s is wide in wsprintfW; %S and %hs are narrow.
                if (conversion == u'S' || narrow) {
                    const char* s = va_arg(args, const char*);
                    piece = NbkUtf8ToWide(s ? s : "(null)");
                } else {
                    const char16_t* s = va_arg(args, const char16_t*);
                    piece = s ? s : u"(null)";
                }
                break;
            }
            case u'c':
                piece.push_back((char16_t)va_arg(args, int));
                break;
            case u'd':
            case u'i':
            case u'u':
            case u'x':
            case u'X': {
                unsigned int raw = va_arg(args, unsigned int);
                bool negative = (conversion == u'd' || conversion == u'i') && (int)raw < 0;
                // Widened before negation, because the smallest int has no positive counterpart in
                // 32 bits.
                unsigned long long value = negative ? (unsigned long long)(-(long long)(int)raw) : raw;
                unsigned base = (conversion == u'x' || conversion == u'X') ? 16 : 10;
                const char* digits = conversion == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                char buffer[24];
                int n = 0;
                do {
                    // Digits come out lowest first and are read back in reverse below.
                    buffer[n++] = digits[value % base];
                    value /= base;
                } while (value != 0);
                if (negative) piece.push_back(u'-');
                // The sign takes part of the width: "%05d" with -42 has two digits and a sign, so
                // two zeros are added and the result is "-0042".
                int pad = zeroPad && !leftAlign ? width - n - (negative ? 1 : 0) : 0;
                for (int k = 0; k < pad; ++k) piece.push_back(u'0');
                while (n > 0) piece.push_back((char16_t)buffer[--n]);
                break;
            }
            default:
                // An unknown conversion is echoed with its percent sign and takes no argument.
                piece.push_back(u'%');
                piece.push_back(conversion);
                break;
        }
        int fill = width > (int)piece.size() ? width - (int)piece.size() : 0;
        if (!leftAlign)
            for (int k = 0; k < fill; ++k) put(u' ');
        for (char16_t c : piece) put(c);
        if (leftAlign)
            for (int k = 0; k < fill; ++k) put(u' ');
    }
    lpOut[out] = 0;
    return out;
}

NBK_PLATFORM_API int WINAPI wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
    va_list args;
    va_start(args, lpFmt);
    int n = wvsprintfW(lpOut, lpFmt, args);
    va_end(args);
    return n;
}

NBK_PLATFORM_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    // The variable only has to exist, even if empty, and is looked up at each call.
    if (std::getenv("NBK_DEBUG_OUTPUT") == nullptr || lpOutputString == nullptr) return;
    std::string text = NbkWideToUtf8(lpOutputString);
    std::fputs(text.c_str(), stderr);
}
