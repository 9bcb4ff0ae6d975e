// Runs whole authentications of the loaded method module against the
// in-process EAP-TTLS test server, as the framework would: RasEapBegin, one
// RasEapMakeMessage per packet, RasEapEnd. Shared by the exchange tests, the
// authentication benchmark and the fuzz seed generator.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "method/user_data.h"
#include "platform/win32.h"
#include "profile/profile_store.h"
#include "support/ttls_test_server.h"
#include "tests/fixtures/recording_inner/module_driver.h"

namespace nbk_exchange {

using Bytes = std::vector<uint8_t>;

constexpr DWORD kSendBufferSize = 1500;
inline const char16_t kProfileName[] = u"EXCHANGE";

// Stores the named profile: defaults, no server validation (until trust
// checks are wanted), then the caller's edits.
inline void StoreProfile(const std::function<void(ProfileData*)>& edit = nullptr,
                         const char16_t* name = kProfileName) {
    ProfileData profile;
    SetProfileDefaults(&profile);
    profile.VerifyServerCertificate = 0;
    lstrcpyW(profile.ProfileName, (LPCWSTR)name);
    if (edit) edit(&profile);
    SaveProfile((LPCWSTR)name, nullptr, &profile);
}

inline ProfileData LoadStoredProfile(const char16_t* name = kProfileName) {
    ProfileData profile;
    LoadProfile((LPCWSTR)name, nullptr, &profile);
    return profile;
}

// Hooks a test may set to watch or steer one authentication.
struct Hooks {
    // Before each RasEapMakeMessage: the work buffer and the packet about to go in.
    std::function<void(void* work, Bytes* packet, PPP_EAP_INPUT* input)> beforeCall;
    // After each call; return false to stop the run.
    std::function<bool(void* work, const PPP_EAP_OUTPUT& output)> afterCall;
    // Around every module call, for the benchmark's own clock.
    std::function<void()> enterModule;
    std::function<void()> leaveModule;
};

struct Outcome {
    DWORD beginResult = 0;
    PPP_EAP_ACTION lastAction = EAPACTION_NoAction;
    DWORD resultCode = 0;   // dwAuthResultCode of the final Done
    bool done = false;      // the module said Done
    bool dropped = false;   // the module dropped a packet (NoAction) and the run stopped
    bool serverRefused = false;  // the server had nothing to answer
    int calls = 0;
    std::vector<Bytes> serverPackets;  // every packet handed to the module, in order
    Bytes userData;                    // the last block offered for saving
    Bytes sendKey, receiveKey;         // key bytes of the MPPE attributes, when handed out
    int attributeCount = 0;
};

// The 32-byte key inside a 56-byte MS-MPPE key attribute value.
inline Bytes MppeKey(const RAS_AUTH_ATTRIBUTE& attribute) {
    const uint8_t* value = (const uint8_t*)attribute.Value;
    if (value == nullptr || attribute.dwLength < 41) return {};
    return Bytes(value + 9, value + 41);
}

// One session of the module, call by call.
class ModuleSession {
public:
    ModuleSession(const MethodModule& method, const Hooks& hooks = Hooks()) : method_(method), hooks_(hooks) {}
    ~ModuleSession() { End(); }
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    DWORD Begin(const Bytes* userData, const char16_t* identity = u"alice", const char16_t* password = u"wonderland",
                const char16_t* profileName = kProfileName) {
        connection_ = ConnectionData{};
        lstrcpyW(connection_.ProfileName, (LPCWSTR)profileName);
        input_ = PPP_EAP_INPUT{};
        input_.dwSizeInBytes = sizeof(input_);
        input_.pwszIdentity = (WCHAR*)identity;
        input_.pwszPassword = (WCHAR*)password;
        input_.pConnectionData = (PBYTE)&connection_;
        input_.dwSizeOfConnectionData = sizeof(connection_);
        Bytes copy;
        if (userData != nullptr) {
            copy = *userData;
            input_.pUserData = copy.data();
            input_.dwSizeOfUserData = (DWORD)copy.size();
        }
        Enter();
        DWORD result = method_.Info.RasEapBegin(&work_, &input_);
        Leave();
        input_.pUserData = nullptr;
        input_.dwSizeOfUserData = 0;
        return result;
    }

