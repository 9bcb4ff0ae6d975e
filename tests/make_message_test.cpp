// The exchange's dispatch on state and packet, the user decision and the
// closing step, on sessions set up by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "method/make_message.h"
#include "method/trace_log.h"
#include "profile/profile_store.h"
#include "tests/exchange_test_session.h"

namespace {

using nbk_exchange_test::Bytes;

// The flag, not an empty byte vector, marks a call that brings no packet. Make turns it into a
// null pointer, and the bytes are then ignored.
struct Packet {
    bool present = false;
    Bytes bytes;
};

// Lays out code, identifier and a two-byte length, appends the rest and then patches the length.
// Only the low length byte is written, so a packet must stay below 256 bytes. Eap(1, 1, {21,
// 0x20}) becomes 1, 1, 0, 6, 21, 0x20, and Eap(4, 9) becomes 4, 9, 0, 4.
Packet Eap(BYTE code, BYTE id, std::initializer_list<BYTE> rest = {}) {
    Packet p;
    p.present = true;
    p.bytes = {code, id, 0, 0};
    p.bytes.insert(p.bytes.end(), rest.begin(), rest.end());
    p.bytes[3] = (BYTE)p.bytes.size();
    return p;
}

// Code 1 is a Request and type 21 is EAP-TTLS. In the flags byte 0x20 is Start and 0x80 says that
// a message length is included, so 0x80 alone is no Start.
Packet TtlsRequest(BYTE id, BYTE flags) { return Eap(1, id, {21, flags}); }
Packet NoPacket() { return Packet{}; }

// Holds the output record and the send buffer by value, so both outlive the call and can be
// checked afterwards. The output starts zeroed, which means a field the call leaves alone reads as
// 0.
struct Call {
    PPP_EAP_OUTPUT output{};
    Bytes send = Bytes(1400, 0);
};

struct Session : nbk_exchange_test::TestSession {
    PPP_EAP_INPUT input{};

