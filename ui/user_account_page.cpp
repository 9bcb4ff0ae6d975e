// The user account page.
#include "ui/user_account_page.h"

#include "base/secret_memory.h"
#include "profile/profile_data.h"
#include "resources/resource.h"
#include "ui/dialog_host.h"

namespace {

// Shown in the password box while it stands for a stored password.
constexpr WCHAR kPasswordPlaceholder[] = TEXT("Ldew xe bwo dn jwmnxnpg");

// Set by any edit of the password box since the page opened; the properties
// dialog is modal, so one page at a time uses it.
bool PasswordEdited = false;

bool Prompting(HWND page) {
    return IsControlChecked(page, IDC_ACCOUNT_PROMPT);
}

void EnableDomain(HWND page, bool on) {
    EnableControl(page, IDC_ACCOUNT_DOMAIN_LABEL, on);
    EnableControl(page, IDC_ACCOUNT_DOMAIN, on);
}

void EnableNameAndPassword(HWND page, bool on) {
    const int controls[] = {IDC_ACCOUNT_USER_NAME_LABEL, IDC_ACCOUNT_USER_NAME, IDC_ACCOUNT_PASSWORD_LABEL,
                            IDC_ACCOUNT_PASSWORD};
    for (int id : controls) EnableControl(page, id, on);
}

// Everything off while the credentials are asked for at connect time;
// otherwise name and password on, and the domain by `domainRule`.
enum class DomainRule {
    NonEmptyWithoutAtSign,  // opening and reload, from the record's name
    EnableWithoutAtSign,    // the check box, from the typed name; an at sign leaves it
};

void ApplyAccountRule(HWND page, const WCHAR* name, DomainRule rule) {
    if (Prompting(page)) {
        EnableNameAndPassword(page, false);
        EnableDomain(page, false);
        return;
    }
    EnableNameAndPassword(page, true);
    bool withoutAtSign = !TextHoldsAtSign(name);
    if (rule == DomainRule::NonEmptyWithoutAtSign)
        EnableDomain(page, name[0] != 0 && withoutAtSign);
    else if (withoutAtSign)
        EnableDomain(page, true);
}

void ApplyStoredNameRule(HWND page, const ProfileData* record) {
    EnableControl(page, IDC_ACCOUNT_PROMPT, true);
    WCHAR name[TEXT_FIELD_CHARS];
    CopyFieldText(name, record->UserName, TEXT_FIELD_CHARS);
    ApplyAccountRule(page, name, DomainRule::NonEmptyWithoutAtSign);
}

void OpenPage(HWND page, ProfileData* record) {
    SetControlTextFromField(page, IDC_ACCOUNT_USER_NAME, record->UserName, TEXT_FIELD_CHARS);
    if (record->UserPassword[0] != 0) SetDlgItemTextW(page, IDC_ACCOUNT_PASSWORD, kPasswordPlaceholder);
    SetControlTextFromField(page, IDC_ACCOUNT_DOMAIN, record->UserDomain, TEXT_FIELD_CHARS);
    // Filling the boxes raised EN_CHANGE; nothing was typed yet.
    PasswordEdited = false;
    if (record->PromptUser != 0) CheckDlgButton(page, IDC_ACCOUNT_PROMPT, BST_CHECKED);
    ApplyStoredNameRule(page, record);
    StoreDialogContext(page, record);
}

// The typed user name: one with an at sign carries its own realm.
void ApplyTypedNameRule(HWND page) {
    WCHAR name[TEXT_FIELD_CHARS] = {};
    GetDlgItemTextW(page, IDC_ACCOUNT_USER_NAME, name, TEXT_FIELD_CHARS);
    EnableDomain(page, name[0] == 0 || !TextHoldsAtSign(name));
}

void PromptClicked(HWND page) {
    WCHAR name[TEXT_FIELD_CHARS] = {};
    GetDlgItemTextW(page, IDC_ACCOUNT_USER_NAME, name, TEXT_FIELD_CHARS);
    ApplyAccountRule(page, name, DomainRule::EnableWithoutAtSign);
}

void Accept(HWND page, ProfileData* record) {
    record->PromptUser = Prompting(page) ? 1 : 0;
    CopyControlText(page, IDC_ACCOUNT_USER_NAME, record->UserName, TEXT_FIELD_CHARS);
    if (PasswordEdited) CopyControlText(page, IDC_ACCOUNT_PASSWORD, record->UserPassword, TEXT_FIELD_CHARS);
    CopyControlText(page, IDC_ACCOUNT_DOMAIN, record->UserDomain, TEXT_FIELD_CHARS);
}

}  // namespace

INT_PTR CALLBACK UserAccountPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        if (lParam != 0) OpenPage(page, (ProfileData*)lParam);
        return TRUE;
    case WM_SHOWWINDOW: {
        auto* record = (ProfileData*)DialogContext(page);
        if (wParam == 1 && record != nullptr) ApplyStoredNameRule(page, record);
        return FALSE;
    }
    case WM_COMMAND: {
        WORD id = LOWORD(wParam);
        WORD code = HIWORD(wParam);
        // The change handlers also run while the page opens: controls only.
        if (id == IDC_ACCOUNT_USER_NAME && code == EN_CHANGE) {
            ApplyTypedNameRule(page);
            return TRUE;
        }
        if (id == IDC_ACCOUNT_PASSWORD && code == EN_CHANGE) {
            PasswordEdited = true;
            return TRUE;
        }
        if (id == IDC_ACCOUNT_PROMPT && code == BN_CLICKED) {
            PromptClicked(page);
            return TRUE;
        }
        auto* record = (ProfileData*)DialogContext(page);
        if (id == IDOK && record != nullptr) {
            Accept(page, record);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}
