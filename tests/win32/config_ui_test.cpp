// The configuration dialogs of the Win32 module under Wine's dialog and tab
// controls, worked by a helper thread as a user would: choose a profile,
// open its properties, switch to a tab, edit it, OK through the desktop
// templates' OK buttons.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "method/user_data.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "win32_test_support.h"

namespace {

// The DLL is loaded at run time, so the compiler cannot check these types against its exports;
// parameters and calling convention must be kept in step by hand.
typedef DWORD(APIENTRY* InvokeConfigUiProc)(DWORD, HWND, DWORD, BYTE*, DWORD, BYTE**, DWORD*);
typedef DWORD(APIENTRY* FreeMemoryProc)(BYTE*);

constexpr wchar_t kSettingsCaption[] = L"Nimbrook Network Settings";

// Writes the whole fixed-size field and pads it with zeros. The text must be shorter than
// TEXT_FIELD_CHARS, or no terminator remains.
void SetField(WCHAR* field, const std::wstring& text) {
    for (size_t i = 0; i < TEXT_FIELD_CHARS; ++i) field[i] = i < text.size() ? text[i] : 0;
}

// An OK button that lies inside the dialog, as a user can press it.
bool HasOkButton(HWND dialog) {
    HWND ok = GetDlgItem(dialog, IDOK);
    RECT button = {}, client = {};
    if (ok == nullptr || !IsWindowVisible(ok) || !GetWindowRect(ok, &button) || !GetClientRect(dialog, &client))
        return false;
    // Brings the client area to screen coordinates like the button's: one of 200 by 100 whose
    // corner lies at (50, 60) becomes (50, 60) to (250, 160).
    MapWindowPoints(dialog, nullptr, (POINT*)&client, 2);
    return button.left >= client.left && button.right <= client.right && button.top >= client.top &&
           button.bottom <= client.bottom;
}

// What the helper saw.
struct Visit {
    // Filled in by the helper thread and read by the test after join, so no lock is needed.
    std::wstring SettingsClass;
    std::wstring PropertiesCaption;
    bool SettingsOk = false;
    bool PropertiesOk = false;
    bool AccountPageShown = false;
    std::wstring PasswordShown;
    bool PropertiesClosed = false;
};

struct ConfigUiTest : testing::Test {
    void SetUp() override {
        // The process id keeps test runs that overlap from sharing a profile.
        profileName = L"wine-config-" + std::to_wstring(GetCurrentProcessId());
        ProfileData profile;
        SetProfileDefaults(&profile);
        SetField(profile.ProfileName, profileName);
        SetField(profile.UserName, L"alice");
        SetField(profile.UserPassword, L"stored-secret");
        ASSERT_EQ(0u, CreateProfileKey(profileName.c_str()));
        ASSERT_EQ(0u, SaveProfile(profileName.c_str(), nullptr, &profile));
        module = LoadLibraryW((ProgramFolder() + L"TV_NBK_CE.dll").c_str());
        ASSERT_NE(nullptr, module);
        invoke = ExportOf<InvokeConfigUiProc>(module, "RasEapInvokeConfigUI");
        freeMemory = ExportOf<FreeMemoryProc>(module, "RasEapFreeMemory");
        ASSERT_TRUE(invoke && freeMemory);
    }
    void TearDown() override {
        // TearDown runs even after a failed assertion in SetUp, so the module may be null.
        if (module != nullptr) FreeLibrary(module);
        DeleteProfile(profileName.c_str());
    }
    std::wstring profileName;
    HMODULE module = nullptr;
    InvokeConfigUiProc invoke = nullptr;
    FreeMemoryProc freeMemory = nullptr;
};

TEST_F(ConfigUiTest, AProfileIsChosenAndEditedThroughItsTabs) {
    Visit visit;
    std::wstring name = profileName;
    std::thread helper([&visit, name] {
        HWND settings = WaitForDialog(kSettingsCaption);
        if (settings == nullptr) return;
        wchar_t className[64] = {};
        GetClassNameW(settings, className, 64);
        visit.SettingsClass = className;
        visit.SettingsOk = HasOkButton(settings);
        HWND list = VisibleControl(settings, IDC_PROFILE_LIST);
        HWND page = GetParent(list);
        SendMessageW(list, CB_SELECTSTRING, (WPARAM)-1, (LPARAM)name.c_str());
        SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_PROFILE_LIST, CBN_SELCHANGE), (LPARAM)list);
        // Posted: the properties run their own modal loop inside the command.
        PostMessageW(VisibleControl(settings, IDC_EDIT_PROFILE), BM_CLICK, 0, 0);
        visit.PropertiesCaption = L"Nimbrook Profile: " + name;
        HWND properties = WaitForDialog(visit.PropertiesCaption);
        if (properties == nullptr) {
            visit.PropertiesCaption.clear();
            SendMessageW(GetDlgItem(settings, IDCANCEL), BM_CLICK, 0, 0);
            return;
        }
        visit.PropertiesOk = HasOkButton(properties);
        HWND tabs = VisibleControl(properties, IDC_PROPERTY_TABS);
        SendMessageW(tabs, TCM_SETCURSEL, 3, 0);
        NMHDR change = {tabs, IDC_PROPERTY_TABS, (UINT)TCN_SELCHANGE};
        SendMessageW(properties, WM_NOTIFY, IDC_PROPERTY_TABS, (LPARAM)&change);
        HWND password = VisibleControl(properties, IDC_ACCOUNT_PASSWORD);
        visit.AccountPageShown = password != nullptr;
        if (password != nullptr) {
            wchar_t shown[64] = {};
            GetWindowTextW(password, shown, 64);
            visit.PasswordShown = shown;
            SendMessageW(VisibleControl(properties, IDC_ACCOUNT_PROMPT), BM_CLICK, 0, 0);
            SetWindowTextW(VisibleControl(properties, IDC_ACCOUNT_USER_NAME), L"bob");
            SetWindowTextW(password, L"typed-secret");
        }
        HWND ok = GetDlgItem(properties, IDOK);
        SendMessageW(ok != nullptr ? ok : GetDlgItem(properties, IDCANCEL), BM_CLICK, 0, 0);
        visit.PropertiesClosed = WaitUntilClosed(visit.PropertiesCaption);
        ok = GetDlgItem(settings, IDOK);
        SendMessageW(ok != nullptr ? ok : GetDlgItem(settings, IDCANCEL), BM_CLICK, 0, 0);
    });
    BYTE* out = nullptr;
    DWORD outSize = 0;
    DWORD result = invoke(21, nullptr, 0, nullptr, 0, &out, &outSize);
    helper.join();

    EXPECT_EQ(L"#32770", visit.SettingsClass);
    EXPECT_TRUE(visit.SettingsOk);
    ASSERT_FALSE(visit.PropertiesCaption.empty()) << "the properties did not open";
    EXPECT_TRUE(visit.PropertiesOk);
    EXPECT_TRUE(visit.AccountPageShown);
    EXPECT_EQ(L"Ldew xe bwo dn jwmnxnpg", visit.PasswordShown);
    EXPECT_TRUE(visit.PropertiesClosed);

    ASSERT_EQ(0u, result);
    ASSERT_EQ(sizeof(ConnectionData), outSize);
    EXPECT_EQ(profileName, std::wstring((const wchar_t*)((const ConnectionData*)out)->ProfileName));
    freeMemory(out);
    ProfileData stored;
    LoadProfile(profileName.c_str(), nullptr, &stored);
    EXPECT_EQ(std::wstring(L"bob"), (const wchar_t*)stored.UserName);
    EXPECT_EQ(std::wstring(L"typed-secret"), (const wchar_t*)stored.UserPassword);
    EXPECT_EQ(0u, stored.PromptUser);
}

TEST_F(ConfigUiTest, CancelGives1223AndNothing) {
    std::thread helper([] {
        HWND settings = WaitForDialog(kSettingsCaption);
        if (settings != nullptr) SendMessageW(GetDlgItem(settings, IDCANCEL), BM_CLICK, 0, 0);
    });
    // Junk values, so the test shows that the call itself sets null and 0 on cancel.
    BYTE* out = (BYTE*)1;
    DWORD outSize = 5;
    DWORD result = invoke(21, nullptr, 0, nullptr, 0, &out, &outSize);
    helper.join();
    EXPECT_EQ((DWORD)ERROR_CANCELLED, result);
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, outSize);
}

}  // namespace
