// The server's records and handshake messages, built by hand where a real
// server would never send them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "method/eap_session.h"
#include "tests/exchange_test_session.h"
#include "tls/client_flight.h"
#include "tls/prf.h"
#include "tls/record_layer.h"
#include "tls/server_flight.h"
#include "tunnel/tunnel_avps.h"

namespace {

using namespace nbk_exchange_test;

// Feeds hand-built TLS records to ProcessTlsRecords and checks both the returned code and the
// session fields left behind. Small builders make the ServerHello, Certificate and other bodies,
// which are wrapped as handshake messages and then as records. Session starts ready for a server's
// first flight, while HelloSentSession first produces a real ClientHello. ResumptionForger plays
// the server: it needs that hello and its client random, so the client session has to be built
// first. The server random is the fixed run 0x80 to 0x9F, which lets separately built hellos, key
// derivations and comparisons agree.
Bytes ServerRandom() {
    Bytes random(32);
    for (int i = 0; i < 32; ++i) random[i] = (BYTE)(0x80 + i);
    return random;
}

// The extensions argument is appended as it stands, including its own length, so a test can pass a
// malformed block. Leaving it empty gives a hello with no block at all, while Extensions({}) gives
// one with the two bytes 00 00.
Bytes ServerHello(const Bytes& sessionId, BYTE suite0 = 0x00, BYTE suite1 = 0x0A, BYTE major = 3, BYTE minor = 1,
                  const Bytes& extensions = {}) {
    // With an empty session id the body is 2 + 32 + 1 + 0 + 2 + 1 = 38 bytes. The 0 after the
    // suite is the compression method.
    return Handshake(2, Concat({{major, minor}, ServerRandom(), {(BYTE)sessionId.size()}, sessionId,
                                {suite0, suite1, 0}, extensions}));
}

// An extensions block of the given extensions (type, data).
Bytes Extensions(const std::vector<std::pair<DWORD, Bytes>>& extensions) {
    Bytes block;
    for (const auto& extension : extensions) {
        // Type and length are both 16-bit big-endian. The single extension {0x0017, {}} becomes 00
        // 17 00 00, and the finished block 00 04 00 17 00 00.
        block = Concat({block, {(BYTE)(extension.first >> 8), (BYTE)extension.first},
                        {(BYTE)(extension.second.size() >> 8), (BYTE)extension.second.size()}, extension.second});
    }
    return Concat({{(BYTE)(block.size() >> 8), (BYTE)block.size()}, block});
}

// The entries are filler rather than real certificates. Entry i is filled with 0x30 + i, so a test
// can tell which one was stored. For {700, 500} the list length is 3 + 700 + 3 + 500 = 1206.
Bytes Certificate(const std::vector<DWORD>& sizes) {
    Bytes list;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes der(sizes[i], (BYTE)(0x30 + i));
        list = Concat({list, U24(sizes[i]), der});
    }
    return Handshake(11, Concat({U24((DWORD)list.size()), list}));
}

Bytes HelloDone() { return Handshake(14, {}); }

