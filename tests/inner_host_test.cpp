// Start and stop of a hosted inner EAP method, seen from the recording inner
// method that the profile's registration points at. RasEapBegin starts
// nothing; the start the tunnel makes when it first needs the method is
// called here directly on the session RasEapBegin made.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "method/eap_session.h"
#include "method/inner_host.h"
#include "platform/hooks.h"
#include "profile/profile_store.h"
#include "tests/fixtures/recording_inner/module_driver.h"
#include "tests/fixtures/recording_inner/recording_inner.h"
#include "tunnel/inner_authentication.h"

namespace {

// FailedStartLeavesNoSessionAndNoModule counts up from this number: it uses 78 as a type with no
// registration and registers 79, 80 and 81 itself, so that range has to stay free of other
// registrations.
constexpr DWORD kInnerType = 77;
const std::u16string kProfile = u"Corp";
// SetUp stores these five bytes as the inner method's configuration. The first test expects
// exactly five back, so the stored size counts and not the capacity of ConfigData.
const BYTE kConfigData[] = {1, 2, 3, 4, 5};

std::u16string Text(const WCHAR* field) { return std::u16string(field); }

// The digits are ASCII, so copying them char by char into char16_t is enough: 77 gives
// Comm\EAP\Extension\77.
std::u16string RegistrationKey(DWORD type) {
    std::string digits = std::to_string(type);
    return u"Comm\\EAP\\Extension\\" + std::u16string(digits.begin(), digits.end());
}

// An empty path leaves the Path value unwritten instead of writing an empty one. A Path from an
// earlier call would survive that, so the case without Path takes a type number of its own. A
// failed ASSERT here returns from this helper, not from the test that called it.
void Register(DWORD type, const std::u16string& path, DWORD invokePasswordDialog) {
    std::u16string key = RegistrationKey(type);
    ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("FriendlyName"), u"Recording method"));
    if (!path.empty()) {
        ASSERT_TRUE(SetStringValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("Path"), path));
    }
    ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), TEXT("InvokePasswordDialog"), invokePasswordDialog));
}

// The switches sit under the same key as the log and the recorded input. Deleting that key resets
// all three, so a test has to steer after the deletion and before the Begin that should feel it.
void Steer(LPCWSTR name, DWORD value) { ASSERT_TRUE(SetDwordValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, name, value)); }

// A log value that is absent reads as an empty string, which is how the tests recognise that the
// recording module was not loaded. The value is raw UTF-16, hence the division of the byte count
// by two.
std::u16string RecordedLog() {
    std::string bytes;
    if (!ReadBinaryValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, RECORDING_LOG, &bytes)) return u"";
    return std::u16string((const char16_t*)bytes.data(), bytes.size() / sizeof(char16_t));
}

// The DLL writes the structure as raw bytes, so both sides must be built with the same
// RecordedInput. The size check catches a mismatch before the copy, and the caller's record then
// stays untouched.
bool RecordedBegin(RecordedInput* record) {
    std::string bytes;
    if (!ReadBinaryValue(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY, RECORDING_BEGIN_INPUT, &bytes) ||
        bytes.size() != sizeof(RecordedInput))
        return false;
    std::memcpy(record, bytes.data(), sizeof(*record));
    return true;
}

// Widens a pointer to the 64-bit form in which the module records addresses. Equal addresses show
// that the host passed the pointer itself and not one to a copy.
ULONGLONG Address(const void* pointer) { return (ULONGLONG)(UINT_PTR)pointer; }

