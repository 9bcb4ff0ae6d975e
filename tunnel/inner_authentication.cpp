#include "tunnel/inner_authentication.h"

#include "method/inner_host.h"
#include "profile/profile_data.h"
#include "tunnel/inner_eap.h"
#include "tunnel/pap_credentials.h"

DWORD RunInnerAuthentication(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                             PPP_EAP_INPUT* input, PPP_EAP_OUTPUT* output) {
    if (session->State != TTLS_FINISHED_SENT && session->State != TTLS_TUNNEL) return ERROR_PPP_INVALID_PACKET;
    if (TextFieldEquals(session->Profile->InnerMethod, TEXT("PAP")))
        return SendPapCredentials(session, sendPacket, cbSendPacket, output);
    if (TextFieldEquals(session->Profile->InnerMethod, TEXT("EAP"))) {
        // Started here, not at RasEapBegin: a resumed session, which owes
        // no inner authentication, loads no module and reads no registration.
        if (!InnerMethodStarted(session)) {
            DWORD started = StartInnerMethod(session);
            if (started != 0) return started;
        }
        return RunInnerEap(session, sendPacket, cbSendPacket, input, output);
    }
    // Sending nothing would leave the server waiting for an answer that
    // never comes.
    return ERROR_NOT_SUPPORTED;
}
