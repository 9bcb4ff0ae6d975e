// The connection page: the outer identity choices and session resumption.
#include "tests/config_ui_test_support.h"

namespace {

// Checks the connection page in both directions: how a stored profile sets its controls, and how
// clicks change the controls and end up in the stored profile. Each test stores work, queues its
// steps through ScriptEdit, and lets RunAndLoad play them and read the profile back.
class ConnectionPage : public ConfigUiTest {};

TEST_F(ConnectionPage, OpensFromTheRecord) {
    struct Case {
        const char* what;
        DWORD alternate, anonymous, resumption;
        // Both radios are enabled only while the alternate identity is in use, and the text box
        // only if the specific identity is chosen as well. The selected radio follows the record
        // even when disabled.
        bool anonymousSelected, radiosEnabled, identityEnabled;
    } cases[] = {
        {"new profile", 1, 1, 0, true, true, false},
        {"specific identity", 1, 0, 1, false, true, true},
        {"own name, anonymous kept", 0, 1, 0, true, false, false},
        {"own name, specific kept", 0, 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkUseScriptedDriver();
        StoreProfile(u"work", [&](ProfileData& record) {
            record.UseAlternateIdentity = c.alternate;
            record.UseAnonymousIdentity = c.anonymous;
            record.AllowSessionResumption = c.resumption;
            SetText(record.AlternateIdentity, u"outer@example.net");
        });
        ScriptEdit(u"work");
        NbkScriptInspectWith([c](HWND dialog) {
            EXPECT_EQ(c.alternate != 0, Checked(dialog, IDC_USE_ALTERNATE_IDENTITY));
            EXPECT_EQ(c.anonymousSelected, Checked(dialog, IDC_ANONYMOUS_IDENTITY));
            EXPECT_EQ(!c.anonymousSelected, Checked(dialog, IDC_SPECIFIC_IDENTITY));
            EXPECT_EQ(c.radiosEnabled, Enabled(dialog, IDC_ANONYMOUS_IDENTITY));
            EXPECT_EQ(c.radiosEnabled, Enabled(dialog, IDC_SPECIFIC_IDENTITY));
            EXPECT_EQ(c.identityEnabled, Enabled(dialog, IDC_ALTERNATE_IDENTITY));
            // The text is shown in every case, also while the box is disabled.
            EXPECT_EQ(u"outer@example.net", ControlText(dialog, IDC_ALTERNATE_IDENTITY));
            EXPECT_EQ(c.resumption != 0, Checked(dialog, IDC_ALLOW_RESUMPTION));
        });
        // One Cancel for the properties, one for the configuration dialog.
        NbkScriptCommand(IDCANCEL);
        NbkScriptCommand(IDCANCEL);
        RunAndLoad(u"work", ERROR_CANCELLED);
        EXPECT_EQ(0u, NbkScriptPending());
    }
}

TEST_F(ConnectionPage, TheRadiosAndTheBoxFollowTheirRule) {
    StoreProfile(u"work");
    ScriptEdit(u"work");
    // The stored defaults open with the alternate identity on and anonymous chosen, so this click
    // is what enables the text box.
    NbkScriptClick(IDC_SPECIFIC_IDENTITY);
    NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(Enabled(dialog, IDC_ALTERNATE_IDENTITY)); });
    NbkScriptType(IDC_ALTERNATE_IDENTITY, u"guest@example.net");
    NbkScriptClick(IDC_ANONYMOUS_IDENTITY);
    NbkScriptInspectWith([](HWND dialog) { EXPECT_FALSE(Enabled(dialog, IDC_ALTERNATE_IDENTITY)); });
    NbkScriptClick(IDC_SPECIFIC_IDENTITY);
    NbkScriptClick(IDC_USE_ALTERNATE_IDENTITY);
    NbkScriptInspectWith([](HWND dialog) {
        for (int id : {IDC_ANONYMOUS_IDENTITY, IDC_SPECIFIC_IDENTITY, IDC_ALTERNATE_IDENTITY})
            EXPECT_FALSE(Enabled(dialog, id)) << id;
    });
    // Turning the alternate identity back on brings back the earlier choice: specific is still
    // selected, so the text box is enabled at once.
    NbkScriptClick(IDC_USE_ALTERNATE_IDENTITY);
    NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(Enabled(dialog, IDC_ALTERNATE_IDENTITY)); });
    // Cleared again before OK: the choice and text shown are still stored.
    NbkScriptClick(IDC_USE_ALTERNATE_IDENTITY);
    NbkScriptClick(IDC_ALLOW_RESUMPTION);
    // Queued before RunAndLoad, which opens the dialog and needs its closing steps ready.
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    EXPECT_EQ(0u, stored.UseAlternateIdentity);
    // 0 stands for the specific identity, kept although the alternate identity is off.
    EXPECT_EQ(0u, stored.UseAnonymousIdentity);
    EXPECT_EQ(u"guest@example.net", std::u16string(stored.AlternateIdentity));
    EXPECT_EQ(1u, stored.AllowSessionResumption);
}

}  // namespace
