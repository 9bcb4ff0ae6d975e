// The certificates page and the add-CA dialog.
#include "ui/certificates_page.h"

#include "profile/profile_data.h"
#include "resources/resource.h"
#include "trust/trusted_ca_list.h"
#include "ui/dialog_host.h"

namespace {

// 1007, 1044, 1059 and 1060 follow 1005; 1042 needs 1005 and 1007.
void ApplyVerifyRule(HWND page) {
    // Only the enabled state changes; the ticks stay. With the certificate box clear and the name
    // box ticked, the server name is disabled, yet Accept still stores VerifyServerName as 1.
    bool verify = IsControlChecked(page, IDC_VERIFY_SERVER_CERT);
    const int followers[] = {IDC_VERIFY_SERVER_NAME, IDC_TRUSTED_CA_LIST, IDC_ADD_CA, IDC_REMOVE_CA};
    for (int id : followers) EnableControl(page, id, verify);
    EnableControl(page, IDC_SERVER_NAME, verify && IsControlChecked(page, IDC_VERIFY_SERVER_NAME));
}

void FillTrusted(HWND page, const ProfileData* record) {
    FillTrustedCaList(GetDlgItem(page, IDC_TRUSTED_CA_LIST), record->TrustedCaHashes, record->TrustedCaCount);
}

// The item data (store position) of the selected item; false without one.
bool SelectedPosition(HWND list, DWORD* position) {
    // The row index and the store position are different numbers: row 0 may stand for position 7.
    // Callers pass the position on to the trust list functions, so the row must not be returned in
    // its place.
    LRESULT selected = SendMessageW(list, LB_GETCURSEL, 0, 0);
    if (selected == LB_ERR) return false;
    LRESULT data = SendMessageW(list, LB_GETITEMDATA, (WPARAM)selected, 0);
    if (data == LB_ERR) return false;
    *position = (DWORD)data;
    return true;
}

void OpenPage(HWND page, ProfileData* record) {
    if (record->VerifyServerCertificate != 0) CheckDlgButton(page, IDC_VERIFY_SERVER_CERT, BST_CHECKED);
    if (record->VerifyServerName != 0) CheckDlgButton(page, IDC_VERIFY_SERVER_NAME, BST_CHECKED);
    // Has to follow the two CheckDlgButton calls, because it reads the boxes. Setting a tick from
    // code sends no BN_CLICKED, so the rule would not run by itself.
    ApplyVerifyRule(page);
    SetControlTextFromField(page, IDC_SERVER_NAME, record->ServerName, TEXT_FIELD_CHARS);
    FillTrusted(page, record);
    StoreDialogContext(page, record);
}

void AddCa(HWND page, ProfileData* record) {
    // The record holds 20 hashes; the picker is not offered for a 21st.
    if (record->TrustedCaCount >= MAX_TRUSTED_CAS) {
        ShowMessageBox(page, IDS_TRUSTED_CA_LIST_FULL, IDS_ERROR_CAPTION, MB_OK | MB_ICONWARNING);
        return;
    }
    // The picker has changed the record directly, so a nonzero result only calls for a redraw.
    // Sending WM_SHOWWINDOW with 1 reuses the refill that also runs when the page is shown.
    if (OpenModalDialog(IDD_ADD_CA, page, AddCaDlgProc, record) != 0) SendMessageW(page, WM_SHOWWINDOW, 1, 0);
}

void RemoveCa(HWND page, ProfileData* record) {
    DWORD position = 0;
    // Without a selection the record and the list stay as they are.
    if (!SelectedPosition(GetDlgItem(page, IDC_TRUSTED_CA_LIST), &position)) return;
    RemoveTrustedCa(position, record->TrustedCaHashes, &record->TrustedCaCount);
    // Refills the list from the shortened hash array, so no row for the removed certificate is
    // kept by hand.
    SendMessageW(page, WM_SHOWWINDOW, 1, 0);
}

// Copies just the two boxes and the name; the CA list needs no step here, since AddCa and RemoveCa
// work on the record itself.
void Accept(HWND page, ProfileData* record) {
    record->VerifyServerCertificate = IsControlChecked(page, IDC_VERIFY_SERVER_CERT) ? 1 : 0;
    record->VerifyServerName = IsControlChecked(page, IDC_VERIFY_SERVER_NAME) ? 1 : 0;
    CopyControlText(page, IDC_SERVER_NAME, record->ServerName, TEXT_FIELD_CHARS);
}

void FillCandidates(HWND dialog, const ProfileData* record) {
    FillCandidateCaList(GetDlgItem(dialog, IDC_CANDIDATE_CA_LIST), record->TrustedCaHashes, record->TrustedCaCount);
}

}  // namespace

INT_PTR CALLBACK CertificatesPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        if (lParam != 0) OpenPage(page, (ProfileData*)lParam);
        return TRUE;
    case WM_SHOWWINDOW: {
        auto* record = (ProfileData*)DialogContext(page);
        // A wParam of 0 means the page is being hidden, when a refill would be wasted.
        if (wParam == 1 && record != nullptr) FillTrusted(page, record);
        return FALSE;
    }
    case WM_COMMAND: {
        auto* record = (ProfileData*)DialogContext(page);
        if (record == nullptr) return FALSE;
        WORD id = LOWORD(wParam);
        // Tested ahead of the notification filter, so IDOK is accepted whatever code comes with
        // it.
        if (id == IDOK) {
            Accept(page, record);
            return TRUE;
        }
        // Drops list selection and text edit notifications; the server name is read from its
        // control at IDOK.
        if (HIWORD(wParam) != BN_CLICKED) return FALSE;
        switch (id) {
        case IDC_VERIFY_SERVER_CERT:
        case IDC_VERIFY_SERVER_NAME:
            ApplyVerifyRule(page);
            return TRUE;
        case IDC_ADD_CA:
            AddCa(page, record);
            return TRUE;
        case IDC_REMOVE_CA:
            RemoveCa(page, record);
            return TRUE;
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}

// Works on the same record as the page behind it and adds at most one certificate per opening. The
// context may be null, so each use of the record checks it first.
INT_PTR CALLBACK AddCaDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* record = (ProfileData*)lParam;
        FrameTopLevelDialog(dialog);
        if (record != nullptr) FillCandidates(dialog, record);
        StoreDialogContext(dialog, record);
        return TRUE;
    }
    case WM_SHOWWINDOW: {
        auto* record = (ProfileData*)DialogContext(dialog);
        if (wParam == 1 && record != nullptr) FillCandidates(dialog, record);
        return FALSE;
    }
    case WM_COMMAND: {
        auto* record = (ProfileData*)DialogContext(dialog);
        switch (LOWORD(wParam)) {
        case IDC_ADD_SELECTED_CA: {
            DWORD position = 0;
            // AddCa opened this dialog with fewer than 20 hashes stored and the dialog closes
            // after one addition, so a count of 19 can reach 20 but not pass it.
            if (record != nullptr && SelectedPosition(GetDlgItem(dialog, IDC_CANDIDATE_CA_LIST), &position))
                AddTrustedCa(position, record->TrustedCaHashes, &record->TrustedCaCount);
            EndDialog(dialog, 1);
            return TRUE;
        }
        case IDCANCEL:
            EndDialog(dialog, 0);
            return TRUE;
        case IDOK:
            // Only Add or Cancel closes the picker.
            return TRUE;
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}
