// The authentication method page.
#include "ui/auth_method_page.h"

#include "base/secret_memory.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "ui/dialog_host.h"

namespace {

// The entry points are looked up by name at run time, so nothing but these declarations ties the
// call to the module: parameters and calling convention must match what the inner method exports.
typedef DWORD(APIENTRY* InnerInvokeConfigUiFn)(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                               BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                               BYTE** ppConnectionDataOut, DWORD* pdwSizeOfConnectionDataOut);
// Releases what the configuration call returned; the block comes from the inner method's module
// and has to go back to it.
typedef DWORD(APIENTRY* InnerFreeMemoryFn)(BYTE* pMemory);

constexpr DWORD kOwnEapType = 21;
// These texts are both the items shown in the list and the values stored in InnerMethod. Changing
// one would stop profiles already saved with it from being matched.
constexpr WCHAR kTunnelPap[] = TEXT("PAP");
constexpr WCHAR kTunnelEap[] = TEXT("EAP");

// One registration read into a heap record (it is some 5 KB); null when it
// does not read. The caller frees it with FreeRegistration.
InnerEapConfig* ReadRegistration(DWORD type, const ProfileData* record) {
    auto* config = (InnerEapConfig*)LocalAlloc(LPTR, sizeof(InnerEapConfig));
    if (config == nullptr) return nullptr;
    if (ReadInnerEapConfig(type, record->ProfileName, config) != 0) {
        // The record is wiped over its full size, so configuration data read before the failure
        // does not stay on the heap.
        WipeAndFree(config, sizeof(InnerEapConfig));
        return nullptr;
    }
    return config;
}

void FreeRegistration(InnerEapConfig* config) {
    WipeAndFree(config, sizeof(InnerEapConfig));
}

// The selected item's text, 1 to 255 characters, into `text`.
bool SelectedText(HWND combo, WCHAR* text) {
    // Clearing the full array gives an empty string when nothing is selected, and lets Accept copy
    // every element without picking up uninitialised ones.
    for (DWORD i = 0; i < TEXT_FIELD_CHARS; ++i) text[i] = 0;
    LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return false;
    LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, (WPARAM)selected, 0);
    // The length excludes the terminator, so it must stay below the array size. CB_ERR is negative
    // and fails the first test.
    if (length < 1 || length >= (LRESULT)TEXT_FIELD_CHARS) return false;
    return SendMessageW(combo, CB_GETLBTEXT, (WPARAM)selected, (LPARAM)text) != CB_ERR;
}

// Reads the EAP type that ListRegisteredMethods attached to the item, so the shown name need not
// be looked up again. *type is untouched when the result is false.
bool SelectedType(HWND page, DWORD* type) {
    HWND combo = GetDlgItem(page, IDC_INNER_METHOD);
    LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return false;
    LRESULT data = SendMessageW(combo, CB_GETITEMDATA, (WPARAM)selected, 0);
    // ParseType accepts nothing above 2684354559, so a listed type cannot be confused with CB_ERR,
    // which is -1.
    if (data == CB_ERR) return false;
    *type = (DWORD)data;
    return true;
}

// A decimal subkey name as an EAP type; false for anything else.
bool ParseType(const WCHAR* name, DWORD* type) {
    DWORD value = 0;
    if (name[0] == 0) return false;
    for (DWORD i = 0; name[i] != 0; ++i) {
        // The ceiling is tested before multiplying: 268435455 * 10 + 9 is 2684354559 and still
        // fits a DWORD. "25" goes from 2 to 25, while "2684354560" is refused at its last digit.
        if (name[i] < '0' || name[i] > '9' || value > 0x0FFFFFFF) return false;
        value = value * 10 + (DWORD)(name[i] - '0');
    }
    *type = value;
    return true;
}

