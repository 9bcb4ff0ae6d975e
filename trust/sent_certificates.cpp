// Decoding a certificate costs the device far more than any check made on
// it, so one validation decodes each certificate the server sent once.
#include "trust/certificate_checks.h"

SentCertificates::~SentCertificates() {
    for (PCCERT_CONTEXT context : Contexts) {
        if (context != nullptr) CertFreeCertificateContext(context);
    }
}

void DecodeSentCertificates(const EapSession* session, SentCertificates* sent) {
    sent->Count = session->ServerCertificateCount;
    for (DWORD i = 0; i < sent->Count && i < MAX_SERVER_CERTIFICATES; ++i)
        sent->Contexts[i] = DecodeSentCertificate(session, i);
}
