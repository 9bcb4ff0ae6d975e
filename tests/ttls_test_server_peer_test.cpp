// The tests' EAP-TTLS server and PKI, checked before any module uses them:
// OpenSSL's own TLS client on memory BIOs plays the EAP-TTLS client.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_pki.h"
#include "support/ttls_test_server.h"

namespace nbk_test {
namespace {

using namespace eap_wire;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Empties this thread's OpenSSL error queue, oldest entry first, joining the reasons with "; ".
// Emptying it matters because SSL_get_error also looks at the queue, and old entries would distort
// its next answer. An empty queue gives an empty string.
std::string LastSslError() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        // Null for codes without a registered text, hence the fallback below.
        const char* reason = ERR_reason_error_string(code);
        if (!text.empty()) text += "; ";
        text += reason != nullptr ? reason : "unknown";
    }
    return text;
}

// A minimal EAP-TTLS client around libssl, as strict about the server's
// framing as the module must be lenient.
class OpenSslTtlsClient {
public:
    std::string user = "alice";
    std::vector<uint8_t> password = Bytes("wonderland");
    // Owns a reference: Answer() replaces it when a run ends and the destructor releases it.
    SSL_SESSION* session = nullptr;  // kept from the last finished run, offered in the next

    // What the client saw of the server.
    std::string error;
    // How many Requests each TLS message took. An entry is added before the announced length is
    // checked, so after a mismatch this has one more entry than messages.
    std::vector<int> piecesPerMessage;
    std::vector<std::vector<uint8_t>> messages;  // every reassembled TLS message
    // DER sizes of the server's chain, leaf first, recorded once per run.
    std::vector<size_t> peerCertificateSizes;
    // Set by an EAP Success or Failure, not by an error on the client's side.
    bool finished = false;
    uint8_t finalCode = 0;

