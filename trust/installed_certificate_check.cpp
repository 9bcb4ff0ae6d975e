/*
 * Decides whether the very certificate it is given is installed in the local machine's MY store.
 * That certificate's name and MD5 are computed once, then store entries are compared until one
 * matches, by name first and by hash only when the names agree. One temporary provider does all
 * the hashing, so it is acquired before anything else.
 */
#include "base/handle_guards.h"
#include "tls/crypto_services.h"
#include "trust/certificate_checks.h"
#include "trust/certificate_name.h"
#include "trust/temporary_provider.h"

namespace {

// Same name (case counting) and same MD5 as the server's certificate.
bool IsServerCertificate(HCRYPTPROV provider, PCCERT_CONTEXT candidate, LPCWSTR serverName,
                         DWORD serverNameLength, const BYTE* serverHash, DWORD serverHashLength) {
    LPWSTR name = nullptr;
    DWORD nameLength = 0;
    // A candidate whose name or hash cannot be read counts as no match, and the search moves on to
    // the next one.
    if (ReadCertificateName(candidate, &name, &nameLength) != 0) return false;
    bool sameName = SameWideText(name, nameLength, serverName, serverNameLength);
    LocalFree(name);
    if (!sameName) return false;
    BYTE* hash = nullptr;
    DWORD hashLength = 0;
    if (HashMd5(provider, candidate->pbCertEncoded, candidate->cbCertEncoded, &hash, &hashLength) != 0) return false;
    bool sameHash = hashLength == serverHashLength;
    // Differing lengths leave sameHash false, so the loop never starts and no byte past serverHash
    // is read.
    for (DWORD i = 0; sameHash && i < hashLength; ++i) sameHash = hash[i] == serverHash[i];
    LocalFree(hash);
    return sameHash;
}

// 0 when the device's MY store holds the certificate of that name and MD5.
DWORD FindInMyStore(HCRYPTPROV provider, LPCWSTR name, DWORD nameLength, const BYTE* hash, DWORD hashLength) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, TEXT("MY"));
    if (store == nullptr) return ERROR_CANTOPEN;
    bool found = false;
    PCCERT_CONTEXT candidate = nullptr;
    // Each call frees the context passed in. found is tested first, so a match ends the loop
    // without another call and has to be freed below.
    while (!found && (candidate = CertEnumCertificatesInStore(store, candidate)) != nullptr) {
        if (IsServerCertificate(provider, candidate, name, nameLength, hash, hashLength)) {
            found = true;
            CertFreeCertificateContext(candidate);
        }
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
    return found ? 0 : ERROR_NO_DATA;
}

}  // namespace

DWORD CheckInstalledCertificate(PCCERT_CONTEXT certificate) {
    ProviderGuard provider;
    if (AcquireTemporaryProvider(&provider.Handle) != 0) return ERROR_ENCRYPTION_FAILED;

    LPWSTR name = nullptr;
    DWORD nameLength = 0;
    DWORD result = ReadCertificateName(certificate, &name, &nameLength);
    // ERROR_NO_DATA would tell the caller that the store lacks the certificate, so an unreadable
    // name is reported as ERROR_CANTOPEN.
    if (result != 0) return result == ERROR_NOT_ENOUGH_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CANTOPEN;
    BYTE* hash = nullptr;
    DWORD hashLength = 0;
    result = HashMd5(provider.Handle, certificate->pbCertEncoded, certificate->cbCertEncoded, &hash, &hashLength);
    if (result == 0) result = FindInMyStore(provider.Handle, name, nameLength, hash, hashLength);
    if (hash != nullptr) LocalFree(hash);
    LocalFree(name);
    return result;
}
