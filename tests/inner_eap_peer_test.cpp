// The tunnelled EAP conversation: TV_NBK_CE.dll hosting the device's EAP-MD5
// and EAP-MSCHAPv2 (or the recording method of the tests) inside the tunnel
// of OpenSSL's TLS server, whose inner side is the tests' InnerEapServer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "platform/dialog_driver.h"
#include "support/inner_eap_server.h"
#include "tests/exchange_driver.h"
#include "tests/fixtures/recording_inner/recording_inner.h"

namespace {

using nbk_exchange::Authenticate;
using nbk_exchange::Bytes;
using nbk_exchange::Hooks;
using nbk_exchange::Outcome;
using nbk_test::InnerEapServer;
using nbk_test::InnerEapServerConfig;
using nbk_test::TtlsTestServer;

constexpr DWORD kRecordingType = 77;

// The block RasEapGetIdentity would have made: the user's name and password
// for the host, the identity for the inner method.
Bytes IdentityBlock(const char16_t* identity = u"alice", const char16_t* password = u"wonderland") {
    Bytes block(sizeof(UserData), 0);
    UserData* user = (UserData*)block.data();
    lstrcpyW(user->UserName, (LPCWSTR)identity);
    lstrcpyW(user->UserPassword, (LPCWSTR)password);
    lstrcpyW(user->InnerIdentity, (LPCWSTR)identity);
    return block;
}

void UseInnerEap(DWORD type, bool resumption = false) {
    nbk_exchange::StoreProfile([type, resumption](ProfileData* p) {
        lstrcpyW(p->InnerMethod, u"EAP");
        p->InnerEapType = type;
        p->PromptUser = 1;  // the password comes with the block
        if (resumption) p->AllowSessionResumption = 1;
    });
}

// One authentication against both servers, the profile using the method
// the inner server runs.
struct InnerRun {
    explicit InnerRun(const InnerEapServerConfig& config) : inner(config) { inner.Attach(&server.config()); }
    InnerEapServer inner;
    TtlsTestServer server;
    Outcome outcome;
    std::string Errors() const { return server.observed().error + inner.observed().error; }
};

class InnerEapPeerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LoadMethodModule(&method_)); }
    void TearDown() override { UnloadMethodModule(&method_); }

    void Run(InnerRun* run, const Bytes& block = IdentityBlock()) {
        UseInnerEap(run->inner.config().method);
        run->outcome = Authenticate(method_, run->server, &block);
    }

    MethodModule method_;
};

InnerEapServerConfig Method(uint8_t type) {
    InnerEapServerConfig config;
    config.method = type;
    return config;
}

TEST_F(InnerEapPeerTest, BothDeviceMethodsAuthenticateWithTheServersKeys) {
    for (uint8_t type : {nbk_test::kEapTypeMd5, nbk_test::kEapTypeMsChapV2}) {
        SCOPED_TRACE(testing::Message() << "type " << (int)type);
        InnerRun run(Method(type));
        Run(&run);
        const Outcome& outcome = run.outcome;
        const InnerEapServer& inner = run.inner;
        const TtlsTestServer& server = run.server;
        ASSERT_TRUE(outcome.done) << run.Errors();
        EXPECT_EQ(0u, outcome.resultCode);
        EXPECT_EQ("", inner.observed().error);
        EXPECT_TRUE(inner.observed().verified);
        EXPECT_TRUE(server.observed().success);
        EXPECT_EQ(nbk_exchange::ServerSendKey(server), outcome.sendKey);
        EXPECT_EQ(nbk_exchange::ServerReceiveKey(server), outcome.receiveKey);
        // The client opens unasked, with Identifier 0 and no State.
        EXPECT_EQ("alice", inner.observed().identity);
        EXPECT_EQ(0, inner.observed().identityIdentifier);
        EXPECT_FALSE(inner.observed().identityCarriedState);
        // Every message: EAP-Message mandatory, Message-Authenticator not.
        EXPECT_EQ(std::vector<uint8_t>(type == 26 ? 3 : 2, 0x40), inner.observed().eapMessageFlags);
        EXPECT_EQ(std::vector<uint8_t>(type == 26 ? 3 : 2, 0x00), inner.observed().messageAuthenticatorFlags);
        const UserData* user = (const UserData*)outcome.userData.data();
        EXPECT_EQ((DWORD)LAST_RESULT_SUCCESS, user->LastResult);
    }
}

