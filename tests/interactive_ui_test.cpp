// RasEapInvokeInteractiveUI as the framework calls it: the codes of its
// entry, the server decision answered through the unknown-server dialog, and
// the inner method's own UI passed on to the inner module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/dialog_driver.h"
#include "platform/hooks.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "support/trust_deployments.h"
#include "tests/fixtures/interactive_inner/interactive_inner.h"
#include "tests/interactive_ui_driver.h"

namespace {

using nbk_interactive::Answer;
using nbk_interactive::ServerContext;
using nbk_interactive::WideAnswer;
using nbk_test::Pki;
using nbk_test::PkiCert;

// Calls the module's interactive UI entry with session contexts built in memory and checks the
// result code, the answer block and the side effects. The first fixture prepares the device stores
// and a server profile; the derived one adds an inner test module and a profile that selects it.
// That module is controlled and observed through one registry key: Steer writes it before a call,
// Recorded reads it afterwards.
const char16_t kServerProfile[] = u"Campus";
const char16_t kInnerProfile[] = u"InnerCampus";
constexpr DWORD kInnerType = 78;

// An innerType of 0 keeps the default inner method; any other value replaces both its name and its
// type number.
void StoreProfile(const char16_t* name, const nbk_trust_test::Deployment& trust, DWORD innerType = 0) {
    ProfileData profile;
    SetProfileDefaults(&profile);
    std::u16string(name).copy(profile.ProfileName, std::u16string(name).size());
    nbk_trust_test::ApplyToProfile(trust, &profile);
    if (innerType != 0) {
        // copy() writes no terminating null, so the field is cleared first; otherwise the tail of
        // a longer default name would stay behind "EAP".
        std::memset(profile.InnerMethod, 0, sizeof(profile.InnerMethod));
        std::u16string(u"EAP").copy(profile.InnerMethod, 3);
        profile.InnerEapType = innerType;
    }
    ASSERT_EQ(SaveProfile((LPCWSTR)name, nullptr, &profile), 0u);
}

// Type 78 becomes the key Comm\EAP\Extension\78. Deleting it first keeps an earlier
// InteractiveUIPath from surviving when this call passes an empty one. Path names an absent file,
// so only InteractiveUIPath can lead to a module.
void Register(DWORD type, const std::u16string& interactivePath) {
    std::string digits = std::to_string(type);
    std::u16string key = u"Comm\\EAP\\Extension\\" + std::u16string(digits.begin(), digits.end());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str());
    ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("FriendlyName"), u"Interactive method"));
    ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("Path"), u"\\Windows\\absent.dll"));
    if (!interactivePath.empty()) {
        ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("InteractiveUIPath"), interactivePath));
    }
}

void Steer(LPCWSTR name, DWORD value) {
    ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, INTERACTIVE_INNER_KEY, name, value));
}

// Gives 0 for an absent key or value as well as for a stored 0, so proving that the inner module
// was not called needs the key deleted beforehand.
DWORD Recorded(LPCWSTR name) {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof(value), type = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, INTERACTIVE_INNER_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    if (RegQueryValueExW(key, name, nullptr, &type, (BYTE*)&value, &size) != ERROR_SUCCESS) value = 0;
    RegCloseKey(key);
    return value;
}

class InteractiveUiTest : public nbk_interactive::InteractiveUiTest {
protected:
    void SetUp() override {
        // Must come first: it loads the module and counts the live certificate contexts, so one
        // left open by the store installation below would also fail TearDown.
        nbk_interactive::InteractiveUiTest::SetUp();
        trust_ = nbk_trust_test::Standard();
        nbk_trust_test::InstallDeviceStores(trust_);
        StoreProfile(kServerProfile, trust_);
    }

    std::unique_ptr<EapSession> TrustedServerContext() {
        return ServerContext({Pki(PkiCert::Server).der, Pki(PkiCert::IntermediateCa).der}, kServerProfile);
    }

    nbk_trust_test::Deployment trust_;
};