    // Puts the session straight into the wanted state, with no earlier exchange behind it. The
    // sizeof of each literal includes its terminator, so the three strings are copied complete.
    explicit Session(DWORD state) {
        session->State = state;
        memcpy(session->ProfileName, u"dispatch", sizeof(u"dispatch"));
        memcpy(user->UserName, u"alice", sizeof(u"alice"));
        memcpy(user->UserPassword, u"wonderland", sizeof(u"wonderland"));
        input.dwSizeInBytes = sizeof(input);
    }
    // Runs one call on a private copy of the packet. The return value is dropped: the tests judge
    // the call by its output, its trace and the session it leaves.
    Call Make(Packet packet) {
        Call call;
        Bytes received = packet.bytes;
        // A bare Success or Failure has four bytes while the record type needs five. The extra
        // byte is not counted in the packet's own length field.
        received.resize(received.size() + 1);  // the record's Data[1]
        RasEapMakeMessage(session.get(), packet.present ? (PPP_EAP_PACKET*)received.data() : nullptr,
                          (PPP_EAP_PACKET*)call.send.data(), (DWORD)call.send.size(), &call.output, &input);
        return call;
    }
};

// The trace the call left: its code, or 0 when it traced nothing.
DWORD TracedCode(DWORD countBefore) {
    // The count must be taken before the call. Without this comparison a call that traced nothing
    // would be credited with an entry left by an earlier one.
    if (TraceCount() == countBefore) return 0;
    TraceEntry entry;
    EXPECT_TRUE(ReadTrace(0, &entry));
    EXPECT_EQ(std::u16string(u"RasEapMakeMessage Failed"), std::u16string(entry.Message));
    EXPECT_EQ(1u, entry.Level);
    return entry.Code;
}

TEST(ExchangeDispatch, PacketsThatDoNotFitTheStateAndFailures) {
    struct Case {
        const char* name;
        DWORD state;
        Packet packet;
        DWORD result;        // traced code, 0 none
        PPP_EAP_ACTION action;
        DWORD lastResult;  // a Success that did not complete the authentication marks nothing
    } cases[] = {
        {"Start without S", TTLS_START, TtlsRequest(1, 0x80), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"Start too short for flags", TTLS_START, Eap(1, 1, {21}), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"Success in Start", TTLS_START, Eap(3, 1), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"Response in Start", TTLS_START, Eap(2, 1, {21, 0x20}), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"Code 5 in Start", TTLS_START, Eap(5, 1, {21, 0x20}), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"Failure in Start", TTLS_START, Eap(4, 1), ERROR_AUTH_INTERNAL, EAPACTION_Done, 1},
        {"Failure after Hello", TTLS_HELLO_SENT, Eap(4, 1), ERROR_AUTH_INTERNAL, EAPACTION_Done, 1},
        {"Failure after Finished", TTLS_FINISHED_SENT, Eap(4, 1), ERROR_AUTH_INTERNAL, EAPACTION_Done, 1},
        {"Failure after resumed Finished", TTLS_RESUMED_FINISHED_SENT, Eap(4, 1), ERROR_AUTH_INTERNAL,
         EAPACTION_Done, 1},
        {"Success after Hello", TTLS_HELLO_SENT, Eap(3, 1), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"Success after Finished", TTLS_FINISHED_SENT, Eap(3, 1), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"no packet after Hello", TTLS_HELLO_SENT, NoPacket(), 0, EAPACTION_NoAction, 0},
        {"no packet in Start", TTLS_START, NoPacket(), 0, EAPACTION_NoAction, 0},
        {"Request while resuming", TTLS_RESUMING, TtlsRequest(1, 0), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction,
         0},
        {"Success when done", TTLS_DONE, Eap(3, 1), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"unused state 7", 7, TtlsRequest(1, 0x20), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"state far out of range", 1000, NoPacket(), ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
        {"resumed ack with flags", TTLS_RESUMED_FINISHED_SENT, TtlsRequest(1, 0x80), ERROR_PPP_INVALID_PACKET,
         EAPACTION_NoAction, 0},
        {"resumed ack before any Finished", TTLS_RESUMED_FINISHED_SENT, TtlsRequest(1, 0), ERROR_PPP_INVALID_PACKET,
         EAPACTION_NoAction, 0},
        {"Length below the header", TTLS_START, Packet{true, {1, 1, 0, 3}},
         ERROR_PPP_INVALID_PACKET, EAPACTION_NoAction, 0},
    };
    // Every row gets a fresh session, so no row depends on what the one before it did to the state
    // or the user data.
    for (const Case& c : cases) {
        Session s(c.state);
        // Starting from 0 means that the 1 expected in the Failure rows can only have been written
        // by the call.
        s.user->LastResult = 0;
        DWORD traces = TraceCount();
        Call call = s.Make(c.packet);
        EXPECT_EQ(c.result, TracedCode(traces)) << c.name;
        EXPECT_EQ(c.action, call.output.Action) << c.name;
        // The authentication result is a verdict only when the exchange ends. For the other
        // actions the error is looked for in the trace alone.
        if (c.action == EAPACTION_Done) {
            EXPECT_EQ(c.result, call.output.dwAuthResultCode) << c.name;
        }
        // Neither a rejected packet nor a Failure moves the state, so a stray packet cannot push
        // the exchange forward.
        EXPECT_EQ(c.state, s->State) << c.name;
        EXPECT_EQ(c.lastResult, s.user->LastResult) << c.name;
        EXPECT_EQ(1u, s.profile->PromptUser) << c.name << ": the profile is untouched";
        EXPECT_TRUE(call.output.fSaveUserData) << c.name;
        EXPECT_EQ((PBYTE)s.user.get(), call.output.pUserData) << c.name;
        EXPECT_EQ(4196u, call.output.dwSizeOfUserData) << c.name;
        // The identifier is taken over even from a packet that is then rejected, such as the one
        // whose length field says 3.
        if (c.packet.present) {
            EXPECT_EQ(c.packet.bytes[1], s->EapId) << c.name;
        }
    }
}

// In the tunnel state a Failure gets a different code from the one in the handshake states,
// ERROR_AUTHENTICATION_FAILURE, and it also makes the profile prompt again.
TEST(ExchangeDispatch, FailureInTheTunnelStoresPromptUser) {
    Session s(TTLS_TUNNEL);
    // Cleared first, so the 1 checked below must come from the call. The name set next is the one
    // under which the profile is looked up afterwards.
    s.profile->PromptUser = 0;
    memcpy(s.profile->ProfileName, u"dispatch", sizeof(u"dispatch"));
    Call call = s.Make(Eap(4, 9));
    EXPECT_EQ(EAPACTION_Done, call.output.Action);
    EXPECT_EQ((DWORD)ERROR_AUTHENTICATION_FAILURE, call.output.dwAuthResultCode);
    EXPECT_EQ(1u, s.user->LastResult);
    EXPECT_EQ(1u, s.profile->PromptUser);

    ProfileData stored;
    // Reading the profile back from the store shows that the change was saved and not just made in
    // the session's copy.
    LoadProfile(u"dispatch", nullptr, &stored);
    EXPECT_EQ(1u, stored.PromptUser);
}

TEST(ExchangeDispatch, NoSessionEndsWithNotEnoughMemory) {
    PPP_EAP_OUTPUT output{};
    Bytes send(100);
    Packet start = TtlsRequest(1, 0x20);
    DWORD traces = TraceCount();
    // The function itself returns 0 even here. The failure travels in the output's action and
    // result code, and there is no user data to save without a session.
    EXPECT_EQ(0u, RasEapMakeMessage(nullptr, (PPP_EAP_PACKET*)start.bytes.data(), (PPP_EAP_PACKET*)send.data(),
                                    (DWORD)send.size(), &output, nullptr));
    EXPECT_EQ(EAPACTION_Done, output.Action);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, output.dwAuthResultCode);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, TracedCode(traces));
    EXPECT_FALSE(output.fSaveUserData);
}

