// RasEapGetIdentity of an inner method: its own credentials prompt, for hosts
// whose registration does not collect the user name and password for it.
#include "inner/common/inner_method.h"
#include "inner/common/inner_resource.h"
#include "inner/common/inner_user_data.h"

namespace {

// Filled by PromptProc while the dialog runs. Each field has room for INNER_TEXT_CHARS - 1
// characters and the terminator.
struct PromptFields {
    WCHAR UserName[INNER_TEXT_CHARS];
    WCHAR Password[INNER_TEXT_CHARS];
};

// Ends the dialog with 1 for OK and 0 for Cancel, the values RasEapGetIdentity tells apart; -1 is
// left to DialogBoxParamW for a dialog that could not be shown.
INT_PTR CALLBACK PromptProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            // Keeps the PromptFields pointer with the window, since later messages do not carry
            // it.
            SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
            SetWindowTextW(dialog, g_innerMethod.PromptCaption);
            SetFocus(GetDlgItem(dialog, IDC_INNER_USER_NAME));
            // FALSE because the focus was set here; TRUE would let the dialog manager move it to
            // its default control.
            return FALSE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                auto* fields = (PromptFields*)GetWindowLongPtrW(dialog, GWLP_USERDATA);
                // A user name is needed; the password may be empty.
                if (fields == nullptr ||
                    GetDlgItemTextW(dialog, IDC_INNER_USER_NAME, fields->UserName, INNER_TEXT_CHARS) == 0)
                    return TRUE;
                GetDlgItemTextW(dialog, IDC_INNER_PASSWORD, fields->Password, INNER_TEXT_CHARS);
                EndDialog(dialog, 1);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// Copies at most INNER_TEXT_CHARS - 1 characters into LocalAlloc memory, which RasEapFreeMemory
// can release. Null when out of memory.
WCHAR* NewText(const WCHAR* text) {
    DWORD length = 0;
    while (length < INNER_TEXT_CHARS - 1 && text[length] != 0) ++length;
    // LPTR zeroes the block, so the extra character is already the terminator.
    auto* copy = (WCHAR*)LocalAlloc(LPTR, (length + 1) * sizeof(WCHAR));
    if (copy == nullptr) return nullptr;
    for (DWORD i = 0; i < length; ++i) copy[i] = text[i];
    return copy;
}

}  // namespace

INNER_EXPORT DWORD APIENTRY RasEapGetIdentity(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags, LPCWSTR, LPCWSTR,
                                              BYTE*, DWORD, BYTE*, DWORD, BYTE** ppUserDataOut,
                                              DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut) {
    if (ppUserDataOut == nullptr || pdwSizeOfUserDataOut == nullptr || ppwszIdentityOut == nullptr)
        return ERROR_INVALID_PARAMETER;
    *ppUserDataOut = nullptr;
    *pdwSizeOfUserDataOut = 0;
    *ppwszIdentityOut = nullptr;
    if (dwEapTypeId != g_innerMethod.EapType || (dwFlags & RAS_EAP_FLAG_ROUTER) != 0) return ERROR_NOT_SUPPORTED;
    // A caller that forbids prompts is told that one is needed, before any window is opened.
    if ((dwFlags & RAS_EAP_FLAG_NON_INTERACTIVE) != 0) return ERROR_INTERACTIVE_MODE;

    // May live on the stack: DialogBoxParamW returns only after the dialog has ended.
    PromptFields fields = {};
    INT_PTR answer = DialogBoxParamW(InnerModuleInstance(), MAKEINTRESOURCEW(IDD_INNER_CREDENTIALS), hwndParent,
                                     PromptProc, (LPARAM)&fields);
    DWORD result = 0;
    if (answer == -1) {
        result = ERROR_CANTOPEN;
    } else if (answer == 0) {
        result = ERROR_CANCELLED;
    } else {
        BYTE* userData = nullptr;
        DWORD size = 0;
        // The password leaves this function only in the form ProtectInnerPassword gives it, as the
        // user data.
        result = ProtectInnerPassword(fields.Password, &userData, &size);
        WCHAR* identity = result == 0 ? NewText(fields.UserName) : nullptr;
        if (result == 0 && identity == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
        // The outputs are set only when both blocks exist, and the caller then owns them. If
        // copying the name failed, the user data is freed and the outputs stay null.
        if (result == 0) {
            *ppUserDataOut = userData;
            *pdwSizeOfUserDataOut = size;
            *ppwszIdentityOut = identity;
        } else if (userData != nullptr) {
            LocalFree(userData);
        }
    }
    // Reached after a cancelled or failed prompt as well, so the typed password does not stay on
    // the stack.
    WipeInnerSecret(&fields, sizeof(fields));
    return result;
}

// Releases the user data or the identity of RasEapGetIdentity, both LocalAlloc blocks; null is
// accepted.
INNER_EXPORT DWORD APIENTRY RasEapFreeMemory(BYTE* pMemory) {
    if (pMemory != nullptr) LocalFree(pMemory);
    return 0;
}