// Works on a copy and leaves the length in the handshake header alone, so the result claims more
// bytes than it holds. drop must not exceed the size, or the unsigned subtraction wraps.
Bytes Cut(Bytes bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

// A client with no ClientHello in its transcript, so the first handshake record processed becomes
// entry 0 and TranscriptCount counts server records only.
struct Session : TestSession {
    Session() {
        // As the ClientHello leaves them: the provider open, every suite it
        // can run offered (the ServerHello then sets the suite's parameters).
        EXPECT_EQ(0u, OpenSessionProvider(session.get()));
        session->CipherAlgorithm = CALG_3DES;
        session->CipherKeyLength = 24;
        session->MacAlgorithm = CALG_SHA1;
        session->MacLength = 20;
    }
    // One call may carry several records, and the state stays in the session between calls, so a
    // test can deliver a flight in pieces or go on after a refusal.
    DWORD Process(const Bytes& message) {
        return ProcessTlsRecords(session.get(), message.data(), (DWORD)message.size(), ParseTunnelAvps);
    }
};

// TLS lets handshake messages share a record or take one each. The parsed fields must not depend
// on that choice; only the division of the transcript into entries may differ.
TEST(ExchangeServerFlight, OneRecordAndThreeRecordsGiveTheSameFields) {
    Bytes sessionId(32, 0x5A);
    Bytes hello = ServerHello(sessionId);
    Bytes certificate = Certificate({700, 500});
    Bytes single = Record(22, Concat({hello, certificate, HelloDone()}));
    Bytes three = Concat({Record(22, hello), Record(22, certificate), Record(22, HelloDone())});

    Session one;
    Session split;
    ASSERT_EQ(0u, one.Process(single));
    ASSERT_EQ(0u, split.Process(three));
    for (Session* s : {&one, &split}) {
        EXPECT_EQ(0, memcmp(ServerRandom().data(), (*s)->ServerRandom, 32));
        EXPECT_EQ(32u, s->user->SessionIdLength);
        EXPECT_EQ(0, memcmp(sessionId.data(), s->user->SessionId, 32));
        EXPECT_EQ(0x00, (*s)->CipherSuite[0]);
        EXPECT_EQ(0x0A, (*s)->CipherSuite[1]);
        EXPECT_NE(0u, (*s)->Provider);
        ASSERT_EQ(2u, (*s)->ServerCertificateCount);
        EXPECT_EQ(700u, (*s)->ServerCertificateLengths[0]);
        EXPECT_EQ(500u, (*s)->ServerCertificateLengths[1]);
        // The last byte of the second entry is 0x30 + 1, which shows that the data came from that
        // entry and was stored to its full 500 bytes.
        EXPECT_EQ(0x31, (*s)->ServerCertificates[1][499]);
        EXPECT_FALSE((*s)->CertificateRequested);
        EXPECT_FALSE((*s)->CipherActive);
    }
    EXPECT_EQ(1u, one->TranscriptCount);
    // An entry is the record's payload without the 5-byte record header. The combined record
    // therefore gives one entry holding all three messages, while the split flight gives three.
    EXPECT_EQ(single.size() - 5, one->TranscriptLengths[0]);
    ASSERT_EQ(3u, split->TranscriptCount);
    EXPECT_EQ(0, memcmp(split->Transcript[1], certificate.data(), certificate.size()));
}

TEST(ExchangeServerFlight, ServerHelloFields) {
    // This hello is 4 + 38 = 42 bytes. Cutting 1 leaves it ending after the suite; cutting 42 - 20
    // = 22 leaves the header, the version and 14 bytes of the random.
    const Bytes whole = ServerHello({});
    const Bytes ems = Extensions({{0x0017, {}}});
    struct Case {
        const char* name;
        Bytes hello;
        DWORD result;
        // The version is stored before the suite and extensions are judged, so refusing those
        // leaves 1 or 3 here. A refused version, an oversized session id or a cut hello leaves 0.
        BYTE version;  // TlsVersionMinor after the walk
        // A failing hello can still leave this set: with a stray byte after a valid block the flag
        // is true although the result is an error. The result has to be checked before the field
        // means anything.
        bool extendedMasterSecret;
    } cases[] = {
        {"TLS 1.2 with AES-128", ServerHello({1, 2}, 0x00, 0x2F, 3, 3), 0, 3, false},
        {"TLS 1.2 with AES-256, extended master secret and an empty renegotiation_info",
         ServerHello({1, 2}, 0x00, 0x35, 3, 3, Extensions({{0xFF01, {0}}, {0x0017, {}}})), 0, 3, true},
        {"TLS 1.0 with 3DES", ServerHello({1, 2}), 0, 1, false},
        {"TLS 1.0 with AES-128 and the extended master secret", ServerHello({1, 2}, 0x00, 0x2F, 3, 1, ems), 0, 1,
         true},
        {"an empty extensions block", ServerHello({1, 2}, 0x00, 0x2F, 3, 3, Extensions({})), 0, 3, false},
        {"suite 0x00,0x13, never offered", ServerHello({1, 2}, 0x00, 0x13), ERROR_NOT_SUPPORTED, 1, false},
        {"unknown suite", ServerHello({1, 2}, 0x00, 0x05), ERROR_NOT_SUPPORTED, 1, false},
        {"the renegotiation SCSV as the suite", ServerHello({1, 2}, 0x00, 0xFF, 3, 3), ERROR_NOT_SUPPORTED, 3,
         false},
        {"version 3,0", ServerHello({1, 2}, 0x00, 0x0A, 3, 0), ERROR_NOT_SUPPORTED, 0, false},
        {"version 3,2", ServerHello({1, 2}, 0x00, 0x2F, 3, 2), ERROR_NOT_SUPPORTED, 0, false},
        {"version 3,4", ServerHello({1, 2}, 0x00, 0x2F, 3, 4), ERROR_NOT_SUPPORTED, 0, false},
        {"a session ticket never asked for", ServerHello({1, 2}, 0x00, 0x2F, 3, 3, Extensions({{0x0023, {}}})),
         ERROR_NOT_SUPPORTED, 3, false},
        {"encrypt-then-MAC never asked for", ServerHello({1, 2}, 0x00, 0x2F, 3, 3, Extensions({{0x0016, {}}})),
         ERROR_NOT_SUPPORTED, 3, false},
        {"a renegotiation_info that is not empty",
         ServerHello({1, 2}, 0x00, 0x2F, 3, 3, Extensions({{0xFF01, {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}})),
         ERROR_NOT_SUPPORTED, 3, false},
        {"extended master secret twice",
         ServerHello({1, 2}, 0x00, 0x2F, 3, 3, Extensions({{0x0017, {}}, {0x0017, {}}})), ERROR_NOT_SUPPORTED, 3,
         false},
        {"extended master secret with data", ServerHello({1, 2}, 0x00, 0x2F, 3, 3, Extensions({{0x0017, {0}}})),
         ERROR_NOT_SUPPORTED, 3, false},
        {"extensions block longer than the message", ServerHello({1, 2}, 0x00, 0x2F, 3, 3, {0, 9, 0, 0x17, 0, 0}),
         ERROR_PPP_INVALID_PACKET, 3, false},
        {"bytes after the extensions", ServerHello({1, 2}, 0x00, 0x2F, 3, 3, Concat({ems, {0}})),
         ERROR_PPP_INVALID_PACKET, 3, true},
        {"session id of 33", ServerHello(Bytes(33, 1)), ERROR_PPP_INVALID_PACKET, 0, false},
        {"cut before the compression method", Cut(whole, 1), ERROR_PPP_INVALID_PACKET, 0, false},
        {"cut inside the random", Cut(whole, whole.size() - 20), ERROR_PPP_INVALID_PACKET, 0, false},
    };
    for (const Case& c : cases) {
        Session s;
        // Starts from an old id so that the length check below has something to catch. A hello
        // claiming 33 bytes must not leave a length above the 32 bytes the tests use for the id.
        s.user->SessionIdLength = 4;
        memset(s.user->SessionId, 0x77, 32);
        Bytes record = Record(22, c.hello);
        // Byte 5 of the message is the hello's minor version and byte 2 of the record is the
        // record's. For 3,0 and 3,4 the record falls back to 3,1; otherwise the record layer could
        // refuse first and the hello's own version check would go untested.
        record[2] = c.hello[5] >= 1 && c.hello[5] <= 3 ? c.hello[5] : 1;  // the record at the hello's version
        EXPECT_EQ(c.result, s.Process(record)) << c.name;
        EXPECT_EQ(c.version, s->TlsVersionMinor) << c.name;
        EXPECT_EQ(c.extendedMasterSecret, s->ExtendedMasterSecret != FALSE) << c.name;
        EXPECT_LE(s.user->SessionIdLength, 32u) << c.name;
        EXPECT_EQ(1u, s->TranscriptCount) << c.name << ": the payload is kept whatever the outcome";
        if (c.result == 0) {
            // The index adds the handshake header, version, random, id length, a two-byte session
            // id and the suite's first byte, which gives 42, the suite's second byte. It holds
            // only because every accepted case uses a two-byte id.
            const bool aes = c.hello[4 + 2 + 32 + 1 + 2 + 1] != 0x0A;
            EXPECT_EQ(aes ? 16u : 8u, s->CipherBlockSize) << c.name;
        }
    }

    // An empty session id clears the one kept.
    Session s;
    s.user->SessionIdLength = 32;
    memset(s.user->SessionId, 0x77, 32);
    ASSERT_EQ(0u, s.Process(Record(22, ServerHello({}))));
    EXPECT_EQ(0u, s.user->SessionIdLength);
    // The stored bytes are zeroed along with the length, so none of the 0x77 filler remains.
    EXPECT_EQ(Bytes(32, 0), Bytes(s.user->SessionId, s.user->SessionId + 32));

    // One handshake per session: a second ServerHello is refused.
    EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, s.Process(Record(22, ServerHello({}))));
}

// At most five certificates are kept, each of at most 2048 bytes. The two limits act differently:
// a sixth entry is skipped and the walk succeeds, while one oversized entry ends the walk with an
// error.
TEST(ExchangeServerFlight, CertificateListLimits) {
    struct Case {
        const char* name;
        std::vector<DWORD> sizes;
        DWORD result;
        // Entries stored before a failure stay counted. In {1000, 2049, 10} the first is kept, the
        // second stops the walk and the third is never reached, so the count is 1.
        DWORD kept;
    } cases[] = {
        {"five kept", {100, 200, 300, 400, 500}, 0, 5},
        {"six: five kept, the rest skipped", {100, 200, 300, 400, 500, 600}, 0, 5},
        {"exactly 2048 kept", {2048}, 0, 1},
        {"2049 ends the walk", {1000, 2049, 10}, ERROR_NOT_ENOUGH_MEMORY, 1},
        {"empty list", {}, 0, 0},
    };
    for (const Case& c : cases) {
        Session s;
        // The certificate request body names one certificate type and an empty list of
        // authorities. It stands behind the list so that CertificateRequested shows whether the
        // walk got past the certificates.
        Bytes payload = Concat({ServerHello({}), Certificate(c.sizes), Handshake(13, {1, 1, 0, 0}), HelloDone()});
        EXPECT_EQ(c.result, s.Process(Record(22, payload))) << c.name;
        EXPECT_EQ(c.kept, s->ServerCertificateCount) << c.name;
        for (DWORD i = 0; i < c.kept; ++i) EXPECT_EQ(c.sizes[i], s->ServerCertificateLengths[i]) << c.name;
        // The CertificateRequest after the list is reached only when the list was read.
        EXPECT_EQ(c.result == 0, s->CertificateRequested != 0) << c.name;
    }

    // A certificate entry running past its list is refused, not read.
    Session s;
    // Only the inner length is wrong: the entry claims 50 bytes and has 40. The list length, 43,
    // matches what is there, so the refusal has to come from checking the entry against its list.
    Bytes list = Concat({U24(50), Bytes(40, 0x30)});
    Bytes bad = Handshake(11, Concat({U24((DWORD)list.size()), list}));
    EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, s.Process(Record(22, Concat({ServerHello({}), bad}))));
    EXPECT_EQ(0u, s->ServerCertificateCount);
}

