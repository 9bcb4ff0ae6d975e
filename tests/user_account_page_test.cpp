// The user account page: the stored credentials, the password placeholder,
// and the at-sign and prompt rules.
#include "tests/config_ui_test_support.h"

namespace {

// Opens the user account page on a stored profile, types and clicks through the scripted driver,
// and compares the controls and the profile saved afterwards. StoreAccount writes the starting
// record, ScriptEdit and the calls after it queue the steps, and RunAndLoad then plays them and
// returns the stored result. Whatever a step needs must be queued before RunAndLoad. Where the
// pending count is checked, 0 means that no queued step was left unplayed.
constexpr char16_t kPlaceholder[] = u"Ldew xe bwo dn jwmnxnpg";

// Fixture whose StoreAccount fills the profile "work", which the tests then edit. The domain is
// fixed to CORP, so a test can tell whether the page kept it or replaced it.
class UserAccountPage : public ConfigUiTest {
protected:
    void StoreAccount(const std::u16string& name, const std::u16string& password, DWORD prompt = 0) {
        StoreProfile(u"work", [&](ProfileData& record) {
            record.PromptUser = prompt;
            SetText(record.UserName, name);
            SetText(record.UserPassword, password);
            SetText(record.UserDomain, u"CORP");
        });
    }
};

// The box shows the placeholder for a stored password and nothing for an empty one. What counts is
// whether the box was edited, not its final text: typing x and then the placeholder stores the
// placeholder itself, while leaving it alone keeps the old password.
TEST_F(UserAccountPage, TheStoredPasswordIsNeverShownAndOnlyAnEditReplacesIt) {
    // The typed texts are entered one after another, each replacing the last. An empty list means
    // no edit, while a list with one empty text is an edit that clears the password.
    struct Case {
        const char* what;
        std::u16string stored;
        std::vector<std::u16string> typed;  // successive texts of the password box
        std::u16string shown;
        std::u16string result;
    } cases[] = {
        {"untouched", u"stored-secret", {}, kPlaceholder, u"stored-secret"},
        {"replaced", u"stored-secret", {u"new-secret"}, kPlaceholder, u"new-secret"},
        {"edited back to the placeholder", u"stored-secret", {u"x", kPlaceholder}, kPlaceholder, kPlaceholder},
        {"cleared", u"stored-secret", {u""}, kPlaceholder, u""},
        {"none stored", u"", {}, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with a fresh script, so steps and errors of the case before cannot
        // spill over.
        NbkUseScriptedDriver();
        StoreAccount(u"carol", c.stored);
        ScriptEdit(u"work", u"User Account");
        std::u16string shown = c.shown;
        NbkScriptInspectWith([shown](HWND dialog) {
            EXPECT_EQ(shown, ControlText(dialog, IDC_ACCOUNT_PASSWORD));
            // Checks the masking style too, since even the placeholder should appear as masked
            // characters.
            EXPECT_NE(0u, (DWORD)GetWindowLongW(Control(dialog, IDC_ACCOUNT_PASSWORD), GWL_STYLE) & ES_PASSWORD);
        });
        for (const std::u16string& text : c.typed) NbkScriptType(IDC_ACCOUNT_PASSWORD, (LPCWSTR)text.c_str());
        ScriptAcceptBoth();
        ProfileData stored = RunAndLoad(u"work");
        EXPECT_EQ(c.result, std::u16string(stored.UserPassword));
        EXPECT_EQ(u"carol", std::u16string(stored.UserName));
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

// At opening, the domain is enabled only for a name that is neither empty nor contains an at-sign.
// While typing, only the at-sign disables it, so the empty name gives opposite results in the two
// situations.
TEST_F(UserAccountPage, AnAtSignInTheNameTakesTheDomainAway) {
    struct Case {
        const char* what;
        std::u16string stored;
        bool domainAtOpening;
    } cases[] = {
        {"plain name", u"carol", true},
        {"name with realm", u"carol@corp.example", false},
        {"empty name", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        StoreAccount(c.stored, u"pw");
        ScriptEdit(u"work", u"User Account");
        bool domain = c.domainAtOpening;
        NbkScriptInspectWith([domain](HWND dialog) {
            EXPECT_EQ(domain, Enabled(dialog, IDC_ACCOUNT_DOMAIN));
            // The label has to follow its box at opening.
            EXPECT_EQ(domain, Enabled(dialog, IDC_ACCOUNT_DOMAIN_LABEL));
            EXPECT_TRUE(Enabled(dialog, IDC_ACCOUNT_USER_NAME));
        });
        NbkScriptType(IDC_ACCOUNT_USER_NAME, u"dave@lab.example");
        NbkScriptInspectWith([](HWND dialog) { EXPECT_FALSE(Enabled(dialog, IDC_ACCOUNT_DOMAIN)); });
        NbkScriptType(IDC_ACCOUNT_USER_NAME, u"dave");
        NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(Enabled(dialog, IDC_ACCOUNT_DOMAIN)); });
        // Typing rules differ from opening: an empty typed name enables it.
        NbkScriptType(IDC_ACCOUNT_USER_NAME, u"");
        NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(Enabled(dialog, IDC_ACCOUNT_DOMAIN)); });
        // Two cancels, one for the account dialog and one for the dialog it was opened from.
        NbkScriptCommand(IDCANCEL);
        NbkScriptCommand(IDCANCEL);
        RunAndLoad(u"work", ERROR_CANCELLED);
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

// Covers the prompt option: it disables the boxes, but their contents are still saved on OK, even
// after the page has been left and loaded again.
TEST_F(UserAccountPage, AskingAtConnectTimeDisablesTheBoxesButOkStillStoresThem) {
    StoreAccount(u"carol", u"stored-secret");
    ScriptEdit(u"work", u"User Account");
    // The texts go in before the check box is clicked, while the boxes still take input.
    NbkScriptType(IDC_ACCOUNT_DOMAIN, u"LAB");
    NbkScriptType(IDC_ACCOUNT_PASSWORD, u"typed");
    NbkScriptClick(IDC_ACCOUNT_PROMPT);
    NbkScriptInspectWith([](HWND dialog) {
        for (int id : {IDC_ACCOUNT_USER_NAME, IDC_ACCOUNT_PASSWORD, IDC_ACCOUNT_DOMAIN, IDC_ACCOUNT_USER_NAME_LABEL,
                       IDC_ACCOUNT_PASSWORD_LABEL, IDC_ACCOUNT_DOMAIN_LABEL})
            EXPECT_FALSE(Enabled(dialog, id)) << id;
    });
    // Another tab and back: the page reloads with the box still checked.
    NbkScriptSelect(IDC_PROPERTY_TABS, u"Connection");
    // Coming back reloads the page, so the typed values and the check mark must have been kept
    // somewhere other than the controls.
    NbkScriptSelect(IDC_PROPERTY_TABS, u"User Account");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_TRUE(Checked(dialog, IDC_ACCOUNT_PROMPT));
        EXPECT_FALSE(Enabled(dialog, IDC_ACCOUNT_DOMAIN));
    });
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    EXPECT_EQ(1u, stored.PromptUser);
    EXPECT_EQ(u"carol", std::u16string(stored.UserName));
    EXPECT_EQ(u"typed", std::u16string(stored.UserPassword));
    EXPECT_EQ(u"LAB", std::u16string(stored.UserDomain));
}

// Starts with the prompt option on and a name with a realm, so unchecking must bring back the name
// and password but not the domain.
TEST_F(UserAccountPage, ClearingTheCheckBoxGivesTheBoxesBack) {
    StoreAccount(u"carol@corp.example", u"pw", 1);
    ScriptEdit(u"work", u"User Account");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_TRUE(Checked(dialog, IDC_ACCOUNT_PROMPT));
        EXPECT_FALSE(Enabled(dialog, IDC_ACCOUNT_USER_NAME));
    });
    NbkScriptClick(IDC_ACCOUNT_PROMPT);
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_TRUE(Enabled(dialog, IDC_ACCOUNT_USER_NAME));
        EXPECT_TRUE(Enabled(dialog, IDC_ACCOUNT_PASSWORD));
        // The name carries its realm: the domain stays as it was.
        EXPECT_FALSE(Enabled(dialog, IDC_ACCOUNT_DOMAIN));
    });
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    EXPECT_EQ(0u, stored.PromptUser);
    // Neither box was edited, so the password and the domain must survive, although the domain was
    // disabled throughout.
    EXPECT_EQ(u"pw", std::u16string(stored.UserPassword));
    EXPECT_EQ(u"CORP", std::u16string(stored.UserDomain));
}

}  // namespace
