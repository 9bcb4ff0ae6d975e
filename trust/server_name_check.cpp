#include "trust/server_name_check.h"

#include "trust/certificate_name.h"

namespace {

// DNS names ignore the letter case of ASCII letters, and only of those.
WCHAR FoldAsciiCase(WCHAR c) {
    return c >= TEXT('A') && c <= TEXT('Z') ? (WCHAR)(c - TEXT('A') + TEXT('a')) : c;
}

bool SameFolded(LPCWSTR a, LPCWSTR b, DWORD length) {
    for (DWORD i = 0; i < length; ++i)
        if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
    return true;
}

// Position of the first occurrence of `part` in `text`, or -1.
LONG FirstOccurrence(LPCWSTR text, DWORD textLength, LPCWSTR part, DWORD partLength) {
    if (partLength > textLength) return -1;
    for (DWORD start = 0; start + partLength <= textLength; ++start) {
        if (SameFolded(text + start, part, partLength)) return (LONG)start;
    }
    return -1;
}

bool TailMatches(LPCWSTR name, DWORD nameLength, LPCWSTR serverName, DWORD serverLength) {
    LONG position = FirstOccurrence(name, nameLength, serverName, serverLength);
    if (position < 0 || (DWORD)position != nameLength - serverLength) return false;
    // A tail of the name counts only as whole labels.
    return position == 0 || serverName[0] == TEXT('.') || name[position - 1] == TEXT('.');
}

// "*.example.com" for "radius.example.com": one label, and only the leftmost.
bool WildcardMatches(LPCWSTR name, DWORD nameLength, LPCWSTR serverName, DWORD serverLength) {
    if (nameLength < 3 || name[0] != TEXT('*') || name[1] != TEXT('.')) return false;
    DWORD suffixLength = nameLength - 1;  // ".example.com"
    if (serverLength <= suffixLength) return false;
    DWORD labelLength = serverLength - suffixLength;
    for (DWORD i = 0; i < labelLength; ++i)
        if (serverName[i] == TEXT('.') || serverName[i] == TEXT('*')) return false;
    return SameFolded(serverName + labelLength, name + 1, suffixLength);
}

struct NameQuery {
    LPCWSTR ServerName;
    DWORD ServerLength;
    bool Matched;
};

bool MatchOne(void* context, LPCWSTR name, DWORD nameLength) {
    auto* query = (NameQuery*)context;
    query->Matched = ServerNameMatches(name, nameLength, query->ServerName, query->ServerLength);
    return !query->Matched;
}

// Every DNS name of the decoded subjectAltName; *any tells whether there was one.
DWORD VisitDnsNames(const CERT_ALT_NAME_INFO* names, ServerNameVisitor each, void* context, bool* any) {
    for (DWORD i = 0; i < names->cAltEntry && names->rgAltEntry != nullptr; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice != CERT_ALT_NAME_DNS_NAME || entry.pwszDNSName == nullptr) continue;
        *any = true;
        if (!each(context, entry.pwszDNSName, (DWORD)lstrlenW(entry.pwszDNSName))) break;
    }
    return 0;
}

// 0 with *any set when the subjectAltName holds a DNS name, 0 with *any
// clear when there is no such extension or it names no host; a
// subjectAltName that does not decode is ERROR_INVALID_DOMAINNAME, never a
// reason to fall back to the common name.
DWORD VisitAlternativeNames(PCCERT_CONTEXT certificate, ServerNameVisitor each, void* context, bool* any) {
    *any = false;
    const CERT_INFO* info = certificate->pCertInfo;
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (extension == nullptr) return 0;
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, 0, nullptr, &size) ||
        size < sizeof(CERT_ALT_NAME_INFO))
        return ERROR_INVALID_DOMAINNAME;
    auto* names = (CERT_ALT_NAME_INFO*)LocalAlloc(LPTR, size);
    if (names == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = ERROR_INVALID_DOMAINNAME;
    if (CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                          0, names, &size))
        result = VisitDnsNames(names, each, context, any);
    LocalFree(names);
    return result;
}

}  // namespace

bool ServerNameMatches(LPCWSTR name, DWORD nameLength, LPCWSTR serverName, DWORD serverLength) {
    if (serverLength == 0 || nameLength == 0) return false;
    return TailMatches(name, nameLength, serverName, serverLength) ||
           WildcardMatches(name, nameLength, serverName, serverLength);
}

DWORD ForEachServerName(PCCERT_CONTEXT certificate, ServerNameVisitor each, void* context) {
    bool any = false;
    DWORD result = VisitAlternativeNames(certificate, each, context, &any);
    if (result != 0 || any) return result;
    // No DNS name at all: the common name is the name.
    LPWSTR name = nullptr;
    DWORD nameLength = 0;
    result = ReadCertificateNameOfType(certificate, CERT_NAME_ATTR_TYPE, (void*)szOID_COMMON_NAME, &name, &nameLength);
    if (result != 0) return result == ERROR_NOT_ENOUGH_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DOMAINNAME;
    if (nameLength > 0) each(context, name, nameLength);
    LocalFree(name);
    return nameLength > 0 ? 0 : ERROR_INVALID_DOMAINNAME;
}

DWORD CheckServerName(PCCERT_CONTEXT certificate, LPCWSTR serverName, DWORD serverNameCapacity) {
    NameQuery query = {serverName, 0, false};
    while (query.ServerLength < serverNameCapacity && serverName[query.ServerLength] != 0) ++query.ServerLength;
    DWORD result = ForEachServerName(certificate, MatchOne, &query);
    if (result != 0) return result;
    return query.Matched ? 0 : ERROR_INVALID_DOMAINNAME;
}