TEST(ExchangeServerFlight, OtherHandshakeMessagesArePassedOver) {
    Session s;
    // The key exchange body is 300 bytes of filler, so the walk reaches the later messages only if
    // it steps over this one by its header length.
    Bytes payload = Concat({Handshake(0, {}), ServerHello({}), Certificate({64}), Handshake(12, Bytes(300, 9)),
                            Handshake(13, {1, 1, 0, 0}), HelloDone()});
    ASSERT_EQ(0u, s.Process(Record(22, payload)));
    EXPECT_TRUE(s->CertificateRequested);
    EXPECT_EQ(1u, s->ServerCertificateCount);

    struct Case {
        const char* name;
        Bytes payload;
    } truncated[] = {
        {"key exchange longer than the record", Cut(Handshake(12, Bytes(30, 9)), 5)},
        {"certificate request longer than the record", Cut(Handshake(13, Bytes(30, 9)), 5)},
        {"hello done cut short", Bytes{14, 0, 0}},
        {"finished cut short", Bytes{20, 0, 0, 12, 1, 2}},
    };
    // Each payload is wrapped in a record whose own length is right, so the shortage lies inside
    // the handshake message. In the first case the header says 30 and 25 bytes follow.
    for (const Case& c : truncated) {
        Session t;
        EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, t.Process(Record(22, c.payload))) << c.name;
    }
}

