// The authentication method page: PAP or a registered inner EAP method, and
// that method's own configuration dialog, hosted through its module.
#include <algorithm>

#include "method/eap_session.h"
#include "tests/config_ui_test_support.h"
#include "tests/fixtures/config_inner/config_inner.h"
#include "tests/fixtures/recording_inner/module_driver.h"

namespace {

constexpr DWORD kConfigType = 4;   // has a configuration dialog
constexpr DWORD kPlainType = 26;   // has none
constexpr DWORD kBrokenType = 30;  // no FriendlyName: not listed

// The type number in decimal is the last part of the path, so type 26 is registered under
// Comm\EAP\Extension\26.
std::u16string TypeKey(DWORD type) {
    return std::u16string(EAP_EXTENSION_KEY_PATH) + u"\\" + Wide(std::to_string(type));
}

// The same decimal naming below a profile: the settings that "work" keeps for type 4 sit in the
// subkey "4" of its own key.
std::u16string MethodKey(const std::u16string& profile, DWORD type) {
    return ProfilePath(profile) + u"\\" + Wide(std::to_string(type));
}

// "(none)" stands for a ConfigData value that could not be read. A stored value of zero bytes
// comes back as "" instead, and the test of the size limit relies on telling the two apart.
std::string StoredConfig(const std::u16string& profile, DWORD type) {
    std::string bytes;
    if (!ReadBinaryValue(HKEY_LOCAL_MACHINE, (LPCWSTR)MethodKey(profile, type).c_str(), TEXT("ConfigData"), &bytes))
        return "(none)";
    return bytes;
}

// Byte i comes from ConfigInnerByte(i), so comparing whole strings checks the length as well as
// the content of what was stored.
std::string Expected(DWORD size) {
    std::string bytes;
    for (DWORD i = 0; i < size; ++i) bytes.push_back((char)ConfigInnerByte(i));
    return bytes;
}

// Each test stores the profile "work", queues the steps a person would take, and only then runs
// the dialogs with RunAndLoad, which returns the profile as saved. The configuration module is
// steered, and its calls are read back, through values under CONFIG_INNER_KEY, so Steer must come
// before the run and Recorded after it.
class AuthMethodPage : public ConfigUiTest {
protected:
    void SetUp() override {
        ConfigUiTest::SetUp();
        // Removes what an earlier test steered or recorded, so that the call count starts from
        // nothing. The result is ignored because the key may not exist yet.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, CONFIG_INNER_KEY);
        ASSERT_TRUE(InstallModule("config_inner.dll", TEXT("\\Windows\\config_inner.dll")));
        Register(kConfigType, u"Config Inner", u"\\Windows\\config_inner.dll");
        Register(kPlainType, u"Plain Inner", u"");
        // This type gets a complete registration, so its absence from the list can only come from
        // the page leaving it out.
        Register(EAP_TYPE_TTLS, u"Nimbrook itself", u"");
        // With a Path but no FriendlyName the key exists and is found, yet cannot be read as a
        // method.
        ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)TypeKey(kBrokenType).c_str(), TEXT("Path"),
                                   u"\\Windows\\broken.dll"));
    }
    // An empty configUi writes no ConfigUiPath, which is what makes a method one without a dialog.
    // It does not remove a path that an earlier call wrote.
    static void Register(DWORD type, const std::u16string& name, const std::u16string& configUi) {
        std::u16string key = TypeKey(type);
        ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("FriendlyName"), name));
        ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("Path"), u"\\Windows\\inner.dll"));
        if (!configUi.empty()) {
            ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("ConfigUiPath"), configUi));
        }
    }
    static void Steer(LPCWSTR name, DWORD value) {
        ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, CONFIG_INNER_KEY, name, value));
    }
    // A missing value reads as 0, so expecting any other number also proves that the module was
    // called and wrote it.
    static DWORD Recorded(LPCWSTR name) {
        DWORD value = 0;
        ReadDwordValueAt(HKEY_LOCAL_MACHINE, CONFIG_INNER_KEY, name, &value);
        return value;
    }
    // The size passed in is that of a DWORD, so a longer value fails the query instead of
    // overrunning *value. The key is closed whether or not the query succeeds.
    static bool ReadDwordValueAt(HKEY hive, LPCWSTR path, LPCWSTR name, DWORD* value) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(hive, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        DWORD size = sizeof(*value);
        bool read = RegQueryValueExW(key, name, nullptr, nullptr, (BYTE*)value, &size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return read;
    }
    // The type is stored even when the method is PAP, which gives the PAP test a leftover type to
    // see dropped.
    void StoreMethod(const std::u16string& method, DWORD type) {
        StoreProfile(u"work", [&](ProfileData& record) {
            SetText(record.InnerMethod, method);
            record.InnerEapType = type;
        });
    }
};

