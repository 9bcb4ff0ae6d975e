// The connection page.
#include "ui/connection_page.h"

#include "profile/profile_data.h"
#include "resources/resource.h"
#include "ui/dialog_host.h"

namespace {

// Nothing here disables a control or clears a tick, so whatever the record does not turn on stays
// as the dialog template set it.
void OpenPage(HWND page, ProfileData* record) {
    if (record->UseAlternateIdentity != 0) {
        CheckDlgButton(page, IDC_USE_ALTERNATE_IDENTITY, BST_CHECKED);
        EnableControl(page, IDC_ANONYMOUS_IDENTITY, true);
        EnableControl(page, IDC_SPECIFIC_IDENTITY, true);
    }
    // One of the two identity buttons is ticked even when the alternate identity is off, so a
    // choice is ready when the user turns it on.
    if (record->UseAnonymousIdentity != 0) {
        CheckDlgButton(page, IDC_ANONYMOUS_IDENTITY, BST_CHECKED);
    } else {
        CheckDlgButton(page, IDC_SPECIFIC_IDENTITY, BST_CHECKED);
        if (record->UseAlternateIdentity != 0) EnableControl(page, IDC_ALTERNATE_IDENTITY, true);
    }
    // The text is filled in even while its box is disabled, because Accept reads it back
    // regardless.
    SetControlTextFromField(page, IDC_ALTERNATE_IDENTITY, record->AlternateIdentity, TEXT_FIELD_CHARS);
    if (record->AllowSessionResumption != 0) CheckDlgButton(page, IDC_ALLOW_RESUMPTION, BST_CHECKED);
    StoreDialogContext(page, record);
}

// Stores the controls whether enabled or not: clearing the alternate identity box keeps the typed
// identity and the anonymous choice for later use.
void Accept(HWND page, ProfileData* record) {
    record->UseAlternateIdentity = IsControlChecked(page, IDC_USE_ALTERNATE_IDENTITY) ? 1 : 0;
    record->UseAnonymousIdentity = IsControlChecked(page, IDC_ANONYMOUS_IDENTITY) ? 1 : 0;
    CopyControlText(page, IDC_ALTERNATE_IDENTITY, record->AlternateIdentity, TEXT_FIELD_CHARS);
    record->AllowSessionResumption = IsControlChecked(page, IDC_ALLOW_RESUMPTION) ? 1 : 0;
}

}  // namespace

INT_PTR CALLBACK ConnectionPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        if (lParam != 0) OpenPage(page, (ProfileData*)lParam);
        return TRUE;
    case WM_COMMAND: {
        WORD id = LOWORD(wParam);
        if (id == IDOK) {
            auto* record = (ProfileData*)DialogContext(page);
            if (record != nullptr) Accept(page, record);
            return TRUE;
        }
        if (HIWORD(wParam) != BN_CLICKED) return FALSE;
        switch (id) {
        case IDC_USE_ALTERNATE_IDENTITY: {
            // Reads the state after the click, which relies on the box having toggled itself
            // before BN_CLICKED arrives.
            bool on = IsControlChecked(page, IDC_USE_ALTERNATE_IDENTITY);
            EnableControl(page, IDC_ANONYMOUS_IDENTITY, on);
            EnableControl(page, IDC_SPECIFIC_IDENTITY, on);
            // The identity text needs both the main box and the specific choice. Off disables it
            // outright; on with the anonymous choice ticked leaves it alone, as it is already
            // disabled in that state.
            if (!on)
                EnableControl(page, IDC_ALTERNATE_IDENTITY, false);
            else if (IsControlChecked(page, IDC_SPECIFIC_IDENTITY))
                EnableControl(page, IDC_ALTERNATE_IDENTITY, true);
            return TRUE;
        }
        case IDC_ANONYMOUS_IDENTITY:
            // Either button may report the click, so both cases derive the text box's state from
            // their own tick and reach the same result.
            EnableControl(page, IDC_ALTERNATE_IDENTITY, !IsControlChecked(page, IDC_ANONYMOUS_IDENTITY));
            return TRUE;
        case IDC_SPECIFIC_IDENTITY:
            EnableControl(page, IDC_ALTERNATE_IDENTITY, IsControlChecked(page, IDC_SPECIFIC_IDENTITY));
            return TRUE;
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}
