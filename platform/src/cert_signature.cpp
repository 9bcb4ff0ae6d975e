// CryptVerifyCertificateSignatureEx: does the issuer's key verify the
// subject certificate's signature.
#include <openssl/x509.h>

#include "cert_internal.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

// Checks one certificate's signature with the public key of another. The failure hook comes first,
// then the encoding and type codes, and after those the certificate lock, which stays held while
// both contexts are looked up and used. Each failure sets its own last error and returns FALSE.
NBK_PLATFORM_API BOOL WINAPI CryptVerifyCertificateSignatureEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                                               DWORD dwSubjectType, void* pvSubject,
                                                               DWORD dwIssuerType, void* pvIssuer,
                                                               DWORD dwFlags, void* pvExtra) {
    DWORD error = 0;
    if (NbkShouldFail("CryptVerifyCertificateSignatureEx", &error)) {
        SetLastError(error);
        return FALSE;
    }
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || dwSubjectType != CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT ||
        dwIssuerType != CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT) {
        SetLastError((DWORD)E_INVALIDARG);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertContext* subject = NbkCertFind((PCCERT_CONTEXT)pvSubject);
    NbkCertContext* issuer = NbkCertFind((PCCERT_CONTEXT)pvIssuer);
    if (subject == nullptr || issuer == nullptr) {
        SetLastError((DWORD)E_INVALIDARG);
        return FALSE;
    }
    // The get0 form lends the issuer's key: the certificate keeps ownership, so the key must not
    // be freed here.
    EVP_PKEY* key = X509_get0_pubkey(issuer->Certificate);
    if (key == nullptr) {
        SetLastError((DWORD)NTE_BAD_PUBLIC_KEY);
        return FALSE;
    }
    // X509_verify returns 1 for a match, 0 for a mismatch and a negative value on error, so both
    // failures become NTE_BAD_SIGNATURE. Dates and names are not compared.
    if (X509_verify(subject->Certificate, key) != 1) {
        SetLastError((DWORD)NTE_BAD_SIGNATURE);
        return FALSE;
    }
    return TRUE;
}