TEST_F(InteractiveUiTest, RequestsItCannotServeEndWithTheirCodes) {
    auto context = TrustedServerContext();
    auto unknownKind = TrustedServerContext();
    unknownKind->UiRequest = 0x10;
    auto noKind = TrustedServerContext();
    noKind->UiRequest = 0;
    // Each row spoils a good request in one respect. The row without a context still passes the
    // full size, and with size 100 Invoke hands over a copy of just 100 bytes.
    struct Case {
        const char* what;
        DWORD type;
        const EapSession* context;
        DWORD size;
        DWORD expected;
    } cases[] = {
        {"EAP type 25", 25, context.get(), sizeof(EapSession), ERROR_NOT_SUPPORTED},
        {"no context", 21, nullptr, sizeof(EapSession), ERROR_CANCELLED},
        {"request kind 0x10", 21, unknownKind.get(), sizeof(EapSession), ERROR_CANCELLED},
        {"request kind 0", 21, noKind.get(), sizeof(EapSession), ERROR_CANCELLED},
        // Read as a whole session record it would be read past its end.
        {"context shorter than the session record", 21, context.get(), 100, ERROR_CANCELLED},
    };
    for (const Case& c : cases) {
        Answer answer = ui_.Invoke(c.type, c.context, c.size);
        EXPECT_EQ(answer.Result, c.expected) << c.what;
        // Invoke presets the pointer to 1 and the size to 99 and sets Present for a block or a
        // nonzero size, so false means the entry reset both.
        EXPECT_FALSE(answer.Present) << c.what << ": outputs stay null";
    }
    EXPECT_EQ(0u, NbkInitDialogCount()) << "no dialog for a request that cannot be served";
}

