// AYGSHELL for desktop Windows, which has none: the two Pocket PC framing
// calls the dialogs make. Each call is recorded so that tests can check the
// framing a dialog asked for; SHIDIF_SIZEDLGFULLSCREEN sizes the dialog to
// the work area as the device's shell does.
#include "platform/aygshell/aygshell_record.h"

namespace {

// Calls from any thread of the process; the dialogs run on one.
CRITICAL_SECTION g_lock;
AygshellRecord g_record;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&g_lock);
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) DeleteCriticalSection(&g_lock);
    return TRUE;
}

extern "C" BOOL WINAPI SHInitDialog(PSHINITDLGINFO pshidi) {
    if (pshidi == nullptr || !IsWindow(pshidi->hDlg)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnterCriticalSection(&g_lock);
    g_record.InitDialogCalls += 1;
    g_record.InitDialogMask = pshidi->dwMask;
    g_record.InitDialogFlags = pshidi->dwFlags;
    g_record.InitDialogWindow = pshidi->hDlg;
    LeaveCriticalSection(&g_lock);
    if ((pshidi->dwMask & SHIDIM_FLAGS) != 0 && (pshidi->dwFlags & SHIDIF_SIZEDLGFULLSCREEN) != 0) {
        RECT area = {};
        if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0))
            MoveWindow(pshidi->hDlg, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
    }
    return TRUE;
}

// No menu bar window is made: desktop dialogs have no place for one. The
// call succeeds with an empty bar, as an empty bar has no commands anyway.
extern "C" BOOL WINAPI SHCreateMenuBar(SHMENUBARINFO* pmbi) {
    if (pmbi == nullptr || !IsWindow(pmbi->hwndParent)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnterCriticalSection(&g_lock);
    g_record.MenuBarCalls += 1;
    g_record.MenuBarSize = pmbi->cbSize;
    g_record.MenuBarFlags = pmbi->dwFlags;
    g_record.MenuBarParent = pmbi->hwndParent;
    g_record.MenuBarInstance = pmbi->hInstRes;
    LeaveCriticalSection(&g_lock);
    pmbi->hwndMB = nullptr;
    return TRUE;
}

extern "C" void WINAPI NbkAygshellRecord(AygshellRecord* record) {
    EnterCriticalSection(&g_lock);
    *record = g_record;
    LeaveCriticalSection(&g_lock);
}

extern "C" void WINAPI NbkAygshellReset() {
    EnterCriticalSection(&g_lock);
    g_record = AygshellRecord{};
    LeaveCriticalSection(&g_lock);
}
