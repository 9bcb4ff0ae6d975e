// The exchange: one call per EAP packet received (or none, after UI).
#pragma once

#include "method/eap_session.h"

DWORD APIENTRY RasEapMakeMessage(VOID* pWorkBuf, PPP_EAP_PACKET* pReceivePacket, PPP_EAP_PACKET* pSendPacket,
                                 DWORD cbSendPacket, PPP_EAP_OUTPUT* pEapOutput, PPP_EAP_INPUT* pEapInput);
