// Decoding a certificate costs the device far more than any check made on
// it, so one validation decodes each certificate the server sent once.
#include "trust/certificate_checks.h"

SentCertificates::~SentCertificates() {
    for (PCCERT_CONTEXT context : Contexts) {
        if (context != nullptr) CertFreeCertificateContext(context);
    }
    for (DWORD i = 0; i < Chain.AboveCount; ++i) CertFreeCertificateContext(Chain.Above[i]);
    if (Store != nullptr) CertCloseStore(Store, 0);
}

void DecodeSentCertificates(const EapSession* session, SentCertificates* sent) {
    sent->Count = session->ServerCertificateCount;
    for (DWORD i = 0; i < sent->Count && i < MAX_SERVER_CERTIFICATES; ++i)
        sent->Contexts[i] = DecodeSentCertificate(session, i);
    if (sent->Count < 2) return;
    // Without the store the engine sees only the device's own certificates:
    // a stricter check, never a looser one.
    sent->Store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
    for (DWORD i = 1; sent->Store != nullptr && i < sent->Count && i < MAX_SERVER_CERTIFICATES; ++i) {
        if (sent->Contexts[i] != nullptr)
            CertAddCertificateContextToStore(sent->Store, sent->Contexts[i], CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
}
