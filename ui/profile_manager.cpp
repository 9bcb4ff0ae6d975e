// The configuration dialog, the profile manager page and the name prompt.
#include "ui/profile_manager.h"

#include "base/secret_memory.h"
#include "method/user_data.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "ui/dialog_host.h"
#include "ui/profile_properties.h"
#include "ui/tabbed_container.h"

namespace {

// Lists the profiles in a combo box and lets the user choose, create, edit or delete one. The list
// comes from the key names under the machine's Profiles key, while the shared ConnectionData block
// carries the chosen name. New and Edit load a record, run the properties dialog on it and save it
// only when accepted. After a change the page sends itself WM_SHOWWINDOW with wParam 1, which
// rebuilds the list and selects by the block's name, so that name must be set before the message
// is sent.
constexpr DWORD kNameChars = TEXT_FIELD_CHARS;

// Finds the page through the slot that WM_INITDIALOG filled; null when the dialog was opened
// without a block.
HWND ManagerPage(HWND dialog) {
    auto* block = (ConnectionData*)DialogContext(dialog);
    return block != nullptr ? SlotToWindow(block->WindowSlot) : nullptr;
}

// Adds every profile key name under `profiles` to the list; true when one of
// them is "DEFAULT" (in any letter case, as the registry finds it).
bool ListProfileNames(HWND list, HKEY profiles) {
    bool sawDefault = false;
    for (DWORD index = 0;; ++index) {
        WCHAR name[kNameChars] = {};
        DWORD length = kNameChars;
        LONG result = RegEnumKeyExW(profiles, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        // A key name too long for a profile is no profile; the ones after it are.
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) break;
        SendMessageW(list, CB_ADDSTRING, 0, (LPARAM)name);
        if (SameProfileName(name, DEFAULT_PROFILE_NAME)) sawDefault = true;
    }
    return sawDefault;
}

// Opens the key or creates it when absent. The caller closes the returned key; null means that
// neither worked.
HKEY CreateUserKey(HKEY parent, LPCWSTR path) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// The profile "DEFAULT" with default settings, under both roots. Saved only
// into a key made now: one that exists (made meanwhile by another process)
// holds a profile of its own.
void CreateDefaultProfile(HWND list, HKEY machineProfiles, HKEY userProfiles) {
    HKEY machine = nullptr;
    DWORD disposition = 0;
    if (OpenOrCreateKey(machineProfiles, DEFAULT_PROFILE_NAME, &machine, &disposition) != 0) return;
    HKEY user = disposition == REG_CREATED_NEW_KEY ? CreateUserKey(userProfiles, DEFAULT_PROFILE_NAME) : nullptr;
    if (user != nullptr) {
        ProfileData record;
        SetProfileDefaults(&record);
        SaveProfile(DEFAULT_PROFILE_NAME, nullptr, &record);
        SendMessageW(list, CB_ADDSTRING, 0, (LPARAM)DEFAULT_PROFILE_NAME);
        RegCloseKey(user);
    }
    RegCloseKey(machine);
}

// Selects the block's profile (the first name it begins, ignoring case), or
// else "DEFAULT", and sets Edit and Delete to match.
void SelectConnectionProfile(HWND page, const ConnectionData* block) {
    HWND list = GetDlgItem(page, IDC_PROFILE_LIST);
    if (SendMessageW(list, CB_SELECTSTRING, (WPARAM)-1, (LPARAM)block->ProfileName) == CB_ERR) {
        if (SendMessageW(list, CB_SELECTSTRING, (WPARAM)-1, (LPARAM)DEFAULT_PROFILE_NAME) == CB_ERR) return;
        EnableWindow(GetDlgItem(page, IDC_EDIT_PROFILE), TRUE);
        EnableWindow(GetDlgItem(page, IDC_DELETE_PROFILE), FALSE);
        return;
    }
    EnableWindow(GetDlgItem(page, IDC_EDIT_PROFILE), TRUE);
    BOOL deletable = SameProfileName(block->ProfileName, DEFAULT_PROFILE_NAME) ? FALSE : TRUE;
    EnableWindow(GetDlgItem(page, IDC_DELETE_PROFILE), deletable);
}

// Fills the page when it is created. Both Profiles keys must be open before the listing, since a
// missing "DEFAULT" is then created under each of them.
void OpenManager(HWND page, ConnectionData* block) {
    HKEY machineProfiles = nullptr;
    HKEY userProfiles = nullptr;
    if (OpenOrCreateKey(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH, &machineProfiles, nullptr) == 0) {
        userProfiles = CreateUserKey(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
        if (userProfiles != nullptr) {
            HWND list = GetDlgItem(page, IDC_PROFILE_LIST);
            if (!ListProfileNames(list, machineProfiles)) CreateDefaultProfile(list, machineProfiles, userProfiles);
            RegCloseKey(userProfiles);
            SelectConnectionProfile(page, block);
        }
        RegCloseKey(machineProfiles);
    }
    // Stored even when the registry keys could not be opened, so the buttons still reach the
    // block. Until this point the page ignores WM_SHOWWINDOW and WM_COMMAND for want of a context.
    StoreDialogContext(page, block);
}

// Rebuilds the list from the registry with read access only; unlike OpenManager it creates neither
// keys nor "DEFAULT".
void ReloadManager(HWND page, const ConnectionData* block) {
    HWND list = GetDlgItem(page, IDC_PROFILE_LIST);
    // Without the reset, each reload would add every name a second time.
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    HKEY profiles = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH, 0, KEY_READ, &profiles) == ERROR_SUCCESS) {
        ListProfileNames(list, profiles);
        RegCloseKey(profiles);
    }
    SelectConnectionProfile(page, block);
}