    OpenSslTtlsClient() {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Minimum and maximum are equal, so the client offers TLS 1.0 and nothing else.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_VERSION);
        // Without tickets, resumption depends on the session id and the server's own cache, which
        // is what the cache tests switch on and off.
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC);
        // The one suite offered is 0x000A, so a ServerHello naming another must fail. Security
        // level 0 is needed because OpenSSL's higher levels refuse this suite or protocol version.
        SSL_CTX_set_cipher_list(ctx_, "DES-CBC3-SHA@SECLEVEL=0");
        // The chain is not verified, so runs with self-signed or oversize certificates can still
        // reach Success.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    ~OpenSslTtlsClient() {
        // Also frees both BIOs, which belong to the connection since SSL_set_bio. The free
        // functions accept null, so a client that never began is fine.
        SSL_free(ssl_);
        SSL_SESSION_free(session);
        SSL_CTX_free(ctx_);
    }

    // Starts a new connection and clears what the last run recorded. The user, the password and
    // the saved session stay, so a second Begin() on the same client offers resumption.
    void Begin() {
        SSL_free(ssl_);
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
        // Has to come before the first handshake step, because the ClientHello carries the session
        // id.
        if (session != nullptr) SSL_set_session(ssl_, session);
        error.clear();
        piecesPerMessage.clear();
        messages.clear();
        peerCertificateSizes.clear();
        finished = false;
        finalCode = 0;
        // A run broken off between fragments leaves a partial message, which must not be joined to
        // the new run's first one.
        reassembly_.clear();
        announced_ = 0;
        pieces_ = 0;
    }

    bool resumed() const { return SSL_session_reused(ssl_) == 1; }
    // A connection freed before it ended would take its session with it.
    void KeepSessionAfterBreakingOff() { SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN); }

    // Writes kTtlsKeyingMaterialLength bytes to out. The label goes in without its terminator and
    // no context is used; both feed the derivation, so any difference from the server would give
    // other keys.
    bool ExportKeys(uint8_t* out) {
        static const char kLabel[] = "ttls keying material";
        return SSL_export_keying_material(ssl_, out, kTtlsKeyingMaterialLength, kLabel, sizeof(kLabel) - 1, nullptr,
                                          0, 0) == 1;
    }

    // The client's Response to one server packet; empty at the end or on failure.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& request) {
        // Code, identifier and the two length bytes are read below, so four bytes are the least a
        // packet may have.
        if (request.size() < 4) return Failed("short packet");
        uint8_t id = request[1];
        // Send() is called without the identifier and has to echo it, as a Response must carry
        // that of its Request.
        id_ = id;
        // Handled before the Request checks because a Success or Failure has no type or flags byte
        // and would count as malformed there.
        if (request[0] == EAP_SUCCESS || request[0] == EAP_FAILURE) {
            finished = true;
            finalCode = request[0];
            // Kept whatever the verdict, so tests can offer a refused session.
            SSL_SESSION_free(session);
            // Takes its own reference, so the session outlives the connection that the next
            // Begin() frees.
            session = SSL_get1_session(ssl_);
            SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            return {};
        }
        // Big-endian: bytes 1 and 2 give 258. The value must equal the packet size exactly, so
        // trailing bytes are refused as well as missing ones.
        size_t length = (size_t{request[2]} << 8) | request[3];
        if (request[0] != EAP_REQUEST || length != request.size() || length < TTLS_HEADER_SIZE || request[4] != EAP_TYPE_TTLS)
            return Failed("malformed Request");
        uint8_t flags = request[5];
        // TLS data follows code, identifier, two length bytes, type and flags. The L flag adds a
        // four-byte length, which moves the data to offset 10.
        size_t offset = 6;
        uint32_t announced = 0;
        if (flags & TTLS_FLAG_LENGTH) {
            if (length < 10) return Failed("L without a length");
            announced = (uint32_t{request[6]} << 24) | (uint32_t{request[7]} << 16) | (uint32_t{request[8]} << 8) |
                        request[9];
            offset = 10;
        }
        // A Start carries no TLS data to handle, so it leaves the reassembly state alone and only
        // produces the ClientHello.
        if (flags & TTLS_FLAG_START) return Send(Handshake());
        bool firstPiece = pieces_ == 0;
        if (firstPiece && (flags & TTLS_FLAG_MORE) && !(flags & TTLS_FLAG_LENGTH))
            return Failed("first fragment without L");
        if (!firstPiece && (flags & TTLS_FLAG_LENGTH)) return Failed("L on a later fragment");
        // Zero means that no length was announced and turns off the comparison made after the last
        // fragment.
        if (firstPiece) announced_ = (flags & TTLS_FLAG_LENGTH) ? announced : 0;
        reassembly_.insert(reassembly_.end(), request.begin() + static_cast<long>(offset), request.end());
        ++pieces_;
        // More fragments follow, so an empty Response acknowledges this one and asks for the next.
        if (flags & TTLS_FLAG_MORE) return BuildEapPacket(EAP_RESPONSE, id, 0);

        std::vector<uint8_t> message;
        // Takes the finished message and leaves the buffer empty for the next one in the same
        // step.
        message.swap(reassembly_);
        piecesPerMessage.push_back(pieces_);
        pieces_ = 0;
        // The total is known only after the last fragment. If 1507 bytes were announced and 1500
        // arrived, the run ends here and the message reaches neither messages nor libssl.
        if (announced_ != 0 && announced_ != message.size())
            return Failed("announced " + std::to_string(announced_) + " bytes, received " +
                          std::to_string(message.size()));
        messages.push_back(message);
        if (message.empty()) return BuildEapPacket(EAP_RESPONSE, id, 0);  // acknowledges the empty Request
        BIO_write(in_, message.data(), static_cast<int>(message.size()));
        if (!SSL_is_init_finished(ssl_)) {
            // Three outcomes: a flight to send, as after the server's first flight or in a resumed
            // handshake; no output with the handshake done, which goes on to the credentials; or
            // no output and not done, which is a stall.
            std::vector<uint8_t> out = Handshake();
            if (!error.empty()) return {};
            if (!out.empty()) return Send(out);
            if (!SSL_is_init_finished(ssl_)) return Failed("handshake stalled");
        } else {
            uint8_t buffer[4096];
            // After the handshake a record can only be opened by reading it. WANT_READ means it
            // held nothing for the application, while an alert or a bad MAC ends the run with
            // libssl's reason.
            int n = SSL_read(ssl_, buffer, sizeof(buffer));
            if (n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return Failed(LastSslError());
        }
        return Send(PapRecord());
    }

private:
    // Keeps the first reason, since later ones are usually its consequences. An empty reason
    // becomes "failed", so a non-empty error marks every failure. The empty return value is what
    // stops Authenticate().
    std::vector<uint8_t> Failed(const std::string& why) {
        if (error.empty()) error = why.empty() ? "failed" : why;
        return {};
    }

    // Takes everything libssl has written so far. A memory BIO grows as needed, so a whole flight
    // comes out as one message.
    std::vector<uint8_t> Drain() {
        std::vector<uint8_t> out(static_cast<size_t>(BIO_pending(out_)));
        if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
        return out;
    }

    // Runs the handshake as far as the input allows. WANT_READ is the normal pause while the
    // server's next flight is awaited; anything else that is not success is recorded as the error.
    std::vector<uint8_t> Handshake() {
        int r = SSL_do_handshake(ssl_);
        if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
            Failed(LastSslError());
            return {};
        }
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_); chain != nullptr && peerCertificateSizes.empty())
            for (int i = 0; i < sk_X509_num(chain); ++i)
                peerCertificateSizes.push_back(static_cast<size_t>(i2d_X509(sk_X509_value(chain, i), nullptr)));
        return Drain();
    }

    // Puts User-Name and User-Password into one write, so both travel in the same Response. A
    // failed write returns nothing, which Send() reports as "nothing to send".
    std::vector<uint8_t> PapRecord() {
        std::vector<uint8_t> avps = BuildAvp(kAvpUserName, Bytes(user));
        std::vector<uint8_t> pw = BuildAvp(kAvpUserPassword, password);
        avps.insert(avps.end(), pw.begin(), pw.end());
        if (SSL_write(ssl_, avps.data(), static_cast<int>(avps.size())) <= 0) return {};
        return Drain();
    }

    // Wraps TLS bytes in a single Response, with L set and never fragmented. It returns nothing
    // when an error is already recorded, so Send(Handshake()) keeps the handshake's own reason.
    std::vector<uint8_t> Send(const std::vector<uint8_t>& tls) {
        if (!error.empty()) return {};
        if (tls.empty()) return Failed("nothing to send");
        // The total length in big-endian order: 300 bytes become 0, 0, 1, 44.
        std::vector<uint8_t> payload = {uint8_t(tls.size() >> 24), uint8_t(tls.size() >> 16), uint8_t(tls.size() >> 8),
                                        uint8_t(tls.size())};
        payload.insert(payload.end(), tls.begin(), tls.end());
        return BuildEapPacket(EAP_RESPONSE, id_, TTLS_FLAG_LENGTH, payload);
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Both BIOs are borrowed here: ssl_ owns them and frees them with itself.
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    std::vector<uint8_t> reassembly_;
    // The length from the L field of the message being reassembled, or 0 when it had none.
    uint32_t announced_ = 0;
    // Fragments received of the current message. Zero means that the next Request starts a new
    // one, which decides whether L is required or refused.
    int pieces_ = 0;
    uint8_t id_ = 0;
};

