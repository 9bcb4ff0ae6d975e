#include <cstring>

#include "trust/certificate_checks.h"

DWORD CheckServerKeyUsage(PCCERT_CONTEXT certificate) {
    // Only the certificate's own extension counts, not usages the device may
    // have attached to it.
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) {
        // Desktop CRYPT32 reports a missing extension this way; the device
        // gives an empty list.
        return GetLastError() == (DWORD)CRYPT_E_NOT_FOUND ? (DWORD)CERT_E_WRONG_USAGE : ERROR_INTERNAL_ERROR;
    }
    if (size < sizeof(CERT_ENHKEY_USAGE)) return ERROR_INTERNAL_ERROR;
    PCERT_ENHKEY_USAGE usage = (PCERT_ENHKEY_USAGE)LocalAlloc(LPTR, size);
    if (usage == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
        LocalFree(usage);
        return ERROR_INTERNAL_ERROR;
    }
    DWORD result = (DWORD)CERT_E_WRONG_USAGE;
    for (DWORD i = 0; i < usage->cUsageIdentifier && usage->rgpszUsageIdentifier != nullptr; ++i) {
        LPCSTR identifier = usage->rgpszUsageIdentifier[i];
        if (identifier != nullptr && std::strcmp(identifier, SERVER_AUTH_USAGE_OID) == 0) {
            result = 0;
            break;
        }
    }
    LocalFree(usage);
    return result;
}
