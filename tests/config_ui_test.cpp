// RasEapInvokeConfigUI and the profile manager: which profile a connection
// opens with, what comes back on OK and Cancel, and creating, editing and
// deleting profiles.
#include <algorithm>

#include "support/test_pki.h"
#include "tests/config_ui_test_support.h"

namespace {

// Runs the configuration dialogs from start to end without a user. A test stores profiles in the
// registry, queues clicks, typing, answers and inspections in the order the dialogs will need
// them, and then calls InvokeConfig or InvokeConfigFor, which plays the queue while the dialogs
// are open. It then checks the returned block, the message boxes and the stored profiles. Steps go
// to whichever dialog is open at that moment, so a missing or extra OK or Cancel shifts all that
// follow.
class ConfigUi : public ConfigUiTest {};

TEST_F(ConfigUi, AnotherEapTypeGives50AndNoDialog) {
    ConnectionData data = ConnectionFor(u"DEFAULT");
    ConfigCall call = InvokeConfig(&data, sizeof(data), 25);
    EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, call.Result);
    // InvokeConfig presets the output pointer to 1 and the size to 77, so a null pointer and a
    // size of 0 show that the call itself reset them.
    EXPECT_FALSE(call.HasBlock);
    EXPECT_EQ(0u, call.Size);
    EXPECT_EQ(0u, NbkInitDialogCount());
}

