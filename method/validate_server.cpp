#include "method/validate_server.h"

#include "tls/crypto_services.h"
#include "trust/certificate_checks.h"
#include "trust/server_name_check.h"
#include "trust/temporary_provider.h"
#include "ui/dialog_captions.h"

namespace {

// The profile's trusted CA list against the certificate nearest the root.
DWORD TrustedCaStep(const EapSession* session) {
    HCRYPTPROV provider = 0;
    if (AcquireTemporaryProvider(&provider) != 0) return ERROR_ENCRYPTION_FAILED;
    DWORD result = ERROR_NOT_ENOUGH_MEMORY;
    DWORD count = session->ServerCertificateCount;
    PCCERT_CONTEXT last = count > 0 ? DecodeSentCertificate(session, count - 1) : nullptr;
    if (last != nullptr) {
        BYTE* hash = nullptr;
        DWORD hashLength = 0;
        result = HashSha1(provider, last->pbCertEncoded, last->cbCertEncoded, &hash, &hashLength);
        if (result == 0) {
            result = hashLength == TRUSTED_CA_HASH_SIZE ? CheckTrustedCa(session, hash) : ERROR_INVALID_DOMAINNAME;
            LocalFree(hash);
        }
        CertFreeCertificateContext(last);
    }
    CryptReleaseContext(provider, 0);
    // The match counts only when the sent chain really leads to it.
    if (result == 0) result = CheckSentChainLinks(session);
    return result;
}

DWORD CertificateSteps(const EapSession* session, PCCERT_CONTEXT server) {
    const ProfileData* profile = session->Profile;
    DWORD result = 0;
    if (session->ServerCertificateCount <= 1) {
        result = CheckInstalledCertificate(server);
    } else {
        result = CheckCertificateChain(server);
        if (result == 0 && profile->VerifyInstalledServerCertificate != 0) result = CheckInstalledCertificate(server);
    }
    if (result == 0 && profile->VerifyServerKeyUsage != 0) result = CheckServerKeyUsage(server);
    return result;
}

// A failed check becomes a question to the user when the profile allows it.
DWORD AskUserOrFail(EapSession* session, PPP_EAP_OUTPUT* pEapOutput, DWORD failure) {
    const ProfileData* profile = session->Profile;
    if (profile->PromptUnknownServer == 0) return failure;
    // An earlier decision is still open: drop this packet rather than ask twice.
    if (FindWindowW(DIALOG_WINDOW_CLASS, UNKNOWN_SERVER_CAPTION) != nullptr) return PENDING;
    pEapOutput->fInvokeInteractiveUI = TRUE;
    session->UiRequest = UI_REQUEST_SERVER;
    session->VerifyServerKeyUsage = profile->VerifyServerKeyUsage;
    session->VerifyInstalledServerCertificate = profile->VerifyInstalledServerCertificate;
    pEapOutput->pUIContextData = (PBYTE)session;
    pEapOutput->dwSizeOfUIContextData = sizeof(EapSession);
    pEapOutput->Action = EAPACTION_NoAction;
    return 0;
}

}  // namespace

DWORD ValidateServer(EapSession* session, PPP_EAP_OUTPUT* pEapOutput) {
    if (session == nullptr || session->Profile == nullptr || pEapOutput == nullptr) return ERROR_INTERNAL_ERROR;
    const ProfileData* profile = session->Profile;

    DWORD trusted = TrustedCaStep(session);
    PCCERT_CONTEXT server = DecodeSentCertificate(session, 0);
    if (server == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

    DWORD failure = trusted != 0 ? trusted : CertificateSteps(session, server);
    if (failure == 0 && profile->VerifyServerName != 0) {
        // A wrong name is never the user's decision.
        DWORD result = CheckServerName(server, profile->ServerName, TEXT_FIELD_CHARS);
        CertFreeCertificateContext(server);
        return result;
    }
    CertFreeCertificateContext(server);
    if (failure == 0) return 0;
    return AskUserOrFail(session, pEapOutput, failure);
}
