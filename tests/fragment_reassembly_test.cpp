// Reassembly of the server's TLS message from EAP-TTLS Requests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "method/fragment_reassembly.h"

namespace {

using Bytes = std::vector<BYTE>;

// L says that a four-byte TLS message length follows the flags; M says that more fragments of the
// same message follow.
constexpr BYTE L = 0x80;
constexpr BYTE M = 0x40;

// An EAP-TTLS Request: header, flags, [TLS message length,] data.
Bytes Request(BYTE id, BYTE flags, const Bytes& data, DWORD messageLength = 0) {
    // Code 1 is a Request and 21 is the EAP-TTLS type. The two zeros hold the place of the packet
    // length, which is known only at the end.
    Bytes packet = {1, id, 0, 0, 21, flags};
    // Without L the messageLength argument has no effect, so a caller may pass the total with
    // every fragment.
    if (flags & L) {
        packet.push_back((BYTE)(messageLength >> 24));
        packet.push_back((BYTE)(messageLength >> 16));
        packet.push_back((BYTE)(messageLength >> 8));
        packet.push_back((BYTE)messageLength);
    }
    packet.insert(packet.end(), data.begin(), data.end());
    // The length counts the header too: 100 data bytes with L make 6 + 4 + 100 = 110, written as
    // 00 6E.
    packet[2] = (BYTE)(packet.size() >> 8);
    packet[3] = (BYTE)packet.size();
    return packet;
}

// The step of 7 shares no factor with 256, so values repeat only after 256 bytes. A fragment
// copied to a wrong offset therefore shows up, unless it is off by a multiple of 256.
Bytes Pattern(DWORD size, BYTE seed) {
    Bytes data(size);
    for (DWORD i = 0; i < size; ++i) data[i] = (BYTE)(seed + i * 7);
    return data;
}

// One receiver whose session lives across Collect calls, so that fragments add up. The output is
// reset before each call but acknowledged is not: CollectFragment itself has to clear it after an
// earlier fragment had set it.
struct Reassembler {
    std::unique_ptr<EapSession> session = std::make_unique<EapSession>();
    // The non-zero fill makes a zero in the reply, such as the acknowledgement's flags byte, one
    // that was really written.
    Bytes send = Bytes(1500, 0xEE);
    PPP_EAP_OUTPUT output{};
    bool acknowledged = false;

    Reassembler() { memset(session.get(), 0, sizeof(EapSession)); }

    DWORD Collect(const Bytes& packet, DWORD lengthField = 0) {
        output = PPP_EAP_OUTPUT{};
        // A non-zero lengthField replaces the real size, so a test can hand in a Length that
        // disagrees with the packet's own header.
        DWORD length = lengthField ? lengthField : (DWORD)packet.size();
        return CollectFragment(SessionReassembly(session.get()), packet[1], (const PPP_EAP_PACKET*)packet.data(),
                               length, (PPP_EAP_PACKET*)send.data(), (DWORD)send.size(), &output, &acknowledged);
    }
    Bytes Message() const {
        return Bytes(session->ReceiveBuffer, session->ReceiveBuffer + session->ReceiveTotal);
    }
};

TEST(ExchangeReassembly, FragmentsAreAcknowledgedAndJoined) {
    struct Case {
        const char* name;
        std::vector<DWORD> pieces;  // sizes of the fragments of one message
    } cases[] = {
        {"one packet", {1200}},
        {"two pieces", {1000, 200}},
        {"three pieces", {500, 500, 200}},
        {"many pieces", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}},
        {"full buffer", {1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 1400, 984}},
    };
    // The "full buffer" case adds up to 11 * 1400 + 984 = 16384 bytes, the largest message
    // accepted; the refusal test announces 16385.
    for (const Case& c : cases) {
        Reassembler r;
        DWORD total = 0;
        for (DWORD piece : c.pieces) total += piece;
        Bytes message = Pattern(total, 3);
        DWORD offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            bool last = i + 1 == c.pieces.size();
            // Only the first fragment carries L, and each one but the last carries M. A message in
            // one piece thus has L alone.
            BYTE flags = (BYTE)((i == 0 ? L : 0) | (last ? 0 : M));
            Bytes data(message.begin() + offset, message.begin() + offset + c.pieces[i]);
            offset += c.pieces[i];
            BYTE id = (BYTE)(40 + i);
            ASSERT_EQ(0u, r.Collect(Request(id, flags, data, total))) << c.name << " piece " << i;
            if (last) {
                EXPECT_FALSE(r.acknowledged) << c.name;
                EXPECT_EQ(EAPACTION_NoAction, r.output.Action) << c.name;
            } else {
                ASSERT_TRUE(r.acknowledged) << c.name;
                EXPECT_EQ(EAPACTION_Send, r.output.Action) << c.name;
                Bytes ack(r.send.begin(), r.send.begin() + 6);
                // The acknowledgement is a bare Response (code 2) with the Request's id, Length 6,
                // type 21 and no flags.
                EXPECT_EQ((Bytes{2, id, 0, 6, 21, 0}), ack) << c.name;
            }
        }
        EXPECT_EQ(message, r.Message()) << c.name;
        EXPECT_EQ(total, r.session->ReceivedCount) << c.name;
    }
}