// A run that stops early leaves ran false and code 0, which is neither EAP_SUCCESS nor
// EAP_FAILURE, so checking the code alone also catches it.
struct Outcome {
    bool ran = false;  // reached Success or Failure
    uint8_t code = 0;
    std::string serverError;
    std::string clientError;
};

// Carries packets between the two until the client sees a verdict or one side returns nothing.
// Both keep their state afterwards, so calling it again with the same pair tests resumption.
Outcome Authenticate(TtlsTestServer& server, OpenSslTtlsClient& client) {
    Outcome outcome;
    client.Begin();
    std::vector<uint8_t> request = server.Start();
    // The limit ends an exchange that never settles. It also bounds the fragments a test may ask
    // for, as each takes one round.
    for (int round = 0; round < 200; ++round) {
        if (request.empty()) break;
        std::vector<uint8_t> response = client.Answer(request);
        // Checked before the empty response, because a final Success or Failure also gives an
        // empty answer.
        if (client.finished) {
            outcome.ran = true;
            outcome.code = client.finalCode;
            break;
        }
        if (response.empty()) break;
        request = server.Receive(response);
    }
    outcome.serverError = server.observed().error;
    outcome.clientError = client.error;
    return outcome;
}

// Each side derives the keys from its own connection, so equal bytes show that both reached the
// same secrets. A fatal assertion here returns from this helper only, and the calling test goes
// on.
void ExpectKeysMatch(TtlsTestServer& server, OpenSslTtlsClient& client) {
    uint8_t clientKeys[kTtlsKeyingMaterialLength];
    ASSERT_TRUE(client.ExportKeys(clientKeys));
    ASSERT_TRUE(server.observed().haveKeyingMaterial);
    EXPECT_EQ(0, memcmp(clientKeys, server.observed().keyingMaterial.data(), sizeof(clientKeys)));
}

