// Dialogs: windows built from a template, their procedures, the modal loop
// and the dialog item helpers.
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// Reads the template at `data`: within its resource when it came from
// LoadResource, else as far as the caller's record goes.
bool ReadTemplate(LPCDLGTEMPLATEW data, DialogTemplate* result) {
    if (data == nullptr) return false;
    size_t limit = 0;
    // A template that is not a loaded resource has no recorded size, so the parser gets a ceiling
    // of 64 KiB instead.
    if (!NbkLoadedResourceExtent(data, &limit)) limit = 0x10000;
    return NbkParseDialogTemplate((const BYTE*)data, limit, result);
}

// Picks the control that WM_INITDIALOG offers for the focus: the first child that is a tab stop,
// visible and enabled, or null if there is none.
HWND FirstTabStop(HWND dialog) {
    for (HWND child : NbkChildWindows(dialog)) {
        DWORD style = (DWORD)GetWindowLongW(child, GWL_STYLE);
        if ((style & WS_TABSTOP) != 0 && (style & WS_DISABLED) == 0 && (style & WS_VISIBLE) != 0) return child;
    }
    return nullptr;
}

// The text of the nearest static control before each control, as a person
// reading the template would take its label.
void AttachLabels(HWND dialog) {
    std::u16string label;
    for (HWND child : NbkChildWindows(dialog)) {
        std::shared_ptr<Window> window = NbkFindWindowRecord(child);
        if (window == nullptr) continue;
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        if (window->Kind == ControlKind::Static) {
            label = window->Text;
            continue;
        }
        // A label serves one control. For a static "Name:", an edit and a button, the edit gets
        // "Name:" and the button an empty label; of two statics in a row the later one counts.
        window->TemplateLabel = label;
        label.clear();
    }
}

// Builds the dialog hidden, then its controls, then sends WM_INITDIALOG, and shows it last.
// Returns null with the last error set if the template cannot be read; if a window cannot be
// created, null comes back with that call's error.
HWND CreateFromTemplate(HINSTANCE instance, LPCDLGTEMPLATEW data, HWND parent, DLGPROC proc, LPARAM param,
                        bool modal) {
    DWORD error = 0;
    if (NbkShouldFail(modal ? "DialogBoxIndirectParamW" : "CreateDialogIndirectParamW", &error)) {
        SetLastError(error);
        return nullptr;
    }
    DialogTemplate layout;
    if (!ReadTemplate(data, &layout)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Held back so that nothing shows before the controls exist and WM_INITDIALOG has run;
    // ShowWindow below makes up for it.
    DWORD style = layout.Style & ~(DWORD)WS_VISIBLE;
    if (modal) style &= ~(DWORD)WS_CHILD;
    HWND dialog = CreateWindowExW(layout.ExStyle, WC_DIALOG, (LPCWSTR)layout.Title.c_str(), style, layout.X,
                                  layout.Y, layout.Cx, layout.Cy, parent, nullptr, instance, nullptr);
    if (dialog == nullptr) return nullptr;
    {
        std::shared_ptr<Window> window = NbkFindWindowRecord(dialog);
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // The procedure is attached after CreateWindowExW returns, so it does not see the dialog's
        // own creation messages, but before the controls are made and WM_INITDIALOG is sent.
        window->IsDialog = true;
        window->DialogProc = proc;
        window->Modal = modal;
    }
    for (const DialogItemTemplate& item : layout.Items) {
        // The id goes through int so that it is sign-extended to pointer width: 0xFFFFFFFF becomes
        // -1 rather than 4294967295 in a 64-bit build.
        HWND control = CreateWindowExW(item.ExStyle, (LPCWSTR)item.ClassName.c_str(), (LPCWSTR)item.Title.c_str(),
                                       item.Style | WS_CHILD, item.X, item.Y, item.Cx, item.Cy, dialog,
                                       (HMENU)(INT_PTR)(int)item.Id, instance, nullptr);
        if (control == nullptr) {
            // Saved first because DestroyWindow may change the last error. Destroying the dialog
            // takes the controls made so far with it.
            DWORD reason = GetLastError();
            DestroyWindow(dialog);
            SetLastError(reason);
            return nullptr;
        }
    }
    // Done before WM_INITDIALOG so that labels come from the template's wording, not from text the
    // procedure sets.
    AttachLabels(dialog);
    HWND focus = FirstTabStop(dialog);
    // A nonzero answer accepts the offered focus; zero means the procedure has placed it itself.
    // The procedure may also have destroyed the control.
    if (SendMessageW(dialog, WM_INITDIALOG, (WPARAM)focus, param) != 0 && focus != nullptr && IsWindow(focus))
        SetFocus(focus);
    // A modal dialog is shown even if its template lacks WS_VISIBLE; a modeless one follows the
    // template. The procedure may have destroyed the dialog during WM_INITDIALOG, hence the check.
    if (IsWindow(dialog) && (modal || (layout.Style & WS_VISIBLE) != 0)) ShowWindow(dialog, SW_SHOW);
    return dialog;
}

const DLGTEMPLATE* TemplateByName(HINSTANCE instance, LPCWSTR name) {
    HRSRC found = FindResourceW(instance, name, RT_DIALOG);
    if (found == nullptr) return nullptr;
    return (const DLGTEMPLATE*)LockResource(LoadResource(instance, found));
}

bool Ended(HWND dialog, INT_PTR* result) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(dialog);
    // A destroyed dialog counts as ended and leaves *result alone, so the modal loop returns the 0
    // it started with.
    if (window == nullptr) return true;
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    *result = window->EndResult;
    return window->Ended;
}

}  // namespace