TEST_F(ConfigUi, ConnectionDataOfTheExactSizeNamesTheProfileItOpensWith) {
    StoreProfile(u"work");
    StoreProfile(u"lab");
    // Larger than any size tried, so the 521-byte case still points at readable memory. The name
    // is there in full in the three cases with data, which leaves the size alone to decide.
    std::vector<BYTE> bytes(600, 0);
    ConnectionData named = ConnectionFor(u"work");
    std::memcpy(bytes.data(), &named, sizeof(named));
    struct Case {
        const char* what;
        const BYTE* data;
        DWORD size;
        const char16_t* selected;
    } cases[] = {
        {"520 bytes", bytes.data(), 520, u"work"},
        {"519 bytes", bytes.data(), 519, u"DEFAULT"},
        {"521 bytes", bytes.data(), 521, u"DEFAULT"},
        {"none", nullptr, 0, u"DEFAULT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        std::u16string expected = c.selected;
        NbkScriptInspectWith([expected](HWND dialog) {
            EXPECT_EQ(expected, ComboSelection(dialog, IDC_PROFILE_LIST));
            EXPECT_TRUE(Enabled(dialog, IDC_EDIT_PROFILE));
            // Delete is offered for every profile in these cases but DEFAULT.
            EXPECT_EQ(expected != u"DEFAULT", Enabled(dialog, IDC_DELETE_PROFILE));
        });
        NbkScriptCommand(IDOK);
        ConfigCall call = InvokeConfig(c.data, c.size);
        ASSERT_EQ(0u, call.Result);
        // InvokeConfig copies the block only when the size matches ConnectionData, so the size is
        // checked before the name is read.
        ASSERT_EQ(520u, call.Size);
        EXPECT_EQ(expected, std::u16string(call.Block.ProfileName));
        // The page's window was kept in the first field while the dialog was open.
        EXPECT_NE(0u, call.Block.WindowSlot);
        // A step left over would otherwise be found only at TearDown, without the name of its
        // case.
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

TEST_F(ConfigUi, CancelGives1223WithNullOutputs) {
    StoreProfile(u"work");
    // Moves the selection off DEFAULT first, so that Cancel has a choice to drop.
    NbkScriptSelect(IDC_PROFILE_LIST, u"work");
    NbkScriptCommand(IDCANCEL);
    ConfigCall call = InvokeConfigFor(u"DEFAULT");
    EXPECT_EQ((DWORD)ERROR_CANCELLED, call.Result);
    EXPECT_FALSE(call.HasBlock);
    EXPECT_EQ(0u, call.Size);
}

TEST_F(ConfigUi, ChoosingAProfileReturnsItsName) {
    StoreProfile(u"work");
    StoreProfile(u"lab");
    NbkScriptSelect(IDC_PROFILE_LIST, u"lab");
    NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(Enabled(dialog, IDC_DELETE_PROFILE)); });
    NbkScriptSelect(IDC_PROFILE_LIST, u"DEFAULT");
    NbkScriptInspectWith([](HWND dialog) { EXPECT_FALSE(Enabled(dialog, IDC_DELETE_PROFILE)); });
    // The last choice counts: the connection came in with lab, yet work must be returned.
    NbkScriptSelect(IDC_PROFILE_LIST, u"work");
    NbkScriptCommand(IDOK);
    ConfigCall call = InvokeConfigFor(u"lab");
    ASSERT_EQ(0u, call.Result);
    EXPECT_EQ(u"work", std::u16string(call.Block.ProfileName));
}

TEST_F(ConfigUi, OpeningWithoutProfilesCreatesDefaultUnderBothRoots) {
    ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH));
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(std::vector<std::u16string>{u"DEFAULT"}, ComboItems(dialog, IDC_PROFILE_LIST));
        EXPECT_EQ(u"DEFAULT", ComboSelection(dialog, IDC_PROFILE_LIST));
        EXPECT_FALSE(Enabled(dialog, IDC_DELETE_PROFILE));
    });
    NbkScriptCommand(IDCANCEL);
    // No profile is called nowhere, so the list falls back to DEFAULT. DEFAULT is created on
    // opening and stays although the dialog is cancelled.
    EXPECT_EQ((DWORD)ERROR_CANCELLED, InvokeConfigFor(u"nowhere").Result);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, ProfilePath(u"DEFAULT")));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, ProfilePath(u"DEFAULT")));
    // Stored with its settings, so it loads as the defaults with its credentials.
    ProfileData expected;
    SetProfileDefaults(&expected);
    SetText(expected.ProfileName, u"DEFAULT");
    ProfileData loaded = LoadedProfile(u"DEFAULT");
    // Compares the whole record, including the parts of the text fields behind their terminators.
    EXPECT_EQ(0, std::memcmp(&expected, &loaded, sizeof(loaded)));
    HKEY data = nullptr;
    ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (LPCWSTR)ProfilePath(u"DEFAULT").c_str(), 0, KEY_READ, &data));
    DWORD size = 0;
    // With a null data pointer the query returns only the size of the value.
    EXPECT_EQ(0, RegQueryValueExW(data, TEXT("Data"), nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(sizeof(ProfileData), size);
    RegCloseKey(data);
}

TEST_F(ConfigUi, NewProfileIsEditedSavedAndChosen) {
    StoreProfile(u"lab");
    NbkScriptClick(IDC_NEW_PROFILE);
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(Control(dialog, IDC_NEW_PROFILE_NAME), GetFocus());
    });
    NbkScriptType(IDC_NEW_PROFILE_NAME, u"campus");
    // Closes the name prompt; the steps that follow meet the properties of the new profile.
    NbkScriptCommand(IDOK);
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(u"Nimbrook Profile: campus", Caption(dialog));
    });
    NbkScriptSelect(IDC_PROPERTY_TABS, u"User Account");
    // Leaves prompting off, which is why PromptUser is 0 in the stored record below.
    NbkScriptClick(IDC_ACCOUNT_PROMPT);
    NbkScriptType(IDC_ACCOUNT_USER_NAME, u"carol");
    NbkScriptType(IDC_ACCOUNT_PASSWORD, u"s3cret");
    NbkScriptCommand(IDOK);
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(u"campus", ComboSelection(dialog, IDC_PROFILE_LIST));
        // lab, campus and the DEFAULT that opening the dialog added.
        EXPECT_EQ(3u, ComboItems(dialog, IDC_PROFILE_LIST).size());
        EXPECT_TRUE(Enabled(dialog, IDC_DELETE_PROFILE));
    });
    // The third OK, after those of the name prompt and the properties, closes the configuration
    // dialog and returns the choice.
    NbkScriptCommand(IDOK);
    ConfigCall call = InvokeConfigFor(u"lab");
    ASSERT_EQ(0u, call.Result);
    EXPECT_EQ(u"campus", std::u16string(call.Block.ProfileName));
    ProfileData stored = LoadedProfile(u"campus");
    EXPECT_EQ(0u, stored.PromptUser);
    EXPECT_EQ(u"carol", std::u16string(stored.UserName));
    EXPECT_EQ(u"s3cret", std::u16string(stored.UserPassword));
}

