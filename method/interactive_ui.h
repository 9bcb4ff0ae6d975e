// Interactive UI on the framework's behalf after RasEapMakeMessage asked for
// it: the user's decision about a server that failed validation, or the
// inner EAP method's own UI.
#pragma once

#include "method/module_export.h"
#include "platform/win32.h"

// The context is the session record as RasEapMakeMessage handed it out,
// possibly a copy from another process: it is read as a record of its own,
// and its pointers are not followed. On success *ppDataFromInteractiveUI is a
// new block the framework frees with RasEapFreeMemory.
NBK_EXPORT DWORD APIENTRY RasEapInvokeInteractiveUI(DWORD dwEapTypeId, HWND hwndParent, BYTE* pUIContextData,
                                                    DWORD dwSizeOfUIContextData, BYTE** ppDataFromInteractiveUI,
                                                    DWORD* pdwSizeOfDataFromInteractiveUI);