TEST(ExchangeServerFlight, RecordLayerRefusals) {
    Bytes hello = Record(22, ServerHello({}));
    struct Case {
        const char* name;
        Bytes message;
        DWORD result;
        // Records are handled in order, and what earlier ones did is not undone. A good hello
        // followed by an alert therefore leaves one entry, while a hello record one byte short is
        // refused before its payload is kept.
        DWORD transcriptEntries;  // records looked at before the refusal
    } cases[] = {
        {"alert, even a warning", Concat({Record(21, {1, 0}), hello}), ERROR_NOT_AUTHENTICATED, 0},
        {"alert after a handshake record", Concat({hello, Record(21, {2, 40})}), ERROR_NOT_AUTHENTICATED, 1},
        {"record version 3,0", Record(22, ServerHello({}), 3, 0), ERROR_PPP_INVALID_PACKET, 0},
        {"header cut short", Concat({hello, Bytes{22, 3, 1, 0}}), ERROR_PPP_INVALID_PACKET, 1},
        {"fragment past the message", Bytes(hello.begin(), hello.end() - 1), ERROR_PPP_INVALID_PACKET, 0},
        {"unknown content type", Concat({Record(24, {0}), hello}), ERROR_PPP_INVALID_PACKET, 0},
        {"ChangeCipherSpec without resumption allowed", Concat({hello, Record(20, {1})}), ERROR_PPP_INVALID_PACKET,
         1},
        {"empty ChangeCipherSpec", Concat({hello, Record(20, {})}), ERROR_PPP_INVALID_PACKET, 1},
        {"application data before any keys", Concat({hello, Record(23, Bytes(24, 0))}), ERROR_ENCRYPTION_FAILED,
         1},
    };
    for (const Case& c : cases) {
        Session s;
        EXPECT_EQ(c.result, s.Process(c.message)) << c.name;
        EXPECT_EQ(c.transcriptEntries, s->TranscriptCount) << c.name;
    }

    Session s;
    // With the cipher already active a ChangeCipherSpec is allowed at this point, so the refusal
    // is due to its value 2 instead of 1. That refusal also turns the cipher off.
    s->CipherActive = TRUE;
    EXPECT_EQ((DWORD)ERROR_NO_REMOTE_ENCRYPTION, s.Process(Record(20, {2})));
    EXPECT_FALSE(s->CipherActive);
}

