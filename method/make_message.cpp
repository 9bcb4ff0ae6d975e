#include "method/make_message.h"

// Replaced by the exchange; until then every packet ends the authentication.
DWORD APIENTRY RasEapMakeMessage(VOID* pWorkBuf, PPP_EAP_PACKET* pReceivePacket, PPP_EAP_PACKET* pSendPacket,
                                 DWORD cbSendPacket, PPP_EAP_OUTPUT* pEapOutput, PPP_EAP_INPUT* pEapInput) {
    if (pEapOutput != nullptr) {
        pEapOutput->Action = EAPACTION_Done;
        pEapOutput->dwAuthResultCode = ERROR_NOT_SUPPORTED;
    }
    return 0;
}