TEST_F(InnerEapPeerTest, AWrongPasswordEndsWith691) {
    for (uint8_t type : {nbk_test::kEapTypeMd5, nbk_test::kEapTypeMsChapV2}) {
        SCOPED_TRACE(testing::Message() << "type " << (int)type);
        InnerRun run(Method(type));
        Run(&run, IdentityBlock(u"alice", u"not-wonderland"));
        ASSERT_TRUE(run.outcome.done) << run.Errors();
        EXPECT_EQ((DWORD)ERROR_AUTHENTICATION_FAILURE, run.outcome.resultCode);
        EXPECT_FALSE(run.inner.observed().verified);
        EXPECT_FALSE(run.server.observed().success);
        EXPECT_TRUE(run.outcome.sendKey.empty());
    }
}

// EAP-Success comes unprotected: one before the hosted method said it was
// done goes to the method, and the device's methods refuse it until they have
// done their part, here before the MS-CHAPv2 server has proven it knows the
// password (no S=): a failure, and no keys.
TEST_F(InnerEapPeerTest, AnOuterSuccessBeforeTheHostedMethodIsDoneEndsWith691) {
    struct Case {
        const char* What;
        uint8_t Method;
        bool AfterIdentity;
    } cases[] = {
        {"MS-CHAPv2, no proof after the NT-Response", nbk_test::kEapTypeMsChapV2, false},
        {"MS-CHAPv2, Success after the identity", nbk_test::kEapTypeMsChapV2, true},
        {"MD5, Success after the identity", nbk_test::kEapTypeMd5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        InnerEapServerConfig config = Method(c.Method);
        config.successAfterIdentity = c.AfterIdentity;
        config.successWithoutProof = !c.AfterIdentity;
        InnerRun run(config);
        Run(&run);
        ASSERT_TRUE(run.outcome.done) << run.Errors();
        EXPECT_EQ("", run.Errors());
        EXPECT_TRUE(run.server.observed().success);  // the server did send its Success
        EXPECT_EQ(!c.AfterIdentity, run.inner.observed().verified);
        EXPECT_EQ((DWORD)ERROR_AUTHENTICATION_FAILURE, run.outcome.resultCode);
        EXPECT_TRUE(run.outcome.sendKey.empty());
        EXPECT_TRUE(run.outcome.receiveKey.empty());
        const UserData* user = (const UserData*)run.outcome.userData.data();
        EXPECT_NE((DWORD)LAST_RESULT_SUCCESS, user->LastResult);
    }
}

// A resumed session owes no inner authentication: its Success is taken.
TEST_F(InnerEapPeerTest, AResumedSessionSucceedsWithoutTheHostedMethod) {
    for (bool successDirectly : {false, true}) {
        SCOPED_TRACE(successDirectly ? "Success at once" : "Success after the acknowledgement");
        InnerRun run(Method(nbk_test::kEapTypeMd5));
        UseInnerEap(nbk_test::kEapTypeMd5, true);
        const Bytes block = IdentityBlock();
        Outcome first = Authenticate(method_, run.server, &block);
        ASSERT_TRUE(first.done && first.resultCode == 0) << run.Errors();
        EXPECT_FALSE(run.server.observed().resumed);
        EXPECT_TRUE(run.inner.observed().verified);
        run.server.config().resumedSuccessDirectly = successDirectly;
        Outcome second = Authenticate(method_, run.server, &first.userData);
        ASSERT_TRUE(second.done) << run.Errors();
        EXPECT_TRUE(run.server.observed().resumed);
        EXPECT_EQ(0u, second.resultCode);
        EXPECT_EQ(nbk_exchange::ServerSendKey(run.server), second.sendKey);
    }
}

// The server's State goes back with every later response until the server
// sends another one; a request of another type gets the 6-byte Nak naming
// the hosted method, without the hosted method seeing it.
TEST_F(InnerEapPeerTest, StateIsEchoedAndAnotherTypeIsNaked) {
    struct Case {
        const char* What;
        uint8_t Method;
        uint8_t Offered;
        std::vector<std::string> States;
        size_t ClientMessages;  // after the identity
    } cases[] = {
        {"MD5 after a PEAP offer, one State kept", 4, 25, {"alpha", ""}, 2},
        {"MS-CHAPv2 after an MD5 offer, the State replaced", 26, 4, {"alpha", "", "beta-longer-than-alpha"}, 3},
        {"MS-CHAPv2 without State", 26, 0, {}, 2},
        {"MD5 with a State of 64 bytes", 4, 0, {std::string(64, 's')}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        InnerEapServerConfig config = Method(c.Method);
        config.firstOfferedType = c.Offered;
        config.states = c.States;
        InnerRun run(config);
        Run(&run);
        ASSERT_TRUE(run.outcome.done) << run.Errors();
        EXPECT_EQ(0u, run.outcome.resultCode);
        EXPECT_EQ("", run.inner.observed().error);
        EXPECT_EQ(std::vector<bool>(c.ClientMessages, true), run.inner.observed().stateEchoed);
        if (c.Offered != 0) {
            const Bytes& nak = run.inner.observed().nak;
            ASSERT_EQ(6u, nak.size());
            EXPECT_EQ((Bytes{2, nak[1], 0, 6, 3, c.Method}), nak);
        }
    }
}

// A vendor AVP numbered 79 is the vendor's, not an EAP-Message: taken as one
// it would hand the hosted method a Failure. An inner EAP-Success reaches the
// hosted method without the Type comparison; the client acknowledges it and
// the outer Success brings the keys.
TEST_F(InnerEapPeerTest, VendorAvpsAndInnerSuccessAreHandledAsTheyAre) {
    struct Case {
        const char* What;
        bool Vendor;
        bool InnerSuccess;
        uint8_t Method;
    } cases[] = {
        {"vendor AVP 79, MD5", true, false, 4},
        {"vendor AVP 79, MS-CHAPv2", true, false, 26},
        {"inner Success, MD5", false, true, 4},
        {"inner Success, MS-CHAPv2", false, true, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        InnerEapServerConfig config = Method(c.Method);
        config.vendorEapMessage = c.Vendor;
        config.innerSuccessInTunnel = c.InnerSuccess;
        InnerRun run(config);
        Run(&run);
        ASSERT_TRUE(run.outcome.done) << run.Errors();
        EXPECT_EQ(0u, run.outcome.resultCode);
        EXPECT_EQ("", run.inner.observed().error);
        EXPECT_TRUE(run.server.observed().success);
        EXPECT_EQ(nbk_exchange::ServerSendKey(run.server), run.outcome.sendKey);
    }
}

// EAP's own requests are never Nak'ed: an inner Identity Request gets the
// identity again, a Notification an empty Notification, and the method then
// runs as usual.
TEST_F(InnerEapPeerTest, IdentityAndNotificationRequestsAreAnsweredNotNaked) {
    for (uint8_t type : {nbk_test::kEapTypeMd5, nbk_test::kEapTypeMsChapV2}) {
        SCOPED_TRACE(testing::Message() << "type " << (int)type);
        InnerEapServerConfig config = Method(type);
        config.identityAndNotification = true;
        config.states = {"kept"};
        InnerRun run(config);
        Run(&run);
        ASSERT_TRUE(run.outcome.done) << run.Errors();
        EXPECT_EQ(0u, run.outcome.resultCode);
        EXPECT_EQ("", run.inner.observed().error);
        EXPECT_EQ("alice", run.inner.observed().repeatedIdentity);
        EXPECT_TRUE(run.inner.observed().notificationAnswered);
        EXPECT_TRUE(run.inner.observed().nak.empty());
        EXPECT_EQ(std::vector<bool>(type == 26 ? 4 : 3, true), run.inner.observed().stateEchoed);
    }
}

typedef DWORD(APIENTRY* GetIdentityEntry)(DWORD, HWND, DWORD, LPCWSTR, LPCWSTR, BYTE*, DWORD, BYTE*, DWORD, BYTE**,
                                          DWORD*, WCHAR**);

// A registration that leaves the credentials to the method: the module asks
// the method's own RasEapGetIdentity, whose prompt the person fills; the
// password travels protected in the inner user data to the method's
// RasEapBegin, and the authentication succeeds with it.
TEST_F(InnerEapPeerTest, AMethodThatAsksForItselfGetsItsCredentialsThroughTheHost) {
    const char16_t* key = u"Comm\\EAP\\Extension\\4";
    ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key, TEXT("InvokeUsernameDialog"), 0));
    ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key, TEXT("InvokePasswordDialog"), 0));
    UseInnerEap(4);
    ConnectionData connection = {};
    lstrcpyW(connection.ProfileName, (LPCWSTR)nbk_exchange::kProfileName);
    auto getIdentity = Entry<GetIdentityEntry>(method_.Module, TEXT("RasEapGetIdentity"));
    ASSERT_NE(nullptr, getIdentity);

    NbkUseScriptedDriver();
    NbkScriptType(1001, TEXT("dave"));
    NbkScriptType(1002, TEXT("hunter2"));
    NbkScriptCommand(IDOK);
    BYTE* data = nullptr;
    DWORD size = 0;
    WCHAR* identity = nullptr;
    ASSERT_EQ(0u, getIdentity(21, nullptr, 0, nullptr, nullptr, (BYTE*)&connection, sizeof(connection), nullptr, 0,
                              &data, &size, &identity));
    EXPECT_EQ("", NbkScriptErrorsText());
    NbkUseCancellingDriver();
    EXPECT_EQ(u"anonymous", std::u16string((const char16_t*)identity));  // the default profile hides the user
    ASSERT_EQ(sizeof(UserData), size);
    Bytes block(data, data + size);
    method_.FreeMemory(data);
    method_.FreeMemory((BYTE*)identity);
    const UserData* user = (const UserData*)block.data();
    EXPECT_EQ(u"dave", std::u16string((const char16_t*)user->InnerIdentity));
    EXPECT_GT(user->InnerUserDataSize, 0u);
    const Bytes clear = {'h', 0, 'u', 0, 'n', 0, 't', 0, 'e', 0, 'r', 0, '2', 0};
    EXPECT_EQ(block.end(), std::search(block.begin(), block.end(), clear.begin(), clear.end()));

    InnerEapServerConfig config = Method(4);
    config.userName = "dave";
    config.password = "hunter2";
    InnerRun run(config);
    Run(&run, block);
    ASSERT_TRUE(run.outcome.done) << run.Errors();
    EXPECT_EQ(0u, run.outcome.resultCode);
    EXPECT_TRUE(run.inner.observed().verified);
    EXPECT_EQ("dave", run.inner.observed().identity);
    ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key, TEXT("InvokeUsernameDialog"), 1));
    ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key, TEXT("InvokePasswordDialog"), 1));
}

