#include "tunnel/inner_authentication.h"

#include "profile/profile_data.h"
#include "tunnel/pap_credentials.h"

DWORD RunInnerAuthentication(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                             PPP_EAP_INPUT* input, PPP_EAP_OUTPUT* output) {
    (void)input;
    if (session->State != TTLS_FINISHED_SENT && session->State != TTLS_TUNNEL) return ERROR_PPP_INVALID_PACKET;
    DWORD result = 0;
    if (TextFieldEquals(session->Profile->InnerMethod, TEXT("PAP"))) {
        result = SendPapCredentials(session, sendPacket, cbSendPacket, output);
    } else if (TextFieldEquals(session->Profile->InnerMethod, TEXT("EAP"))) {
        // The hosted inner EAP conversation is not part of this module yet;
        // refuse rather than pretend to authenticate.
        result = ERROR_NOT_SUPPORTED;
    }
    return result;
}