TEST_F(ConfigUi, TheNamePromptRefusesNamesThatAreNoSingleKey) {
    // A profile's name is also the name of its registry key. A backslash would reach a key below
    // another profile, as work\Credentials does, and key names end at 255 characters.
    struct Case {
        const char* what;
        std::u16string name;
    } cases[] = {
        {"empty", u""},
        {"backslash", u"work\\Credentials"},
        {"256 characters", std::u16string(256, u'n')},
        {"much longer", std::u16string(1000, u'n')},
    };
    StoreProfile(u"work");
    NbkScriptCommand(IDCANCEL);
    InvokeConfigFor(u"work");  // the first opening adds DEFAULT
    std::string before = StoredProfilesText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        // Message boxes are counted over the whole test, so the records are emptied for the count
        // of 1 and index 0 to mean this case.
        NbkClearWindowRecords();
        NbkScriptClick(IDC_NEW_PROFILE);
        NbkScriptType(IDC_NEW_PROFILE_NAME, (LPCWSTR)c.name.c_str());
        NbkScriptCommand(IDOK);
        // Answers the warning; the prompt behind it stays open for another try.
        NbkScriptAnswer(IDOK);
        NbkScriptInspectWith([](HWND dialog) {
            // Still the prompt, after its message.
            EXPECT_EQ(u"New Profile", Caption(dialog));
            EXPECT_EQ(1u, NbkMessageBoxCount());
        });
        // One Cancel for the name prompt and the next for the configuration dialog.
        NbkScriptCommand(IDCANCEL);
        NbkScriptCommand(IDCANCEL);
        EXPECT_EQ((DWORD)ERROR_CANCELLED, InvokeConfigFor(u"work").Result);
        NbkMessageBoxRecord box = {};
        ASSERT_TRUE(NbkGetMessageBox(0, &box));
        EXPECT_EQ((UINT)(MB_OK | MB_ICONWARNING), box.Type);
        EXPECT_NE(std::u16string::npos, std::u16string(box.Text).find(u"255 characters"));
        // Compared with == inside EXPECT_TRUE, so a failure does not print both registry texts.
        EXPECT_TRUE(before == StoredProfilesText()) << "the stored profiles changed";
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

TEST_F(ConfigUi, ALongestNameIsTakenAndCancellingItsPropertiesLeavesAnEmptyProfile) {
    // One character less than the shortest overlong name refused above.
    std::u16string longest(255, u'x');
    NbkScriptClick(IDC_NEW_PROFILE);
    NbkScriptType(IDC_NEW_PROFILE_NAME, (LPCWSTR)longest.c_str());
    NbkScriptCommand(IDOK);
    // The key is created as soon as the name is accepted, so cancelling here does not remove it.
    NbkScriptCommand(IDCANCEL);  // the properties
    NbkScriptCommand(IDCANCEL);
    EXPECT_EQ((DWORD)ERROR_CANCELLED, InvokeConfigFor(u"DEFAULT").Result);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, ProfilePath(longest)));
    // It shows at the next opening and loads with the default settings.
    NbkScriptInspectWith([longest](HWND dialog) {
        std::vector<std::u16string> items = ComboItems(dialog, IDC_PROFILE_LIST);
        EXPECT_NE(items.end(), std::find(items.begin(), items.end(), longest));
    });
    NbkScriptCommand(IDCANCEL);
    InvokeConfigFor(u"DEFAULT");
    ProfileData expected;
    SetProfileDefaults(&expected);
    SetText(expected.ProfileName, longest);
    ProfileData loaded = LoadedProfile(longest);
    // A key without saved settings must load as the defaults plus its own name, byte for byte.
    EXPECT_EQ(0, std::memcmp(&expected, &loaded, sizeof(loaded)));
}

TEST_F(ConfigUi, ANewNameThatExistsInAnyLetterCaseChangesNothing) {
    // The server name sets this record apart from the defaults, so replacing it with a fresh
    // profile would change the snapshot.
    StoreProfile(u"work", [](ProfileData& record) { SetText(record.ServerName, u"radius.example"); });
    // Stored before the snapshot, because opening the dialog would add a missing DEFAULT and make
    // the texts differ.
    StoreProfile(u"DEFAULT");
    std::string before = StoredProfilesText();
    NbkScriptClick(IDC_NEW_PROFILE);
    NbkScriptType(IDC_NEW_PROFILE_NAME, u"WORK");
    NbkScriptCommand(IDOK);
    NbkScriptAnswer(IDOK);
    // Unlike a malformed name, a name already taken ends the prompt, so this OK goes to the
    // configuration dialog.
    NbkScriptCommand(IDOK);
    ConfigCall call = InvokeConfigFor(u"DEFAULT");
    ASSERT_EQ(0u, call.Result);
    EXPECT_EQ(u"DEFAULT", std::u16string(call.Block.ProfileName));
    ASSERT_EQ(1u, NbkMessageBoxCount());
    NbkMessageBoxRecord box = {};
    NbkGetMessageBox(0, &box);
    EXPECT_EQ(u"A profile of this name exists already. Please choose another name.", std::u16string(box.Text));
    EXPECT_EQ(u"Nimbrook Error", std::u16string(box.Caption));
    EXPECT_TRUE(before == StoredProfilesText()) << "the stored profiles changed";
}