// The selected profile name (1 to 255 characters) into `name`; false without one.
bool ReadSelection(HWND page, WCHAR* name) {
    // Cleared first, as callers pass an uninitialised buffer; it is a valid empty string even when
    // the function returns false.
    for (DWORD i = 0; i < kNameChars; ++i) name[i] = 0;
    HWND list = GetDlgItem(page, IDC_PROFILE_LIST);
    LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return false;
    LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, (WPARAM)selected, 0);
    // CB_GETLBTEXT takes no buffer size, so the length is checked before the copy. It excludes the
    // terminator, hence the limit of kNameChars - 1; a CB_ERR of -1 fails the lower bound.
    if (length < 1 || length >= (LRESULT)kNameChars) return false;
    return SendMessageW(list, CB_GETLBTEXT, (WPARAM)selected, (LPARAM)name) != CB_ERR;
}

// The name field has kNameChars characters, and everything after the name is zeroed.
void CopyName(WCHAR* field, const WCHAR* name) {
    CopyFieldText(field, name, kNameChars);
}

// Opens the properties dialog on the record and saves it under `name` when
// the user accepts; true then.
bool EditAndSave(HWND page, LPCWSTR name, ProfileData* record) {
    // The dialog's pages write into the caller's record directly; a cancelled dialog returns 0 and
    // the record is not saved.
    bool accepted = OpenModalDialog(IDD_PROFILE_PROPERTIES, page, ProfilePropertiesDlgProc, record) != 0;
    if (accepted) SaveProfile(name, nullptr, record);
    return accepted;
}

// Asks for a name, creates the key, then edits the settings loaded for it. Creating the key first
// reports a name that is already taken before the user has filled in any page.
void NewProfile(HWND page, ConnectionData* block) {
    WCHAR name[kNameChars] = {};
    if (OpenModalDialog(IDD_NEW_PROFILE, page, NewProfileDlgProc, name) == 0) return;
    DWORD created = CreateProfileKey(name);
    if (created == ERROR_ALREADY_EXISTS) {
        ShowMessageBox(page, IDS_PROFILE_EXISTS, IDS_ERROR_CAPTION, MB_OK | MB_ICONWARNING);
        return;
    }
    if (created != 0) return;
    ProfileData record;
    LoadProfile(name, nullptr, &record);
    if (EditAndSave(page, name, &record)) {
        // Must come before the message below, because the reload selects whatever profile the
        // block names.
        CopyName(block->ProfileName, name);
        SendMessageW(page, WM_SHOWWINDOW, 1, 0);
    }
    // Reached after both accept and cancel, so the loaded record does not linger on the stack.
    WipeMemory(&record, sizeof(record));
}

void EditProfile(HWND page) {
    WCHAR name[kNameChars];
    if (!ReadSelection(page, name)) return;
    ProfileData record;
    LoadProfile(name, nullptr, &record);
    // The block is not changed here, so the reload selects by the same name as before.
    if (EditAndSave(page, name, &record)) SendMessageW(page, WM_SHOWWINDOW, 1, 0);
    WipeMemory(&record, sizeof(record));
}