// The recording method in the tunnel: the server's requests of its type go
// to it, and what it hands back is checked at the RasEapMakeMessage level.
class RecordingInnerPeerTest : public InnerEapPeerTest {
protected:
    void SetUp() override {
        InnerEapPeerTest::SetUp();
        ASSERT_TRUE(InstallModule("recording_inner.dll", TEXT("\\Windows\\recording_inner.dll")));
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY);
        ASSERT_NO_FATAL_FAILURE(
            RegisterMethod(u"Comm\\EAP\\Extension\\77", u"Recording", u"\\Windows\\recording_inner.dll"));
        UseInnerEap(kRecordingType);
    }
    // A method registration of the device's, whatever its Path holds.
    static void RegisterMethod(const char16_t* key, const char16_t* friendlyName, const char16_t* path) {
        ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key, TEXT("FriendlyName"), friendlyName));
        ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key, TEXT("Path"), path));
    }
    void Steer(LPCWSTR name, DWORD value) {
        ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, name, value));
    }
    static std::u16string RecordedLog() {
        std::string bytes;
        if (!ReadBinaryValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, RECORDING_LOG, &bytes)) return u"";
        return std::u16string((const char16_t*)bytes.data(), bytes.size() / sizeof(char16_t));
    }
    // The server answers the identity with one request of the recording
    // method's type, then nothing more.
    static void AskRecordingMethod(TtlsTestServer* server) {
        server->config().tunnelHandler = [](const std::vector<nbk_test::Avp>&) {
            Bytes request = {1, 42, 0, 6, (uint8_t)kRecordingType, 9};
            return nbk_test::TunnelVerdict{nbk_test::TunnelVerdict::Continue,
                                           nbk_test::BuildAvp(nbk_test::kAvpEapMessage, request)};
        };
    }
};