TEST_F(ConfigUi, DeleteAsksAndFallsBackToDefault) {
    StoreProfile(u"work");
    StoreProfile(u"lab");
    NbkScriptClick(IDC_DELETE_PROFILE);
    NbkScriptAnswer(IDNO);
    // After No, all three are still listed: DEFAULT, lab and work.
    NbkScriptInspectWith([](HWND dialog) { EXPECT_EQ(3u, ComboItems(dialog, IDC_PROFILE_LIST).size()); });
    NbkScriptClick(IDC_DELETE_PROFILE);
    NbkScriptAnswer(IDYES);
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ((std::vector<std::u16string>{u"DEFAULT", u"lab"}), ComboItems(dialog, IDC_PROFILE_LIST));
        EXPECT_EQ(u"DEFAULT", ComboSelection(dialog, IDC_PROFILE_LIST));
        EXPECT_FALSE(Enabled(dialog, IDC_DELETE_PROFILE));
    });
    NbkScriptCommand(IDOK);
    ConfigCall call = InvokeConfigFor(u"work");
    ASSERT_EQ(0u, call.Result);
    // The connection came in naming work, which is gone, so it must leave with the fallback and
    // not with its old name.
    EXPECT_EQ(u"DEFAULT", std::u16string(call.Block.ProfileName));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ProfilePath(u"work")));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, ProfilePath(u"lab")));
    NbkMessageBoxRecord box = {};
    ASSERT_TRUE(NbkGetMessageBox(0, &box));
    EXPECT_EQ((UINT)(MB_YESNO | MB_ICONQUESTION), box.Type);
}

TEST_F(ConfigUi, DefaultCannotBeDeletedEvenWhenDeleteIsOffered) {
    // A connection naming "de" selects DEFAULT by its beginning and offers
    // Delete, since its own name is not exactly DEFAULT. DEFAULT is made by
    // the first opening, or stored before in any letter case.
    for (const char16_t* stored : {u"", u"default"}) {
        SCOPED_TRACE(std::string(stored, stored + std::char_traits<char16_t>::length(stored)));
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        NbkUseScriptedDriver();
        NbkClearWindowRecords();
        if (*stored != 0) StoreProfile(stored);
        std::u16string shown = *stored != 0 ? stored : u"DEFAULT";
        NbkScriptInspectWith([shown](HWND dialog) {
            EXPECT_EQ(shown, ComboSelection(dialog, IDC_PROFILE_LIST));
            EXPECT_TRUE(Enabled(dialog, IDC_DELETE_PROFILE));
        });
        NbkScriptClick(IDC_DELETE_PROFILE);
        NbkScriptAnswer(IDOK);
        NbkScriptCommand(IDOK);
        ConfigCall call = InvokeConfigFor(u"de");
        ASSERT_EQ(0u, call.Result);
        EXPECT_EQ(shown, std::u16string(call.Block.ProfileName));
        EXPECT_EQ(u"The profile DEFAULT cannot be deleted.", MessageBoxText(0));
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, ProfilePath(u"DEFAULT")));
    }
}