// An empty InnerMethod is selected as any other: the first item it begins, PAP.
TEST_F(AuthMethodPage, PapOpensWithTheInnerMethodUnavailableAndStoresNoType) {
    for (const char16_t* method : {u"PAP", u""}) {
        SCOPED_TRACE(method[0] != 0 ? "PAP" : "empty");
        NbkUseScriptedDriver();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        StoreMethod(method, kConfigType);
        ScriptEdit(u"work", u"Authentication");
        NbkScriptInspectWith([](HWND dialog) {
            EXPECT_EQ((std::vector<std::u16string>{u"PAP", u"EAP"}), ComboItems(dialog, IDC_TUNNEL_METHOD));
            EXPECT_EQ(u"PAP", ComboSelection(dialog, IDC_TUNNEL_METHOD));
            for (int id : {IDC_INNER_METHOD, IDC_INNER_METHOD_LABEL, IDC_CONFIGURE_INNER})
                EXPECT_FALSE(Enabled(dialog, id)) << id;
            EXPECT_EQ(u"", ComboSelection(dialog, IDC_INNER_METHOD));
            // Registered methods but never this module itself, nor one that does not read.
            std::vector<std::u16string> methods = ComboItems(dialog, IDC_INNER_METHOD);
            std::sort(methods.begin(), methods.end());
            EXPECT_EQ((std::vector<std::u16string>{u"Config Inner", u"Plain Inner"}), methods);
        });
        ScriptAcceptBoth();
        ProfileData stored = RunAndLoad(u"work");
        EXPECT_EQ(u"PAP", std::u16string(stored.InnerMethod));
        EXPECT_EQ(0u, stored.InnerEapType);
        // Reading the registrations made the profile's key of each listed type.
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, MethodKey(u"work", kConfigType)));
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, MethodKey(u"work", kPlainType)));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, MethodKey(u"work", EAP_TYPE_TTLS)));
    }
}

// The profile starts with type 26. Config Inner is picked but not saved before the switch to PAP
// and back, so the return to EAP must show Plain Inner, the stored method, and not the last pick.
TEST_F(AuthMethodPage, SwitchingBackToEapSelectsTheStoredMethod) {
    StoreMethod(u"EAP", kPlainType);
    ScriptEdit(u"work", u"Authentication");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(u"EAP", ComboSelection(dialog, IDC_TUNNEL_METHOD));
        EXPECT_EQ(u"Plain Inner", ComboSelection(dialog, IDC_INNER_METHOD));
        EXPECT_TRUE(Enabled(dialog, IDC_INNER_METHOD));
        EXPECT_TRUE(Enabled(dialog, IDC_INNER_METHOD_LABEL));
        EXPECT_FALSE(Enabled(dialog, IDC_CONFIGURE_INNER));  // no dialog of its own
    });
    NbkScriptSelect(IDC_INNER_METHOD, u"Config Inner");
    NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(Enabled(dialog, IDC_CONFIGURE_INNER)); });
    NbkScriptSelect(IDC_TUNNEL_METHOD, u"PAP");
    NbkScriptInspectWith([](HWND dialog) {
        for (int id : {IDC_INNER_METHOD, IDC_INNER_METHOD_LABEL, IDC_CONFIGURE_INNER}) EXPECT_FALSE(Enabled(dialog, id)) << id;
    });
    NbkScriptSelect(IDC_TUNNEL_METHOD, u"EAP");
    NbkScriptInspectWith([](HWND dialog) { EXPECT_EQ(u"Plain Inner", ComboSelection(dialog, IDC_INNER_METHOD)); });
    // Picked again so that the saved type, 4, differs from the stored 26 and shows that the page's
    // selection was written.
    NbkScriptSelect(IDC_INNER_METHOD, u"Config Inner");
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    EXPECT_EQ(u"EAP", std::u16string(stored.InnerMethod));
    EXPECT_EQ(kConfigType, stored.InnerEapType);
}

