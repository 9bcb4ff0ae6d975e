// Configuring a connection: the configuration dialog returns the
// ConnectionData block naming the profile the connection uses.
#pragma once

#include "method/module_export.h"
#include "platform/win32.h"

// dwFlags is not consulted. On success *ppConnectionDataOut is a new block
// of sizeof(ConnectionData), freed with RasEapFreeMemory; 50 for another EAP
// type, 8 without memory, 1223 when the user cancels (outputs null).
NBK_EXPORT DWORD APIENTRY RasEapInvokeConfigUI(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                               BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                               BYTE** ppConnectionDataOut, DWORD* pdwSizeOfConnectionDataOut);
