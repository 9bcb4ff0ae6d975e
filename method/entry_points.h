// The method's face towards the EAP framework: the entry table, one session
// per authentication, and the release of blocks handed to the framework.
#pragma once

#include "method/eap_session.h"
#include "method/module_export.h"

NBK_EXPORT DWORD APIENTRY RasEapGetInfo(DWORD dwEapTypeId, PPP_EAP_INFO* pEapInfo);
NBK_EXPORT DWORD APIENTRY RasEapFreeMemory(BYTE* pMemory);

// Handed out through RasEapGetInfo.
DWORD APIENTRY RasEapBegin(VOID** ppWorkBuffer, PPP_EAP_INPUT* pPppEapInput);
DWORD APIENTRY RasEapEnd(VOID* pWorkBuffer);