TEST_F(AuthMethodPage, TheMethodsOwnConfigurationIsStoredUpTo1024Bytes) {
    struct Case {
        const char* what;
        // The number of bytes the module is told to return, whatever the result or the answer in
        // the same case.
        DWORD size;
        DWORD result;
        int answer;
        std::string stored;
    } cases[] = {
        {"1024 bytes", 1024, 0, IDOK, Expected(1024)},
        {"1025 bytes", 1025, 0, IDOK, "(none)"},
        {"empty", 0, 0, IDOK, ""},
        {"the method fails", 16, ERROR_INVALID_DATA, IDOK, "(none)"},
        {"the person cancels", 16, 0, IDCANCEL, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        // The 1025-byte case expects "(none)" right after the 1024-byte case stored a value, so
        // nothing of the previous case's profile may remain.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (LPCWSTR)ProfilePath(u"work").c_str());
        Steer(CONFIG_INNER_RETURN_SIZE, c.size);
        Steer(CONFIG_INNER_RESULT, c.result);
        StoreMethod(u"EAP", kConfigType);
        ScriptEdit(u"work", u"Authentication");
        // The click opens the method's own dialog, which takes the answer queued next; the cancel
        // and the OK after it close the properties and then the outer dialog.
        NbkScriptClick(IDC_CONFIGURE_INNER);
        NbkScriptAnswer(c.answer);
        // Stored at once: cancelling the properties keeps it.
        NbkScriptCommand(IDCANCEL);
        NbkScriptCommand(IDOK);
        RunAndLoad(u"work");
        EXPECT_EQ(c.stored, StoredConfig(u"work", kConfigType));
        // Shows that the module was reached with the right type, also in the cases where nothing
        // is stored.
        EXPECT_EQ(kConfigType, Recorded(CONFIG_INNER_LAST_TYPE));
        // A step left over would mean that a dialog expected by the script never opened.
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

TEST_F(AuthMethodPage, TheStoredConfigurationIsHandedBackToTheMethod) {
    Steer(CONFIG_INNER_RETURN_SIZE, 40);
    StoreMethod(u"EAP", kConfigType);
    ScriptEdit(u"work", u"Authentication");
    NbkScriptClick(IDC_CONFIGURE_INNER);
    NbkScriptAnswer(IDOK);
    // The second call is the one whose input is recorded last. It is cancelled, so the 40 bytes
    // stored by the first call must also survive it.
    NbkScriptClick(IDC_CONFIGURE_INNER);
    NbkScriptAnswer(IDCANCEL);
    ScriptAcceptBoth();
    RunAndLoad(u"work");
    EXPECT_EQ(2u, Recorded(CONFIG_INNER_CALLS));
    std::string given;
    ASSERT_TRUE(ReadBinaryValue(HKEY_LOCAL_MACHINE, CONFIG_INNER_KEY, CONFIG_INNER_LAST_INPUT, &given));
    EXPECT_EQ(Expected(40), given);
    // What the profile's next session starts the method with.
    InnerEapConfig config;
    ASSERT_EQ(0u, ReadInnerEapConfig(kConfigType, TEXT("work"), &config));
    // Built with an explicit size, because configuration data is binary and may contain zero
    // bytes.
    EXPECT_EQ(Expected(40), std::string((const char*)config.ConfigData, config.ConfigDataSize));
}

TEST_F(AuthMethodPage, AModuleThatCannotTakeItsBlockBackStoresNothing) {
    ASSERT_TRUE(InstallModule("config_inner_no_free.dll", TEXT("\\Windows\\config_inner_no_free.dll")));
    Steer(CONFIG_INNER_RETURN_SIZE, 16);
    struct Case {
        const char* what;
        const char16_t* module;
        // Tells whether the module gets as far as showing its dialog: a missing file cannot, while
        // the one without RasEapFreeMemory does and is refused only afterwards.
        bool dialogShown;
    } cases[] = {
        {"no configuration module", u"\\Windows\\missing.dll", false},
        {"no RasEapFreeMemory", u"\\Windows\\config_inner_no_free.dll", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        // The message box count below is per case, so the records of the previous one must go
        // first.
        NbkClearWindowRecords();
        // Overwrites the ConfigUiPath that SetUp registered for the same type.
        Register(kConfigType, u"Config Inner", c.module);
        StoreMethod(u"EAP", kConfigType);
        ScriptEdit(u"work", u"Authentication");
        NbkScriptClick(IDC_CONFIGURE_INNER);
        // Queued only when a dialog will appear; otherwise the answer would stay pending and fail
        // the last check.
        if (c.dialogShown) NbkScriptAnswer(IDOK);
        ScriptAcceptBoth();
        RunAndLoad(u"work");
        EXPECT_EQ("(none)", StoredConfig(u"work", kConfigType));
        EXPECT_EQ(c.dialogShown ? 1u : 0u, NbkMessageBoxCount());
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

}  // namespace