// A hosted method that sends its last Response with Send and waits for the
// Success gets the outer Success as an EAP-Success of its own, Identifier of
// the last request: its Done with 0 brings the keys, any other answer 691. A
// method that said SendAndDone with 0 is not asked again.
TEST_F(RecordingInnerPeerTest, TheOuterSuccessIsTheHostedMethodsToDecide) {
    struct Case {
        const char* What;
        PPP_EAP_ACTION RequestAction;
        DWORD SuccessAction;  // 0: Done
        DWORD SuccessResult;
        DWORD Expected;
    } cases[] = {
        {"Send, then Done with 0", EAPACTION_Send, 0, 0, 0},
        {"Send, then Done with 691", EAPACTION_Send, 0, ERROR_AUTHENTICATION_FAILURE, ERROR_AUTHENTICATION_FAILURE},
        {"Send, then Done with another code", EAPACTION_Send, 0, ERROR_NO_SUCH_USER, ERROR_AUTHENTICATION_FAILURE},
        {"Send, then Send again", EAPACTION_Send, EAPACTION_Send, 0, ERROR_AUTHENTICATION_FAILURE},
        {"Send, then SendAndDone with 0", EAPACTION_Send, EAPACTION_SendAndDone, 0, ERROR_AUTHENTICATION_FAILURE},
        {"SendAndDone with 0", EAPACTION_SendAndDone, 0, ERROR_AUTHENTICATION_FAILURE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY);
        Steer(RECORDING_REQUEST_ACTION, c.RequestAction);
        Steer(RECORDING_SUCCESS_ACTION, c.SuccessAction);
        Steer(RECORDING_SUCCESS_RESULT, c.SuccessResult);
        TtlsTestServer server;
        // The identity gets one request of the method's type; its Response the outer Success.
        auto turns = std::make_shared<int>(0);
        server.config().tunnelHandler = [turns](const std::vector<nbk_test::Avp>&) {
            if ((*turns)++ == 0)
                return nbk_test::TunnelVerdict{nbk_test::TunnelVerdict::Continue,
                                               nbk_test::BuildAvp(nbk_test::kAvpEapMessage,
                                                                  Bytes{1, 42, 0, 6, (uint8_t)kRecordingType, 9})};
            return nbk_test::TunnelVerdict{nbk_test::TunnelVerdict::Accept, {}};
        };
        Bytes block = IdentityBlock();
        Outcome outcome = Authenticate(method_, server, &block);
        ASSERT_TRUE(outcome.done) << server.observed().error;
        EXPECT_EQ(2, *turns);
        EXPECT_EQ(c.Expected, outcome.resultCode);
        EXPECT_EQ(c.Expected == 0, !outcome.sendKey.empty());
        if (c.Expected == 0) {
            EXPECT_EQ(nbk_exchange::ServerSendKey(server), outcome.sendKey);
        }
        std::string last;
        ASSERT_TRUE(ReadBinaryValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, RECORDING_LAST_PACKET, &last));
        Bytes expectedLast = c.RequestAction == EAPACTION_SendAndDone ? Bytes{1, 42, 0, 6, (uint8_t)kRecordingType, 9}
                                                                      : Bytes{EAPCODE_Success, 42, 0, 4};
        EXPECT_EQ(expectedLast, Bytes(last.begin(), last.end()));
    }
}