std::u16string Number(DWORD value) {
    std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// The size is computed because PPP_EAP_INFO holds pointers and changes with the pointer width. The
// literal is built during static initialisation, after kInnerType in this same file.
const std::u16string kGetInfo = u"getinfo(" + Number(kInnerType) + u"," + Number(sizeof(PPP_EAP_INFO)) + u");";

class InnerHostTest : public testing::Test {
protected:
    void SetUp() override {
        // A fault still armed by an earlier test would otherwise strike one of the calls below.
        NbkClearFaults();
        ASSERT_TRUE(InstallModule("recording_inner.dll", TEXT("\\Windows\\recording_inner.dll")));
        // Drops the log and switches of the previous test. The result is ignored because the key
        // need not exist yet.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY);
        Register(kInnerType, u"\\Windows\\recording_inner.dll", 1);
        UseInnerType(kInnerType, u"EAP");

        InnerEapConfig config = {};
        std::memcpy(config.ConfigData, kConfigData, sizeof(kConfigData));
        config.ConfigDataSize = sizeof(kConfigData);
        SaveInnerEapConfigData(kInnerType, (LPCWSTR)kProfile.c_str(), &config);

        lstrcpyW(user_.UserName, TEXT("bob"));
        lstrcpyW(user_.UserPassword, TEXT("bob-secret"));
        lstrcpyW(user_.InnerIdentity, TEXT("bob-inner"));
        // The size decides how much the inner method gets: three bytes, not the whole
        // InnerUserData array.
        user_.InnerUserDataSize = 3;
        user_.InnerUserData[0] = 0xA1;
        user_.InnerUserData[1] = 0xA2;
        user_.InnerUserData[2] = 0xA3;
        lstrcpyW(connection_.ProfileName, (LPCWSTR)kProfile.c_str());

        ASSERT_TRUE(LoadMethodModule(&method_));
    }
    void TearDown() override {
        // Faults are cleared first so that one still pending cannot hit a call made during the
        // unload.
        NbkClearFaults();
        UnloadMethodModule(&method_);
    }

    // Overwrites the saved Corp profile. The next Begin picks it up without a reload of the method
    // module, so tests can switch type or name between sessions.
    void UseInnerType(DWORD type, const std::u16string& innerMethod) {
        ProfileData profile;
        SetProfileDefaults(&profile);
        lstrcpyW(profile.InnerMethod, (LPCWSTR)innerMethod.c_str());
        profile.InnerEapType = type;
        SaveProfile((LPCWSTR)kProfile.c_str(), nullptr, &profile);
    }

    // The input borrows the fixture's own members and copies none of them, so changes to user_,
    // connection_ or flags_ must come before the call. The token is just a recognisable value that
    // the first test expects back as TokenValue.
    PPP_EAP_INPUT OuterInput() {
        PPP_EAP_INPUT input = {};
        input.dwSizeInBytes = sizeof(input);
        input.fFlags = flags_;
        input.pUserAttributes = attributes_;
        input.hTokenImpersonateUser = (HANDLE)0x7071;
        input.pConnectionData = (BYTE*)&connection_;
        input.dwSizeOfConnectionData = sizeof(connection_);
        input.pUserData = (BYTE*)&user_;
        input.dwSizeOfUserData = sizeof(user_);
        return input;
    }

    // The input is gone when this returns, so a session that lives on may not point into it. The
    // blocks it refers to are fixture members and last until the test ends.
    DWORD Begin(EapSession** session) {
        PPP_EAP_INPUT input = OuterInput();
        void* work = nullptr;
        DWORD result = method_.Info.RasEapBegin(&work, &input);
        *session = (EapSession*)work;
        return result;
    }

    // RasEapBegin, which loads nothing, then the start.
    DWORD BeginAndStart(EapSession** session) {
        DWORD result = Begin(session);
        if (result != 0 || *session == nullptr) return result;
        EXPECT_EQ(u"", RecordedLog());
        EXPECT_EQ(nullptr, (*session)->InnerModule);
        EXPECT_EQ(nullptr, (*session)->InnerConfig);
        return StartInnerMethod(*session);
    }

    MethodModule method_;
    UserData user_ = {};
    ConnectionData connection_ = {};
    // Read when OuterInput builds the structure, so a test sets it before Begin.
    DWORD flags_ = 0;
    // The content plays no part in the checks; the first test compares the address.
    RAS_AUTH_ATTRIBUTE attributes_[2] = {};
};

TEST_F(InnerHostTest, InnerMethodSeesTheInputAsBuilt) {
    struct Case {
        DWORD InvokePasswordDialog;
        DWORD OuterFlags;
        bool GetsPassword;
    } cases[] = {
        {1, 0, true},
        {1, RAS_EAP_FLAG_NON_INTERACTIVE | RAS_EAP_FLAG_8021X_AUTH, true},
        {0, 0, false},
        {0, RAS_EAP_FLAG_NON_INTERACTIVE, false},
        {2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.InvokePasswordDialog << " " << c.OuterFlags);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY);
        Register(kInnerType, u"\\Windows\\recording_inner.dll", c.InvokePasswordDialog);
        flags_ = c.OuterFlags;

        EapSession* session = nullptr;
        ASSERT_EQ(0u, BeginAndStart(&session));
        ASSERT_NE(nullptr, session);
        EXPECT_EQ(u"attach;" + kGetInfo + u"initialize(1);begin;", RecordedLog());
        EXPECT_NE(nullptr, session->InnerModule);
        EXPECT_NE(nullptr, session->InnerWorkBuffer);
        EXPECT_NE(nullptr, session->InnerMakeMessage);
        EXPECT_EQ((DWORD)INNER_START, session->InnerState);
        ASSERT_NE(nullptr, session->InnerConfig);
        EXPECT_EQ(kInnerType, session->InnerConfig->EapType);

        RecordedInput seen;
        ASSERT_TRUE(RecordedBegin(&seen));
        EXPECT_EQ(sizeof(PPP_EAP_INPUT), seen.SizeInBytes);
        EXPECT_EQ(c.OuterFlags | (c.GetsPassword ? RAS_EAP_FLAG_LOGON : 0u), seen.Flags);
        EXPECT_EQ(0u, seen.Authenticator);
        EXPECT_EQ(0u, seen.InitialId);
        EXPECT_EQ(Address(&session->InnerInput), seen.InputAddress);
        ASSERT_TRUE(seen.HasIdentity);
        EXPECT_EQ(u"bob-inner", Text(seen.Identity));
        EXPECT_EQ(Address(session->User->InnerIdentity), seen.IdentityAddress);
        EXPECT_EQ((DWORD)c.GetsPassword, seen.HasPassword);
        EXPECT_EQ(c.GetsPassword ? Address(session->User->UserPassword) : 0u, seen.PasswordAddress);
        if (c.GetsPassword) {
            EXPECT_EQ(u"bob-secret", Text(seen.Password));
        }
        EXPECT_EQ(Address(attributes_), seen.UserAttributesAddress);
        EXPECT_EQ(0x7071u, seen.TokenValue);
        EXPECT_EQ(0u, seen.AuthenticationComplete | seen.AuthResultCode | seen.SuccessPacketReceived);
        EXPECT_EQ(0u, seen.DataReceivedFromInteractiveUI | seen.SizeOfDataFromInteractiveUI);
        EXPECT_EQ(0u, seen.DataFromInteractiveUIAddress | seen.ReservedValue);
        ASSERT_EQ(sizeof(kConfigData), seen.SizeOfConnectionData);
        EXPECT_EQ(0, std::memcmp(kConfigData, seen.ConnectionData, sizeof(kConfigData)));
        EXPECT_EQ(Address(session->InnerConfig->ConfigData), seen.ConnectionDataAddress);
        ASSERT_EQ(3u, seen.SizeOfUserData);
        EXPECT_EQ(0, std::memcmp(user_.InnerUserData, seen.UserData, 3));
        EXPECT_EQ(Address(session->User->InnerUserData), seen.UserDataAddress);

        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
        EXPECT_EQ(u"attach;" + kGetInfo + u"initialize(1);begin;end(same);initialize(0);detach;", RecordedLog());
    }
}