TEST(ExchangeServerFlight, ChangeCipherSpecAfterOursRestartsServerSequence) {
    Session s;
    s->CipherActive = TRUE;
    // TLS counts protected records from zero under new keys, and the number goes into each MAC.
    // Without the restart from 7 to 0, the server's Finished, its first protected record, would
    // not verify.
    s->ServerSequence = 7;
    EXPECT_EQ(0u, s.Process(Record(20, {1})));
    EXPECT_EQ(0u, s->ServerSequence);
    EXPECT_TRUE(s->CipherActive);
}

// After the server's Finished, a ChangeCipherSpec (of any value) is dropped
// and changes nothing: the sequence number goes on, the cipher stays active.
TEST(ExchangeServerFlight, ChangeCipherSpecAfterTheServersFinishedIsRefused) {
    for (BYTE value : {1, 2}) {
        Session s;
        s->CipherActive = TRUE;
        s->ServerFinishedVerified = TRUE;
        // A value other than zero makes an unwanted restart visible. Value 1 is tried as well as 2
        // because 1 is accepted before the server's Finished, so here the refusal comes from the
        // session's state.
        s->ServerSequence = 5;
        EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, s.Process(Record(20, {value}))) << (int)value;
        EXPECT_EQ(5u, s->ServerSequence) << (int)value;
        EXPECT_TRUE(s->CipherActive) << (int)value;
        EXPECT_TRUE(s->ServerFinishedVerified) << (int)value;
    }
}