TEST_F(RecordingInnerPeerTest, HostedUserDataIsKeptUpTo1024Bytes) {
    for (DWORD size : {1024u, 1025u}) {
        SCOPED_TRACE(size);
        Steer(RECORDING_SAVE_USER_DATA_SIZE, size);
        Bytes block = IdentityBlock();
        TtlsTestServer server;
        AskRecordingMethod(&server);
        Outcome outcome = Authenticate(method_, server, &block);
        EXPECT_TRUE(outcome.dropped);  // the method sends nothing
        ASSERT_EQ(sizeof(UserData), outcome.userData.size());
        const UserData* user = (const UserData*)outcome.userData.data();
        if (size <= 1024) {
            ASSERT_EQ(size, user->InnerUserDataSize);
            for (DWORD i = 0; i < size; ++i) ASSERT_EQ(RecordingPatternByte(i), user->InnerUserData[i]) << i;
        } else {
            EXPECT_EQ(0u, user->InnerUserDataSize);
        }
    }
}

TEST_F(RecordingInnerPeerTest, HostedUserDataHandedBackAsItWasGivenIsKept) {
    Steer(RECORDING_RESAVE_USER_DATA, 1);
    Bytes block = IdentityBlock();
    UserData* given = (UserData*)block.data();
    given->InnerUserDataSize = 300;
    for (DWORD i = 0; i < 300; ++i) given->InnerUserData[i] = RecordingPatternByte(i);
    TtlsTestServer server;
    AskRecordingMethod(&server);
    Outcome outcome = Authenticate(method_, server, &block);
    ASSERT_EQ(sizeof(UserData), outcome.userData.size());
    const UserData* user = (const UserData*)outcome.userData.data();
    ASSERT_EQ(300u, user->InnerUserDataSize);
    for (DWORD i = 0; i < 300; ++i) ASSERT_EQ(RecordingPatternByte(i), user->InnerUserData[i]) << i;
}

