// Installing a certificate the server sent, from the unknown-server dialog:
// the device's stores, and for the last one the profile's trusted CA list.
#include "profile/profile_store.h"
#include "tls/crypto_services.h"
#include "trust/certificate_checks.h"
#include "trust/temporary_provider.h"

namespace {

DWORD AddToSystemStore(LPCWSTR storeName, PCCERT_CONTEXT certificate) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName);
    if (store == nullptr) return (DWORD)SEC_E_UNTRUSTED_ROOT;
    BOOL added = CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    return added ? 0 : (DWORD)SEC_E_UNTRUSTED_ROOT;
}

// Appends the certificate's hash to the profile's list and saves the list,
// unless what the profile trusts already vouches for it.
DWORD TrustInProfile(EapSession* context, PCCERT_CONTEXT certificate) {
    ProfileData* profile = context->Profile;
    HCRYPTPROV provider = 0;
    if (AcquireTemporaryProvider(&provider) != 0) return ERROR_ENCRYPTION_FAILED;
    DWORD result = CheckTrustedCaPath(context, provider, certificate);
    if (result == ERROR_INVALID_DOMAINNAME) {
        BYTE* hash = nullptr;
        DWORD hashLength = 0;
        result = HashSha1(provider, certificate->pbCertEncoded, certificate->cbCertEncoded, &hash, &hashLength);
        if (result == 0 && hashLength != TRUSTED_CA_HASH_SIZE) result = ERROR_ENCRYPTION_FAILED;
        // A full list is not overwritten: the user sees the failure instead.
        if (result == 0 && profile->TrustedCaCount >= MAX_TRUSTED_CAS) result = ERROR_NOT_ENOUGH_MEMORY;
        if (result == 0) {
            for (DWORD i = 0; i < TRUSTED_CA_HASH_SIZE; ++i) profile->TrustedCaHashes[profile->TrustedCaCount][i] = hash[i];
            ++profile->TrustedCaCount;
            result = SaveTrustedCaList(context->ProfileName, profile);
        }
        if (hash != nullptr) LocalFree(hash);
    }
    CryptReleaseContext(provider, 0);
    return result;
}

}  // namespace

DWORD InstallCertificate(EapSession* context, DWORD index) {
    PCCERT_CONTEXT certificate = DecodeSentCertificate(context, index);
    if (certificate == nullptr) return (DWORD)SEC_E_UNTRUSTED_ROOT;
    DWORD result = AddToSystemStore(index == 0 ? TEXT("MY") : TEXT("ROOT"), certificate);
    if (result == 0 && index + 1 == context->ServerCertificateCount && context->Profile != nullptr)
        result = TrustInProfile(context, certificate);
    CertFreeCertificateContext(certificate);
    return result;
}
