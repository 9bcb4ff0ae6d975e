// The tunnelled EAP conversation on a hand-made session: the packets it
// refuses before the hosted method sees them, what it makes of the hosted
// method's answers that send nothing, and the EAP Responses it builds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "profile/profile_data.h"
#include "tests/exchange_test_session.h"
#include "tunnel/inner_eap.h"

namespace {

using nbk_exchange_test::Bytes;

// Calls RunInnerEap directly, with a stub in place of the hosted method and no server or tunnel
// around it. A test puts the received packet into the session with Keep, describes the stub's
// reply in g_hosted, and calls Run. It then compares the returned code, output_ and the stub's
// call count, which shows whether the packet got as far as the method. The stub has no access to
// the fixture, so both meet in the global g_hosted, which must be reset wherever a fresh count
// matters. BuildEapResponse is tested apart from all this.
struct HostedCalls {
    int Count = 0;
    DWORD Result = 0;
    PPP_EAP_OUTPUT Answer = {};
    Bytes Packet;  // written into the send buffer
};
HostedCalls g_hosted;

DWORD APIENTRY HostedMakeMessage(VOID*, PPP_EAP_PACKET*, PPP_EAP_PACKET* send, DWORD cbSend, PPP_EAP_OUTPUT* output,
                                 PPP_EAP_INPUT*) {
    ++g_hosted.Count;
    *output = g_hosted.Answer;
    // Bounded by cbSend, so the stub stays inside the buffer it is given. Only the bytes of Packet
    // are written, even where the Length in its header claims more.
    if (!g_hosted.Packet.empty()) std::memcpy(send, g_hosted.Packet.data(), std::min<size_t>(g_hosted.Packet.size(), cbSend));
    return g_hosted.Result;
}

class InnerEapTest : public testing::Test {
protected:
    void SetUp() override {
        g_hosted = HostedCalls{};
        config_ = InnerEapConfig{};
        // Equals the Type byte of the packet kept below. With another Type the request would be
        // answered with a Nak and the stub not called.
        config_.EapType = 4;
        session()->InnerConfig = &config_;
        session()->InnerMakeMessage = HostedMakeMessage;
        session()->InnerState = INNER_RUNNING;
        Keep({1, 9, 0, 6, 4, 16});
    }
    EapSession* session() { return owner_.session.get(); }
    void Keep(const Bytes& packet) {
        // Clears the whole buffer, so a shorter packet is not followed by bytes of the case
        // before. The packet must fit INNER_PACKET_CAPACITY.
        std::memset(session()->InnerPacket, 0, INNER_PACKET_CAPACITY);
        if (!packet.empty()) std::memcpy(session()->InnerPacket, packet.data(), packet.size());
        session()->InnerPacketLength = (DWORD)packet.size();
    }
    DWORD Run() {
        // Output and send buffer are renewed for each call, so what a test reads afterwards comes
        // from this call alone.
        output_ = PPP_EAP_OUTPUT{};
        send_.assign(1500, 0);
        return RunInnerEap(session(), (PPP_EAP_PACKET*)send_.data(), (DWORD)send_.size(), nullptr, &output_);
    }

