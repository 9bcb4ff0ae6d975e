// The checks validation makes on each certificate the server sent, in the
// order it makes them, shared with the dialog that marks the chain.
#include "trust/certificate_checks.h"

DWORD CheckServerCertificateSteps(const EapSession* session, PCCERT_CONTEXT server, DWORD verifyInstalled,
                                  DWORD verifyUsage) {
    DWORD result = 0;
    if (session->ServerCertificateCount <= 1) {
        result = CheckInstalledCertificate(server);
    } else {
        result = CheckCertificateChain(server);
        if (result == 0 && verifyInstalled != 0) result = CheckInstalledCertificate(server);
    }
    if (result == 0 && verifyUsage != 0) result = CheckServerKeyUsage(server);
    return result;
}

bool SentCertificateTrusted(const EapSession* context, DWORD index, PCCERT_CONTEXT certificate) {
    DWORD result = index == 0 ? CheckServerCertificateSteps(context, certificate,
                                                            context->VerifyInstalledServerCertificate,
                                                            context->VerifyServerKeyUsage)
                              : CheckCertificateChain(certificate);
    if (result == 0 && index + 1 == context->ServerCertificateCount) result = CheckTrustedCaStep(context);
    return result == 0;
}