void DeleteSelectedProfile(HWND page) {
    WCHAR name[kNameChars];
    if (!ReadSelection(page, name)) return;
    if (SameProfileName(name, DEFAULT_PROFILE_NAME)) {
        ShowMessageBox(page, IDS_DEFAULT_NOT_DELETABLE, IDS_PROFILES_CAPTION, MB_OK | MB_ICONWARNING);
        return;
    }
    if (ShowMessageBox(page, IDS_CONFIRM_DELETE, IDS_PROFILES_CAPTION, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    DeleteProfile(name);
    SendMessageW(page, WM_SHOWWINDOW, 1, 0);
}

void SelectionChanged(HWND page, ConnectionData* block) {
    WCHAR name[kNameChars];
    if (!ReadSelection(page, name)) return;
    CopyName(block->ProfileName, name);
    BOOL deletable = SameProfileName(name, DEFAULT_PROFILE_NAME) ? FALSE : TRUE;
    EnableWindow(GetDlgItem(page, IDC_DELETE_PROFILE), deletable);
}

// A name the profile store can keep as one key under the Profiles key.
bool UsableProfileName(HWND dialog) {
    int length = GetWindowTextLengthW(GetDlgItem(dialog, IDC_NEW_PROFILE_NAME));
    // Measured on the control itself, because GetDlgItemTextW would silently cut a longer name to
    // the buffer and it would then look usable.
    if (length < 1 || length >= (int)kNameChars) return false;
    WCHAR name[kNameChars] = {};
    GetDlgItemTextW(dialog, IDC_NEW_PROFILE_NAME, name, kNameChars);
    // The backslash separates registry path parts: "a\b" would mean a key b inside a key a, which
    // the one-level listing would not show as that name.
    for (DWORD i = 0; name[i] != 0; ++i)
        if (name[i] == '\\') return false;
    // Also catches a failed read, which leaves the zeroed buffer empty.
    return name[0] != 0;
}

}  // namespace

INT_PTR CALLBACK ConfigDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* block = (ConnectionData*)lParam;
        FrameTopLevelDialog(dialog);
        InsertContainerTab(GetDlgItem(dialog, IDC_CONFIG_TABS), 0, IDS_TAB_PROFILES);
        HWND page = OpenDialogPage(IDD_PROFILE_MANAGER_PAGE, dialog, ProfileManagerPageProc, block);
        if (block != nullptr) block->WindowSlot = WindowToSlot(page);
        PlaceContainerPages(&page, 1);
        StoreDialogContext(dialog, block);
        return TRUE;
    }
    case WM_NOTIFY: {
        const NMHDR* header = (const NMHDR*)lParam;
        if (wParam != IDC_CONFIG_TABS || header == nullptr || header->code != (UINT)TCN_SELCHANGE) return FALSE;
        HWND page = ManagerPage(dialog);
        ShowSelectedPage(GetDlgItem(dialog, IDC_CONFIG_TABS), &page, 1);
        return TRUE;
    }
    case WM_SHOWWINDOW: {
        // Shown again: the page reloads, as it is hidden and shown.
        HWND page = ManagerPage(dialog);
        if (wParam == 1 && page != nullptr) ShowSelectedPage(GetDlgItem(dialog, IDC_CONFIG_TABS), &page, 1);
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: {
            HWND page = ManagerPage(dialog);
            ForwardOkToPages(&page, 1);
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

INT_PTR CALLBACK ProfileManagerPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        OpenManager(page, (ConnectionData*)lParam);
        return TRUE;
    case WM_SHOWWINDOW: {
        auto* block = (ConnectionData*)DialogContext(page);
        // wParam 1 comes both from really showing the page and from the page's own reload request;
        // hiding has wParam 0 and reloads nothing.
        if (wParam == 1 && block != nullptr) ReloadManager(page, block);
        return FALSE;
    }
    case WM_COMMAND: {
        auto* block = (ConnectionData*)DialogContext(page);
        if (block == nullptr) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_PROFILE_LIST:
            if (HIWORD(wParam) == CBN_SELCHANGE) SelectionChanged(page, block);
            return FALSE;
        case IDC_NEW_PROFILE:
            NewProfile(page, block);
            return TRUE;
        case IDC_EDIT_PROFILE:
            EditProfile(page);
            return TRUE;
        case IDC_DELETE_PROFILE:
            DeleteSelectedProfile(page);
            return TRUE;
        case IDOK: {
            WCHAR name[kNameChars];
            // This OK is forwarded by the container. Without a readable selection the block keeps
            // the name it had.
            if (ReadSelection(page, name)) CopyName(block->ProfileName, name);
            return TRUE;
        }
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK NewProfileDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        FrameTopLevelDialog(dialog);
        SetFocus(GetDlgItem(dialog, IDC_NEW_PROFILE_NAME));
        StoreDialogContext(dialog, (void*)lParam);
        return FALSE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: {
            auto* name = (WCHAR*)DialogContext(dialog);
            // Without a buffer there is nowhere to put the name, so OK does nothing and the prompt
            // stays open.
            if (name == nullptr) return TRUE;
            // Any other name would address another registry key, or none.
            if (!UsableProfileName(dialog)) {
                ShowMessageBox(dialog, IDS_PROFILE_NAME_INVALID, IDS_ERROR_CAPTION, MB_OK | MB_ICONWARNING);
                return TRUE;
            }
            // UsableProfileName has already limited the length, so the name fits the opener's
            // buffer uncut.
            CopyControlText(dialog, IDC_NEW_PROFILE_NAME, name, kNameChars);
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
