// The device's own EAP methods, EAP-MD5 and EAP-MSCHAPv2, as a new device root
// installs and registers them, driven through their exports like any host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dialog_driver.h"
#include "profile/profile_store.h"
#include "support/crypto_oracle.h"
#include "support/mschapv2_oracle.h"
#include "tests/fixtures/recording_inner/module_driver.h"

namespace {

using nbk_test::Bytes;

// The shape of RasEapGetIdentity. The pointer comes from a lookup by name, so the compiler cannot
// check it against the DLL. The last three parameters are outputs: user data, its size, and the
// identity. The prompt test gives both buffers back through RasEapFreeMemory.
typedef DWORD(APIENTRY* GetIdentityEntry)(DWORD, HWND, DWORD, LPCWSTR, LPCWSTR, BYTE*, DWORD, BYTE*, DWORD, BYTE**,
                                          DWORD*, WCHAR**);

// These two must match the control ids in the methods' credential dialog, because the script
// addresses the edit fields by number.
constexpr int kUserNameControl = 1001;
constexpr int kPasswordControl = 1002;

// Builds an EAP packet with its length in big-endian order. A Request or Response counts five
// header bytes plus the data: 23 data bytes give 28, stored as 0, 28. Success and Failure are four
// bytes long, and type and data are then ignored. The length is written before the padding, so a
// method has to go by the header and not by the buffer.
Bytes Packet(BYTE code, BYTE id, BYTE type, const Bytes& data) {
    DWORD length = (code == EAPCODE_Request || code == EAPCODE_Response) ? 5 + (DWORD)data.size() : 4;
    Bytes packet = {code, id, (BYTE)(length >> 8), (BYTE)length};
    if (length > 4) {
        packet.push_back(type);
        packet.insert(packet.end(), data.begin(), data.end());
    }
    packet.resize(8192, 0);  // the host's buffer is larger than any packet
    return packet;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Type and Path are given up front; Load fills in the module handle and the entry points, which
// stay null until then.
struct Method {
    DWORD Type;
    const char16_t* Path;
    HMODULE Module = nullptr;
    PPP_EAP_INFO Info = {};
    GetIdentityEntry GetIdentity = nullptr;
    FreeMemoryEntry FreeMemory = nullptr;
};

// Sent stays empty when the call failed or its action sends nothing, so an empty Sent means that
// no answer went out.
struct Outcome {
    DWORD Result = 0;
    PPP_EAP_OUTPUT Output = {};
    Bytes Sent;
};

// Drives one method session at a time: Load, then Begin, then Make for each packet received. Begin
// overwrites work_, so a test that begins more than once must end the old session first and set
// work_ to null.
class InnerMethodTest : public testing::Test {
protected:
    // Finds the DLL through its registration, as a host would, so a broken registration fails
    // here. A failed ASSERT leaves this function but not the calling test.
    void Load(Method* method) {
        InnerEapConfig config;
        ASSERT_EQ(0u, ReadInnerEapConfig(method->Type, TEXT("DEFAULT"), &config));  // a new root has it
        method->Module = LoadLibraryW(config.Path);
        ASSERT_NE(nullptr, method->Module);
        auto getInfo = Entry<GetInfoEntry>(method->Module, TEXT("RasEapGetInfo"));
        method->GetIdentity = Entry<GetIdentityEntry>(method->Module, TEXT("RasEapGetIdentity"));
        method->FreeMemory = Entry<FreeMemoryEntry>(method->Module, TEXT("RasEapFreeMemory"));
        ASSERT_TRUE(getInfo && method->GetIdentity && method->FreeMemory);
        // The caller states the size of the structure before the method fills it.
        method->Info.dwSizeInBytes = sizeof(PPP_EAP_INFO);
        ASSERT_EQ(0u, getInfo(method->Type, &method->Info));
        PPP_EAP_INFO other = {};
        // Each DLL serves one type: the MD5 one is asked for 26 and the MSCHAPv2 one for 4, and
        // both must refuse. A separate structure keeps the real entry table out of this.
        EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, getInfo(method->Type == 4 ? 26 : 4, &other));
    }
    // The strings are copied into members because input_ keeps raw pointers to them and Make
    // passes input_ again with each packet. The pointers are taken after the assignment, which may
    // move the text. A null password stays null in the input, which tells the method to look in
    // the user data, whereas an empty string would be a password.
    void Begin(Method* method, const char16_t* identity, const char16_t* password) {
        input_ = PPP_EAP_INPUT{};
        input_.dwSizeInBytes = sizeof(PPP_EAP_INPUT);
        identity_ = identity;
        password_ = password ? password : u"";
        input_.pwszIdentity = (WCHAR*)identity_.c_str();
        input_.pwszPassword = password ? (WCHAR*)password_.c_str() : nullptr;
        input_.pUserData = userData_.empty() ? nullptr : userData_.data();
        input_.dwSizeOfUserData = (DWORD)userData_.size();
        ASSERT_EQ(0u, method->Info.RasEapBegin(&work_, &input_));
        // Set after the ASSERT, so TearDown does not try to end a session that failed to begin.
        method_ = method;
    }
    // Passes one packet to the method and collects the reply. The action is consulted because the
    // send buffer means something just for the two sending actions.
    Outcome Make(const Bytes& received) {
        Outcome outcome;
        Bytes send(1400, 0);
        outcome.Output.dwSizeInBytes = sizeof(PPP_EAP_OUTPUT);
        outcome.Result = method_->Info.RasEapMakeMessage(work_, (PPP_EAP_PACKET*)received.data(),
                                                         (PPP_EAP_PACKET*)send.data(), (DWORD)send.size(),
                                                         &outcome.Output, &input_);
        if (outcome.Result == 0 &&
            (outcome.Output.Action == EAPACTION_Send || outcome.Output.Action == EAPACTION_SendAndDone)) {
            // The reply is cut to the length in its own header, so comparisons see the packet
            // without the rest of the 1400-byte buffer.
            DWORD length = ((DWORD)send[2] << 8) | send[3];
            outcome.Sent.assign(send.begin(), send.begin() + length);
        }
        return outcome;
    }
    void TearDown() override {
        if (method_ != nullptr && work_ != nullptr) {
            // RasEapEnd is code in the DLL, so it must run before the modules are freed below.
            // Tests that ended their session themselves have set work_ to null.
            EXPECT_EQ(0u, method_->Info.RasEapEnd(work_));
        }
        for (Method* method : {&md5_, &mschap_})
            if (method->Module != nullptr) FreeLibrary(method->Module);
        // Takes back a scripted driver, so leftover dialog steps do not reach a later test.
        NbkUseCancellingDriver();
    }

    Method md5_{4, u"\\Windows\\eap_md5.dll"};
    Method mschap_{26, u"\\Windows\\eap_mschapv2.dll"};
    Method* method_ = nullptr;
    void* work_ = nullptr;
    PPP_EAP_INPUT input_ = {};
    std::u16string identity_, password_;
    // Empty in tests that supply a password; the prompt test fills it with what the method handed
    // back.
    Bytes userData_;
};

// The data is one size byte, the challenge, then the server's name without a terminator. For 16
// challenge bytes that is 1 + 16 + 6 = 23. The size byte limits a challenge to 255 bytes.
Bytes Md5Request(BYTE id, const Bytes& challenge) {
    Bytes data = {(BYTE)challenge.size()};
    data.insert(data.end(), challenge.begin(), challenge.end());
    Bytes name = Text("server");
    data.insert(data.end(), name.begin(), name.end());
    return Packet(EAPCODE_Request, id, 4, data);
}

// The CHAP digest: MD5 over the packet id, the password and the challenge, in that order. The id
// must be that of the request being answered.
Bytes Md5Digest(BYTE id, const std::string& password, const Bytes& challenge) {
    Bytes input = {id};
    input.insert(input.end(), password.begin(), password.end());
    input.insert(input.end(), challenge.begin(), challenge.end());
    return nbk_test::OracleDigest("MD5", input);
}

TEST_F(InnerMethodTest, ANewDeviceRootHasBothMethodsInstalledAndRegistered) {
    struct Case {
        DWORD Type;
        const char16_t* FriendlyName;
        const char16_t* Path;
    } cases[] = {{4, u"MD5-Challenge", u"\\Windows\\eap_md5.dll"},
                 {26, u"EAP-MSCHAPv2", u"\\Windows\\eap_mschapv2.dll"}};
    for (const Case& c : cases) {
        InnerEapConfig config;
        ASSERT_EQ(0u, ReadInnerEapConfig(c.Type, TEXT("DEFAULT"), &config)) << c.Type;
        EXPECT_EQ(std::u16string(c.FriendlyName), std::u16string(config.FriendlyName));
        EXPECT_EQ(std::u16string(c.Path), std::u16string(config.Path));
        // One DLL also serves the identity prompt, so both paths have to agree.
        EXPECT_EQ(std::u16string(c.Path), std::u16string(config.IdentityPath));
        EXPECT_EQ(u"", std::u16string(config.InteractiveUIPath));  // neither has interactive UI
        EXPECT_EQ(u"", std::u16string(config.ConfigUiPath));       // nor a configuration dialog
        EXPECT_EQ(1u, config.InvokeUsernameDialog);
        // With 1 here the host collects the password and hands it to the inner method; the inner
        // host's tests show 0 and 2 withholding it.
        EXPECT_EQ(1u, config.InvokePasswordDialog);
        EXPECT_TRUE(std::filesystem::is_regular_file(DeviceHostPath((LPCWSTR)c.Path)));
    }
}

TEST_F(InnerMethodTest, Md5AnswersTheChallengeAndBelievesSuccessOnlyAfterIt) {
    Load(&md5_);
    Begin(&md5_, u"bob", u"s3cret");
    // A Success ahead of the challenge ends with a failure code, since nothing has been proved
    // yet. It does not spoil the session: the challenge that follows is still answered.
    EXPECT_EQ((DWORD)EAPACTION_Done, Make(Packet(EAPCODE_Success, 3, 0, {})).Output.Action);
    EXPECT_EQ((DWORD)ERROR_AUTHENTICATION_FAILURE, Make(Packet(EAPCODE_Success, 3, 0, {})).Output.dwAuthResultCode);

    const Bytes challenge = nbk_test::PatternBytes(16, 9);
    Outcome answer = Make(Md5Request(7, challenge));
    ASSERT_EQ(0u, answer.Result);
    // With no proof from the server to wait for, the method is done once it answers.
    ASSERT_EQ((DWORD)EAPACTION_SendAndDone, (DWORD)answer.Output.Action);
    EXPECT_EQ(0u, answer.Output.dwAuthResultCode);
    // The length is 5 + 1 + 16 + 3 = 25: header, size byte, digest and the name bob. The response
    // repeats id 7, which also goes into the digest.
    Bytes expected = {EAPCODE_Response, 7, 0, 5 + 1 + 16 + 3, 4, 16};
    Bytes digest = Md5Digest(7, "s3cret", challenge);
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.insert(expected.end(), {'b', 'o', 'b'});
    EXPECT_EQ(expected, answer.Sent);

    Outcome success = Make(Packet(EAPCODE_Success, 8, 0, {}));
    EXPECT_EQ((DWORD)EAPACTION_Done, (DWORD)success.Output.Action);
    EXPECT_EQ(0u, success.Output.dwAuthResultCode);
    // Even after an accepted Success, a Failure is reported as one, so the method does not cling
    // to its earlier result.
    Outcome failure = Make(Packet(EAPCODE_Failure, 8, 0, {}));
    EXPECT_EQ((DWORD)EAPACTION_Done, (DWORD)failure.Output.Action);
    EXPECT_EQ((DWORD)ERROR_AUTHENTICATION_FAILURE, failure.Output.dwAuthResultCode);
}

TEST_F(InnerMethodTest, MalformedRequestsAreRefusedWithoutAnAnswer) {
    Load(&md5_);
    Load(&mschap_);
    struct Case {
        const char* What;
        Method* Target;
        // The bytes follow the type byte. In the MSCHAPv2 cases they are opcode, id, a two-byte
        // length and the value size. The 8-byte challenge has a matching length, 4 + 1 + 8 = 13,
        // so just the value size is wrong. The short one claims 4 + 1 + 16 = 21 but carries 8
        // bytes. Packet pads with zeros, so a method that overlooked the header length would still
        // find bytes to read.
        Bytes Packet;
    } cases[] = {
        {"an MD5 value size of 0", &md5_, Packet(EAPCODE_Request, 1, 4, {0})},
        {"an MD5 value past the packet", &md5_, Packet(EAPCODE_Request, 1, 4, {17, 1, 2, 3})},
        {"an MD5 request without data", &md5_, Packet(EAPCODE_Request, 1, 4, {})},
        {"a request of another type", &md5_, Packet(EAPCODE_Request, 1, 26, {1, 2, 3})},
        {"a Response", &md5_, Packet(EAPCODE_Response, 1, 4, {16})},
        {"a challenge value of 8 bytes", &mschap_, Packet(EAPCODE_Request, 1, 26, {1, 5, 0, 13, 8, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"a challenge cut short", &mschap_, Packet(EAPCODE_Request, 1, 26, {1, 5, 0, 21, 16, 1, 2, 3})},
        {"an unknown opcode", &mschap_, Packet(EAPCODE_Request, 1, 26, {9, 5, 0, 4})},
        {"an opcode without its header", &mschap_, Packet(EAPCODE_Request, 1, 26, {1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Begin(c.Target, u"bob", u"pw");
        Outcome outcome = Make(c.Packet);
        // The refusal is the return value of the call itself, not an authentication result in the
        // output.
        EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, outcome.Result);
        EXPECT_NE((DWORD)EAPACTION_Send, (DWORD)outcome.Output.Action);
        EXPECT_EQ(0u, c.Target->Info.RasEapEnd(work_));
        // Ended in this pass, because the next Begin overwrites work_; null keeps TearDown from
        // ending the last one twice.
        work_ = nullptr;
    }
}

// The server's side of MS-CHAPv2 as the tests' oracle computes it.
struct MsChapServer {
    Bytes Challenge = nbk_test::PatternBytes(16, 4);
    // Empty until Read succeeds. The oracle needs both to compute the server's proof, so Read has
    // to come first.
    Bytes PeerChallenge, NtResponse;
    std::string Name;

    // The inner length is 4 + 1 + 16 + 6 = 27, where 6 is the length of the name radius, so
    // another name needs another number. The EAP length becomes 32. msId is a second identifier
    // inside the data, separate from the EAP id, and the peer must repeat both.
    Bytes ChallengeRequest(BYTE id, BYTE msId) const {
        Bytes data = {1, msId, 0, (BYTE)(4 + 1 + 16 + 6), 16};
        data.insert(data.end(), Challenge.begin(), Challenge.end());
        Bytes name = Text("radius");
        data.insert(data.end(), name.begin(), name.end());
        return Packet(EAPCODE_Request, id, 26, data);
    }
    // Reads the peer's Response; false when it is not one.
    bool Read(const Bytes& response, BYTE id, BYTE msId) {
        // The minimum of 59 bytes is the EAP header (5), the inner header (4), the size byte and a
        // 49-byte value. It is tested first, which keeps the fixed offsets up to 58 within the
        // packet.
        if (response.size() < 5 + 4 + 1 + 49 || response[0] != EAPCODE_Response || response[1] != id ||
            response[4] != 26 || response[5] != 2 || response[6] != msId || response[9] != 49)
            return false;
        DWORD msLength = ((DWORD)response[7] << 8) | response[8];
        // The inner length leaves out the five EAP header bytes. For the name CORP\alice the
        // packet has 69 bytes and this field must say 64.
        if (msLength != response.size() - 5) return false;
        PeerChallenge.assign(response.begin() + 10, response.begin() + 26);
        // The value is 16 bytes of peer challenge, 8 reserved, 24 of NT response and one of flags.
        // Reserved bytes and flags must be zero. PeerChallenge has already been replaced when this
        // check fails.
        if (Bytes(response.begin() + 26, response.begin() + 34) != Bytes(8, 0) || response[58] != 0) return false;
        NtResponse.assign(response.begin() + 34, response.begin() + 58);
        Name.assign(response.begin() + 59, response.end());
        return true;
    }
    // Used for success (opcode 3) and failure (opcode 4) messages, which carry text straight after
    // the four-byte header, with no size byte. S=407A thus gives an inner length of 10.
    Bytes Message(BYTE id, BYTE opcode, BYTE msId, const std::string& text) const {
        Bytes data = {opcode, msId, (BYTE)((4 + text.size()) >> 8), (BYTE)(4 + text.size())};
        data.insert(data.end(), text.begin(), text.end());
        return Packet(EAPCODE_Request, id, 26, data);
    }
};

TEST_F(InnerMethodTest, MsChapV2ProvesThePasswordAndChecksTheServersProof) {
    Load(&mschap_);
    Begin(&mschap_, u"CORP\\alice", u"wonderland");
    MsChapServer server;
    Outcome response = Make(server.ChallengeRequest(5, 0x33));
    ASSERT_EQ(0u, response.Result);
    // Checks the form of the answer and also stores the peer challenge and NT response that the
    // proof below is computed from.
    ASSERT_TRUE(server.Read(response.Sent, 5, 0x33));
    // The name goes out with its domain, although the hash leaves the domain out.
    EXPECT_EQ("CORP\\alice", server.Name);
    // The challenge hash takes the user name without its domain.
    EXPECT_EQ(nbk_test::OracleNtResponse(server.Challenge, server.PeerChallenge, "alice", "wonderland"),
              server.NtResponse);

    std::string proof = nbk_test::OracleAuthenticatorResponse("wonderland", server.NtResponse, server.PeerChallenge,
                                                              server.Challenge, "alice");
    // The text after the proof must not disturb the check of the proof itself.
    Outcome acknowledged = Make(server.Message(6, 3, 0x33, proof + " M=Welcome"));
    // Done only now, with the server's proof checked.
    ASSERT_EQ((DWORD)EAPACTION_Send, (DWORD)response.Output.Action);
    ASSERT_EQ((DWORD)EAPACTION_SendAndDone, (DWORD)acknowledged.Output.Action);
    EXPECT_EQ(0u, acknowledged.Output.dwAuthResultCode);
    // The acknowledgement is the opcode alone after the EAP header, without an inner id or length,
    // so the packet is six bytes long.
    EXPECT_EQ((Bytes{EAPCODE_Response, 6, 0, 6, 26, 3}), acknowledged.Sent);
    Outcome done = Make(Packet(EAPCODE_Success, 7, 0, {}));
    EXPECT_EQ((DWORD)EAPACTION_Done, (DWORD)done.Output.Action);
    EXPECT_EQ(0u, done.Output.dwAuthResultCode);
}

TEST_F(InnerMethodTest, MsChapV2EndsWithTheServersErrorOrRefusesAWrongProof) {
    Load(&mschap_);
    struct Case {
        const char* What;
        std::string Message;  // empty: the right proof with one digit changed
        BYTE Opcode;
        // The two known codes, 691 and 648, come back as the server sent them. The unknown 12345
        // becomes 691, and so does a proof that is wrong or too short.
        DWORD Expected;
    } cases[] = {
        {"a wrong password", "E=691 R=0 C=00000000000000000000000000000000 V=3 M=Authentication failed", 4, 691},
        {"an expired password", "E=648 R=0 C=00000000000000000000000000000000 V=3", 4, 648},
        {"an error number it does not know", "E=12345 R=0 V=3", 4, 691},
        {"a proof from a server without the password", "", 3, 691},
        {"a proof cut short", "S=407A", 3, 691},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Begin(&mschap_, u"alice", u"wonderland");
        MsChapServer server;
        ASSERT_TRUE(server.Read(Make(server.ChallengeRequest(5, 1)).Sent, 5, 1));
        std::string message = c.Message;
        if (message.empty()) {
            message = nbk_test::OracleAuthenticatorResponse("wonderland", server.NtResponse, server.PeerChallenge,
                                                            server.Challenge, "alice");
            // Index 10 lies among the hex digits after the leading S=. Turning 0 into 1 and
            // anything else into 0 guarantees a change while the text stays well formed.
            message[10] = message[10] == '0' ? '1' : '0';
        }
        Outcome answer = Make(server.Message(6, c.Opcode, 1, message));
        // A failure message is acknowledged with its own opcode, and the method finishes when the
        // EAP Failure arrives. A bad proof gets no acknowledgement and finishes within the same
        // call.
        if (c.Opcode == 4) {
            EXPECT_EQ((Bytes{EAPCODE_Response, 6, 0, 6, 26, 4}), answer.Sent);
            answer = Make(Packet(EAPCODE_Failure, 7, 0, {}));
        } else {
            // A Success must not follow: the method ends at once.
            EXPECT_TRUE(answer.Sent.empty());
        }
        EXPECT_EQ((DWORD)EAPACTION_Done, (DWORD)answer.Output.Action);
        EXPECT_EQ(c.Expected, answer.Output.dwAuthResultCode);
        // A Success that arrives after the method has failed must not turn the result into a good
        // one.
        Outcome spoofed = Make(Packet(EAPCODE_Success, 8, 0, {}));
        EXPECT_NE(0u, spoofed.Output.dwAuthResultCode);
        EXPECT_EQ(0u, mschap_.Info.RasEapEnd(work_));
        work_ = nullptr;
    }
}

// A host that does not collect credentials gets the method's own prompt; the
// password it hands back as user data opens only on this device and never
// lies in it in the clear.
TEST_F(InnerMethodTest, TheMethodsOwnPromptHandsOverTheIdentityAndAProtectedPassword) {
    Load(&md5_);
    // These start as null so that the refused and cancelled calls can be seen to hand out nothing.
    BYTE* data = nullptr;
    DWORD size = 0;
    WCHAR* identity = nullptr;
    // The prompt needs a user, so the non-interactive flag is answered with an error in place of a
    // dialog.
    EXPECT_EQ((DWORD)ERROR_INTERACTIVE_MODE, md5_.GetIdentity(4, nullptr, RAS_EAP_FLAG_NON_INTERACTIVE, nullptr,
                                                              nullptr, nullptr, 0, nullptr, 0, &data, &size, &identity));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(nullptr, identity);

    NbkUseScriptedDriver();
    // The script is queued before the call because the dialog runs inside GetIdentity, which
    // returns when the dialog has closed.
    NbkScriptCommand(IDCANCEL);
    EXPECT_EQ((DWORD)ERROR_CANCELLED,
              md5_.GetIdentity(4, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, &data, &size, &identity));
    EXPECT_EQ(nullptr, identity);

    NbkScriptInspectWith([](HWND dialog) {
        WCHAR caption[64] = {};
        GetWindowTextW(dialog, caption, 64);
        EXPECT_EQ(u"EAP-MD5 Credentials", std::u16string(caption));
    });
    NbkScriptType(kUserNameControl, TEXT("dave"));
    NbkScriptType(kPasswordControl, TEXT("hunter2"));
    NbkScriptCommand(IDOK);
    ASSERT_EQ(0u, md5_.GetIdentity(4, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, &data, &size, &identity));
    // Nothing left over means the dialog took every scripted step; the error text would name a
    // step that could not be carried out.
    EXPECT_EQ(0u, NbkScriptPending());
    EXPECT_EQ("", NbkScriptErrorsText());
    EXPECT_EQ(u"dave", std::u16string(identity));
    // Copied before the free, because the block belongs to the DLL and has to go back through its
    // own RasEapFreeMemory. The identity is a second block and is released separately.
    userData_.assign(data, data + size);
    md5_.FreeMemory(data);
    md5_.FreeMemory((BYTE*)identity);
    EXPECT_LE(userData_.size(), 1024u);
    // The password as UTF-16 bytes, low byte first and without a terminator. The search covers
    // this form and the one-byte form, since either would reveal it.
    const Bytes clearWide = {'h', 0, 'u', 0, 'n', 0, 't', 0, 'e', 0, 'r', 0, '2', 0};
    const Bytes clear = Text("hunter2");
    EXPECT_EQ(userData_.end(), std::search(userData_.begin(), userData_.end(), clearWide.begin(), clearWide.end()));
    EXPECT_EQ(userData_.end(), std::search(userData_.begin(), userData_.end(), clear.begin(), clear.end()));

    // RasEapBegin without a password takes the one the prompt protected.
    Begin(&md5_, u"dave", nullptr);
    const Bytes challenge = nbk_test::PatternBytes(16, 2);
    Outcome answer = Make(Md5Request(3, challenge));
    Bytes digest = Md5Digest(3, "hunter2", challenge);
    // Guards the slice below: header (5) and size byte (1) put the digest at offset 6, and its 16
    // bytes end at 22.
    ASSERT_GE(answer.Sent.size(), 22u);
    EXPECT_EQ(digest, Bytes(answer.Sent.begin() + 6, answer.Sent.begin() + 22));
    EXPECT_EQ(0u, md5_.Info.RasEapEnd(work_));
    work_ = nullptr;

    // A changed block does not open: no password, no start.
    userData_[userData_.size() - 1] ^= 1;
    // The rest of input_ remains from the last Begin, so the damaged block is the one thing that
    // differs from a start that worked.
    input_.pUserData = userData_.data();
    // Kept apart from work_, so TearDown has no session to end after the refusal.
    void* refused = nullptr;
    input_.pwszPassword = nullptr;
    EXPECT_EQ((DWORD)ERROR_NO_SUCH_USER, md5_.Info.RasEapBegin(&refused, &input_));
    EXPECT_EQ(nullptr, refused);
}

}  // namespace
