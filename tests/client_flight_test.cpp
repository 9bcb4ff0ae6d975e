// What the client sends in the handshake, checked byte by byte, with the
// server's side made by hand around a real test certificate.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "method/eap_session.h"
#include "platform/hooks.h"
#include "support/test_pki.h"
#include "tests/exchange_test_session.h"
#include "tls/client_flight.h"
#include "tls/server_flight.h"
#include "tunnel/tunnel_avps.h"

namespace {

using namespace nbk_exchange_test;

// Plays the server by hand and checks the bytes that MakeTlsResponse writes for the client.
// Respond builds one response into the send buffer, and ServerFirstFlight passes the server's
// messages through ProcessTlsRecords as a single record. A full handshake needs a fixed order: a
// first Respond for the ClientHello, State set to TTLS_HELLO_SENT by the test because Respond
// leaves it alone, the server's flight, and a second Respond for the key exchange and Finished.
// Results are read from the buffer, the session's state and its transcript.
struct Session : TestSession {
    Bytes send = Bytes(1400, 0);
    PPP_EAP_OUTPUT output{};
    PPP_EAP_INPUT input{};
    Session() { session->EapId = 0x42; }
    DWORD Respond() {
        // Cleared on each call, so an Action seen afterwards was set by this one. The send buffer
        // is not cleared.
        output = PPP_EAP_OUTPUT{};
        return MakeTlsResponse(session.get(), (PPP_EAP_PACKET*)send.data(), (DWORD)send.size(), &input, &output);
    }
    // The TLS data of the response in the send buffer.
    Bytes TlsData() const {
        // The EAP length is big-endian and counts the whole packet. The data starts at 10, after 4
        // bytes of EAP header, type, flags and the 4-byte TLS message length, so this only suits
        // responses that carry that length.
        DWORD length = ((DWORD)send[2] << 8) | send[3];
        return Bytes(send.begin() + 10, send.begin() + length);
    }
    // Gives the session the server's first flight: ServerHello with `suite`,
    // the test server certificate, [CertificateRequest,] ServerHelloDone.
    void ServerFirstFlight(BYTE suite1, bool certificateRequest, BYTE minor = 1) {
        Bytes random(32, 0x61);
        Bytes hello = Handshake(2, Concat({{3, minor}, random, {0}, {0x00, suite1, 0}}));
        const Bytes& der = nbk_test::Pki(nbk_test::PkiCert::Server).der;
        // Every certificate has its own 3-byte length, and the list around them has another.
        Bytes list = Concat({U24(der.size()), der});
        Bytes certificate = Handshake(11, Concat({U24(list.size()), list}));
        Bytes payload = Concat({hello, certificate});
        if (certificateRequest) payload = Concat({payload, Handshake(13, {1, 1, 0, 0})});
        payload = Concat({payload, Handshake(14, {})});
        Bytes message = Record(22, payload);
        // Byte 2 of the record header is the minor version; it is set to agree with the
        // ServerHello inside.
        message[2] = minor;
        ASSERT_EQ(0u, ProcessTlsRecords(session.get(), message.data(), (DWORD)message.size(), ParseTunnelAvps));
    }
};

TEST(ExchangeClientFlight, ClientHelloLayout) {
    for (DWORD idLength : {0u, 32u}) {
        Session s;
        s.user->SessionIdLength = idLength;
        for (DWORD i = 0; i < idLength; ++i) s.user->SessionId[i] = (BYTE)(0xC0 + i);
        ASSERT_EQ(0u, s.Respond());
        EXPECT_EQ(EAPACTION_Send, s.output.Action);
        EXPECT_EQ((DWORD)TTLS_START, s->State) << "the exchange's dispatch moves the state on";
        // 71 is 4 of header, 2 of version, 32 of random, 1 for the id's length, 10 of suites, 2 of
        // compression and 20 of extensions. With a 32-byte id the hello is 103 bytes and the whole
        // packet 118.
        DWORD hello = 71 + idLength;
        // Response header: 2, EapId, Length, type 21, L, the TLS message length.
        Bytes header(s.send.begin(), s.send.begin() + 10);
        DWORD total = 10 + 5 + hello;
        EXPECT_EQ((Bytes{2, 0x42, (BYTE)(total >> 8), (BYTE)total, 21, 0x80, 0, 0, 0, (BYTE)(5 + hello)}), header);
        Bytes tls = s.TlsData();
        ASSERT_EQ(5 + hello, tls.size());
        EXPECT_EQ((Bytes{22, 3, 1, 0, (BYTE)hello}), Bytes(tls.begin(), tls.begin() + 5));
        Bytes message(tls.begin() + 5, tls.end());
        EXPECT_EQ((Bytes{1, 0, 0, (BYTE)(hello - 4), 3, 3}), Bytes(message.begin(), message.begin() + 6))
            << "TLS 1.2 offered, in a record of TLS 1.0 that every server reads";
        EXPECT_EQ(0, memcmp(message.data() + 6, s->ClientRandom, 32));
        EXPECT_EQ(idLength, message[38]);
        EXPECT_EQ(0, memcmp(message.data() + 39, s.user->SessionId, idLength));
        // AES-128, AES-256, 3DES, the renegotiation SCSV; null compression;
        // signature_algorithms (rsa_pkcs1 with SHA-256, -384, -512, SHA-1)
        // and extended_master_secret.
        EXPECT_EQ((Bytes{0, 8, 0x00, 0x2F, 0x00, 0x35, 0x00, 0x0A, 0x00, 0xFF, 1, 0, 0, 18, 0x00, 0x0D, 0, 10, 0, 8,
                         4, 1, 5, 1, 6, 1, 2, 1, 0x00, 0x17, 0, 0}),
                  Bytes(message.begin() + 39 + idLength, message.end()));
        ASSERT_EQ(1u, s->TranscriptCount);
        // The transcript holds the handshake message without its record header, as the Finished
        // hash requires.
        EXPECT_EQ(message, Bytes(s->Transcript[0], s->Transcript[0] + s->TranscriptLengths[0]));
        EXPECT_NE(0u, s->Provider) << "the suites offered are those the provider can run";
    }
    // A kept length beyond its field offers no session rather than reading past it.
    Session s;
    s.user->SessionIdLength = 33;
    ASSERT_EQ(0u, s.Respond());
    // 5 bytes of record header, then offset 38 in the message, where the session id's length
    // stands.
    EXPECT_EQ(0, s.TlsData()[5 + 38]);
}

TEST(ExchangeClientFlight, FullHandshakeFlight) {
    struct Case {
        BYTE minor;
        BYTE suite;
        bool certificateRequest;
        // Finished and MAC make 36 bytes. 3DES pads them to 40, a multiple of 8, and AES to 48, a
        // multiple of 16; TLS 1.2 puts a 16-byte IV in front, which gives 64.
        DWORD finishedFragment;  // [explicit IV +] 16-byte Finished + 20 MAC + padding and its length byte
    } cases[] = {
        {1, 0x0A, false, 40}, {1, 0x0A, true, 40}, {3, 0x2F, false, 16 + 48}, {3, 0x35, true, 16 + 48},
        {1, 0x2F, false, 48},  // a TLS 1.0 server's AES: no explicit IV
    };
    for (const Case& c : cases) {
        const bool certificateRequest = c.certificateRequest;
        const BYTE minor = c.minor;
        Session s;
        ASSERT_EQ(0u, s.Respond());
        s->State = TTLS_HELLO_SENT;
        s.ServerFirstFlight(c.suite, certificateRequest, minor);
        ASSERT_EQ(0u, s.Respond());
        EXPECT_EQ(EAPACTION_Send, s.output.Action);
        EXPECT_EQ((DWORD)TTLS_HELLO_SENT, s->State);
        EXPECT_TRUE(s->CipherActive);
        EXPECT_TRUE(s->ClientFinishedSent);
        // The secret must be wiped from the session once the flight is built.
        EXPECT_EQ(Bytes(48, 0), Bytes(s->PreMasterSecret, s->PreMasterSecret + 48));
        EXPECT_EQ(0u, s->ClientSequence) << "the Finished is the first protected record";

        Bytes tls = s.TlsData();
        size_t at = 0;
        if (certificateRequest) {
            // The client answers the request with an empty certificate list: 4 bytes of header and
            // a 3-byte list length of 0, in a record of 12 bytes.
            EXPECT_EQ((Bytes{22, 3, minor, 0, 7, 11, 0, 0, 3, 0, 0, 0}), Bytes(tls.begin(), tls.begin() + 12));
            at = 12;
        }
        size_t modulus = (size_t)EVP_PKEY_get_size(nbk_test::Pki(nbk_test::PkiCert::Server).key);
        // 4 bytes of handshake header, a 2-byte length and the encrypted secret, which is as long
        // as the modulus: a 256-byte modulus gives 262.
        size_t keyExchange = modulus + 6;
        ASSERT_GE(tls.size(), at + 5 + keyExchange + 6 + 5 + c.finishedFragment);
        EXPECT_EQ((Bytes{22, 3, minor, (BYTE)(keyExchange >> 8), (BYTE)keyExchange, 16}),
                  Bytes(tls.begin() + at, tls.begin() + at + 6));
        EXPECT_EQ(U24(modulus + 2), Bytes(tls.begin() + at + 6, tls.begin() + at + 9));
        EXPECT_EQ((Bytes{(BYTE)(modulus >> 8), (BYTE)modulus}), Bytes(tls.begin() + at + 9, tls.begin() + at + 11));
        at += 5 + keyExchange;
        EXPECT_EQ((Bytes{0x14, 0x03, minor, 0x00, 0x01, 0x01}), Bytes(tls.begin() + at, tls.begin() + at + 6));
        at += 6;
        EXPECT_EQ((Bytes{22, 3, minor, 0, (BYTE)c.finishedFragment}), Bytes(tls.begin() + at, tls.begin() + at + 5));
        // Equality, where the check above only set a minimum: nothing may follow the Finished.
        EXPECT_EQ(tls.size(), at + 5 + c.finishedFragment);

        // ClientHello, the server's payload, [Certificate,] ClientKeyExchange, Finished;
        // the ChangeCipherSpec is not kept.
        ASSERT_EQ(certificateRequest ? 5u : 4u, s->TranscriptCount);
        DWORD last = s->TranscriptCount - 1;
        // Kept in its unencrypted form: 4 bytes of header and 12 of verify data.
        EXPECT_EQ(16u, s->TranscriptLengths[last]);
        EXPECT_EQ(20, s->Transcript[last][0]);
        EXPECT_EQ(16, s->Transcript[last - 1][0]);
        EXPECT_EQ(keyExchange, s->TranscriptLengths[last - 1]);
    }
}

TEST(ExchangeClientFlight, OtherSuitesGetNoKeyExchange) {
    struct Case {
        BYTE suite;
        DWORD result;
    } cases[] = {{0x13, ERROR_NOT_SUPPORTED}, {0x05, ERROR_ENCRYPTION_FAILED}};
    for (const Case& c : cases) {
        Session s;
        ASSERT_EQ(0u, s.Respond());
        s->State = TTLS_HELLO_SENT;
        // Suites the ServerHello walk refuses; as if one had been stored.
        s.ServerFirstFlight(0x0A, false);
        s->CipherSuite[1] = c.suite;
        EXPECT_EQ(c.result, s.Respond()) << (int)c.suite;
        EXPECT_EQ((DWORD)TTLS_HELLO_SENT, s->State);
        // The two entries are the ClientHello and the server's payload.
        EXPECT_EQ(2u, s->TranscriptCount) << "no ClientKeyExchange kept";
        EXPECT_FALSE(s->ClientFinishedSent);
    }
}

TEST(ExchangeClientFlight, ResponsesThatDoNotFitAreRefused) {
    Session s;
    // Too small for even the shortest ClientHello response, which takes 10 + 5 + 71 = 86 bytes.
    s.send.resize(40);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, s.Respond());
    EXPECT_EQ((DWORD)TTLS_START, s->State);