LRESULT CALLBACK NbkDialogClassProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DLGPROC proc = nullptr;
    {
        std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
        if (window == nullptr) return 0;
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // Copied under the lock and called after its release, so this function does not hold the
        // window lock while the dialog's own code runs.
        proc = window->DialogProc;
    }
    INT_PTR handled = proc != nullptr ? proc(hWnd, message, wParam, lParam) : FALSE;
    if (handled != 0) {
        // For WM_INITDIALOG the return value is itself the answer, which CreateFromTemplate tests
        // for the focus. For other messages nonzero just means handled, and the real result is
        // what the procedure stored in DWLP_MSGRESULT.
        if (message == WM_INITDIALOG) return handled;
        return GetWindowLongPtrW(hWnd, DWLP_MSGRESULT);
    }
    return DefDlgProcW(hWnd, message, wParam, lParam);
}

// WM_CLOSE does not destroy the dialog, as DefWindowProcW would; it stays open until its procedure
// acts on the IDCANCEL command. The command is sent even without a Cancel button, with a null
// lParam.
NBK_PLATFORM_API LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_INITDIALOG:
        return FALSE;
    case WM_CLOSE:
        // Closing a dialog is its Cancel.
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(hDlg, IDCANCEL));
        return 0;
    default:
        return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

NBK_PLATFORM_API INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate,
                                                        HWND hWndParent, DLGPROC lpDialogFunc,
                                                        LPARAM dwInitParam) {
    HWND dialog = CreateFromTemplate(hInstance, hDialogTemplate, hWndParent, lpDialogFunc, dwInitParam, true);
    if (dialog == nullptr) return -1;
    // The owner takes no input while its modal dialog is open.
    bool ownerDisabled = hWndParent != nullptr && IsWindow(hWndParent) && IsWindowEnabled(hWndParent);
    // Skipped for an owner that was already disabled, so that the end of this dialog does not
    // enable a window someone else had disabled.
    if (ownerDisabled) EnableWindow(hWndParent, FALSE);
    // Ended is asked before the first turn, so a dialog that called EndDialog during WM_INITDIALOG
    // returns without being driven.
    INT_PTR result = 0;
    while (!Ended(dialog, &result)) NbkDriveModalDialog(dialog);
    if (ownerDisabled && IsWindow(hWndParent)) EnableWindow(hWndParent, TRUE);
    if (IsWindow(dialog)) DestroyWindow(dialog);
    return result;
}

NBK_PLATFORM_API INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    const DLGTEMPLATE* layout = TemplateByName(hInstance, lpTemplateName);
    // The same -1 as for a dialog that could not be created.
    if (layout == nullptr) return -1;
    return DialogBoxIndirectParamW(hInstance, layout, hWndParent, lpDialogFunc, dwInitParam);
}

NBK_PLATFORM_API HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate,
                                                        HWND hWndParent, DLGPROC lpDialogFunc,
                                                        LPARAM dwInitParam) {
    return CreateFromTemplate(hInstance, lpTemplate, hWndParent, lpDialogFunc, dwInitParam, false);
}

NBK_PLATFORM_API HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                                DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    const DLGTEMPLATE* layout = TemplateByName(hInstance, lpTemplateName);
    if (layout == nullptr) return nullptr;
    return CreateDialogIndirectParamW(hInstance, layout, hWndParent, lpDialogFunc, dwInitParam);
}

// Marks the dialog and returns; a modal one is destroyed by DialogBoxIndirectParamW once its
// current turn is over, so its controls can still be read after this call. A second call replaces
// the result.
NBK_PLATFORM_API BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hDlg);
    if (window == nullptr || !window->IsDialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    bool modal;
    {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        window->Ended = true;
        window->EndResult = nResult;
        modal = window->Modal;
    }
    // A modeless dialog is only hidden; its owner destroys it.
    if (!modal) ShowWindow(hDlg, SW_HIDE);
    return TRUE;
}

// The first child with the id wins, so of several statics sharing -1 just one can be reached this
// way.
NBK_PLATFORM_API HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    for (HWND child : NbkChildWindows(hDlg))
        if (GetDlgCtrlID(child) == nIDDlgItem) return child;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

NBK_PLATFORM_API int WINAPI GetDlgCtrlID(HWND hWnd) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    // A window without a parent has no control id and gives 0.
    return window->Parent != nullptr ? window->Id : 0;
}

NBK_PLATFORM_API UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    // Emptied first so that a missing control leaves an empty string, not stale text.
    if (lpString != nullptr && cchMax > 0) lpString[0] = 0;
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    if (control == nullptr) return 0;
    return (UINT)GetWindowTextW(control, lpString, cchMax);
}

NBK_PLATFORM_API BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? SetWindowTextW(control, lpString) : FALSE;
}

NBK_PLATFORM_API LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                                    LPARAM lParam) {
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    // A missing control gives 0 too, which a message may also return; GetDlgItem's last error
    // tells of it.
    return control != nullptr ? SendMessageW(control, Msg, wParam, lParam) : 0;
}
