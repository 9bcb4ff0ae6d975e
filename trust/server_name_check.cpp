#include "trust/server_name_check.h"

#include "trust/certificate_name.h"

namespace {

// DNS names ignore the letter case of ASCII letters, and only of those.
WCHAR FoldAsciiCase(WCHAR c) {
    return c >= TEXT('A') && c <= TEXT('Z') ? (WCHAR)(c - TEXT('A') + TEXT('a')) : c;
}

// Position of the first occurrence of `part` in `text`, or -1.
LONG FirstOccurrence(LPCWSTR text, DWORD textLength, LPCWSTR part, DWORD partLength) {
    if (partLength > textLength) return -1;
    for (DWORD start = 0; start + partLength <= textLength; ++start) {
        DWORD same = 0;
        while (same < partLength && FoldAsciiCase(text[start + same]) == FoldAsciiCase(part[same])) ++same;
        if (same == partLength) return (LONG)start;
    }
    return -1;
}

}  // namespace

bool ServerNameMatches(LPCWSTR name, DWORD nameLength, LPCWSTR serverName, DWORD serverLength) {
    if (serverLength == 0) return false;
    LONG position = FirstOccurrence(name, nameLength, serverName, serverLength);
    if (position < 0 || (DWORD)position != nameLength - serverLength) return false;
    // A tail of the name counts only as whole labels.
    return position == 0 || serverName[0] == TEXT('.') || name[position - 1] == TEXT('.');
}

DWORD CheckServerName(PCCERT_CONTEXT certificate, LPCWSTR serverName, DWORD serverNameCapacity) {
    DWORD serverLength = 0;
    while (serverLength < serverNameCapacity && serverName[serverLength] != 0) ++serverLength;
    LPWSTR name = nullptr;
    DWORD nameLength = 0;
    DWORD result = ReadCertificateName(certificate, &name, &nameLength);
    if (result != 0) return result == ERROR_NOT_ENOUGH_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DOMAINNAME;
    result = ServerNameMatches(name, nameLength, serverName, serverLength) ? 0 : ERROR_INVALID_DOMAINNAME;
    LocalFree(name);
    return result;
}
