// What the desktop SDK lacks of the device platform: CE-only names and the
// two AYGSHELL calls the dialogs use. Win32 build only.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#ifndef GetProcAddressW
// CE's wide-named export lookup; export names are ASCII.
inline FARPROC GetProcAddressW(HMODULE module, LPCWSTR name) {
    char narrow[256];
    int i = 0;
    for (; name[i] != 0 && i < 255; ++i) narrow[i] = (char)name[i];
    narrow[i] = 0;
    return GetProcAddress(module, narrow);
}
#endif

#include "platform/sdk/aygshell.h"

extern "C" BOOL WINAPI SHInitDialog(PSHINITDLGINFO pshidi);
extern "C" BOOL WINAPI SHCreateMenuBar(SHMENUBARINFO* pmbi);
#endif