    // One RasEapMakeMessage; `packet` null for a call without a packet. The
    // response (when Action is Send) is in response().
    PPP_EAP_OUTPUT Call(const Bytes* packet) {
        PPP_EAP_OUTPUT output = {};
        output.dwSizeInBytes = sizeof(output);
        send_.assign(kSendBufferSize, 0);
        Enter();
        method_.Info.RasEapMakeMessage(work_, packet ? (PPP_EAP_PACKET*)packet->data() : nullptr,
                                       (PPP_EAP_PACKET*)send_.data(), (DWORD)send_.size(), &output, &input_);
        Leave();
        input_.fDataReceivedFromInteractiveUI = FALSE;
        input_.pDataFromInteractiveUI = nullptr;
        input_.dwSizeOfDataFromInteractiveUI = 0;
        if (output.fSaveUserData && output.pUserData != nullptr) {
            userData_.assign(output.pUserData, output.pUserData + output.dwSizeOfUserData);
        }
        return output;
    }

    Bytes response() const {
        size_t length = ((size_t)send_[2] << 8) | send_[3];
        return Bytes(send_.begin(), send_.begin() + std::min(length, send_.size()));
    }

    void End() {
        if (work_ == nullptr) return;
        Enter();
        method_.Info.RasEapEnd(work_);
        Leave();
        work_ = nullptr;
    }

    void* work() const { return work_; }
    PPP_EAP_INPUT* input() { return &input_; }
    const Bytes& userData() const { return userData_; }

private:
    void Enter() {
        if (hooks_.enterModule) hooks_.enterModule();
    }
    void Leave() {
        if (hooks_.leaveModule) hooks_.leaveModule();
    }

    const MethodModule& method_;
    Hooks hooks_;
    void* work_ = nullptr;
    PPP_EAP_INPUT input_ = {};
    ConnectionData connection_ = {};
    Bytes send_;
    Bytes userData_;
};

// Feeds server packets to the session until the module is done, drops a
// packet or the server has nothing to say. `packet` is the next server packet.
inline void RunExchange(ModuleSession& session, nbk_test::TtlsTestServer& server, Bytes packet, Outcome* outcome,
                        const Hooks& hooks = Hooks()) {
    while (!packet.empty() && outcome->calls < 400) {
        if (hooks.beforeCall) hooks.beforeCall(session.work(), &packet, session.input());
        outcome->serverPackets.push_back(packet);
        PPP_EAP_OUTPUT output = session.Call(&packet);
        ++outcome->calls;
        outcome->userData = session.userData();
        outcome->lastAction = output.Action;
        if (hooks.afterCall && !hooks.afterCall(session.work(), output)) return;
        if (output.Action == EAPACTION_Done) {
            outcome->done = true;
            outcome->resultCode = output.dwAuthResultCode;
            const RAS_AUTH_ATTRIBUTE* attributes = output.pUserAttributes;
            for (int i = 0; attributes != nullptr && attributes[i].raaType != raatMinimum && i < 8; ++i) {
                ++outcome->attributeCount;
                if (i == 0) outcome->sendKey = MppeKey(attributes[i]);
                if (i == 1) outcome->receiveKey = MppeKey(attributes[i]);
            }
            return;
        }
        if (output.Action != EAPACTION_Send) {
            outcome->dropped = true;
            return;
        }
        packet = server.Receive(session.response());
        if (packet.empty()) outcome->serverRefused = true;
    }
}

inline Outcome Authenticate(const MethodModule& method, nbk_test::TtlsTestServer& server,
                            const Bytes* userData = nullptr, const Hooks& hooks = Hooks(),
                            const char16_t* identity = u"alice", const char16_t* password = u"wonderland",
                            const char16_t* profileName = kProfileName) {
    Outcome outcome;
    ModuleSession session(method, hooks);
    outcome.beginResult = session.Begin(userData, identity, password, profileName);
    if (outcome.beginResult != 0) return outcome;
    RunExchange(session, server, server.Start(), &outcome, hooks);
    session.End();
    return outcome;
}

inline Bytes ServerSendKey(const nbk_test::TtlsTestServer& server) {
    const auto& material = server.observed().keyingMaterial;
    return Bytes(material.begin(), material.begin() + 32);
}

inline Bytes ServerReceiveKey(const nbk_test::TtlsTestServer& server) {
    const auto& material = server.observed().keyingMaterial;
    return Bytes(material.begin() + 32, material.begin() + 64);
}

}  // namespace nbk_exchange