TEST_F(InnerHostTest, MethodWithoutInitializeIsStartedAndStoppedWithoutIt) {
    Steer(RECORDING_OMIT_INITIALIZE, 1);
    EapSession* session = nullptr;
    ASSERT_EQ(0u, BeginAndStart(&session));
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(nullptr, session->InnerInitialize);
    EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
    EXPECT_EQ(u"attach;" + kGetInfo + u"begin;end(same);detach;", RecordedLog());
}

// The tunnel's inner turn is where the method starts; a name that is not
// exactly "EAP" starts none there either.
TEST_F(InnerHostTest, OnlyTheExactNameEapStartsAnInnerMethod) {
    const char16_t* names[] = {u"eap", u"EAP ", u"EA", u"PAP"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        SCOPED_TRACE(i);
        UseInnerType(kInnerType, names[i]);
        EapSession* session = nullptr;
        ASSERT_EQ(0u, Begin(&session));
        ASSERT_NE(nullptr, session);
        if (std::u16string(names[i]) != u"PAP") {
            session->State = TTLS_TUNNEL;
            BYTE send[1500] = {};
            PPP_EAP_OUTPUT output = {};
            EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED,
                      RunInnerAuthentication(session, (PPP_EAP_PACKET*)send, sizeof(send), nullptr, &output));
        }
        EXPECT_EQ(nullptr, session->InnerModule);
        EXPECT_EQ(nullptr, session->InnerConfig);
        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
        EXPECT_EQ(u"", RecordedLog());
    }
}

