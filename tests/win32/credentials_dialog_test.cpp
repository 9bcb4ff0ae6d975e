// The credentials prompt of the Win32 module under Wine's dialog manager,
// answered by a helper thread as a user would: the desktop dialog class,
// the OK button of the desktop template, the Pocket PC framing asked of
// AYGSHELL, and the refusal to open a second prompt.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "method/identity.h"
#include "method/user_data.h"
#include "platform/aygshell/aygshell_record.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "win32_test_support.h"

namespace {

// The last three parameters are outputs: the credentials block, its size and the identity string.
// The caller gives both blocks back through RasEapFreeMemory.
typedef DWORD(APIENTRY* GetIdentityProc)(DWORD, HWND, DWORD, const WCHAR*, const WCHAR*, BYTE*, DWORD, BYTE*, DWORD,
                                         BYTE**, DWORD*, WCHAR**);
typedef DWORD(APIENTRY* FreeMemoryProc)(BYTE*);

// What a request for credentials returns while a prompt is already open.
constexpr DWORD kPending = 600;
constexpr wchar_t kCaption[] = L"Nimbrook Credentials";

// Text that fills the field or is longer leaves no terminator; shorter text is padded with zeros
// to the end.
void SetField(WCHAR* field, const std::wstring& text) {
    for (size_t i = 0; i < TEXT_FIELD_CHARS; ++i) field[i] = i < text.size() ? text[i] : 0;
}

std::wstring ControlText(HWND dialog, int id) {
    // Zeroed first, so a missing control reads as an empty string; longer text is cut at 255
    // characters.
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, id, text, 256);
    return text;
}

// What the helper thread saw and did while the prompt was open.
struct PromptVisit {
    // Once the prompt has closed, this handle serves only for comparison with the windows AYGSHELL
    // recorded.
    HWND Dialog = nullptr;
    std::wstring ClassName;
    std::wstring UserName;
    std::wstring Domain;
    bool OkButtonInside = false;
    DWORD SecondRequest = 0;
};

// SetUp stores a profile that asks for credentials and loads the module. RequestIdentity then
// opens the prompt, lets the test's lambda answer it, and leaves the outcome in the members at the
// end.
struct CredentialsPromptTest : testing::Test {
    void SetUp() override {
        profileName = L"wine-prompt-" + std::to_wstring(GetCurrentProcessId());
        SetProfileDefaults(&profile);
        SetField(profile.UserName, L"alice");
        SetField(profile.UserDomain, L"example.org");
        profile.PromptUser = 1;
        ASSERT_EQ(0u, SaveProfile(profileName.c_str(), nullptr, &profile));

        module = LoadLibraryW((ProgramFolder() + L"TV_NBK_CE.dll").c_str());
        ASSERT_NE(nullptr, module);
        getIdentity = ExportOf<GetIdentityProc>(module, "RasEapGetIdentity");
        freeMemory = ExportOf<FreeMemoryProc>(module, "RasEapFreeMemory");
        // Loading the module must have brought this DLL in. GetModuleHandleW adds no reference, so
        // the two functions taken from it are to be used only while the module is loaded.
        HMODULE aygshell = GetModuleHandleW(L"aygshell.dll");
        ASSERT_NE(nullptr, aygshell);
        readAygshell = ExportOf<NbkAygshellRecordProc>(aygshell, "NbkAygshellRecord");
        resetAygshell = ExportOf<NbkAygshellResetProc>(aygshell, "NbkAygshellReset");
        ASSERT_TRUE(getIdentity && freeMemory && readAygshell && resetAygshell);
        // The record counts calls; starting over here lets the test expect exactly 1.
        resetAygshell();
    }
    void TearDown() override {
        if (module != nullptr) FreeLibrary(module);
        DeleteProfile(profileName.c_str());
    }

    // RasEapGetIdentity for the profile while `answer` works the prompt on
    // another thread.
    template <typename Answer>
    DWORD RequestIdentity(Answer answer, PromptVisit* visit) {
        // The prompt blocks getIdentity on the test's thread until it is answered here. The
        // references in the lambda hold because the thread is joined before this function returns.
        std::thread helper([&] {
            visit->Dialog = WaitForDialog(kCaption);
            if (visit->Dialog == nullptr) return;
            wchar_t className[64] = {};
            GetClassNameW(visit->Dialog, className, 64);
            visit->ClassName = className;
            // Read before the answer types anything, so these are the values the prompt was opened
            // with.
            visit->UserName = ControlText(visit->Dialog, IDC_CRED_USER_NAME);
            visit->Domain = ControlText(visit->Dialog, IDC_CRED_DOMAIN);
            // The module's own check for an open prompt, from this thread.
            BYTE* block = nullptr;
            DWORD size = 0;
            // Hides the member of the same name, which belongs to the call on the other thread.
            WCHAR* identity = nullptr;
            // Must return at once: a second prompt would hold up this thread before it could
            // answer the first one.
            visit->SecondRequest = GetCredentialIdentity(&profile, nullptr, 0, &block, &size, &identity);
            if (block != nullptr) LocalFree(block);
            if (identity != nullptr) LocalFree(identity);
            answer(visit);
        });
        BYTE connection[sizeof(ConnectionData)] = {};
        // The name is copied without its terminator; the zeroed buffer supplies it.
        memcpy(connection + offsetof(ConnectionData, ProfileName), profileName.c_str(),
               profileName.size() * sizeof(WCHAR));
        DWORD result = getIdentity(21, nullptr, 0, L"", L"wine", connection, sizeof(connection), nullptr, 0,
                                   &userData, &userDataSize, &identity);
        helper.join();
        return result;
    }

