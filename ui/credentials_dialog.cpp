// The credentials prompt.
#include "ui/credentials_dialog.h"

#include "base/secret_memory.h"
#include "method/user_data.h"
#include "resources/resource.h"
#include "ui/dialog_host.h"

namespace {

// A user name with an at sign names its realm, so the domain is not used.
// Runs during WM_INITDIALOG too, so it reads the controls only.
void ApplyAtSignRule(HWND dialog) {
    WCHAR name[TEXT_FIELD_CHARS] = {};
    // With an empty name the domain controls keep whatever state they had.
    if (GetDlgItemTextW(dialog, IDC_CRED_USER_NAME, name, TEXT_FIELD_CHARS) == 0) return;
    BOOL enable = TextHoldsAtSign(name) ? FALSE : TRUE;
    EnableWindow(GetDlgItem(dialog, IDC_CRED_DOMAIN_LABEL), enable);
    EnableWindow(GetDlgItem(dialog, IDC_CRED_DOMAIN), enable);
}

// Puts a field of the block into a control, never reading past the field.
void ShowField(HWND dialog, int controlId, const WCHAR* field) {
    WCHAR text[TEXT_FIELD_CHARS] = {};
    // The bound stops one short of the buffer, so the zeroed last character remains as the
    // terminator even when the field is full and has none of its own.
    for (DWORD i = 0; i + 1 < TEXT_FIELD_CHARS && field[i] != 0; ++i) text[i] = field[i];
    if (text[0] != 0) SetDlgItemTextW(dialog, controlId, text);
}

// Takes the controls into the block and ends the dialog with 1. Without a block or a user name it
// returns early, so OK leaves the prompt open.
void Accept(HWND dialog) {
    auto* block = (UserData*)DialogContext(dialog);
    WCHAR name[TEXT_FIELD_CHARS] = {};
    if (block == nullptr || GetDlgItemTextW(dialog, IDC_CRED_USER_NAME, name, TEXT_FIELD_CHARS) == 0) return;
    CopyControlText(dialog, IDC_CRED_USER_NAME, block->UserName, TEXT_FIELD_CHARS);
    WCHAR password[TEXT_FIELD_CHARS] = {};
    // An empty password control keeps the password and the domain the block already holds; the
    // user name and the save choice are taken either way.
    if (GetDlgItemTextW(dialog, IDC_CRED_PASSWORD, password, TEXT_FIELD_CHARS) != 0) {
        CopyControlText(dialog, IDC_CRED_PASSWORD, block->UserPassword, TEXT_FIELD_CHARS);
        CopyControlText(dialog, IDC_CRED_DOMAIN, block->UserDomain, TEXT_FIELD_CHARS);
    }
    WipeMemory(password, sizeof(password));
    block->SaveCredentials = IsDlgButtonChecked(dialog, IDC_CRED_SAVE) == BST_CHECKED ? 1 : 0;
    EndDialog(dialog, 1);
}

}  // namespace

INT_PTR CALLBACK CredentialsDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* block = (UserData*)lParam;
        if (block != nullptr) {
            // Setting the name raises EN_CHANGE, so ApplyAtSignRule already runs here, before the
            // context is stored: a name such as user@realm opens with the domain disabled.
            ShowField(dialog, IDC_CRED_USER_NAME, block->UserName);
            ShowField(dialog, IDC_CRED_DOMAIN, block->UserDomain);
        }
        FrameTopLevelDialog(dialog);
        StoreDialogContext(dialog, block);
        SetFocus(GetDlgItem(dialog, IDC_CRED_USER_NAME));
        // FALSE keeps the focus set above; TRUE would let the dialog manager move it to its
        // default control.
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_CRED_USER_NAME:
            if (HIWORD(wParam) == EN_CHANGE) ApplyAtSignRule(dialog);
            return TRUE;
        case IDOK:
            Accept(dialog);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, 0);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}
