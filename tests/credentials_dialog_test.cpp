// The credentials prompt, opened by RasEapGetIdentity and answered by the
// scripted driver as a person would answer it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "resources/resource.h"
#include "tests/identity_test_support.h"

namespace {

// The buffer holds 255 characters and the terminator, so a longer text would come back cut. It
// starts zeroed, so an empty control gives an empty string.
std::u16string Text(HWND dialog, int id) {
    WCHAR text[256] = {};
    GetWindowTextW(NbkFindDialogControl(dialog, id), text, 256);
    return text;
}

bool Enabled(HWND dialog, int id) {
    return IsWindowEnabled(NbkFindDialogControl(dialog, id)) != FALSE;
}

// A test queues its scripted steps first and calls Prompt last, because the steps run in queue
// order while that call holds the dialog open.
class CredentialsPromptTest : public testing::Test {
protected:
    // The profile keys are removed from both hives so that an earlier test's profile cannot be
    // picked up. The stored values are only set in memory here, so a test may still change them
    // until they are saved.
    void SetUp() override {
        ASSERT_TRUE(resources_.Loaded());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
        stored_.PromptUser = 1;
        stored_.UserName = u"carol";
        stored_.UserDomain = u"corp.example";
        stored_.UserPassword = u"stored-secret";
    }
    // A step still pending means that the dialog closed too early or never opened.
    void TearDown() override {
        EXPECT_EQ(0u, NbkScriptPending());
        EXPECT_EQ("", NbkScriptErrorsText());
    }
    IdentityCall Prompt() {
        SaveStoredProfile(stored_);
        return GetIdentity(0);
    }
    WithResources resources_;
    StoredProfile stored_;
};

TEST_F(CredentialsPromptTest, StoredNameAndDomainArePrefilledAndTheAnswerFillsTheBlock) {
    NbkScriptInspectWith([](HWND dialog) {
        WCHAR caption[64] = {};
        GetWindowTextW(dialog, caption, 64);
        EXPECT_EQ(u"Nimbrook Credentials", std::u16string(caption));
        EXPECT_EQ(u"carol", Text(dialog, IDC_CRED_USER_NAME));
        EXPECT_EQ(u"", Text(dialog, IDC_CRED_PASSWORD));  // never the stored one
        EXPECT_EQ(u"corp.example", Text(dialog, IDC_CRED_DOMAIN));
        EXPECT_EQ(BST_UNCHECKED, SendMessageW(NbkFindDialogControl(dialog, IDC_CRED_SAVE), BM_GETCHECK, 0, 0));
        EXPECT_EQ(NbkFindDialogControl(dialog, IDC_CRED_USER_NAME), GetFocus());
        EXPECT_TRUE(Enabled(dialog, IDC_CRED_DOMAIN));
    });
    // The user name stays as prefilled, so the identity joins the stored name to the typed domain.
    NbkScriptType(IDC_CRED_PASSWORD, u"typed-secret");
    NbkScriptType(IDC_CRED_DOMAIN, u"other.example");
    NbkScriptClick(IDC_CRED_SAVE);
    NbkScriptCommand(IDOK);
    IdentityCall call = Prompt();
    ASSERT_EQ(0u, call.Result);
    EXPECT_EQ(u"carol@other.example", call.Identity);
    EXPECT_EQ(u"carol", std::u16string(call.Block.UserName));
    EXPECT_EQ(u"typed-secret", std::u16string(call.Block.UserPassword));
    EXPECT_EQ(u"other.example", std::u16string(call.Block.UserDomain));
    EXPECT_EQ(1u, call.Block.SaveCredentials);
    ASSERT_EQ(1u, NbkInitDialogCount());
    EXPECT_EQ(1u, NbkMenuBarCount());
}

TEST_F(CredentialsPromptTest, AtSignInTheUserNameDisablesTheDomain) {
    stored_.UserName = u"dave@uni.example";
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_FALSE(Enabled(dialog, IDC_CRED_DOMAIN));
        EXPECT_FALSE(Enabled(dialog, IDC_CRED_DOMAIN_LABEL));
    });
    NbkScriptType(IDC_CRED_USER_NAME, u"dave");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_TRUE(Enabled(dialog, IDC_CRED_DOMAIN));
        EXPECT_TRUE(Enabled(dialog, IDC_CRED_DOMAIN_LABEL));
    });
    NbkScriptType(IDC_CRED_USER_NAME, u"dave@lab.example");
    NbkScriptInspectWith([](HWND dialog) { EXPECT_FALSE(Enabled(dialog, IDC_CRED_DOMAIN)); });
    NbkScriptType(IDC_CRED_PASSWORD, u"pw");
    NbkScriptCommand(IDOK);
    IdentityCall call = Prompt();
    ASSERT_EQ(0u, call.Result);
    // The realm of the typed name replaces the (unusable) domain.
    EXPECT_EQ(u"dave", std::u16string(call.Block.UserName));
    EXPECT_EQ(u"lab.example", std::u16string(call.Block.UserDomain));
    EXPECT_EQ(u"dave@lab.example", call.Identity);
}