TEST(TtlsTestServer, FullHandshakeWithPapAtEveryFragmentSize) {
    // The size of the first flight decides the fragment sizes that give 2 and 3 pieces.
    size_t flight = 0;
    {
        TtlsTestServer server;
        OpenSslTtlsClient client;
        ASSERT_EQ(Authenticate(server, client).code, EAP_SUCCESS);
        ASSERT_FALSE(client.messages.empty());
        // The first message is the server's whole first flight, whose size depends on the
        // generated certificates and so has to be measured.
        flight = client.messages[0].size();
        ASSERT_GT(flight, 1000u);
    }
    // The size counts TLS bytes only, and 0 turns fragmenting off. For a flight of 2000 bytes,
    // 1999 and 1001 give two pieces, 667 gives three, and 61 gives (2000 + 60) / 61 = 33, the
    // division rounded up.
    struct Case {
        size_t fragmentSize;
        size_t pieces;
    } cases[] = {{0, 1}, {flight, 1}, {flight - 1, 2}, {flight / 2 + 1, 2}, {flight / 3 + 1, 3},
                 {61, (flight + 60) / 61}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fragment size " << c.fragmentSize << " of " << flight);
        TtlsTestServer server;
        server.config().fragmentSize = c.fragmentSize;
        OpenSslTtlsClient client;
        Outcome outcome = Authenticate(server, client);
        ASSERT_TRUE(outcome.ran) << outcome.serverError << " / " << outcome.clientError;
        EXPECT_EQ(outcome.code, EAP_SUCCESS);
        const TtlsServerObservation& seen = server.observed();
        EXPECT_TRUE(seen.success);
        EXPECT_FALSE(seen.resumed);
        EXPECT_EQ(seen.cipherSuite, 0x000A);
        EXPECT_EQ(seen.innerUserName, "alice");
        // The arrays count handshake messages by their TLS type number.
        EXPECT_EQ(seen.clientHandshake[1], 1);   // ClientHello
        EXPECT_EQ(seen.clientHandshake[11], 0);  // no client Certificate unasked
        EXPECT_EQ(seen.clientHandshake[16], 1);  // ClientKeyExchange
        EXPECT_EQ(seen.clientHandshake[20], 1);  // Finished
        EXPECT_EQ(seen.serverHandshake[11], 1);
        ExpectKeysMatch(server, client);

        ASSERT_GE(client.messages.size(), 2u);
        EXPECT_EQ(client.peerCertificateSizes.size(), 2u);
        EXPECT_EQ(static_cast<size_t>(client.piecesPerMessage[0]), c.pieces);
        if (c.fragmentSize != 0) {
            // The fragment's TLS bytes plus the EAP header of 4, type, flags and the 4-byte
            // length.
            EXPECT_LE(seen.largestRequest, c.fragmentSize + 10);
        }
        size_t acks = 0;
        // The last piece of a message gets a real answer, so n pieces cost n - 1 acknowledgements:
        // messages of 3 and 1 pieces give 2.
        for (int pieces : client.piecesPerMessage) acks += static_cast<size_t>(pieces - 1);
        EXPECT_EQ(seen.acksReceived, acks);
        // Start, then Request/Response pairs, then the Success.
        ASSERT_EQ(seen.transcript.size(), 2 * seen.requestsSent + 1);
        for (size_t i = 0; i < seen.transcript.size(); ++i) {
            EXPECT_EQ(seen.transcript[i].fromServer, i % 2 == 0);
            // Odd entries are the client's Responses. Even ones are Requests, except the last,
            // which is the Success.
            uint8_t code = i % 2 ? EAP_RESPONSE : i + 1 == seen.transcript.size() ? EAP_SUCCESS : EAP_REQUEST;
            EXPECT_EQ(seen.transcript[i].bytes[0], code);
        }
    }
}

