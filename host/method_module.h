// A method module as the framework holds it: loaded with LoadLibraryW, its
// exports found with GetProcAddressW, its operations taken from RasEapGetInfo.
#pragma once

#include "platform/win32.h"

typedef DWORD(APIENTRY* RasEapGetInfoFn)(DWORD dwEapTypeId, PPP_EAP_INFO* pEapInfo);
typedef DWORD(APIENTRY* RasEapFreeMemoryFn)(BYTE* pMemory);
typedef DWORD(APIENTRY* RasEapGetIdentityFn)(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                             const WCHAR* pwszPhonebook, const WCHAR* pwszEntry,
                                             BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                             BYTE* pUserDataIn, DWORD dwSizeOfUserDataIn, BYTE** ppUserDataOut,
                                             DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut);
typedef DWORD(APIENTRY* RasEapInvokeInteractiveUIFn)(DWORD dwEapTypeId, HWND hWndParent, BYTE* pUIContextData,
                                                     DWORD dwSizeofUIContextData, BYTE** ppDataFromInteractiveUI,
                                                     DWORD* pdwSizeOfDataFromInteractiveUI);
typedef DWORD(APIENTRY* RasEapInvokeConfigUIFn)(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                                BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                                BYTE** ppConnectionDataOut, DWORD* pdwSizeOfConnectionDataOut);

struct MethodModule {
    HMODULE Module;
    DWORD EapType;
    PPP_EAP_INFO Info;
    RasEapFreeMemoryFn FreeMemory;
    RasEapGetIdentityFn GetIdentity;                  // optional export
    RasEapInvokeInteractiveUIFn InvokeInteractiveUI;  // optional export
    RasEapInvokeConfigUIFn InvokeConfigUI;            // optional export
};

// Loads the module and asks it for `eapType`. Returns 0 or a Windows code:
// the loader's error, ERROR_PROC_NOT_FOUND for a missing required export, or
// RasEapGetInfo's own code.
DWORD LoadMethodModule(LPCWSTR path, DWORD eapType, MethodModule* module);
void UnloadMethodModule(MethodModule* module);