TEST_F(RecordingInnerPeerTest, AHostedMethodAskingForUiMakesTheSessionTheContext) {
    Steer(RECORDING_UI_CONTEXT_SIZE, 300);
    Bytes block = IdentityBlock();
    TtlsTestServer server;
    AskRecordingMethod(&server);
    nbk_exchange::ModuleSession session(method_);
    ASSERT_EQ(0u, session.Begin(&block));
    Outcome outcome;
    PPP_EAP_OUTPUT output = {};
    Hooks hooks;
    hooks.afterCall = [&output](void*, const PPP_EAP_OUTPUT& seen) {
        output = seen;
        return true;
    };
    nbk_exchange::RunExchange(session, server, server.Start(), &outcome, hooks);
    EXPECT_EQ(EAPACTION_NoAction, output.Action);
    EXPECT_TRUE(output.fInvokeInteractiveUI);
    EXPECT_EQ(session.work(), (void*)output.pUIContextData);
    EXPECT_EQ(sizeof(EapSession), output.dwSizeOfUIContextData);
    const EapSession* state = (const EapSession*)session.work();
    EXPECT_EQ(UI_REQUEST_INNER, state->UiRequest);
    EXPECT_EQ((DWORD)INNER_WAIT_UI, state->InnerState);
    ASSERT_EQ(300u, state->InnerUiContextSize);
    for (DWORD i = 0; i < 300; ++i) ASSERT_EQ(RecordingPatternByte(i), state->InnerUiContext[i]) << i;

    // Without the UI's answer nothing changes and the method is not called.
    std::u16string before;
    {
        std::string bytes;
        ReadBinaryValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, RECORDING_LOG, &bytes);
        before.assign((const char16_t*)bytes.data(), bytes.size() / 2);
    }
    PPP_EAP_OUTPUT waiting = session.Call(nullptr);
    EXPECT_EQ(EAPACTION_NoAction, waiting.Action);
    EXPECT_FALSE(waiting.fInvokeInteractiveUI);
    EXPECT_EQ((DWORD)INNER_WAIT_UI, state->InnerState);
    std::string after;
    ReadBinaryValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, RECORDING_LOG, &after);
    EXPECT_EQ(before, std::u16string((const char16_t*)after.data(), after.size() / 2));

    // With it, the hosted method is called again on the same packet.
    BYTE answer[] = {1, 2, 3};
    session.input()->fDataReceivedFromInteractiveUI = TRUE;
    session.input()->pDataFromInteractiveUI = answer;
    session.input()->dwSizeOfDataFromInteractiveUI = sizeof(answer);
    Steer(RECORDING_UI_CONTEXT_SIZE, 0);
    session.Call(nullptr);
    EXPECT_EQ((DWORD)INNER_RUNNING, state->InnerState);
    std::string last;
    ReadBinaryValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, RECORDING_LOG, &last);
    EXPECT_EQ(before + u"makemessage;", std::u16string((const char16_t*)last.data(), last.size() / 2));
}

