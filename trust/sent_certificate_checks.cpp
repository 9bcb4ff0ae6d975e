// The checks validation makes on each certificate the server sent, in the
// order it makes them, shared with the dialog that marks the chain.
#include "trust/certificate_checks.h"

DWORD CheckServerCertificateSteps(const SentCertificates& sent, DWORD verifyInstalled, DWORD verifyUsage,
                                  DWORD* chainStatus) {
    if (chainStatus != nullptr) *chainStatus = 0;
    PCCERT_CONTEXT server = sent.Contexts[0];
    // Also stops an empty set, whose first slot is still nullptr.
    if (server == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = 0;
    // A lone certificate must be in "MY" whatever verifyInstalled says; the chain engine does not
    // run, so *chainStatus stays 0.
    if (sent.Count <= 1) {
        result = CheckInstalledCertificate(server);
    } else {
        // Must precede the trusted-CA step, which reuses the links and upper certificates this
        // call keeps in `sent`.
        result = CheckSentServerChain(sent, chainStatus);
        if (result == 0 && verifyInstalled != 0) result = CheckInstalledCertificate(server);
    }
    if (result == 0 && verifyUsage != 0) result = CheckServerKeyUsage(server);
    return result;
}

bool SentCertificateTrusted(const EapSession* context, const SentCertificates& sent, DWORD index) {
    if (index >= MAX_SERVER_CERTIFICATES || sent.Contexts[index] == nullptr) return false;
    DWORD result = index == 0 ? CheckServerCertificateSteps(sent, context->VerifyInstalledServerCertificate,
                                                            context->VerifyServerKeyUsage)
                              : CheckCertificateChain(sent.Contexts[index], sent.Store);
    // With three sent, only index 2 reaches this step; a lone certificate at index 0 must pass
    // both its own steps and this one.
    if (result == 0 && index + 1 == context->ServerCertificateCount) result = CheckTrustedCaStep(context, sent);
    return result == 0;
}
