// Driving the configuration dialogs through RasEapInvokeConfigUI with the
// scripted driver, against the resource module and the SQLite registry.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "method/config_ui.h"
#include "platform/cert_store_admin.h"
#include "platform/device.h"
#include "platform/reg_file.h"
#include "resources/resource.h"
#include "tests/identity_test_support.h"

// One RasEapInvokeConfigUI call; the output is copied and freed.
struct ConfigCall {
    DWORD Result = 0;
    bool HasBlock = false;
    DWORD Size = 0;
    ConnectionData Block = {};
};

inline ConfigCall InvokeConfig(const void* in, DWORD size, DWORD type = 21) {
    ConfigCall call;
    BYTE* out = (BYTE*)1;
    DWORD outSize = 77;
    call.Result = RasEapInvokeConfigUI(type, nullptr, 0, (BYTE*)in, size, &out, &outSize);
    call.Size = outSize;
    if (out != nullptr) {
        call.HasBlock = true;
        if (outSize == sizeof(ConnectionData)) std::memcpy(&call.Block, out, sizeof(ConnectionData));
        LocalFree(out);
    }
    return call;
}

inline ConfigCall InvokeConfigFor(const std::u16string& profile) {
    ConnectionData data = ConnectionFor(profile);
    return InvokeConfig(&data, sizeof(data));
}

// Everything stored under the Profiles keys of both roots, as .reg text.
inline std::string StoredProfilesText() {
    std::string all;
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        std::string path = std::string(NbkGetDeviceRoot()) + "/snapshot.reg";
        if (NbkRegExportFile(path.c_str(), hive, PROFILES_KEY_PATH) != 0) continue;
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        all += text.str();
    }
    return all;
}

inline ProfileData LoadedProfile(const std::u16string& name) {
    ProfileData record;
    LoadProfile((LPCWSTR)name.c_str(), nullptr, &record);
    return record;
}

inline bool KeyExists(HKEY hive, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, (LPCWSTR)path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

inline std::u16string ProfilePath(const std::u16string& name) {
    return std::u16string(PROFILES_KEY_PATH) + u"\\" + name;
}

// ---- reading an open dialog ----

inline HWND Control(HWND dialog, int id) {
    return NbkFindDialogControl(dialog, id);
}

inline std::u16string ControlText(HWND dialog, int id) {
    WCHAR text[512] = {};
    GetWindowTextW(Control(dialog, id), text, 512);
    return text;
}

inline bool Enabled(HWND dialog, int id) {
    return IsWindowEnabled(Control(dialog, id)) != FALSE;
}

inline bool Checked(HWND dialog, int id) {
    return SendMessageW(Control(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

inline std::vector<std::u16string> ComboItems(HWND dialog, int id) {
    std::vector<std::u16string> items;
    HWND combo = Control(dialog, id);
    LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        WCHAR text[512] = {};
        SendMessageW(combo, CB_GETLBTEXT, (WPARAM)i, (LPARAM)text);
        items.push_back(text);
    }
    return items;
}

// The selected item's text; empty without a selection.
inline std::u16string ComboSelection(HWND dialog, int id) {
    HWND combo = Control(dialog, id);
    LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return u"";
    WCHAR text[512] = {};
    SendMessageW(combo, CB_GETLBTEXT, (WPARAM)selected, (LPARAM)text);
    return text;
}

inline std::vector<std::u16string> ListItems(HWND dialog, int id) {
    std::vector<std::u16string> items;
    HWND list = Control(dialog, id);
    LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        WCHAR text[512] = {};
        SendMessageW(list, LB_GETTEXT, (WPARAM)i, (LPARAM)text);
        items.push_back(text);
    }
    return items;
}

inline std::u16string Caption(HWND dialog) {
    WCHAR text[520] = {};
    GetWindowTextW(dialog, text, 520);
    return text;
}

inline std::u16string MessageBoxText(DWORD index) {
    NbkMessageBoxRecord record = {};
    if (!NbkGetMessageBox(index, &record)) return u"(none)";
    return record.Text;
}

// ---- script pieces ----

// From the profile manager: the properties of `profile`, on tab `tab`.
inline void ScriptEdit(const std::u16string& profile, const std::u16string& tab = u"") {
    NbkScriptSelect(IDC_PROFILE_LIST, (LPCWSTR)profile.c_str());
    NbkScriptClick(IDC_EDIT_PROFILE);
    if (!tab.empty()) NbkScriptSelect(IDC_PROPERTY_TABS, (LPCWSTR)tab.c_str());
}

// OK in the properties dialog, then OK in the configuration dialog.
inline void ScriptAcceptBoth() {
    NbkScriptCommand(IDOK);
    NbkScriptCommand(IDOK);
}

// A clean registry and ROOT store, the resource module, a fresh script, and
// at the end no step left and no script error.
class ConfigUiTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(resources_.Loaded());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, EAP_EXTENSION_KEY_PATH);
        ASSERT_EQ(0u, NbkCertClearSystemStore(TEXT("ROOT")));
    }
    void TearDown() override {
        EXPECT_EQ(0u, NbkScriptPending());
        EXPECT_EQ("", NbkScriptErrorsText());
    }
    // A stored profile with the defaults and this name, edited by `edit`.
    template <typename Edit>
    void StoreProfile(const std::u16string& name, Edit edit) {
        CreateProfileKey((LPCWSTR)name.c_str());
        ProfileData record;
        SetProfileDefaults(&record);
        SetText(record.ProfileName, name);
        edit(record);
        SaveProfile((LPCWSTR)name.c_str(), nullptr, &record);
    }
    void StoreProfile(const std::u16string& name) {
        StoreProfile(name, [](ProfileData&) {});
    }
    WithResources resources_;
};

// Runs the queued script on the configuration dialog opened for `profile`
// and returns the profile as stored afterwards.
inline ProfileData RunAndLoad(const std::u16string& profile, DWORD expected = 0) {
    ConfigCall call = InvokeConfigFor(profile);
    EXPECT_EQ(expected, call.Result);
    return LoadedProfile(profile);
}