// Fills the inner method list from the subkeys of the EAP extension key: a subkey named by a
// number is a candidate, and it is added when its registration can be read. If the key cannot be
// opened, the list stays empty.
void ListRegisteredMethods(HWND page, const ProfileData* record) {
    HKEY extensions = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EAP_EXTENSION_KEY_PATH, 0, KEY_READ, &extensions) != ERROR_SUCCESS) return;
    HWND combo = GetDlgItem(page, IDC_INNER_METHOD);
    for (DWORD index = 0;; ++index) {
        WCHAR name[TEXT_FIELD_CHARS] = {};
        // RegEnumKeyExW overwrites the length with that of the name found, so the capacity has to
        // be set again for each subkey.
        DWORD length = TEXT_FIELD_CHARS;
        LONG result = RegEnumKeyExW(extensions, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        // A name too long for the buffer is skipped; ending the loop here would lose the methods
        // after it.
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS) break;
        DWORD type = 0;
        // This module is never its own inner method.
        if (!ParseType(name, &type) || type == kOwnEapType) continue;
        HKEY method = nullptr;
        if (RegOpenKeyExW(extensions, name, 0, KEY_READ, &method) != ERROR_SUCCESS) continue;
        InnerEapConfig* config = ReadRegistration(type, record);
        if (config != nullptr) {
            // The returned index is used for the item data because a sorted list may insert the
            // item anywhere. Both error results are negative.
            LRESULT item = SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)config->FriendlyName);
            if (item >= 0) SendMessageW(combo, CB_SETITEMDATA, (WPARAM)item, (LPARAM)type);
            FreeRegistration(config);
        }
        RegCloseKey(method);
    }
    RegCloseKey(extensions);
}

// The stored inner method selected, and Configure enabled when it has a
// configuration dialog (an empty path leaves Configure as it is).
void SelectStoredMethod(HWND page, const ProfileData* record) {
    // 0 stands for no inner method; Accept stores it when nothing is selected.
    if (record->InnerEapType == 0) return;
    InnerEapConfig* config = ReadRegistration(record->InnerEapType, record);
    if (config == nullptr) return;
    // The search goes by friendly name from the top, so the list must be filled first. Selecting
    // by message sends no CBN_SELCHANGE, which is why Configure is enabled here and not left to
    // InnerMethodChanged.
    SendMessageW(GetDlgItem(page, IDC_INNER_METHOD), CB_SELECTSTRING, (WPARAM)-1, (LPARAM)config->FriendlyName);
    if (config->ConfigUiPath[0] != 0) EnableControl(page, IDC_CONFIGURE_INNER, true);
    FreeRegistration(config);
}

void OpenPage(HWND page, ProfileData* record) {
    HWND tunnel = GetDlgItem(page, IDC_TUNNEL_METHOD);
    SendMessageW(tunnel, CB_ADDSTRING, 0, (LPARAM)kTunnelPap);
    SendMessageW(tunnel, CB_ADDSTRING, 0, (LPARAM)kTunnelEap);
    WCHAR method[TEXT_FIELD_CHARS];
    CopyFieldText(method, record->InnerMethod, TEXT_FIELD_CHARS);
    // An empty value too: it begins every item, so the first (PAP) is chosen.
    SendMessageW(tunnel, CB_SELECTSTRING, (WPARAM)-1, (LPARAM)method);
    ListRegisteredMethods(page, record);
    if (TextFieldEquals(record->InnerMethod, kTunnelEap)) {
        EnableControl(page, IDC_INNER_METHOD_LABEL, true);
        EnableControl(page, IDC_INNER_METHOD, true);
        SelectStoredMethod(page, record);
    }
    StoreDialogContext(page, record);
}

// Switching to EAP selects the method held in the record again, which Accept may not have updated
// yet. Switching to PAP only disables the inner controls: their selection remains, and Accept
// still stores its type.
void TunnelChanged(HWND page, const ProfileData* record) {
    WCHAR text[TEXT_FIELD_CHARS];
    if (!SelectedText(GetDlgItem(page, IDC_TUNNEL_METHOD), text)) return;
    if (lstrcmpW(text, kTunnelEap) == 0) {
        EnableControl(page, IDC_INNER_METHOD_LABEL, true);
        EnableControl(page, IDC_INNER_METHOD, true);
        SelectStoredMethod(page, record);
        return;
    }
    EnableControl(page, IDC_INNER_METHOD_LABEL, false);
    EnableControl(page, IDC_INNER_METHOD, false);
    EnableControl(page, IDC_CONFIGURE_INNER, false);
}