TEST(ExchangeServerFlight, WrongServerFinishedIsRefused) {
    Session s;
    ASSERT_EQ(0u, s.Process(Record(22, ServerHello({}))));
    // 12 is the correct length of a TLS Finished body, and 11 and 13 miss it by one on either
    // side. No cipher is active, so all three arrive in the clear, and they get the same error.
    for (DWORD length : {12u, 11u, 13u}) {
        EXPECT_EQ((DWORD)ERROR_ENCRYPTION_FAILED, s.Process(Record(22, Handshake(20, Bytes(length, 0xAB)))))
            << length;
        EXPECT_FALSE(s->ServerFinishedVerified);
    }
}

// What a server that knows (or guesses) the master secret sends to finish a
// resumed handshake: its ServerHello, ChangeCipherSpec and a Finished over
// the client's real ClientHello, protected with keys from that secret.
struct ResumptionForger : TestSession {
    Bytes clientHello;
    // The Finished hashes these exact bytes, so they must equal the payload the test sends. A test
    // that adds messages to the server's payload has to extend this member before calling
    // Finished.
    Bytes serverHello;

    // masterSecret must point to TLS_MASTER_SECRET_SIZE bytes, and clientRandom to 32. The random
    // has to come from the same session as hello, or the two sides derive different keys.
    explicit ResumptionForger(const Bytes& serverSessionId, const BYTE* clientRandom, const Bytes& hello,
                              const BYTE* masterSecret)
        : clientHello(hello), serverHello(ServerHello(serverSessionId)) {
        EXPECT_TRUE(CryptAcquireContextW(&session->Provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT));
        // These match suite 0x00,0x0A, the default that ServerHello announces. Any difference
        // would give keys or MACs that the client cannot use.
        session->CipherAlgorithm = CALG_3DES;
        session->CipherKeyLength = 24;
        session->MacAlgorithm = CALG_SHA1;
        session->MacLength = 20;
        memcpy(session->ClientRandom, clientRandom, 32);
        memcpy(session->ServerRandom, ServerRandom().data(), 32);
        memcpy(user->MasterSecret, masterSecret, TLS_MASTER_SECRET_SIZE);
        // Must come after the randoms and the master secret are in place, since the key block is
        // computed from all three.
        EXPECT_EQ(0u, DeriveSessionKeys(session.get()));
    }

    // A Finished handshake message (and optionally its record, protected
    // with the server's write key as the server's first protected record).
    Bytes Finished() {
        // The order is that of the handshake: ClientHello, then ServerHello. ChangeCipherSpec is
        // not a handshake message, so it has no part in the hash.
        const BYTE* transcript[] = {clientHello.data(), serverHello.data()};
        const DWORD lengths[] = {(DWORD)clientHello.size(), (DWORD)serverHello.size()};
        BYTE* finished = nullptr;
        DWORD length = 0;
        // The client's own builder serves for the server because the two Finished messages differ
        // only in the label and in the transcript they cover.
        EXPECT_EQ(0u, BuildClientFinished(session->Provider, 2, transcript, lengths, TLS_LABEL_SERVER_FINISHED,
                                          TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), user->MasterSecret,
                                          &finished, &length));
        Bytes out(finished, finished + length);
        LocalFree(finished);
        return out;
    }
    Bytes ProtectedFinished() {
        Bytes finished = Finished();
        // The counter holds the last number used and is advanced before the record is built, so
        // 0xFFFFFFFF wraps to 0, the number the client expects right after ChangeCipherSpec.
        DWORD sequence = 0xFFFFFFFF;
        BYTE* record = nullptr;
        DWORD length = 0;
        // Uses the server's write key and MAC secret, which are the ones the client reads with. 20
        // is the SHA-1 length and 8 the 3DES block size.
        const RecordDirection server{session->Provider, session->ServerWriteKey, CALG_SHA1,
                                     session->ServerMacSecret, 20, &sequence,
                                     8, TLS_VERSION_MINOR_TLS10};
        EXPECT_EQ(0u, BuildHandshakeRecord(&server, finished.data(), (DWORD)finished.size(), &record, &length, TRUE));
        Bytes out(record, record + length);
        LocalFree(record);
        return out;
    }
};

