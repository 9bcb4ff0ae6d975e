// A matching trusted hash only vouches for the server when the certificates
// the server sent are tied to it: otherwise any server could append a copy of
// a trusted CA's certificate to its own.
#include "trust/certificate_checks.h"

DWORD CheckSentChainLinks(const SentCertificates& sent) {
    if (sent.Count > MAX_SERVER_CERTIFICATES) return ERROR_INVALID_DOMAINNAME;
    for (DWORD i = 0; i + 1 < sent.Count; ++i) {
        PCCERT_CONTEXT subject = sent.Contexts[i];
        PCCERT_CONTEXT issuer = sent.Contexts[i + 1];
        BOOL signedByNext = subject != nullptr && issuer != nullptr &&
                            CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                              (void*)subject, CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                              (void*)issuer, 0, nullptr);
        if (!signedByNext) return ERROR_INVALID_DOMAINNAME;
    }
    return 0;
}
