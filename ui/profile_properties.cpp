// The profile properties container and the Advanced server checks.
#include "ui/profile_properties.h"

#include "profile/profile_data.h"
#include "resources/resource.h"
#include "ui/auth_method_page.h"
#include "ui/certificates_page.h"
#include "ui/connection_page.h"
#include "ui/dialog_host.h"
#include "ui/tabbed_container.h"
#include "ui/user_account_page.h"

namespace {

// Edits one ProfileData record through four tabbed pages and a separate Advanced dialog. One index
// ties everything together: tab i, row i of kPages and slot i of PageWindows are the same page.
// OpenProperties hands the record to each page it creates, and OK is forwarded to the pages before
// the dialog ends, so their edits are in the record when the opener reads the result. Cancel
// forwards nothing.
constexpr int kPageCount = 4;
// Room for the 18-character prefix and the profile name: with a 256-character name field at most
// 18 + 255 characters and a terminator, 274 in all.
constexpr int kTitleChars = 520;

// One tab: the string for its title, the template of its page and the procedure that runs the
// page.
struct PageEntry {
    UINT TitleId;
    WORD TemplateId;
    DLGPROC Proc;
};

// Tab order is page-slot order.
const PageEntry kPages[kPageCount] = {
    {IDS_TAB_CONNECTION, IDD_CONNECTION_PAGE, ConnectionPageProc},
    {IDS_TAB_CERTIFICATES, IDD_CERTIFICATES_PAGE, CertificatesPageProc},
    {IDS_TAB_AUTH_METHOD, IDD_AUTH_METHOD_PAGE, AuthMethodPageProc},
    {IDS_TAB_USER_ACCOUNT, IDD_USER_ACCOUNT_PAGE, UserAccountPageProc},
};

// Reads the page windows back from the record's slots; without a record each entry is null.
void Pages(const ProfileData* record, HWND* pages) {
    for (int i = 0; i < kPageCount; ++i) pages[i] = record != nullptr ? SlotToWindow(record->PageWindows[i]) : nullptr;
}

void SetTitle(HWND dialog, const ProfileData* record) {
    WCHAR name[TEXT_FIELD_CHARS];
    // The copy guarantees a terminator, which %s below depends on.
    CopyFieldText(name, record->ProfileName, TEXT_FIELD_CHARS);
    WCHAR title[kTitleChars] = {};
    wsprintfW(title, TEXT("Nimbrook Profile: %s"), name);
    SetWindowTextW(dialog, title);
}

void OpenProperties(HWND dialog, ProfileData* record) {
    SetTitle(dialog, record);
    FrameTopLevelDialog(dialog);
    HWND tabs = GetDlgItem(dialog, IDC_PROPERTY_TABS);
    for (int i = 0; i < kPageCount; ++i) InsertContainerTab(tabs, i, kPages[i].TitleId);
    HWND pages[kPageCount];
    for (int i = 0; i < kPageCount; ++i) {
        pages[i] = OpenDialogPage(kPages[i].TemplateId, dialog, kPages[i].Proc, record);
        // Filled as each page is created, since the tab and OK handlers recover the windows from
        // the record alone.
        record->PageWindows[i] = WindowToSlot(pages[i]);
    }
    PlaceContainerPages(pages, kPageCount);
    // Stored last, so a WM_SHOWWINDOW that arrives while the pages are being built finds no
    // context and is ignored.
    StoreDialogContext(dialog, record);
}

void ShowCurrentPage(HWND dialog) {
    HWND pages[kPageCount];
    Pages((const ProfileData*)DialogContext(dialog), pages);
    ShowSelectedPage(GetDlgItem(dialog, IDC_PROPERTY_TABS), pages, kPageCount);
}

// Only ever sets a mark; a zero flag leaves the box as the template created it.
void SetCheck(HWND dialog, int id, DWORD on) {
    if (on != 0) CheckDlgButton(dialog, id, BST_CHECKED);
}

DWORD Checked(HWND dialog, int id) {
    return IsControlChecked(dialog, id) ? 1 : 0;
}

}  // namespace

INT_PTR CALLBACK ProfilePropertiesDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        // Without a record there are no tabs, pages or context, but OK and Cancel still close the
        // dialog.
        if (lParam != 0) OpenProperties(dialog, (ProfileData*)lParam);
        return TRUE;
    case WM_NOTIFY: {
        const NMHDR* header = (const NMHDR*)lParam;
        if (wParam != IDC_PROPERTY_TABS || header == nullptr || header->code != (UINT)TCN_SELCHANGE) return FALSE;
        ShowCurrentPage(dialog);
        return TRUE;
    }
    case WM_SHOWWINDOW:
        if (wParam == 1 && DialogContext(dialog) != nullptr) ShowCurrentPage(dialog);
        return FALSE;
    case WM_COMMAND: {
        auto* record = (ProfileData*)DialogContext(dialog);
        switch (LOWORD(wParam)) {
        case IDOK: {
            HWND pages[kPageCount];
            Pages(record, pages);
            // Each page finishes its own OK before the next one starts, and all before EndDialog.
            ForwardOkToPages(pages, kPageCount);
            EndDialog(dialog, 1);
            return TRUE;
        }
        case IDCANCEL:
            EndDialog(dialog, 0);
            return TRUE;
        case IDC_ADVANCED:
            // After an accepted Advanced dialog the message below shows the current page again,
            // which gives that page a WM_SHOWWINDOW of its own.
            if (record != nullptr && OpenModalDialog(IDD_ADVANCED, dialog, AdvancedDlgProc, record) != 0)
                SendMessageW(dialog, WM_SHOWWINDOW, 1, 0);
            return TRUE;
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK AdvancedDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* record = (ProfileData*)lParam;
        FrameTopLevelDialog(dialog);
        if (record != nullptr) {
            SetCheck(dialog, IDC_VERIFY_INSTALLED_CERT, record->VerifyInstalledServerCertificate);
            SetCheck(dialog, IDC_VERIFY_KEY_USAGE, record->VerifyServerKeyUsage);
            SetCheck(dialog, IDC_PROMPT_UNKNOWN_SERVER, record->PromptUnknownServer);
        }
        StoreDialogContext(dialog, record);
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: {
            auto* record = (ProfileData*)DialogContext(dialog);
            if (record != nullptr) {
                // The flags go into the shared record at once, yet reach the registry only if the
                // properties dialog is accepted too, because its opener saves nothing otherwise.
                record->VerifyInstalledServerCertificate = Checked(dialog, IDC_VERIFY_INSTALLED_CERT);
                record->VerifyServerKeyUsage = Checked(dialog, IDC_VERIFY_KEY_USAGE);
                record->PromptUnknownServer = Checked(dialog, IDC_PROMPT_UNKNOWN_SERVER);
            }
            EndDialog(dialog, 1);
            return TRUE;
        }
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
