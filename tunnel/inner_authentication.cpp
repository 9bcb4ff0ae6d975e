#include "tunnel/inner_authentication.h"

#include "tunnel/pap_credentials.h"

DWORD RunInnerAuthentication(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                             PPP_EAP_INPUT* input, PPP_EAP_OUTPUT* output) {
    (void)input;
    if (session->State != TTLS_FINISHED_SENT && session->State != TTLS_TUNNEL) return ERROR_PPP_INVALID_PACKET;
    DWORD result = 0;
    if (lstrcmpW(session->Profile->InnerMethod, TEXT("PAP")) == 0) {
        result = SendPapCredentials(session, sendPacket, cbSendPacket, output);
    } else if (lstrcmpW(session->Profile->InnerMethod, TEXT("EAP")) == 0) {
        // The hosted inner EAP conversation is not part of this module yet;
        // refuse rather than pretend to authenticate.
        result = ERROR_NOT_SUPPORTED;
    }
    session->State = TTLS_TUNNEL;
    return result;
}
