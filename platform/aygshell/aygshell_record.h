// What the AYGSHELL stand-in records of the calls made to it, read by tests
// through its NbkAygshellRecord export.
#pragma once

#include <windows.h>

#include "platform/sdk/aygshell.h"

struct AygshellRecord {
    DWORD InitDialogCalls;
    DWORD InitDialogMask;
    DWORD InitDialogFlags;
    HWND InitDialogWindow;
    DWORD MenuBarCalls;
    DWORD MenuBarSize;
    DWORD MenuBarFlags;
    HWND MenuBarParent;
    HINSTANCE MenuBarInstance;
};

typedef void(WINAPI* NbkAygshellRecordProc)(AygshellRecord* record);
typedef void(WINAPI* NbkAygshellResetProc)();