TEST(TtlsTestServer, SecondAuthenticationResumesUnlessTheCacheIsOff) {
    struct Case {
        bool cache;
        bool successDirectly;
    } cases[] = {{true, false}, {true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cache " << c.cache << ", success directly " << c.successDirectly);
        TtlsTestServer server;
        server.config().sessionCache = c.cache;
        server.config().resumedSuccessDirectly = c.successDirectly;
        OpenSslTtlsClient client;
        // Has to succeed first: it puts the session in the server's cache and in the client.
        ASSERT_EQ(Authenticate(server, client).code, EAP_SUCCESS);
        // Copied because the next authentication replaces what the server has observed.
        std::array<uint8_t, kTtlsKeyingMaterialLength> firstKeys = server.observed().keyingMaterial;

        Outcome second = Authenticate(server, client);
        ASSERT_TRUE(second.ran) << second.serverError << " / " << second.clientError;
        EXPECT_EQ(second.code, EAP_SUCCESS);
        const TtlsServerObservation& seen = server.observed();
        EXPECT_EQ(seen.resumed, c.cache);
        EXPECT_EQ(client.resumed(), c.cache);
        // A resumed handshake has neither ClientKeyExchange nor Certificate, so their absence on
        // the wire confirms what the flags say.
        EXPECT_EQ(seen.clientHandshake[16], c.cache ? 0 : 1);
        EXPECT_EQ(seen.serverHandshake[11], c.cache ? 0 : 1);
        EXPECT_EQ(seen.papChecked, !c.cache);  // a resumed session skips the inner authentication
        ExpectKeysMatch(server, client);
        // Even a resumed session gives new keys, since both sides' fresh random values go into the
        // derivation.
        EXPECT_NE(firstKeys, seen.keyingMaterial);
        if (c.cache && !c.successDirectly) {
            // ServerHello..Finished, then the empty Request the client acknowledges.
            ASSERT_EQ(client.messages.size(), 2u);
            EXPECT_TRUE(client.messages[1].empty());
        }
    }
}

TEST(TtlsTestServer, KeyingMaterialOnlyWhenExported) {
    for (bool exported : {true, false}) {
        SCOPED_TRACE(exported ? "exported" : "not exported");
        TtlsTestServer server;
        server.config().exportKeyingMaterial = exported;
        OpenSslTtlsClient client;
        // The order matters: the full run leaves the session that the second one resumes.
        for (bool resumed : {false, true}) {
            SCOPED_TRACE(resumed ? "resumed" : "full");
            ASSERT_EQ(Authenticate(server, client).code, EAP_SUCCESS);
            EXPECT_EQ(server.observed().resumed, resumed);
            EXPECT_EQ(server.observed().haveKeyingMaterial, exported);
            if (exported) {
                ExpectKeysMatch(server, client);
            } else {
                EXPECT_EQ(server.observed().keyingMaterial, (std::array<uint8_t, kTtlsKeyingMaterialLength>{}));
            }
        }
    }
}

TEST(TtlsTestServer, EndKeepsResumedSessionsAndNewOnesOnlyWhenAsked) {
    // Runs an authentication only until the server's side of the handshake
    // is done, as a client that goes away before its acknowledgement.
    auto breakOff = [](TtlsTestServer& server, OpenSslTtlsClient& client) {
        client.Begin();
        std::vector<uint8_t> request = server.Start();
        // Stops as soon as the server's side is done, so the packet it has just produced never
        // reaches the client.
        for (int round = 0; round < 200 && !request.empty() && !server.observed().handshakeComplete; ++round)
            request = server.Receive(client.Answer(request));
        ASSERT_TRUE(server.observed().handshakeComplete) << server.observed().error;
        // The connection shares the client's saved session, so the next Begin() would spoil that
        // session when it frees the connection.
        client.KeepSessionAfterBreakingOff();
    };
    enum Ending { LeftToStart, EndKeepingNew, EndDroppingNew };
    // A new session survives unless End is told to drop it. A resumed one that was broken off is
    // lost when the next Start finds it unfinished, but kept when End is called first, even with
    // false.
    struct Case {
        const char* name;
        bool resumedBrokenOff;  // else a full authentication that succeeds
        Ending ending;
        bool nextResumes;
    } cases[] = {
        {"full, left to the next Start", false, LeftToStart, true},
        {"full, ended keeping new sessions", false, EndKeepingNew, true},
        {"full, ended dropping new sessions", false, EndDroppingNew, false},
        {"resumed and broken off, left to the next Start", true, LeftToStart, false},
        {"resumed and broken off, ended", true, EndDroppingNew, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtlsTestServer server;
        OpenSslTtlsClient client;
        ASSERT_EQ(Authenticate(server, client).code, EAP_SUCCESS);
        if (c.resumedBrokenOff) {
            breakOff(server, client);
            ASSERT_TRUE(server.observed().resumed);
        }
        if (c.ending != LeftToStart) {
            server.End(c.ending == EndKeepingNew);
            // End also resets the observation, so anything a test needs from the finished run must
            // be read before it.
            EXPECT_FALSE(server.observed().handshakeComplete);
            EXPECT_TRUE(server.observed().transcript.empty());
        }
        ASSERT_EQ(Authenticate(server, client).code, EAP_SUCCESS);
        EXPECT_EQ(server.observed().resumed, c.nextResumes);
    }
}

TEST(TtlsTestServer, PapVerdictsAndNoResumptionAfterARejection) {
    std::vector<uint8_t> padded = Bytes("wonderland");
    // Ten characters and six zero bytes. Clients may pad a PAP password this way to hide its
    // length, and the server must still accept it.
    padded.resize(16, 0);
    // The near misses are one character short, one too many, no password, another user, and the
    // right user with a realm added. The last shows that the name is compared whole.
    struct Case {
        const char* user;
        std::vector<uint8_t> password;
        bool accepted;
    } cases[] = {
        {"alice", Bytes("wonderland"), true}, {"alice", padded, true},          {"alice", Bytes("wonderlan"), false},
        {"alice", Bytes("wonderlandx"), false}, {"alice", {}, false},           {"bob", Bytes("wonderland"), false},
        {"alice@realm", Bytes("wonderland"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.user << " / " << std::string(c.password.begin(), c.password.end()));
        TtlsTestServer server;
        OpenSslTtlsClient client;
        client.user = c.user;
        client.password = c.password;
        Outcome outcome = Authenticate(server, client);
        ASSERT_TRUE(outcome.ran) << outcome.serverError << " / " << outcome.clientError;
        EXPECT_EQ(outcome.code, c.accepted ? EAP_SUCCESS : EAP_FAILURE);
        EXPECT_EQ(server.observed().papAccepted, c.accepted);
        // Two AVPs arrive even when the password is empty, so that rejection comes from the value
        // and not from a missing AVP.
        ASSERT_EQ(server.observed().lastAvps.size(), 2u);
        EXPECT_EQ(server.observed().lastAvps[0].flags, kAvpFlagMandatory);
    }
}

TEST(TtlsTestServer, RejectedSessionIsNotResumed) {
    TtlsTestServer server;
    OpenSslTtlsClient client;
    client.password = Bytes("wrong");
    ASSERT_EQ(Authenticate(server, client).code, EAP_FAILURE);
    // The client really has a session to offer. Without this check, the full handshake below would
    // prove nothing about the server.
    ASSERT_NE(client.session, nullptr);
    client.password = Bytes("wonderland");
    ASSERT_EQ(Authenticate(server, client).code, EAP_SUCCESS);
    EXPECT_FALSE(server.observed().resumed);
    EXPECT_TRUE(server.observed().papChecked);
}

TEST(TtlsTestServer, MisbehaviourKnobsShowOnTheWire) {
    // Each case changes the configuration before the run and checks the outcome afterwards. A
    // fatal assertion inside a check leaves only that lambda, so the remaining cases still run.
    struct Case {
        const char* what;
        std::function<void(TtlsServerConfig&)> configure;
        std::function<void(const Outcome&, const TtlsTestServer&, const OpenSslTtlsClient&)> check;
    } cases[] = {
        {"client certificate requested",
         [](TtlsServerConfig& c) { c.requestClientCertificate = true; },
         [](const Outcome& o, const TtlsTestServer& s, const OpenSslTtlsClient&) {
             EXPECT_EQ(o.code, EAP_SUCCESS) << o.serverError << o.clientError;
             // Type 13 is the CertificateRequest.
             EXPECT_EQ(s.observed().serverHandshake[13], 1);
             EXPECT_EQ(s.observed().clientHandshake[11], 1);  // the client's empty Certificate
         }},
        {"alert instead of the first flight",
         [](TtlsServerConfig& c) { c.alert = AlertPoint::InsteadOfFirstFlight; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_FALSE(o.ran);
             EXPECT_NE(o.clientError.find("alert handshake failure"), std::string::npos) << o.clientError;
             ASSERT_EQ(client.messages.size(), 1u);
             // A plain alert record: type 21, version 3.1, length 2, then level 2 for fatal and
             // description 40 for handshake failure.
             EXPECT_EQ(client.messages[0], (std::vector<uint8_t>{21, 3, 1, 0, 2, 2, 40}));
         }},
        {"alert instead of the second flight",
         [](TtlsServerConfig& c) {
             c.alert = AlertPoint::InsteadOfSecondFlight;
             c.alertLevel = 1;  // a warning close_notify is still an alert
             c.alertDescription = 0;
         },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_FALSE(o.ran);
             ASSERT_EQ(client.messages.size(), 2u);
             EXPECT_EQ(client.messages[1], (std::vector<uint8_t>{21, 3, 1, 0, 2, 1, 0}));
         }},
        {"protected alert in the tunnel",
         [](TtlsServerConfig& c) { c.alert = AlertPoint::InTunnel; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_FALSE(o.ran);
             ASSERT_EQ(client.messages.size(), 3u);
             // A plain alert takes 5 header bytes and 2 of content, 7 in all.
             ASSERT_GT(client.messages[2].size(), 7u);  // encrypted, so longer than a plain alert
             EXPECT_EQ(client.messages[2][0], 21);
         }},
        {"corrupted protected record",
         [](TtlsServerConfig& c) { c.corruptProtectedRecord = true; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient&) {
             EXPECT_FALSE(o.ran);
             EXPECT_NE(o.clientError.find("bad record mac"), std::string::npos) << o.clientError;
         }},
        {"wrong Finished under a valid MAC",
         [](TtlsServerConfig& c) { c.tamperFinished = true; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient&) {
             EXPECT_FALSE(o.ran);
             // The record's MAC holds, so the client gets as far as comparing the Finished value,
             // unlike in the case above.
             EXPECT_NE(o.clientError.find("digest check failed"), std::string::npos) << o.clientError;
         }},
        {"suite 0x00,0x13 in the ServerHello",
         [](TtlsServerConfig& c) { c.cipherSuiteOverride = 0x0013; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_FALSE(o.ran);
             EXPECT_NE(o.clientError.find("wrong cipher returned"), std::string::npos) << o.clientError;
             ASSERT_EQ(client.messages.size(), 1u);
             const std::vector<uint8_t>& hello = client.messages[0];
             // Skips the record header of 5, then 39 bytes of handshake header 4, version 2,
             // random 32 and session id length 1, then the session id itself. With a 32-byte id
             // the suite is at 5 + 39 + 32 = 76.
             size_t suite = 5 + 39 + hello[5 + 38];
             EXPECT_EQ(hello[suite], 0x00);
             EXPECT_EQ(hello[suite + 1], 0x13);
         }},
        {"six certificates",
         [](TtlsServerConfig& c) { c.chain = DeepChain(); },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_EQ(o.code, EAP_SUCCESS) << o.serverError << o.clientError;
             EXPECT_EQ(client.peerCertificateSizes.size(), 6u);
         }},
        {"certificate of 2049 bytes",
         [](TtlsServerConfig& c) { c.chain = ChainFor(PkiCert::ServerOversize); },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_EQ(o.code, EAP_SUCCESS) << o.serverError << o.clientError;
             ASSERT_FALSE(client.peerCertificateSizes.empty());
             EXPECT_EQ(client.peerCertificateSizes[0], 2049u);
         }},
        {"own chain: a lone self-signed certificate",
         [](TtlsServerConfig& c) { c.chain = {&Pki(PkiCert::SelfSignedServer)}; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_EQ(o.code, EAP_SUCCESS) << o.serverError << o.clientError;
             EXPECT_EQ(client.peerCertificateSizes.size(), 1u);
         }},
        {"announced length larger than sent",
         [](TtlsServerConfig& c) { c.fragmentSize = 500; c.announcedLengthDelta = 7; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_FALSE(o.ran);
             EXPECT_NE(client.error.find("announced"), std::string::npos) << client.error;
         }},
        {"announced length of 16385",
         [](TtlsServerConfig& c) { c.announcedLength = 16385; },
         [](const Outcome& o, const TtlsTestServer&, const OpenSslTtlsClient& client) {
             EXPECT_FALSE(o.ran);
             EXPECT_NE(client.error.find("announced 16385 bytes"), std::string::npos) << client.error;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TtlsTestServer server;
        // The settings must be in place before Authenticate() calls Start.
        c.configure(server.config());
        OpenSslTtlsClient client;
        Outcome outcome = Authenticate(server, client);
        c.check(outcome, server, client);
    }
}

TEST(TtlsTestServer, StartFlagsAndFramingOptions) {
    TtlsTestServer server;
    std::vector<uint8_t> start = server.Start();
    // Identifier 1 and length 6: a Start is only the header with the S flag.
    EXPECT_EQ(start, (std::vector<uint8_t>{EAP_REQUEST, 1, 0, 6, EAP_TYPE_TTLS, TTLS_FLAG_START}));
    server.config().startWithoutS = true;
    server.config().firstIdentifier = 200;
    // The second Start on the same server picks up the changed settings and begins again at the
    // configured identifier.
    EXPECT_EQ(server.Start(), (std::vector<uint8_t>{EAP_REQUEST, 200, 0, 6, EAP_TYPE_TTLS, 0}));

    // Without L on whole messages and with L on every fragment.
    struct Case {
        size_t fragmentSize;
        bool lengthWhenWhole;
        bool lengthOnEvery;
    } cases[] = {{0, false, false}, {400, true, true}};
    for (const Case& c : cases) {
        TtlsTestServer framed;
        framed.config().fragmentSize = c.fragmentSize;
        framed.config().lengthWhenWhole = c.lengthWhenWhole;
        framed.config().lengthOnEveryFragment = c.lengthOnEvery;
        framed.Start();
        OpenSslTtlsClient client;
        client.Begin();
        // The server's own Start is dropped and this hand-made one used instead. It needs
        // identifier 1, because the client echoes it and the server expects the one it sent.
        std::vector<uint8_t> hello = client.Answer(BuildEapPacket(EAP_REQUEST, 1, TTLS_FLAG_START));
        std::vector<uint8_t> request = framed.Receive(hello);
        ASSERT_GE(request.size(), 6u);
        if (c.fragmentSize == 0) {
            EXPECT_EQ(request[5], 0);
        } else {
            EXPECT_EQ(request[5], TTLS_FLAG_LENGTH | TTLS_FLAG_MORE);
            // Acknowledges the first fragment under the identifier it came with, which makes the
            // server send the second.
            std::vector<uint8_t> next = framed.Receive(BuildEapPacket(EAP_RESPONSE, request[1], 0));
            ASSERT_GE(next.size(), 10u);
            EXPECT_TRUE(next[5] & TTLS_FLAG_LENGTH);
            // Bytes 6 to 9 hold the length. Both fragments must announce the same total, not what
            // is left.
            EXPECT_EQ(memcmp(&next[6], &request[6], 4), 0);
        }
    }
}

TEST(TtlsTestServer, RefusesResponsesThatBreakTheProtocol) {
    // Each response is built from the Start's identifier, so it breaks one rule and is not refused
    // for a wrong identifier by accident. The error text is a part of the message that names the
    // rule.
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>(uint8_t id)> response;
        const char* error;
    } cases[] = {
        {"wrong identifier", [](uint8_t id) { return BuildEapPacket(EAP_RESPONSE, uint8_t(id + 1), 0, {1}); },
         "identifier"},
        {"a Request", [](uint8_t id) { return BuildEapPacket(EAP_REQUEST, id, 0, {1}); }, "not a Response"},
        {"length beyond the bytes",
         [](uint8_t id) {
             std::vector<uint8_t> p = BuildEapPacket(EAP_RESPONSE, id, 0, {1, 2});
             // The packet is 6 + 2 = 8 bytes long and now claims 9.
             p[3] += 1;
             return p;
         },
         "Length field"},
        {"L without its field", [](uint8_t id) { return BuildEapPacket(EAP_RESPONSE, id, TTLS_FLAG_LENGTH, {1}); },
         "L flag"},
        {"client fragments", [](uint8_t id) { return BuildEapPacket(EAP_RESPONSE, id, TTLS_FLAG_MORE, {1}); },
         "fragmented"},
        {"empty during the handshake", [](uint8_t id) { return BuildEapPacket(EAP_RESPONSE, id, 0); }, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TtlsTestServer server;
        std::vector<uint8_t> start = server.Start();
        // A refusal shows as no reply together with a recorded error, so both are checked.
        EXPECT_TRUE(server.Receive(c.response(start[1])).empty());
        EXPECT_NE(server.observed().error.find(c.error), std::string::npos) << server.observed().error;
    }
}

TEST(TtlsTestServer, AvpParsing) {
    // The vendor id makes the header 12 bytes instead of 8, and three data bytes bring it to 15,
    // padded to a multiple of four.
    std::vector<uint8_t> vendor = BuildAvp(26, Bytes("xyz"), kAvpFlagVendor | kAvpFlagMandatory, 311);
    EXPECT_EQ(vendor.size(), 16u);  // 12 + 3, padded
    std::vector<uint8_t> run = BuildAvp(kAvpUserName, Bytes("alice"));
    run.insert(run.end(), vendor.begin(), vendor.end());
    std::vector<uint8_t> last = BuildAvp(kAvpState, Bytes("s"));
    // Header 8 and one data byte make 9. Leaving off the three padding bytes checks that the
    // parser does not insist on them at the end.
    run.insert(run.end(), last.begin(), last.begin() + 9);  // no padding after the last one
    std::vector<Avp> avps;
    std::string error;
    ASSERT_TRUE(ParseAvps(run.data(), run.size(), &avps, &error)) << error;
    ASSERT_EQ(avps.size(), 3u);
    EXPECT_EQ(avps[0].data, Bytes("alice"));
    EXPECT_EQ(avps[1].vendorId, 311u);
    EXPECT_EQ(avps[1].data, Bytes("xyz"));
    EXPECT_EQ(avps[2].code, kAvpState);

    // In turn: length 7 under a header of 8; length 11 under the 12 that the vendor flag in 0xC0
    // requires; 5 bytes where a header needs 8; and a length of 12 with only 11 bytes present.
    struct Case {
        std::vector<uint8_t> data;
        const char* error;
    } bad[] = {
        {{0, 0, 0, 1, 0x40, 0, 0, 7}, "below its header"},
        {{0, 0, 0, 1, 0xC0, 0, 0, 11, 0, 0, 0, 9}, "below its header"},
        {{0, 0, 0, 1, 0x40}, "header beyond"},
        {{0, 0, 0, 1, 0x40, 0, 0, 12, 1, 2, 3}, "beyond the data"},
    };
    for (const Case& c : bad) {
        EXPECT_FALSE(ParseAvps(c.data.data(), c.data.size(), &avps, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(TestPki, CertificatesVerifyAsIntended) {
    X509_STORE* store = X509_STORE_new();
    // Only the root is a trust anchor. Intermediates have to come from each chain, as they would
    // from a server.
    ASSERT_EQ(X509_STORE_add_cert(store, Pki(PkiCert::RootCa).cert), 1);
    // A certificate without extended key usage passes the server purpose, while one for client
    // authentication alone does not. An unknown root sent within the chain and a lone self-signed
    // leaf give different errors.
    struct Case {
        PkiCert leaf;
        int expected;
    } cases[] = {
        {PkiCert::Server, X509_V_OK},
        {PkiCert::ServerByRoot, X509_V_OK},
        {PkiCert::ServerNoEku, X509_V_OK},
        {PkiCert::ServerMaxSize, X509_V_OK},
        {PkiCert::ServerOversize, X509_V_OK},
        {PkiCert::ServerDeep, X509_V_OK},
        {PkiCert::ServerClientAuthOnly, X509_V_ERR_INVALID_PURPOSE},
        {PkiCert::ServerExpired, X509_V_ERR_CERT_HAS_EXPIRED},
        {PkiCert::ServerUnknownCa, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
        {PkiCert::SelfSignedServer, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.leaf));
        std::vector<const TestCert*> chain = ChainFor(c.leaf);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        // Starts at 1 because the leaf is passed separately. The stack only borrows the
        // certificates.
        for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]->cert);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, chain[0]->cert, untrusted), 1);
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        // The return value is not needed, as the context keeps the error that is compared next.
        X509_verify_cert(ctx);
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx), c.expected)
            << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        X509_STORE_CTX_free(ctx);
        // Frees the stack but not its certificates, which belong to the shared PKI and are used
        // again by later cases.
        sk_X509_free(untrusted);
        // The stored bytes must be as long as the encoding of the certificate object, since other
        // tests use the two interchangeably.
        EXPECT_EQ(chain[0]->der.size(), static_cast<size_t>(i2d_X509(chain[0]->cert, nullptr)));
    }
    X509_STORE_free(store);

    // The two sizes lie on either side of a 2048-byte limit. Both certificates verified above, so
    // size is what sets the oversize one apart.
    EXPECT_EQ(Pki(PkiCert::ServerOversize).der.size(), 2049u);
    EXPECT_EQ(Pki(PkiCert::ServerMaxSize).der.size(), 2048u);
    EXPECT_EQ(DeepChain().size(), 6u);
    EXPECT_EQ(Pki(PkiCert::Server).name, kTestServerName);
    EXPECT_NE(Pki(PkiCert::Server).pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(Pki(PkiCert::Server).keyPem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace nbk_test