TEST_F(RecordingInnerPeerTest, AUiContextAbove2048BytesEndsWith8) {
    Steer(RECORDING_UI_CONTEXT_SIZE, 2049);
    Bytes block = IdentityBlock();
    TtlsTestServer server;
    AskRecordingMethod(&server);
    Outcome outcome = Authenticate(method_, server, &block);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, outcome.resultCode);
}

// The hosted method starts when the tunnel first needs it: RasEapBegin
// succeeds whatever the registration says, and a method that cannot be
// started ends the authentication right after the TLS handshake with the
// start's code, before anything is sent in the tunnel.
TEST_F(RecordingInnerPeerTest, AHostedMethodThatCannotStartEndsTheFirstTunnelTurn) {
    ASSERT_NO_FATAL_FAILURE(RegisterMethod(u"Comm\\EAP\\Extension\\88", u"Absent", u"\\Windows\\absent.dll"));
    struct Case {
        const char* What;
        DWORD Type;
        DWORD Expected;
    } cases[] = {
        {"type not registered", 87, ERROR_CANTOPEN},
        {"no module at Path", 88, ERROR_DLL_INIT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        UseInnerEap(c.Type);
        TtlsTestServer server;
        AskRecordingMethod(&server);
        Bytes block = IdentityBlock();
        Outcome outcome = Authenticate(method_, server, &block);
        EXPECT_EQ(0u, outcome.beginResult);
        ASSERT_TRUE(outcome.done) << server.observed().error;
        EXPECT_EQ(c.Expected, outcome.resultCode);
        EXPECT_TRUE(outcome.sendKey.empty());
        EXPECT_TRUE(server.observed().handshakeComplete);
        EXPECT_TRUE(server.observed().lastAvps.empty());
        ASSERT_EQ(sizeof(UserData), outcome.userData.size());
        EXPECT_NE((DWORD)LAST_RESULT_SUCCESS, ((const UserData*)outcome.userData.data())->LastResult);
    }
}

// A resumed session owes no inner authentication, so it starts no hosted
// method: not the recording one (which would log its attach), and not one
// whose registration or module is gone since the full handshake.
TEST_F(RecordingInnerPeerTest, AResumedSessionLoadsNoHostedMethod) {
    ASSERT_NO_FATAL_FAILURE(RegisterMethod(u"Comm\\EAP\\Extension\\88", u"Absent", u"\\Windows\\absent.dll"));
    struct Case {
        const char* What;
        DWORD Type;
    } cases[] = {
        {"the recording method", kRecordingType},
        {"type not registered", 87},
        {"no module at Path", 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        InnerRun run(Method(nbk_test::kEapTypeMd5));
        UseInnerEap(nbk_test::kEapTypeMd5, true);
        const Bytes block = IdentityBlock();
        Outcome first = Authenticate(method_, run.server, &block);
        ASSERT_TRUE(first.done && first.resultCode == 0) << run.Errors();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY);
        UseInnerEap(c.Type, true);
        Outcome second = Authenticate(method_, run.server, &first.userData);
        ASSERT_TRUE(second.done) << run.Errors();
        EXPECT_TRUE(run.server.observed().resumed);
        EXPECT_EQ(0u, second.resultCode);
        EXPECT_EQ(nbk_exchange::ServerSendKey(run.server), second.sendKey);
        EXPECT_EQ(u"", RecordedLog());
    }
}

}  // namespace
