// Who answers a modal dialog or a message box on a machine without a screen,
// and what the window layer recorded. Hosts and tests use this header; the
// product never includes it, and no dialog knows which driver runs.
//
// A modal loop (DialogBoxIndirectParamW) gives the driver one turn after
// another until the dialog ends:
//  - the scripted driver runs the next queued step per turn; a step acts as a
//    person would (a disabled or hidden control cannot be typed into or
//    clicked; such a step is recorded as a script error and skipped). With no
//    step left it records an error and cancels the dialog.
//  - the console driver shows the dialog on a terminal and takes the person's
//    input control by control.
//  - the cancelling driver (the default, unless NBK_DIALOG_DRIVER=console)
//    answers every dialog with Cancel and every message box with its
//    safest button.
// Controls are found by number among the dialog's controls and those of its
// pages, visible ones first.
#pragma once

#include <cstddef>

#include "platform/sdk/types.h"
#include "platform/sdk/window.h"

NBK_PLATFORM_API void NbkUseCancellingDriver(void);
// Starts an empty script.
NBK_PLATFORM_API void NbkUseScriptedDriver(void);
// Reads the person's answers from inputFd and writes to outputFd; a terminal
// does not echo what is typed into a password box. A person presses a button
// or picks a tab by its label; the control numbers are shown only when
// showNumbers is set (a verbose command), and are accepted either way.
NBK_PLATFORM_API void NbkUseConsoleDriver(int inputFd, int outputFd);
NBK_PLATFORM_API void NbkUseConsoleDriverWith(int inputFd, int outputFd, BOOL showNumbers);

// ---- script steps, run in the order queued ----
// Replaces the text of an edit box as typing does (EN_CHANGE per change).
NBK_PLATFORM_API void NbkScriptType(int controlId, LPCWSTR text);
// Clicks a button, check box or radio button.
NBK_PLATFORM_API void NbkScriptClick(int controlId);
// Chooses the item with exactly this text (ignoring case) in a combo box,
// list box, tab control or tree view, with the notification a person's choice
// raises.
NBK_PLATFORM_API void NbkScriptSelect(int controlId, LPCWSTR itemText);
// Sends the dialog WM_COMMAND with this command: IDOK is the Done button,
// IDCANCEL the Escape key.
NBK_PLATFORM_API void NbkScriptCommand(int commandId);
// Answers the next message box with this button (IDOK, IDYES, ...).
NBK_PLATFORM_API void NbkScriptAnswer(int buttonId);
// Runs `inspect` with the open dialog: reads what is shown.
typedef void (*NbkInspectFn)(HWND dialog, void* context);
NBK_PLATFORM_API void NbkScriptInspect(NbkInspectFn inspect, void* context);

// Steps queued and not run yet.
NBK_PLATFORM_API DWORD NbkScriptPending(void);
// Problems met while running the script (bad step, unexpected message box,
// script exhausted); the text of one of them.
NBK_PLATFORM_API DWORD NbkScriptErrorCount(void);
NBK_PLATFORM_API BOOL NbkScriptError(DWORD index, char* text, size_t size);

// Gives the driver one turn on a dialog outside a modal loop (a modeless
// dialog or page of a test).
NBK_PLATFORM_API void NbkDriveOneTurn(HWND dialog);

// A control of an open dialog by number, searched as the steps do.
NBK_PLATFORM_API HWND NbkFindDialogControl(HWND dialog, int controlId);

// ---- what the window layer recorded ----
typedef struct NbkMessageBoxRecord {
    HWND Owner;
    WCHAR Text[256];
    WCHAR Caption[256];
    UINT Type;
    int Answer;
} NbkMessageBoxRecord;

typedef struct NbkShellExecuteRecord {
    DWORD Size;
    ULONG Mask;
    HWND Window;
    WCHAR Verb[64];
    WCHAR File[260];
    int Show;
} NbkShellExecuteRecord;

// What the device's certificate viewer showed for a certificate file opened
// with ShellExecuteExW ("open"): subject, issuer, validity, serial number,
// SHA-1 and SHA-256 fingerprints, key usage and extended key usage, one
// "Label: value" line each (UTF-8), as the console driver prints them.
typedef struct NbkCertificateViewRecord {
    WCHAR File[260];
    char Text[4096];
} NbkCertificateViewRecord;

NBK_PLATFORM_API void NbkClearWindowRecords(void);
NBK_PLATFORM_API DWORD NbkMessageBoxCount(void);
NBK_PLATFORM_API BOOL NbkGetMessageBox(DWORD index, NbkMessageBoxRecord* record);
NBK_PLATFORM_API DWORD NbkInitDialogCount(void);
NBK_PLATFORM_API BOOL NbkGetInitDialog(DWORD index, SHINITDLGINFO* record);
NBK_PLATFORM_API DWORD NbkMenuBarCount(void);
NBK_PLATFORM_API BOOL NbkGetMenuBar(DWORD index, SHMENUBARINFO* record);
NBK_PLATFORM_API DWORD NbkShellExecuteCount(void);
NBK_PLATFORM_API BOOL NbkGetShellExecute(DWORD index, NbkShellExecuteRecord* record);
NBK_PLATFORM_API DWORD NbkCertificateViewCount(void);
NBK_PLATFORM_API BOOL NbkGetCertificateView(DWORD index, NbkCertificateViewRecord* record);

#ifdef __cplusplus
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Every script error, one per line.
inline std::string NbkScriptErrorsText() {
    std::string all;
    for (DWORD i = 0; i < NbkScriptErrorCount(); ++i) {
        char text[512] = {};
        NbkScriptError(i, text, sizeof(text));
        all += std::string(text) + "\n";
    }
    return all;
}

// A script step that runs any callable with the open dialog. The callables
// are kept until the process ends (steps are few).
template <typename Inspect>
inline void NbkScriptInspectWith(Inspect inspect) {
    static std::vector<std::unique_ptr<std::function<void(HWND)>>> held;
    held.push_back(std::make_unique<std::function<void(HWND)>>(std::move(inspect)));
    NbkScriptInspect([](HWND dialog, void* context) { (*(std::function<void(HWND)>*)context)(dialog); },
                     held.back().get());
}
#endif
