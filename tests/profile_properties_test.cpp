// The profile properties container: its title and tabs, OK reaching every
// page, and the Advanced server checks.
#include "tests/config_ui_test_support.h"

namespace {

// Whole dialog runs are scripted: a profile is stored, the clicks, typing and inspections are
// queued, and RunAndLoad then opens the dialogs, plays the queue and hands back the stored record.
// Everything has to be queued before RunAndLoad, and the checks inside an inspection run during
// it, not where they are written. Closing takes two answers, one for the properties and one for
// the dialog behind them.
class ProfileProperties : public ConfigUiTest {};

TEST_F(ProfileProperties, OkCopiesEveryPageEvenOnesNeverShown) {
    // Values no page would write back as they are: each page shows that it
    // copied its controls.
    StoreProfile(u"work", [](ProfileData& record) {
        // A box that loads 7 as checked writes back 1, so the change from 7 to 1 shows that this
        // page was copied. The method name coming back as PAP in capitals does the same for its
        // page.
        record.UseAlternateIdentity = 7;        // connection page
        record.VerifyServerCertificate = 5;     // certificates page
        SetText(record.InnerMethod, u"pap");    // authentication page
        record.PromptUser = 9;                  // user account page
    });
    ScriptEdit(u"work");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(u"Nimbrook Profile: work", Caption(dialog));
        HWND tabs = Control(dialog, IDC_PROPERTY_TABS);
        EXPECT_EQ(4, SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0));
        // The first tab is current and the script selects no other, so three pages are never shown
        // before OK.
        EXPECT_EQ(0, SendMessageW(tabs, TCM_GETCURSEL, 0, 0));
        EXPECT_TRUE(IsWindowVisible(GetParent(Control(dialog, IDC_USE_ALTERNATE_IDENTITY))));
    });
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    EXPECT_EQ(1u, stored.UseAlternateIdentity);
    EXPECT_EQ(1u, stored.VerifyServerCertificate);
    EXPECT_EQ(u"PAP", std::u16string(stored.InnerMethod));
    EXPECT_EQ(1u, stored.PromptUser);
}

TEST_F(ProfileProperties, ATabShowsExactlyItsPage) {
    StoreProfile(u"work");
    ScriptEdit(u"work");
    struct Tab {
        const char16_t* title;
        int control;  // one control of its page
    };
    static const Tab kTabs[] = {{u"Connection", IDC_USE_ALTERNATE_IDENTITY},
                                {u"Certificates", IDC_VERIFY_SERVER_CERT},
                                {u"Authentication", IDC_TUNNEL_METHOD},
                                {u"User Account", IDC_ACCOUNT_USER_NAME}};
    // Starts away from the Connection page, which is showing at first, so even the first step has
    // to switch pages; each page gets one turn.
    for (const Tab& shown : {kTabs[2], kTabs[0], kTabs[3], kTabs[1]}) {
        NbkScriptSelect(IDC_PROPERTY_TABS, (LPCWSTR)shown.title);
        // `shown` is captured by value because the inspection runs after the loop has ended. kTabs
        // is static and needs no capture.
        NbkScriptInspectWith([shown](HWND dialog) {
            for (const Tab& tab : kTabs) {
                HWND page = GetParent(Control(dialog, tab.control));
                EXPECT_EQ(tab.control == shown.control, IsWindowVisible(page) != FALSE);
            }
        });
    }
    NbkScriptCommand(IDCANCEL);
    NbkScriptCommand(IDCANCEL);
    RunAndLoad(u"work", ERROR_CANCELLED);
}

TEST_F(ProfileProperties, AdvancedChecksLoadAndAreStoredWithTheProfile) {
    struct Case {
        const char* what;
        DWORD installed, keyUsage, prompt;
    } cases[] = {{"all off", 0, 0, 0}, {"all on", 1, 1, 1}, {"mixed", 1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        StoreProfile(u"work", [&](ProfileData& record) {
            record.VerifyInstalledServerCertificate = c.installed;
            record.VerifyServerKeyUsage = c.keyUsage;
            record.PromptUnknownServer = c.prompt;
        });
        ScriptEdit(u"work", u"User Account");
        NbkScriptClick(IDC_ADVANCED);
        NbkScriptInspectWith([c](HWND dialog) {
            EXPECT_EQ(u"Advanced Server Checks", Caption(dialog));
            EXPECT_EQ(c.installed != 0, Checked(dialog, IDC_VERIFY_INSTALLED_CERT));
            EXPECT_EQ(c.keyUsage != 0, Checked(dialog, IDC_VERIFY_KEY_USAGE));
            EXPECT_EQ(c.prompt != 0, Checked(dialog, IDC_PROMPT_UNKNOWN_SERVER));
        });
        // Cancel leaves the record; then every box is flipped and kept.
        NbkScriptClick(IDC_VERIFY_KEY_USAGE);
        NbkScriptCommand(IDCANCEL);
        NbkScriptClick(IDC_ADVANCED);
        // If Cancel had kept the earlier click, key usage would now be flipped twice: 0 to 1 and
        // back to 0, where 1 is expected.
        for (int id : {IDC_VERIFY_INSTALLED_CERT, IDC_VERIFY_KEY_USAGE, IDC_PROMPT_UNKNOWN_SERVER}) NbkScriptClick(id);
        NbkScriptCommand(IDOK);
        NbkScriptInspectWith([](HWND dialog) {
            // Back in the properties, the page that was showing shows again.
            EXPECT_TRUE(IsWindowVisible(GetParent(Control(dialog, IDC_ACCOUNT_USER_NAME))));
        });
        ScriptAcceptBoth();
        ProfileData stored = RunAndLoad(u"work");
        EXPECT_EQ(c.installed == 0 ? 1u : 0u, stored.VerifyInstalledServerCertificate);
        EXPECT_EQ(c.keyUsage == 0 ? 1u : 0u, stored.VerifyServerKeyUsage);
        EXPECT_EQ(c.prompt == 0 ? 1u : 0u, stored.PromptUnknownServer);
        // A step left in the queue would mean that part of the script, and perhaps its checks,
        // never ran.
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

TEST_F(ProfileProperties, ReshowingTheContainerReloadsTheCurrentPage) {
    StoreProfile(u"work", [](ProfileData& record) {
        record.PromptUser = 0;
        SetText(record.UserName, u"carol@corp.example");
    });
    ScriptEdit(u"work", u"User Account");
    // The typed name enables the domain; a reload goes back to the record's name.
    NbkScriptType(IDC_ACCOUNT_USER_NAME, u"carol");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_TRUE(Enabled(dialog, IDC_ACCOUNT_DOMAIN));
        // The message is sent without hiding the dialog first, as its handling does the reload.
        // The name reads carol both before and after, so the domain box going back to disabled is
        // what shows that the record was loaded again.
        SendMessageW(dialog, WM_SHOWWINDOW, 1, 0);
        EXPECT_FALSE(Enabled(dialog, IDC_ACCOUNT_DOMAIN));
        EXPECT_EQ(u"carol", ControlText(dialog, IDC_ACCOUNT_USER_NAME));
    });
    NbkScriptCommand(IDCANCEL);
    NbkScriptCommand(IDCANCEL);
    RunAndLoad(u"work", ERROR_CANCELLED);
}

}  // namespace