TEST_F(CredentialsPromptTest, OkNeedsAUserNameAndAnEmptyPasswordKeepsTheStoredDomain) {
    // With the prefilled name cleared, OK must leave the dialog open. If it closed, the steps
    // after it would stay queued and TearDown would report them.
    NbkScriptType(IDC_CRED_USER_NAME, u"");
    NbkScriptCommand(IDOK);
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_TRUE(IsWindow(dialog));  // still open
        EXPECT_EQ(dialog, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Credentials")));
        // A second request while this one is open is not a second prompt.
        EXPECT_EQ((DWORD)PENDING, GetIdentity(0).Result);
    });
    NbkScriptType(IDC_CRED_USER_NAME, u"erin");
    // Typed without a password, this domain is dropped and the block carries the stored
    // corp.example.
    NbkScriptType(IDC_CRED_DOMAIN, u"ignored.example");
    NbkScriptCommand(IDOK);
    // Setting these after the script is queued is early enough, since Prompt saves the profile.
    // The identity then becomes anonymous at the kept domain, while the block still names erin.
    stored_.UseAlternateIdentity = 1;
    stored_.UseAnonymousIdentity = 1;
    IdentityCall call = Prompt();
    ASSERT_EQ(0u, call.Result);
    EXPECT_EQ(u"erin", std::u16string(call.Block.UserName));
    EXPECT_EQ(u"", std::u16string(call.Block.UserPassword));
    EXPECT_EQ(u"corp.example", std::u16string(call.Block.UserDomain));
    EXPECT_EQ(0u, call.Block.SaveCredentials);
    EXPECT_EQ(u"anonymous@corp.example", call.Identity);
    EXPECT_EQ(1u, NbkInitDialogCount());
}

TEST_F(CredentialsPromptTest, CancelGives1223AndNoOutputs) {
    NbkScriptType(IDC_CRED_PASSWORD, u"typed-secret");
    NbkScriptCommand(IDCANCEL);
    IdentityCall call = Prompt();
    EXPECT_EQ((DWORD)ERROR_CANCELLED, call.Result);
    EXPECT_FALSE(call.HasBlock);
    EXPECT_FALSE(call.HasIdentity);
    EXPECT_EQ(nullptr, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Credentials")));
}

TEST_F(CredentialsPromptTest, NonInteractiveCallerGets703WithoutAWindow) {
    // Saved directly, since Prompt passes flags of 0. The profile still asks for a prompt, so the
    // refusal comes from the flag.
    SaveStoredProfile(stored_);
    EXPECT_EQ((DWORD)ERROR_INTERACTIVE_MODE, GetIdentity(RAS_EAP_FLAG_NON_INTERACTIVE).Result);
    EXPECT_EQ(0u, NbkInitDialogCount());
}

// Two pipes order the processes: ready tells the parent that the child's dialog is up, and release
// keeps it up until the parent has made its own call.
TEST_F(CredentialsPromptTest, PromptOpenInAnotherProcessGives600) {
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit so that it does not run on into the parent's checks. Code 3 means
    // a pipe failed, 4 that the cancelled prompt gave another result.
    if (child == 0) {
        // The other process shows its prompt until released.
        NbkScriptInspectWith([&](HWND) {
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(3);
        });
        NbkScriptCommand(IDCANCEL);
        IdentityCall call = Prompt();
        _exit(call.Result == ERROR_CANCELLED ? 0 : 4);
    }
    char byte = 0;
    // Blocks until the child's dialog is open; calling earlier could open a prompt here, where no
    // step is queued to answer it.
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    IdentityCall call = Prompt();
    EXPECT_EQ((DWORD)PENDING, call.Result);
    EXPECT_FALSE(call.HasBlock);
    EXPECT_EQ(0u, NbkInitDialogCount());  // no window of our own
    ASSERT_EQ(1, write(release[1], &byte, 1));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