// Both outcomes return 0; the decision is in the text, UTF-16 with its terminator: (8 + 1) * 2 =
// 18 bytes for ERROR_OK, (15 + 1) * 2 = 32 for ERROR_CANCELLED.
TEST_F(InteractiveUiTest, ServerDecisionAnswersOkOrCancelled) {
    struct Case {
        const char* what;
        int command;
        const char16_t* answer;
        size_t size;
    } cases[] = {
        {"accepted", IDC_ACCEPT_SERVER, u"ERROR_OK", 18},
        {"cancelled", IDCANCEL, u"ERROR_CANCELLED", 32},
    };
    for (const Case& c : cases) {
        NbkClearWindowRecords();
        // Queued ahead of the closing step, because it looks for the window while the dialog is
        // still open.
        NbkScriptInspectWith([](HWND dialog) {
            // Validation recognises the open decision by class and caption.
            EXPECT_EQ(dialog, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Unknown Server")));
        });
        if (c.command == IDC_ACCEPT_SERVER) NbkScriptClick(c.command);
        else NbkScriptCommand(c.command);
        Answer answer = ui_.Invoke(*TrustedServerContext());
        EXPECT_EQ(answer.Result, 0u) << c.what;
        EXPECT_EQ(answer.Data.size(), c.size) << c.what;
        EXPECT_EQ(answer.Data, WideAnswer(c.answer)) << c.what;
        EXPECT_EQ(1u, NbkInitDialogCount()) << c.what;
        EXPECT_EQ(nullptr, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Unknown Server"))) << c.what;
    }
}

class InnerInteractiveUiTest : public InteractiveUiTest {
protected:
    void SetUp() override {
        InteractiveUiTest::SetUp();
        ASSERT_TRUE(InstallModule("interactive_inner.dll", TEXT("\\Windows\\interactive_inner.dll")));
        ASSERT_TRUE(InstallModule("identity_inner.dll", TEXT("\\Windows\\identity_inner.dll")));
        // Drops what an earlier test steered or recorded.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, INTERACTIVE_INNER_KEY);
        Register(kInnerType, u"\\Windows\\interactive_inner.dll");
        StoreProfile(kInnerProfile, trust_, kInnerType);
    }

    // Fills the whole field with 1, 12, 23 and so on modulo 256, whatever the size, so bytes
    // passed on past the size would show. The size is not limited here, which lets a test claim
    // more than the field holds.
    std::unique_ptr<EapSession> InnerContext(DWORD size) {
        auto context = ServerContext({}, kInnerProfile);
        context->UiRequest = UI_REQUEST_INNER;
        for (DWORD i = 0; i < INNER_UI_CONTEXT_CAPACITY; ++i) context->InnerUiContext[i] = (BYTE)(i * 11 + 1);
        context->InnerUiContextSize = size;
        return context;
    }
};

TEST_F(InnerInteractiveUiTest, TheInnerMethodsAnswerIsHandedOutAsItsOwn) {
    Steer(INTERACTIVE_INNER_ANSWER_SIZE, 40);
    auto context = InnerContext(300);
    Answer answer = ui_.Invoke(*context);
    ASSERT_EQ(answer.Result, 0u);
    ASSERT_EQ(answer.Data.size(), 40u);
    // Runs 5, 8, 11 up to 39 * 3 + 5 = 122.
    for (size_t i = 0; i < answer.Data.size(); ++i) EXPECT_EQ(answer.Data[i], (uint8_t)((i * 3 + 5) & 0xFF)) << i;
    EXPECT_EQ(Recorded(INTERACTIVE_INNER_TYPE), kInnerType);
    EXPECT_EQ(Recorded(INTERACTIVE_INNER_CONTEXT_SIZE), 300u);
    std::string seen;
    ASSERT_TRUE(ReadBinaryValue(HKEY_LOCAL_MACHINE, INTERACTIVE_INNER_KEY, INTERACTIVE_INNER_CONTEXT, &seen));
    EXPECT_EQ(seen, std::string((const char*)context->InnerUiContext, 300)) << "exactly the inner method's context";
    EXPECT_EQ(Recorded(INTERACTIVE_INNER_FREED), 1u) << "its own block goes back to it";
    EXPECT_EQ(0u, NbkInitDialogCount()) << "no dialog of ours";

    Steer(INTERACTIVE_INNER_ANSWER_SIZE, 0);
    answer = ui_.Invoke(*InnerContext(0));
    EXPECT_EQ(answer.Result, 0u);
    EXPECT_FALSE(answer.Present) << "no answer, no block";
}

TEST_F(InnerInteractiveUiTest, FailuresOfTheInnerSideEndWithTheirCodes) {
    // The inner module hands out a block and fails in the same call: its code must come through
    // unchanged, while the caller gets no block.
    Steer(INTERACTIVE_INNER_ANSWER_SIZE, 16);
    Steer(INTERACTIVE_INNER_RESULT, ERROR_ACCESS_DENIED);
    Answer answer = ui_.Invoke(*InnerContext(8));
    EXPECT_EQ(answer.Result, (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(answer.Present);
    EXPECT_EQ(Recorded(INTERACTIVE_INNER_FREED), 1u) << "a block handed out with a failure is freed too";
    Steer(INTERACTIVE_INNER_RESULT, 0);

    struct Case {
        const char* what;
        std::u16string interactivePath;  // empty: none registered
        // Goes into the profile only. Register always uses 78, so kInnerType + 1 selects a type
        // without a key.
        DWORD innerType;
        DWORD contextSize;
        DWORD expected;
    } cases[] = {
        {"module missing", u"\\Windows\\absent.dll", kInnerType, 8, ERROR_DLL_INIT_FAILED},
        {"no InteractiveUIPath", u"", kInnerType, 8, ERROR_DLL_INIT_FAILED},
        {"module without RasEapInvokeInteractiveUI", u"\\Windows\\identity_inner.dll", kInnerType, 8,
         ERROR_DLL_INIT_FAILED},
        {"inner type not registered", u"\\Windows\\interactive_inner.dll", kInnerType + 1, 8, ERROR_CANTOPEN},
        // More than the field holds would hand the inner method bytes not its own.
        {"inner context size past its field", u"\\Windows\\interactive_inner.dll", kInnerType,
         INNER_UI_CONTEXT_CAPACITY + 1, ERROR_CANCELLED},
    };
    for (const Case& c : cases) {
        // Clears the context size recorded by the call above; left in place it would fail the last
        // check of the round, which reads 0 as not called.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, INTERACTIVE_INNER_KEY);
        Register(kInnerType, c.interactivePath);
        StoreProfile(kInnerProfile, trust_, c.innerType);
        answer = ui_.Invoke(*InnerContext(c.contextSize));
        EXPECT_EQ(answer.Result, c.expected) << c.what;
        EXPECT_FALSE(answer.Present) << c.what;
        EXPECT_EQ(Recorded(INTERACTIVE_INNER_CONTEXT_SIZE), 0u) << c.what << ": the inner method is not asked";
    }
}

}  // namespace