TEST(ExchangeReassembly, WholeMessageWithoutLengthAndEmptyRequests) {
    Reassembler r;
    Bytes data = Pattern(300, 9);
    // With neither L nor M the total comes from the packet itself: 306 bytes less the 6 of the
    // header.
    ASSERT_EQ(0u, r.Collect(Request(1, 0, data)));
    EXPECT_EQ(data, r.Message());

    // Length 6 (no TLS data) hands on an empty message.
    Reassembler empty;
    // A leftover byte is planted so that the check below can tell a cleared buffer start from an
    // untouched one.
    empty.session->ReceiveBuffer[0] = 0x16;
    ASSERT_EQ(0u, empty.Collect(Request(2, 0, {})));
    EXPECT_EQ(0u, empty.session->ReceiveTotal);
    EXPECT_EQ(0, empty.session->ReceiveBuffer[0]);
    EXPECT_FALSE(empty.acknowledged);
}

// The sizes sit just past each limit. L needs 6 + 4 = 10 bytes, so Length 9 is one short; 100 + 51
// = 151 passes the announced 150; 1400 + 14985 = 16385 passes the buffer by one.
TEST(ExchangeReassembly, BadFragmentsAreRefusedWithoutWriting) {
    struct Case {
        const char* name;
        std::vector<Bytes> before;  // accepted first
        Bytes packet;
        DWORD lengthField;  // 0: the packet's size
        DWORD result;
    } cases[] = {
        {"first fragment without L", {}, Request(1, M, Pattern(100, 1)), 0, ERROR_PPP_INVALID_PACKET},
        {"announced one byte over the buffer", {}, Request(1, L | M, Pattern(100, 1), 16385), 0,
         ERROR_NOT_ENOUGH_MEMORY},
        {"whole message announced over the buffer", {}, Request(1, L, Pattern(100, 1), 70000), 0,
         ERROR_NOT_ENOUGH_MEMORY},
        {"L set but Length 9", {}, Request(1, L, {}, 0), 9, ERROR_PPP_INVALID_PACKET},
        {"fragment longer than its message", {}, Request(1, L | M, Pattern(200, 1), 100), 0,
         ERROR_PPP_INVALID_PACKET},
        {"later fragment past the total", {Request(1, L | M, Pattern(100, 1), 150)}, Request(2, 0, Pattern(51, 2)),
         0, ERROR_PPP_INVALID_PACKET},
        {"later fragment past the buffer",
         {Request(1, L | M, Pattern(1400, 1), 16384)},
         Request(2, M, Pattern(16384 - 1399, 2)), 0, ERROR_PPP_INVALID_PACKET},
    };
    for (const Case& c : cases) {
        Reassembler r;
        for (const Bytes& packet : c.before) ASSERT_EQ(0u, r.Collect(packet)) << c.name;
        // The snapshot is taken after the accepted fragments, so the comparison also proves that a
        // refusal leaves their data and counters alone.
        Bytes bufferBefore(r.session->ReceiveBuffer, r.session->ReceiveBuffer + RECEIVE_BUFFER_SIZE);
        DWORD totalBefore = r.session->ReceiveTotal;
        DWORD receivedBefore = r.session->ReceivedCount;
        Bytes packet = c.packet;
        // Cuts the vector to the Length passed in, so the packet really ends inside its four-byte
        // length field.
        if (c.lengthField) packet.resize(c.lengthField);
        EXPECT_EQ(c.result, r.Collect(packet, c.lengthField)) << c.name;
        // What a refusal does to the output is the exchange's closing step's call.
        EXPECT_EQ(EAPACTION_NoAction, r.output.Action) << c.name;
        EXPECT_EQ(0u, r.output.dwAuthResultCode) << c.name;
        // In the cases with an earlier fragment this flag was true before the call, so the refusal
        // has to clear it.
        EXPECT_FALSE(r.acknowledged) << c.name;
        EXPECT_EQ(totalBefore, r.session->ReceiveTotal) << c.name;
        EXPECT_EQ(receivedBefore, r.session->ReceivedCount) << c.name;
        EXPECT_EQ(0, memcmp(bufferBefore.data(), r.session->ReceiveBuffer, RECEIVE_BUFFER_SIZE)) << c.name;
    }
}

TEST(ExchangeReassembly, AckThatDoesNotFitTheSendBufferIsRefused) {
    Reassembler r;
    // An acknowledgement takes 6 bytes, so 5 is one short. The fragment itself is valid, yet its
    // announced total of 20 must not be recorded either.
    r.send.resize(5);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, r.Collect(Request(1, L | M, Pattern(10, 1), 20)));
    EXPECT_FALSE(r.acknowledged);
    EXPECT_EQ(0u, r.session->ReceiveTotal);
}

}  // namespace