    std::wstring profileName;
    ProfileData profile;
    HMODULE module = nullptr;
    GetIdentityProc getIdentity = nullptr;
    FreeMemoryProc freeMemory = nullptr;
    NbkAygshellRecordProc readAygshell = nullptr;
    NbkAygshellResetProc resetAygshell = nullptr;
    // Outputs of RequestIdentity. TearDown does not free them, so a test that gets blocks hands
    // them to freeMemory.
    BYTE* userData = nullptr;
    DWORD userDataSize = 0;
    WCHAR* identity = nullptr;
};

TEST_F(CredentialsPromptTest, AcceptedWithTheOkButtonGivesTheEnteredCredentials) {
    PromptVisit visit;
    DWORD result = RequestIdentity(
        [](PromptVisit* v) {
            SetDlgItemTextW(v->Dialog, IDC_CRED_PASSWORD, L"wonderland");
            SetDlgItemTextW(v->Dialog, IDC_CRED_DOMAIN, L"realm.test");
            SendDlgItemMessageW(v->Dialog, IDC_CRED_SAVE, BM_SETCHECK, BST_CHECKED, 0);
            HWND ok = GetDlgItem(v->Dialog, IDOK);
            RECT button = {}, client = {};
            if (ok != nullptr && IsWindowVisible(ok) && GetWindowRect(ok, &button) && GetClientRect(v->Dialog, &client)) {
                MapWindowPoints(v->Dialog, nullptr, (POINT*)&client, 2);
                v->OkButtonInside = button.left >= client.left && button.right <= client.right &&
                                    button.top >= client.top && button.bottom <= client.bottom;
            }
            // Without an OK button nothing accepts the prompt: cancel it so
            // the test ends.
            SendMessageW(ok != nullptr ? ok : GetDlgItem(v->Dialog, IDCANCEL), BM_CLICK, 0, 0);
        },
        &visit);

    ASSERT_NE(nullptr, visit.Dialog) << "no prompt opened";
    EXPECT_EQ(L"#32770", visit.ClassName);
    EXPECT_EQ(L"alice", visit.UserName);
    EXPECT_EQ(L"example.org", visit.Domain);
    EXPECT_TRUE(visit.OkButtonInside);
    EXPECT_EQ(kPending, visit.SecondRequest);

    ASSERT_EQ(0u, result);
    ASSERT_EQ(sizeof(UserData), userDataSize);
    const UserData* block = (const UserData*)userData;
    EXPECT_EQ(std::wstring(L"alice"), (const wchar_t*)block->UserName);
    EXPECT_EQ(std::wstring(L"wonderland"), (const wchar_t*)block->UserPassword);
    EXPECT_EQ(std::wstring(L"realm.test"), (const wchar_t*)block->UserDomain);
    EXPECT_EQ(1u, block->SaveCredentials);
    EXPECT_NE(nullptr, identity);
    freeMemory(userData);
    freeMemory((BYTE*)identity);

    AygshellRecord framing = {};
    readAygshell(&framing);
    EXPECT_EQ(1u, framing.InitDialogCalls);
    // The device's values: SHIDIM_FLAGS; SHIDIF_DONEBUTTON 0x1, SHIDIF_SIZEDLGFULLSCREEN 0x4 and
    // SHIDIF_SIPDOWN 0x8.
    EXPECT_EQ(0x0001u, framing.InitDialogMask);
    EXPECT_EQ(0x000Du, framing.InitDialogFlags);
    EXPECT_EQ(visit.Dialog, framing.InitDialogWindow);
    EXPECT_EQ(1u, framing.MenuBarCalls);
    EXPECT_EQ((DWORD)sizeof(SHMENUBARINFO), framing.MenuBarSize);
    EXPECT_EQ(0x0001u, framing.MenuBarFlags) << "SHCMBF_EMPTYBAR";
    EXPECT_EQ(visit.Dialog, framing.MenuBarParent);
    EXPECT_EQ((HINSTANCE)GetModuleHandleW((ProgramFolder() + L"tv_nbk_res.dll").c_str()), framing.MenuBarInstance);
}

TEST_F(CredentialsPromptTest, CancelledPromptGivesNoCredentials) {
    PromptVisit visit;
    DWORD result = RequestIdentity(
        [](PromptVisit* v) {
            // Typed in first, so the test shows that Cancel discards what was entered.
            SetDlgItemTextW(v->Dialog, IDC_CRED_PASSWORD, L"not taken");
            SendMessageW(GetDlgItem(v->Dialog, IDCANCEL), BM_CLICK, 0, 0);
        },
        &visit);
    ASSERT_NE(nullptr, visit.Dialog);
    EXPECT_EQ((DWORD)ERROR_CANCELLED, result);
    EXPECT_EQ(nullptr, userData);
    EXPECT_EQ(nullptr, identity);
    // The prompt must be gone, or the next request would find it and give kPending.
    EXPECT_EQ(nullptr, FindWindowW(nullptr, kCaption));
}

}  // namespace