    nbk_exchange_test::TestSession owner_;
    InnerEapConfig config_;
    PPP_EAP_OUTPUT output_ = {};
    Bytes send_;
};

// Each case spoils one thing in an otherwise acceptable setup. The Length of 200 exceeds the 6
// bytes kept, 3 is less than the 4-byte header, and a Request of exactly 4 bytes has no room for
// its Type.
TEST_F(InnerEapTest, PacketsItCannotHandOverAreRefusedUnseen) {
    struct Case {
        const char* What;
        DWORD InnerState;
        Bytes Kept;
        DWORD KeptLength;  // 0: the packet's size
    } cases[] = {
        {"an unknown inner state", 1, {1, 9, 0, 6, 4, 16}, 0},
        {"another unknown inner state", 5, {1, 9, 0, 6, 4, 16}, 0},
        {"a Length beyond the bytes received", INNER_RUNNING, {1, 9, 0, 200, 4, 16}, 0},
        {"a Length below the header", INNER_RUNNING, {1, 9, 0, 3, 4, 16}, 0},
        {"a Response", INNER_RUNNING, {2, 9, 0, 6, 4, 16}, 0},
        {"a Code of 5", INNER_RUNNING, {5, 9, 0, 4}, 0},
        {"a Request without a Type", INNER_RUNNING, {1, 9, 0, 4}, 0},
        {"nothing kept", INNER_RUNNING, {}, 0},
        {"three bytes kept", INNER_RUNNING, {1, 9, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        session()->InnerState = c.InnerState;
        Keep(c.Kept);
        EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, Run());
        // The count is not reset between cases, so it must still be 0 after the last one.
        EXPECT_EQ(0, g_hosted.Count);
    }
}

// The stub is reached once in every case, and its answer decides the result. In the oversized case
// the Length 0x0579 is 1401 while only five bytes are written: the header's claim alone causes the
// refusal, and it is already too long although Run passes 1500 bytes.
TEST_F(InnerEapTest, HostedAnswersThatSendNothingAreReportedAsTheyAre) {
    struct Case {
        const char* What;
        DWORD Result;
        PPP_EAP_ACTION Action;
        DWORD AuthResult;
        Bytes Packet;
        DWORD Expected;
        PPP_EAP_ACTION OuterAction;
    } cases[] = {
        {"an error of the method", ERROR_INVALID_DATA, EAPACTION_Send, 0, {}, ERROR_INVALID_DATA, EAPACTION_Send},
        {"its refusal", 0, EAPACTION_Done, ERROR_AUTHENTICATION_FAILURE, {}, ERROR_AUTHENTICATION_FAILURE,
         EAPACTION_Done},
        {"no action", 0, EAPACTION_NoAction, 0, {}, 0, EAPACTION_NoAction},
        {"a packet longer than its buffer", 0, EAPACTION_Send, 0, {2, 9, 0x05, 0x79, 4}, ERROR_INTERNAL_ERROR,
         EAPACTION_Send},
        {"a packet shorter than a header", 0, EAPACTION_Send, 0, {2, 9, 0, 3}, ERROR_INTERNAL_ERROR, EAPACTION_Send},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        g_hosted = HostedCalls{};
        g_hosted.Result = c.Result;
        g_hosted.Answer.Action = c.Action;
        g_hosted.Answer.dwAuthResultCode = c.AuthResult;
        g_hosted.Packet = c.Packet;
        // Set again for each case, since an earlier answer may have moved the session to another
        // state.
        session()->InnerState = INNER_RUNNING;
        EXPECT_EQ(c.Expected, Run());
        EXPECT_EQ(1, g_hosted.Count);
        // When the method itself fails, only its error code is compared, not the action.
        if (c.Result == 0) {
            EXPECT_EQ(c.OuterAction, output_.Action);
        }
    }
    // Success and Failure reach the method without a Type to compare.
    for (BYTE code : {EAPCODE_Success, EAPCODE_Failure}) {
        g_hosted = HostedCalls{};
        g_hosted.Answer.Action = EAPACTION_Done;
        g_hosted.Answer.dwAuthResultCode = code == EAPCODE_Success ? 0 : ERROR_AUTHENTICATION_FAILURE;
        // A bare header of 4 bytes. The same length with Code 1 is refused as a Request without a
        // Type.
        Keep({code, 9, 0, 4});
        DWORD result = Run();
        EXPECT_EQ(1, g_hosted.Count) << (int)code;
        // For Success only the call to the method is checked, not what Run returns.
        if (code == EAPCODE_Failure) {
            EXPECT_EQ((DWORD)ERROR_AUTHENTICATION_FAILURE, result);
        }
    }
}

TEST_F(InnerEapTest, ResponsesAreBuiltWithTheirLength) {
    struct Case {
        BYTE Type;
        BYTE Identifier;
        Bytes Data;
        Bytes Expected;
    } cases[] = {
        {3, 7, {26}, {2, 7, 0, 6, 3, 26}},
        {1, 0, {'b', 'o', 'b'}, {2, 0, 0, 8, 1, 'b', 'o', 'b'}},
        {2, 200, {}, {2, 200, 0, 5, 2}},
    };
    for (const Case& c : cases) {
        BYTE* packet = nullptr;
        DWORD length = 0;
        // Length counts the 4-byte header, the Type and the data: one data byte gives 6, none
        // gives 5. The packet is allocated by the call and released by the caller with LocalFree.
        ASSERT_EQ(0u, BuildEapResponse(c.Type, c.Identifier, c.Data.data(), (DWORD)c.Data.size(), &packet, &length));
        EXPECT_EQ(c.Expected, Bytes(packet, packet + length));
        LocalFree(packet);
    }
    // Both outputs start non-zero, so the checks below prove that a refusal clears them.
    BYTE* packet = (BYTE*)1;
    DWORD length = 9;
    // 65531 data bytes and the 5 bytes before them make 65536, one more than the 16-bit Length can
    // hold.
    Bytes tooLong(0xFFFF - 4, 0);
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, BuildEapResponse(4, 1, tooLong.data(), (DWORD)tooLong.size(), &packet, &length));
    EXPECT_EQ(nullptr, packet);
    EXPECT_EQ(0u, length);
}

}  // namespace