void InnerMethodChanged(HWND page, const ProfileData* record) {
    DWORD type = 0;
    if (!SelectedType(page, &type)) return;
    InnerEapConfig* config = ReadRegistration(type, record);
    if (config == nullptr) return;
    // Sets Configure both ways, unlike SelectStoredMethod, since the method chosen before may have
    // had a dialog when this one has none.
    EnableControl(page, IDC_CONFIGURE_INNER, config->ConfigUiPath[0] != 0);
    FreeRegistration(config);
}

// The method's own dialog; what it returns is stored for this profile now.
void RunInnerConfiguration(HWND page, InnerEapConfig* config, HMODULE module, const ProfileData* record) {
    // The pointer is good only while the module is loaded; Configure unloads it after this
    // function has returned.
    auto invoke = (InnerInvokeConfigUiFn)(void (*)(void))GetProcAddressW(module, TEXT("RasEapInvokeConfigUI"));
    if (invoke == nullptr) return;
    BYTE* returned = nullptr;
    DWORD returnedSize = 0;
    DWORD result = invoke(config->EapType, page, 0, config->ConfigData, config->ConfigDataSize, &returned,
                          &returnedSize);
    if (result != 0) return;
    auto freeMemory = (InnerFreeMemoryFn)(void (*)(void))GetProcAddressW(module, TEXT("RasEapFreeMemory"));
    if (freeMemory == nullptr) return;
    // The size is checked before copying into the fixed ConfigData array. A null block with size 0
    // is accepted and stores an empty configuration; a result that fails the test is not stored
    // but is still freed below.
    if (returnedSize <= INNER_CONFIG_DATA_MAX_READ && (returned != nullptr || returnedSize == 0)) {
        for (DWORD i = 0; i < returnedSize; ++i) config->ConfigData[i] = returned[i];
        config->ConfigDataSize = returnedSize;
        SaveInnerEapConfigData(config->EapType, record->ProfileName, config);
    }
    if (returned != nullptr) freeMemory(returned);
}

void Configure(HWND page, const ProfileData* record) {
    DWORD type = 0;
    if (!SelectedType(page, &type)) return;
    InnerEapConfig* config = ReadRegistration(type, record);
    if (config == nullptr) return;
    // Without a path, or when the library does not load, the button does nothing beyond reading
    // the registration.
    HMODULE module = config->ConfigUiPath[0] != 0 ? LoadLibraryW(config->ConfigUiPath) : nullptr;
    if (module != nullptr) {
        RunInnerConfiguration(page, config, module, record);
        FreeLibrary(module);
    }
    FreeRegistration(config);
}

void Accept(HWND page, ProfileData* record) {
    WCHAR text[TEXT_FIELD_CHARS];
    // With no tunnel method selected the profile gets PAP. SelectedText has already zeroed the
    // array, so the characters after "PAP" are zero when the whole field is copied.
    if (!SelectedText(GetDlgItem(page, IDC_TUNNEL_METHOD), text)) lstrcpyW(text, kTunnelPap);
    for (DWORD i = 0; i < TEXT_FIELD_CHARS; ++i) record->InnerMethod[i] = text[i];
    DWORD type = 0;
    record->InnerEapType = SelectedType(page, &type) ? type : 0;
}

}  // namespace

// Connects the controls to the record set at WM_INITDIALOG. Choices in the two lists only change
// which controls are enabled; IDOK is what writes them to the record.
INT_PTR CALLBACK AuthMethodPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        if (lParam != 0) OpenPage(page, (ProfileData*)lParam);
        return TRUE;
    case WM_COMMAND: {
        auto* record = (ProfileData*)DialogContext(page);
        if (record == nullptr) return FALSE;
        switch (LOWORD(wParam)) {
        case IDOK:
            Accept(page, record);
            return TRUE;
        case IDC_TUNNEL_METHOD:
            // The list also reports events such as opening and focus changes, so the notification
            // code is checked.
            if (HIWORD(wParam) == CBN_SELCHANGE) TunnelChanged(page, record);
            return FALSE;
        case IDC_INNER_METHOD:
            if (HIWORD(wParam) == CBN_SELCHANGE) InnerMethodChanged(page, record);
            return FALSE;
        case IDC_CONFIGURE_INNER:
            Configure(page, record);
            return TRUE;
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}