// A refusal tells the server with a fatal access_denied alert, and the
// authentication ends with 1223 at the next call, whatever it brings.
TEST(ExchangeDispatch, UserDecisionWaitsOrEndsOnRefusal) {
    static const WCHAR kCancelled[] = u"ERROR_CANCELLED";
    // Eight characters, 16 bytes with no terminator. The complete answer takes 18, which is also
    // the size used in the row that has a size but no data.
    static const WCHAR kOkWithoutTerminator[] = {u'E', u'R', u'R', u'O', u'R', u'_', u'O', u'K'};
    // A comparison that stopped at the first terminator would take this for a plain OK. The size
    // given in the table row covers the tail as well.
    static const WCHAR kOkWithTail[] = u"ERROR_OK\0Y";
    struct Case {
        const char* name;
        BOOL received;
        const void* data;
        DWORD size;
        bool refused;  // false: still waiting
    } cases[] = {
        {"no answer yet", FALSE, nullptr, 0, false},
        {"cancelled", TRUE, kCancelled, sizeof(kCancelled), true},
        {"OK without its terminator", TRUE, kOkWithoutTerminator, sizeof(kOkWithoutTerminator), true},
        {"size without data", TRUE, nullptr, 18, true},
        // A framework that could not show the dialog has not asked the user.
        {"answer without data", TRUE, nullptr, 0, true},
        {"data without size", TRUE, kOkWithTail, 0, true},
        {"OK with more after it", TRUE, kOkWithTail, sizeof(kOkWithTail), true},
    };
    // A Response with id 3 and total length 17, type 21, flags 0x80 and the four-byte TLS length
    // 7. The seven bytes are an alert record: type 21, version 3.1, length 2, then level 2 (fatal)
    // and description 49 (access_denied).
    const Bytes alertResponse = {2, 3, 0, 17, 21, 0x80, 0, 0, 0, 7, 21, 3, 1, 0, 2, 2, 49};
    for (const Case& c : cases) {
        // While the user is being asked, the packet has no say: none, a request and a response
        // must all lead to the same outcome.
        for (Packet packet : {NoPacket(), TtlsRequest(3, 0), Eap(2, 3)}) {
            Session s(TTLS_WAIT_USER);
            // Set by hand because the case without a packet brings no identifier, yet the alert
            // must still answer with 3.
            s->EapId = 3;
            s.input.fDataReceivedFromInteractiveUI = c.received;
            s.input.pDataFromInteractiveUI = (PBYTE)c.data;
            s.input.dwSizeOfDataFromInteractiveUI = c.size;
            DWORD traces = TraceCount();
            Call call = s.Make(packet);
            // Waiting is traced as PENDING although nothing has failed, and the state stays put so
            // that a later call can bring the answer.
            if (!c.refused) {
                EXPECT_EQ((DWORD)PENDING, TracedCode(traces)) << c.name;
                EXPECT_EQ(EAPACTION_NoAction, call.output.Action) << c.name;
                EXPECT_EQ((DWORD)TTLS_WAIT_USER, s->State) << c.name;
                continue;
            }
            EXPECT_EQ(0u, TracedCode(traces)) << c.name;
            ASSERT_EQ(EAPACTION_Send, call.output.Action) << c.name;
            EXPECT_EQ(alertResponse, Bytes(call.send.begin(), call.send.begin() + (long)alertResponse.size())) << c.name;
            EXPECT_EQ((DWORD)TTLS_REFUSED, s->State) << c.name;
            for (Packet next : {Eap(4, 4), TtlsRequest(4, 0), NoPacket()}) {
                // Only the state and the refusal code are carried over, so these two are enough
                // for the closing call. A new session for each packet lets one refusal be closed
                // in three ways, and even a Failure must yield the refusal's code.
                Session after(TTLS_REFUSED);
                after->RefusalCode = s->RefusalCode;
                traces = TraceCount();
                Call last = after.Make(next);
                EXPECT_EQ((DWORD)ERROR_CANCELLED, TracedCode(traces)) << c.name;
                EXPECT_EQ(EAPACTION_Done, last.output.Action) << c.name;
                EXPECT_EQ((DWORD)ERROR_CANCELLED, last.output.dwAuthResultCode) << c.name;
            }
        }
    }
}

}  // namespace