// A client whose ClientHello went out offering `offeredSessionId` with
// `masterSecret` kept from before.
struct HelloSentSession : Session {
    // The ClientHello exactly as the client recorded it, taken from its first transcript entry.
    // The server side must hash the same bytes or its Finished will not match.
    Bytes hello;
    HelloSentSession(const Bytes& offeredSessionId, const Bytes& masterSecret) {
        // Resumption, the session id and the secret all have to be set before MakeTlsResponse
        // builds the hello. Without resumption allowed, a ChangeCipherSpec straight after the
        // ServerHello is refused.
        profile->AllowSessionResumption = 1;
        user->SessionIdLength = (DWORD)offeredSessionId.size();
        std::copy(offeredSessionId.begin(), offeredSessionId.end(), user->SessionId);
        memcpy(user->MasterSecret, masterSecret.data(), masterSecret.size());
        Bytes send(1500);
        PPP_EAP_OUTPUT output{};
        EXPECT_EQ(0u, MakeTlsResponse(session.get(), (PPP_EAP_PACKET*)send.data(), (DWORD)send.size(), nullptr,
                                      &output));
        EXPECT_EQ(1u, session->TranscriptCount);
        hello.assign(session->Transcript[0], session->Transcript[0] + session->TranscriptLengths[0]);
    }
};

TEST(ExchangeServerFlight, OnlyTheOfferedSessionIsResumed) {
    const Bytes kept(48, 0x3C);
    const Bytes none(48, 0);  // a fresh user's block keeps no master secret
    const Bytes offered(32, 0x5A);
    struct Case {
        const char* name;
        Bytes offered;
        // Both sides get the same secret, so their keys agree in every row. A refusal therefore
        // comes from the session id or the kept parameters, not from a mismatch of secrets.
        Bytes master;
        Bytes answered;
        DWORD result;
        // What the kept block says of its session (zeros: a block kept
        // before these were stored, TLS 1.0 with 3DES); the server resumes
        // at TLS 1.0 with 3DES, without the extended master secret.
        BYTE keptVersion = 0;
        BYTE keptFlags = 0;
        BYTE keptSuite = 0;
    } cases[] = {
        {"the offered session", offered, kept, offered, 0},
        {"the offered session, kept as TLS 1.0 with 3DES", offered, kept, offered, 0, 1, 0, 0x0A},
        {"a session made with the extended master secret, resumed without it", offered, kept, offered,
         ERROR_ENCRYPTION_FAILED, 1, SESSION_FLAG_EXTENDED_MASTER_SECRET, 0x0A},
        {"a TLS 1.2 session resumed at TLS 1.0", offered, kept, offered, ERROR_ENCRYPTION_FAILED, 3, 0, 0x0A},
        {"an AES session resumed with 3DES", offered, kept, offered, ERROR_ENCRYPTION_FAILED, 1, 0, 0x2F},
        {"nothing offered, a fresh user's empty secret", {}, none, Bytes(32, 0x11), ERROR_PPP_INVALID_PACKET},
        {"nothing offered, an empty session id back", {}, none, {}, ERROR_PPP_INVALID_PACKET},
        {"nothing offered, the last session's secret", {}, kept, Bytes(32, 0x11), ERROR_PPP_INVALID_PACKET},
        {"another session than the one offered", offered, kept, Bytes(32, 0x5B), ERROR_PPP_INVALID_PACKET},
        {"a shorter session id than the one offered", offered, kept, Bytes(16, 0x5A), ERROR_PPP_INVALID_PACKET},
    };
    for (const Case& c : cases) {
        HelloSentSession s(c.offered, c.master);
        // Set once the hello has been built, so these values affect only how the server's answer
        // is judged and not what was offered.
        s.user->SessionVersionMinor = c.keptVersion;
        s.user->SessionFlags = c.keptFlags;
        s.user->SessionSuite[1] = c.keptSuite;
        ResumptionForger server(c.answered, s->ClientRandom, s.hello, c.master.data());
        // A resumed handshake has no certificate and no HelloDone: the server goes from its hello
        // straight to ChangeCipherSpec and Finished.
        Bytes flight = Concat({Record(22, server.serverHello), Record(20, {1}), server.ProtectedFinished()});
        EXPECT_EQ(c.result, s.Process(flight)) << c.name;
        // A refused resumption must leave neither the cipher active nor the Finished marked as
        // verified, since both mean that the handshake has reached the protected stage.
        EXPECT_EQ(c.result == 0, s->CipherActive != 0) << c.name;
        EXPECT_EQ(c.result == 0, s->ServerFinishedVerified != 0) << c.name;
    }
}