// A start that fails leaves nothing of the method; the session stays for
// RasEapEnd, which then has no method to stop.
TEST_F(InnerHostTest, FailedStartLeavesNoModule) {
    ASSERT_TRUE(InstallModule("resource_stub.dll", TEXT("\\Windows\\not_a_method.dll")));
    struct Case {
        const char* Name;
        std::function<void()> Arrange;
        DWORD Result;
        std::u16string Log;
    } cases[] = {
        {"type not registered", [this] { UseInnerType(kInnerType + 1, u"EAP"); }, ERROR_CANTOPEN, u""},
        {"registration without Path",
         [this] {
             Register(kInnerType + 2, u"", 1);
             UseInnerType(kInnerType + 2, u"EAP");
         },
         ERROR_CANTOPEN, u""},
        {"no module at Path",
         [this] {
             Register(kInnerType + 3, u"\\Windows\\absent.dll", 1);
             UseInnerType(kInnerType + 3, u"EAP");
         },
         ERROR_DLL_INIT_FAILED, u""},
        {"module without RasEapGetInfo",
         [this] {
             Register(kInnerType + 4, u"\\Windows\\not_a_method.dll", 1);
             UseInnerType(kInnerType + 4, u"EAP");
         },
         ERROR_DLL_INIT_FAILED, u""},
        {"RasEapGetInfo fails", [] { Steer(RECORDING_GET_INFO_RESULT, ERROR_NOT_SUPPORTED); }, ERROR_NOT_SUPPORTED,
         u"attach;" + kGetInfo + u"detach;"},
        {"entry table without RasEapBegin", [] { Steer(RECORDING_OMIT_BEGIN, 1); }, ERROR_DLL_INIT_FAILED,
         u"attach;" + kGetInfo + u"detach;"},
        {"RasEapInitialize fails", [] { Steer(RECORDING_INITIALIZE_RESULT, ERROR_INTERNAL_ERROR); }, ERROR_INTERNAL_ERROR,
         u"attach;" + kGetInfo + u"initialize(1);detach;"},
        // Initialised, so deinitialised before the unload.
        {"RasEapBegin fails", [] { Steer(RECORDING_BEGIN_RESULT, ERROR_AUTHENTICATION_FAILURE); },
         ERROR_AUTHENTICATION_FAILURE, u"attach;" + kGetInfo + u"initialize(1);begin;initialize(0);detach;"},
        {"RasEapBegin fails in a method without RasEapInitialize",
         [] {
             Steer(RECORDING_OMIT_INITIALIZE, 1);
             Steer(RECORDING_BEGIN_RESULT, ERROR_AUTHENTICATION_FAILURE);
         },
         ERROR_AUTHENTICATION_FAILURE, u"attach;" + kGetInfo + u"begin;detach;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, RECORDING_INNER_KEY);
        UseInnerType(kInnerType, u"EAP");
        c.Arrange();
        EapSession* session = nullptr;
        EXPECT_EQ(c.Result, BeginAndStart(&session));
        ASSERT_NE(nullptr, session);
        EXPECT_EQ(nullptr, session->InnerModule);
        EXPECT_EQ(nullptr, session->InnerConfig);
        EXPECT_EQ(nullptr, session->InnerMakeMessage);
        EXPECT_EQ(c.Log, RecordedLog());
        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
        EXPECT_EQ(c.Log, RecordedLog());
    }
}

TEST_F(InnerHostTest, FailingInnerEndIsReportedAndKeepsTheModuleLoaded) {
    Steer(RECORDING_END_RESULT, ERROR_INTERNAL_ERROR);
    EapSession* session = nullptr;
    ASSERT_EQ(0u, BeginAndStart(&session));
    ASSERT_NE(nullptr, session);
    HMODULE inner = session->InnerModule;

    EXPECT_EQ((DWORD)ERROR_INTERNAL_ERROR, method_.Info.RasEapEnd(session));
    EXPECT_EQ(u"attach;" + kGetInfo + u"initialize(1);begin;end(same);", RecordedLog());

    // Still loaded: this reference is the one the host left behind.
    EXPECT_TRUE(FreeLibrary(inner));
    EXPECT_EQ(u"attach;" + kGetInfo + u"initialize(1);begin;end(same);detach;", RecordedLog());
}

// The one failure the loaded module cannot be steered into: no memory for the
// registration record. The linked-in host runs on a session made here.
TEST_F(InnerHostTest, NoMemoryForTheRegistrationRecord) {
    EapSession* session = (EapSession*)LocalAlloc(LPTR, sizeof(EapSession));
    ASSERT_NE(nullptr, session);
    session->User = &user_;
    ProfileData profile;
    LoadProfile((LPCWSTR)kProfile.c_str(), nullptr, &profile);
    session->Profile = &profile;
    lstrcpyW(session->ProfileName, (LPCWSTR)kProfile.c_str());

    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, StartInnerMethod(session));
    EXPECT_EQ(nullptr, session->InnerConfig);
    EXPECT_EQ(nullptr, session->InnerModule);
    EXPECT_EQ(u"", RecordedLog());
    LocalFree(session);
}

}  // namespace
