#include "method/validate_server.h"

#include "trust/certificate_checks.h"
#include "trust/server_name_check.h"
#include "ui/dialog_captions.h"

namespace {

// A failed check becomes a question to the user when the profile allows it.
DWORD AskUserOrFail(EapSession* session, PPP_EAP_OUTPUT* pEapOutput, DWORD failure) {
    const ProfileData* profile = session->Profile;
    if (profile->PromptUnknownServer == 0) return failure;
    // An earlier decision is still open: drop this packet rather than ask twice.
    if (FindWindowW(DIALOG_WINDOW_CLASS, UNKNOWN_SERVER_CAPTION) != nullptr) return PENDING;
    pEapOutput->fInvokeInteractiveUI = TRUE;
    session->UiRequest = UI_REQUEST_SERVER;
    session->VerifyServerKeyUsage = profile->VerifyServerKeyUsage != 0;
    session->VerifyInstalledServerCertificate = profile->VerifyInstalledServerCertificate != 0;
    pEapOutput->pUIContextData = (PBYTE)session;
    pEapOutput->dwSizeOfUIContextData = sizeof(EapSession);
    pEapOutput->Action = EAPACTION_NoAction;
    return 0;
}

// What the server is told when it is refused for `failure`.
BYTE AlertFor(DWORD failure, DWORD chainStatus) {
    if (failure == (DWORD)SEC_E_UNTRUSTED_ROOT) {
        if (chainStatus & CERT_TRUST_IS_REVOKED) return TLS_ALERT_CERTIFICATE_REVOKED;
        if (chainStatus & CERT_TRUST_IS_NOT_TIME_VALID) return TLS_ALERT_CERTIFICATE_EXPIRED;
        if (chainStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return TLS_ALERT_BAD_CERTIFICATE;
        return TLS_ALERT_UNKNOWN_CA;
    }
    if (failure == ERROR_INVALID_DOMAINNAME) return TLS_ALERT_UNKNOWN_CA;
    if (failure == (DWORD)CERT_E_WRONG_USAGE) return TLS_ALERT_BAD_CERTIFICATE;
    return TLS_ALERT_CERTIFICATE_UNKNOWN;
}

}  // namespace

DWORD ValidateServer(EapSession* session, PPP_EAP_OUTPUT* pEapOutput) {
    if (session == nullptr || session->Profile == nullptr || pEapOutput == nullptr) return ERROR_INTERNAL_ERROR;
    const ProfileData* profile = session->Profile;
    session->RefusalAlert = TLS_ALERT_CERTIFICATE_UNKNOWN;

    SentCertificates sent;
    DecodeSentCertificates(session, &sent);
    // The chain engine goes first: the sent links it verifies are not
    // verified again by the trusted-CA step. Its verdict waits its turn.
    if (sent.Count > 1 && sent.Contexts[0] != nullptr) CheckSentServerChain(sent);
    DWORD trusted = CheckTrustedCaStep(session, sent);
    PCCERT_CONTEXT server = sent.Contexts[0];
    if (server == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

    DWORD chainStatus = 0;
    DWORD failure = trusted != 0 ? trusted
                                 : CheckServerCertificateSteps(sent, profile->VerifyInstalledServerCertificate,
                                                               profile->VerifyServerKeyUsage, &chainStatus);
    // A wrong name is never the user's decision: nobody may accept, or install
    // the chain of, a server without the name the administrator pinned.
    if (profile->VerifyServerName != 0 && (failure == 0 || profile->PromptUnknownServer != 0)) {
        DWORD named = CheckServerName(server, profile->ServerName, TEXT_FIELD_CHARS);
        if (named != 0) {
            session->RefusalAlert = TLS_ALERT_BAD_CERTIFICATE;
            return named;
        }
    }
    if (failure == 0) return 0;
    session->RefusalAlert = AlertFor(failure, chainStatus);
    return AskUserOrFail(session, pEapOutput, failure);
}
