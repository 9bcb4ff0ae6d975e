// A matching trusted hash only vouches for the server when the certificates
// the server sent are tied to it: otherwise any server could append a copy of
// a trusted CA's certificate to its own.
#include "trust/certificate_checks.h"

bool SentLinkVerifies(const SentCertificates& sent, DWORD index) {
    if (sent.Count > MAX_SERVER_CERTIFICATES || index + 1 >= sent.Count) return false;
    if (sent.Link[index] != LINK_UNKNOWN) return sent.Link[index] == LINK_VERIFIED;
    PCCERT_CONTEXT subject = sent.Contexts[index];
    PCCERT_CONTEXT issuer = sent.Contexts[index + 1];
    bool verified =
        subject != nullptr && issuer != nullptr &&
        CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT, (void*)subject,
                                          CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, (void*)issuer, 0, nullptr) != FALSE;
    sent.Link[index] = verified ? LINK_VERIFIED : LINK_BROKEN;
    return verified;
}

DWORD CheckSentChainLinks(const SentCertificates& sent) {
    if (sent.Count > MAX_SERVER_CERTIFICATES) return ERROR_INVALID_DOMAINNAME;
    for (DWORD i = 0; i + 1 < sent.Count; ++i)
        if (!SentLinkVerifies(sent, i)) return ERROR_INVALID_DOMAINNAME;
    return 0;
}
