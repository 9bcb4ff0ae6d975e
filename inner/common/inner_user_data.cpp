/*
 * Seals a password into a block that can travel through the framework, and opens it again. The
 * block is the four tag bytes followed by what CryptProtectData returned; InnerBegin reads it back
 * when the framework supplies no password itself. Both directions keep to INNER_USER_DATA_LIMIT
 * and forbid any system prompt.
 */
#include "inner/common/inner_user_data.h"

#include "inner/common/inner_method.h"

namespace {

// "NBKI", then the protected UTF-16 password.
constexpr BYTE kTag[4] = {'N', 'B', 'K', 'I'};

}  // namespace

DWORD ProtectInnerPassword(const WCHAR* password, BYTE** userData, DWORD* size) {
    *userData = nullptr;
    *size = 0;
    DWORD chars = 0;
    while (chars < INNER_TEXT_CHARS - 1 && password[chars] != 0) ++chars;
    // The terminator is not sealed: "abc" is 6 bytes, and the reader adds the terminator again.
    DATA_BLOB plain = {chars * (DWORD)sizeof(WCHAR), (BYTE*)password};
    DATA_BLOB sealed = {};
    if (!CryptProtectData(&plain, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed)) {
        DWORD error = GetLastError();
        // A zero here would look like success to the caller.
        return error != 0 ? error : ERROR_INVALID_DATA;
    }
    DWORD total = sizeof(kTag) + sealed.cbData;
    // A block over the limit, which the reader would refuse, takes the same path as a failed
    // allocation.
    BYTE* block = total <= INNER_USER_DATA_LIMIT ? (BYTE*)LocalAlloc(LPTR, total) : nullptr;
    if (block != nullptr) {
        for (DWORD i = 0; i < sizeof(kTag); ++i) block[i] = kTag[i];
        for (DWORD i = 0; i < sealed.cbData; ++i) block[sizeof(kTag) + i] = sealed.pbData[i];
    }
    LocalFree(sealed.pbData);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *userData = block;
    *size = total;
    return 0;
}

DWORD UnprotectInnerPassword(const BYTE* userData, DWORD size, WCHAR* password) {
    password[0] = 0;
    // `<=` also refuses a bare tag with nothing sealed behind it.
    if (size <= sizeof(kTag) || size > INNER_USER_DATA_LIMIT) return ERROR_INVALID_DATA;
    for (DWORD i = 0; i < sizeof(kTag); ++i)
        if (userData[i] != kTag[i]) return ERROR_INVALID_DATA;
    DATA_BLOB sealed = {size - (DWORD)sizeof(kTag), (BYTE*)userData + sizeof(kTag)};
    DATA_BLOB plain = {};
    if (!CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain))
        return ERROR_INVALID_DATA;
    DWORD result = 0;
    DWORD chars = plain.cbData / sizeof(WCHAR);
    // An odd byte count cannot be UTF-16, and 256 characters would leave no place for the
    // terminator.
    if (plain.cbData % sizeof(WCHAR) != 0 || chars >= INNER_TEXT_CHARS) {
        result = ERROR_INVALID_DATA;
    } else {
        const BYTE* bytes = plain.pbData;
        for (DWORD i = 0; i < chars; ++i) password[i] = (WCHAR)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        password[chars] = 0;
    }
    WipeInnerSecret(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    return result;
}