    // From the server's Finished on, the tunnel answers, not the handshake.
    for (DWORD state : {(DWORD)TTLS_FINISHED_SENT, (DWORD)TTLS_TUNNEL, 7u, (DWORD)TTLS_DONE}) {
        Session later;
        later->State = state;
        EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, later.Respond()) << state;
        EXPECT_EQ(EAPACTION_NoAction, later.output.Action) << state;
        // The buffer starts out zeroed and a response would begin with 2.
        EXPECT_EQ(0, later.send[0]) << state << ": nothing written";
    }
}

TEST(ExchangeClientFlight, TranscriptKeepsTenEntriesAtMost) {
    DWORD count = 0;
    BYTE* entries[MAX_TRANSCRIPT_ENTRIES] = {};
    DWORD lengths[MAX_TRANSCRIPT_ENTRIES] = {};
    BYTE data[3] = {1, 2, 3};
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, AddToTranscript(&count, entries, lengths, data, 3));
    // A failed allocation must not count an entry that has no buffer.
    EXPECT_EQ(0u, count);
    NbkClearFaults();
    // The lengths run 0, 1, 2, 3 and start over, so empty entries are accepted too; entry 3 is the
    // first to hold all three bytes and is the one compared below.
    for (DWORD i = 0; i < MAX_TRANSCRIPT_ENTRIES; ++i) ASSERT_EQ(0u, AddToTranscript(&count, entries, lengths, data, i % 4));
    // With every slot taken, one more is refused instead of being written past the arrays.
    EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, AddToTranscript(&count, entries, lengths, data, 3));
    EXPECT_EQ(MAX_TRANSCRIPT_ENTRIES, count);
    EXPECT_EQ(3u, lengths[3]);
    EXPECT_EQ(0, memcmp(entries[3], data, 3));
    // Each entry is an allocation of its own, which the holder of the array has to free.
    for (DWORD i = 0; i < count; ++i) LocalFree(entries[i]);
}

}  // namespace