TEST_F(ConfigUi, CancellingThePropertiesLeavesTheStoredProfileByteForByte) {
    const auto& root = nbk_test::Pki(nbk_test::PkiCert::RootCa);
    // The certificate list needs a candidate to add, and SetUp has just emptied the ROOT store.
    ASSERT_EQ(0u, NbkCertAddEncodedToSystemStore(TEXT("ROOT"), root.der.data(), (DWORD)root.der.size(), nullptr));
    StoreProfile(u"work", [](ProfileData& record) {
        record.PromptUser = 0;
        SetText(record.UserName, u"carol");
        SetText(record.UserPassword, u"stored");
    });
    StoreProfile(u"DEFAULT");
    std::string before = StoredProfilesText();
    // From here the script changes something on each of three tabs and in the advanced settings,
    // so a page that wrote to the registry before the final OK would be noticed.
    ScriptEdit(u"work", u"Connection");
    NbkScriptClick(IDC_USE_ALTERNATE_IDENTITY);
    NbkScriptClick(IDC_ALLOW_RESUMPTION);
    NbkScriptSelect(IDC_PROPERTY_TABS, u"Certificates");
    NbkScriptClick(IDC_ADD_CA);
    NbkScriptSelect(IDC_CANDIDATE_CA_LIST, (LPCWSTR)std::u16string(root.name.begin(), root.name.end()).c_str());
    NbkScriptClick(IDC_ADD_SELECTED_CA);
    NbkScriptClick(IDC_VERIFY_SERVER_NAME);
    NbkScriptType(IDC_SERVER_NAME, u"changed");
    NbkScriptSelect(IDC_PROPERTY_TABS, u"User Account");
    NbkScriptType(IDC_ACCOUNT_PASSWORD, u"typed");
    NbkScriptClick(IDC_ADVANCED);
    NbkScriptClick(IDC_PROMPT_UNKNOWN_SERVER);
    // Accepts the advanced settings only as far as the properties dialog, whose Cancel must then
    // drop them with the rest.
    NbkScriptCommand(IDOK);
    NbkScriptCommand(IDCANCEL);  // the properties
    // OK in the configuration dialog returns the chosen profile's name and must not save the
    // dropped edits either.
    NbkScriptCommand(IDOK);
    ASSERT_EQ(0u, InvokeConfigFor(u"work").Result);
    EXPECT_TRUE(before == StoredProfilesText()) << "the stored profiles changed";
}

// Profile names are registry key names: "default" is the profile "DEFAULT".
TEST_F(ConfigUi, AProfileNamedDefaultInAnotherCaseIsTheDefaultProfileAndKeepsItsSettings) {
    StoreProfile(u"default", [](ProfileData& record) {
        record.PromptUser = 0;
        SetText(record.ServerName, u"radius.example");
        SetText(record.UserName, u"carol");
        SetText(record.UserPassword, u"stored");
    });
    std::string before = StoredProfilesText();
    struct Case {
        const char* what;
        const char16_t* connection;
    } cases[] = {{"named in its own case", u"default"}, {"named DEFAULT", u"DEFAULT"}, {"unknown", u"nowhere"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        NbkClearWindowRecords();
        NbkScriptInspectWith([](HWND dialog) {
            EXPECT_EQ(std::vector<std::u16string>{u"default"}, ComboItems(dialog, IDC_PROFILE_LIST));
            EXPECT_EQ(u"default", ComboSelection(dialog, IDC_PROFILE_LIST));
            EXPECT_FALSE(Enabled(dialog, IDC_DELETE_PROFILE));
        });
        NbkScriptCommand(IDCANCEL);
        EXPECT_EQ((DWORD)ERROR_CANCELLED, InvokeConfigFor(c.connection).Result);
        EXPECT_TRUE(before == StoredProfilesText()) << "the stored profiles changed";
    }
    ProfileData loaded = LoadedProfile(u"DEFAULT");
    EXPECT_EQ(0u, loaded.PromptUser);
    EXPECT_EQ(u"radius.example", std::u16string(loaded.ServerName));
    EXPECT_EQ(u"carol", std::u16string(loaded.UserName));
    EXPECT_EQ(u"stored", std::u16string(loaded.UserPassword));
}

// A profile stored behind the open dialog shows once its container is shown again.
TEST_F(ConfigUi, ShowingTheConfigurationDialogAgainReloadsThePage) {
    StoreProfile(u"DEFAULT");
    NbkScriptInspectWith([this](HWND dialog) {
        EXPECT_EQ(std::vector<std::u16string>{u"DEFAULT"}, ComboItems(dialog, IDC_PROFILE_LIST));
        StoreProfile(u"lab");
        SendMessageW(dialog, WM_SHOWWINDOW, 0, 0);
        EXPECT_EQ(std::vector<std::u16string>{u"DEFAULT"}, ComboItems(dialog, IDC_PROFILE_LIST));
        SendMessageW(dialog, WM_SHOWWINDOW, 1, 0);
        EXPECT_EQ((std::vector<std::u16string>{u"DEFAULT", u"lab"}), ComboItems(dialog, IDC_PROFILE_LIST));
    });
    NbkScriptSelect(IDC_PROFILE_LIST, u"lab");
    NbkScriptCommand(IDOK);
    ConfigCall call = InvokeConfigFor(u"DEFAULT");
    ASSERT_EQ(0u, call.Result);
    EXPECT_EQ(u"lab", std::u16string(call.Block.ProfileName));
}

}  // namespace
