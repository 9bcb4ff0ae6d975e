/*
 * Reads a certificate name into a buffer the caller owns, asking CryptoAPI first for the size and
 * then for the text, and compares such names by length and character. Both outputs are cleared
 * first, so a failure leaves nothing to free.
 */
#include "trust/certificate_name.h"

DWORD ReadCertificateName(PCCERT_CONTEXT certificate, LPWSTR* name, DWORD* length) {
    return ReadCertificateNameOfType(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, nullptr, name, length);
}

DWORD ReadCertificateNameOfType(PCCERT_CONTEXT certificate, DWORD type, void* typePara, LPWSTR* name, DWORD* length) {
    *name = nullptr;
    *length = 0;
    DWORD needed = CertGetNameStringW(certificate, type, 0, typePara, nullptr, 0);
    // A missing name normally counts as 1, the terminator alone, and so succeeds with length 0.
    if (needed == 0) return ERROR_NO_DATA;
    LPWSTR buffer = (LPWSTR)LocalAlloc(LPTR, (SIZE_T)needed * sizeof(WCHAR));
    if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD written = CertGetNameStringW(certificate, type, 0, typePara, buffer, needed);
    if (written == 0 || written > needed) {
        LocalFree(buffer);
        return ERROR_NO_DATA;
    }
    buffer[needed - 1] = 0;
    // A terminator inside the name would make every later comparison see only
    // its start ("good.example\0.other.example"): such a name is no name.
    DWORD textLength = (DWORD)lstrlenW(buffer);
    // The written count includes the terminator: "good.example" gives 12 + 1 = 13, but the example
    // above gives 13 against 28.
    if (textLength + 1 != written) {
        LocalFree(buffer);
        return ERROR_NO_DATA;
    }
    *name = buffer;
    *length = textLength;
    return 0;
}

bool SameWideText(LPCWSTR a, DWORD aLength, LPCWSTR b, DWORD bLength) {
    if (aLength != bLength) return false;
    for (DWORD i = 0; i < aLength; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}