TEST(ExchangeServerFlight, OnlyAnAuthenticEmptyRecordIsPassedOver) {
    const Bytes kept(48, 0x3C);
    const Bytes offered(32, 0x5A);
    struct Case {
        const char* name;
        bool authentic;  // protected by the server with nothing in it
        Bytes forged;    // otherwise these bytes as the fragment
        DWORD result;
    } cases[] = {
        {"authentic, nothing in it", true, {}, 0},
        {"too short for a MAC", false, Bytes(16, 0xA5), ERROR_ENCRYPTION_FAILED},
        {"empty fragment", false, {}, ERROR_ENCRYPTION_FAILED},
    };
    for (const Case& c : cases) {
        HelloSentSession s(offered, kept);
        ResumptionForger server(offered, s->ClientRandom, s.hello, kept.data());
        // The resumption has to finish first, so that the record under test meets active keys and
        // a verified Finished.
        ASSERT_EQ(0u, s.Process(Concat({Record(22, server.serverHello), Record(20, {1}), server.ProtectedFinished()})))
            << c.name;
        Bytes record = Record(23, c.forged);
        if (c.authentic) {
            DWORD sequence = 0;  // the Finished used 0
            BYTE* built = nullptr;
            DWORD length = 0;
            const RecordDirection direction{server->Provider, server->ServerWriteKey, CALG_SHA1,
                                            server->ServerMacSecret, 20, &sequence,
                                            8, TLS_VERSION_MINOR_TLS10};
            // An empty payload still carries a MAC and padding: 20 + 4 gives at least 24 bytes at
            // a block size of 8. That is how it differs from a record whose fragment is empty.
            ASSERT_EQ(0u, BuildApplicationRecord(&direction, nullptr, 0, &built, &length, TRUE));
            record.assign(built, built + length);
            LocalFree(built);
        }
        // An accepted record advances the server's sequence number by one, even with nothing in
        // it, and a refused one leaves it alone.
        const DWORD sequence = s->ServerSequence;
        EXPECT_EQ(c.result, s.Process(record)) << c.name;
        EXPECT_EQ(sequence + (c.authentic ? 1 : 0), s->ServerSequence) << c.name;
    }
}

TEST(ExchangeServerFlight, FinishedInTheClearIsNotBelieved) {
    // Keyed with a secret the server can know, it would verify if it were looked at.
    const Bytes none(48, 0);
    HelloSentSession s({}, none);
    ResumptionForger server(Bytes(32, 0x11), s->ClientRandom, s.hello, none.data());
    // The added messages travel in the same record as the hello, so the Finished covers the
    // payload as sent. Its contents are thus right, and what is wrong is that no ChangeCipherSpec
    // came before it.
    server.serverHello = Concat({server.serverHello, Certificate({64}), HelloDone()});
    Bytes flight = Concat({Record(22, server.serverHello), Record(22, server.Finished())});
    EXPECT_EQ((DWORD)ERROR_ENCRYPTION_FAILED, s.Process(flight));
    EXPECT_FALSE(s->ServerFinishedVerified);
}

TEST(ExchangeServerFlight, TranscriptRefusesAnEleventhEntry) {
    Session s;
    // A HelloRequest is ignored but its payload still takes a transcript entry, and it may be
    // repeated, whereas a second ServerHello would be refused before the limit of ten was reached.
    Bytes helloRequest = Handshake(0, {});
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0u, s.Process(Record(22, helloRequest))) << i;
    EXPECT_EQ(10u, s->TranscriptCount);
    EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET, s.Process(Record(22, helloRequest)));
    EXPECT_EQ(10u, s->TranscriptCount);
}

}  // namespace
