// An EAP-TTLS server of the tests, in process, around OpenSSL's libssl on
// memory BIOs: by default TLS 1.0 with DES-CBC3-SHA only (the private weak
// libssl first on the library path); StockTlsConfig() gives a server at
// libssl's own defaults (TLS 1.2, DEFAULT suites, the system's security
// level), as Debian's libssl ships it. It takes the client's EAP
// packets as bytes and answers with the next EAP packet the server sends.
// It does its own fragmentation, keeps a session cache across
// authentications, checks inner PAP against one configured user, and can be
// told to misbehave in the ways the client must survive.
//
//   nbk_test::TtlsTestServer server;                 // defaults: Server + IntermediateCa, user alice
//   server.config().fragmentSize = 300;
//   std::vector<uint8_t> request = server.Start();   // EAP-TTLS Start
//   while (!server.finished()) {
//       std::vector<uint8_t> response = client(request);
//       request = server.Receive(response.data(), response.size());
//       if (request.empty()) FAIL() << server.observed().error;
//   }
//   server.observed().success, .resumed, .keyingMaterial (the MPPE oracle)
//
// The same object runs any number of authentications one after another;
// Start() begins the next one and keeps the session cache.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/eap_wire.h"
#include "support/test_pki.h"

namespace nbk_test {

inline constexpr uint32_t kAvpUserName = 1;
inline constexpr uint32_t kAvpUserPassword = 2;
inline constexpr uint32_t kAvpState = 24;
inline constexpr uint32_t kAvpEapMessage = 79;
inline constexpr uint32_t kAvpMessageAuthenticator = 80;
inline constexpr uint8_t kAvpFlagVendor = 0x80;
inline constexpr uint8_t kAvpFlagMandatory = 0x40;

// "ttls keying material": the first 32 bytes are the client's MPPE send key,
// the next 32 its receive key.
inline constexpr size_t kTtlsKeyingMaterialLength = 64;

struct Avp {
    uint32_t code = 0;
    uint8_t flags = 0;
    uint32_t vendorId = 0;  // only with kAvpFlagVendor
    std::vector<uint8_t> data;
};

// Diameter AVP with padding to 4 bytes; the vendor id is written when
// flags has kAvpFlagVendor.
std::vector<uint8_t> BuildAvp(uint32_t code, const std::vector<uint8_t>& data, uint8_t flags = kAvpFlagMandatory,
                              uint32_t vendorId = 0);
// Walks a run of AVPs; false (with a reason) when one does not lie within
// the data.
bool ParseAvps(const uint8_t* data, size_t length, std::vector<Avp>* avps, std::string* error);

// EAP packet: code, identifier, length, and for Request/Response the type,
// the TTLS flags byte and the payload.
std::vector<uint8_t> BuildEapPacket(uint8_t code, uint8_t identifier, uint8_t flags = 0,
                                    const std::vector<uint8_t>& payload = {});

enum class AlertPoint {
    None,
    InsteadOfFirstFlight,   // a plaintext alert record instead of ServerHello...
    InsteadOfSecondFlight,  // a plaintext alert instead of ChangeCipherSpec/Finished (full handshake)
    InTunnel,               // libssl's own protected close_notify instead of the inner result
};

// What the tunnel answers to the client's AVPs. Accept/Reject end with
// EAP-Success/Failure; Continue sends replyAvps in application data.
struct TunnelVerdict {
    enum Kind { Accept, Reject, Continue } kind = Reject;
    std::vector<uint8_t> replyAvps;
};

struct TtlsServerConfig {
    // TLS as libssl is told at construction: the versions (0 as the
    // maximum: libssl's highest), the cipher list (empty: libssl's default,
    // security level untouched) and whether the extended master secret is
    // accepted.
    int minVersion = TLS1_VERSION;
    int maxVersion = TLS1_VERSION;
    std::string cipherList = "DES-CBC3-SHA@SECLEVEL=0";
    bool extendedMasterSecret = true;
    // Certificates sent, leaf first; the server's key is the leaf's.
    // Empty: ChainFor(PkiCert::Server).
    std::vector<const TestCert*> chain;
    size_t fragmentSize = 0;       // TLS bytes per Request; 0: a whole message per Request
    bool lengthWhenWhole = true;   // L flag (and length) on an unfragmented message too
    bool lengthOnEveryFragment = false;
    bool sessionCache = true;
    long sessionCacheSize = 0;  // sessions the cache holds; 0: OpenSSL's default (20480)
    bool requestClientCertificate = false;  // CertificateRequest; a missing client certificate is accepted
    std::string userName = "alice";
    std::string password = "wonderland";
    // After a resumed handshake: true sends EAP-Success at once, false an
    // empty Request first and Success on the client's acknowledgement.
    bool resumedSuccessDirectly = false;
    uint8_t firstIdentifier = 1;
    // Exports the keying material into observed() as each handshake ends;
    // a caller that never reads it saves the PRF run.
    bool exportKeyingMaterial = true;
    // Replaces the PAP check when set.
    std::function<TunnelVerdict(const std::vector<Avp>&)> tunnelHandler;

    // Misbehaviour.
    bool startWithoutS = false;
    AlertPoint alert = AlertPoint::None;
    uint8_t alertLevel = 2;         // fatal
    uint8_t alertDescription = 40;  // handshake_failure
    bool corruptProtectedRecord = false;  // flips a MAC byte of the first protected record
    bool tamperFinished = false;          // server Finished with wrong verify_data but a valid MAC
    uint16_t cipherSuiteOverride = 0;     // rewrites the ServerHello's suite, e.g. 0x0013
    uint16_t clientHelloVersion = 0;      // rewrites the client_version of the ClientHello libssl reads, e.g. 0x0301
    uint32_t announcedLength = 0;         // non-zero: the L field of each message's first packet
    int64_t announcedLengthDelta = 0;     // added to the real length in that field
};

struct TtlsServerObservation {
    bool handshakeComplete = false;
    bool resumed = false;
    bool finished = false;  // Success or Failure sent
    bool success = false;
    bool papChecked = false;
    bool papAccepted = false;
    std::string innerUserName;
    std::vector<Avp> lastAvps;  // the client's last tunnel AVPs
    std::array<int, 256> clientHandshake{};  // handshake messages received, by type (1, 11, 15, 16, 20)
    std::array<int, 256> serverHandshake{};  // handshake messages sent, by type
    int clientChangeCipherSpec = 0;
    int clientAlert = -1;  // description of the client's first alert; -1 when it sent none
    uint16_t clientHelloVersion = 0;       // client_version of the last ClientHello
    std::vector<uint8_t> clientHelloSessionId;  // the session id it offered
    std::vector<uint8_t> preMasterSecret;  // the last ClientKeyExchange, decrypted with the server's key
    size_t requestsSent = 0;   // every Request including the Start and fragments
    size_t acksReceived = 0;   // empty Responses that fetched the next fragment
    size_t largestRequest = 0; // bytes of the largest Request
    std::vector<uint8_t> sessionId;
    uint16_t cipherSuite = 0;
    int version = 0;              // SSL_version of the completed handshake, e.g. TLS1_2_VERSION
    bool extendedMasterSecret = false;  // the handshake used it
    std::array<uint8_t, kTtlsKeyingMaterialLength> keyingMaterial{};
    bool haveKeyingMaterial = false;
    // Every packet of the authentication in order, the server's and the
    // client's (e.g. for fuzz corpus seeds).
    struct Packet {
        bool fromServer;
        std::vector<uint8_t> bytes;
    };
    std::vector<Packet> transcript;
    std::string error;  // first thing that went wrong, empty when none
};

// A server as libssl comes: TLS 1.2 and up, its DEFAULT suites at the
// system's security level (run without the weak libssl on the path).
TtlsServerConfig StockTlsConfig();

class TtlsTestServer {
public:
    explicit TtlsTestServer(TtlsServerConfig config = TtlsServerConfig());
    ~TtlsTestServer();
    TtlsTestServer(const TtlsTestServer&) = delete;
    TtlsTestServer& operator=(const TtlsTestServer&) = delete;

    // Settings for the next Start(); changing them mid-authentication is
    // allowed for the misbehaviour knobs.
    TtlsServerConfig& config() { return config_; }

    // Begins a new authentication and returns the EAP-TTLS Start Request.
    std::vector<uint8_t> Start();
    // The client's Response in, the server's next packet out. Empty when the
    // server refuses the packet or has failed (see observed().error).
    std::vector<uint8_t> Receive(const uint8_t* packet, size_t length);
    std::vector<uint8_t> Receive(const std::vector<uint8_t>& packet) { return Receive(packet.data(), packet.size()); }

    // An EAP-Failure with the current identifier, for tests that end early.
    std::vector<uint8_t> Failure() const;

    bool finished() const { return observed_.finished; }
    const TtlsServerObservation& observed() const { return observed_; }
    uint8_t identifier() const { return identifier_; }

    // Drops every cached session.
    void FlushSessionCache();
    // Ends the authentication under way now rather than at the next
    // Start(): frees its connection and what it observed. A session it
    // resumed stays resumable whatever the client sent; one its full
    // handshake made stays only if the authentication succeeded and
    // keepNewSession is set. A fuzz target keeps the cache as it was over
    // any number of inputs this way.
    void End(bool keepNewSession);

    // Called from libssl's message callback.
    void NoteMessage(int writing, int contentType, const uint8_t* data, size_t length);

private:
    std::vector<uint8_t> Fail(const std::string& why);
    std::vector<uint8_t> NextRequest(uint8_t flags, const std::vector<uint8_t>& payload);
    std::vector<uint8_t> SendTlsMessage(std::vector<uint8_t> message);
    std::vector<uint8_t> NextFragment();
    std::vector<uint8_t> Finish(bool success);
    std::vector<uint8_t> DrainOutput();
    std::vector<uint8_t> StepHandshake();
    std::vector<uint8_t> StepTunnel();
    void ApplyFlightKnobs(std::vector<uint8_t>* flight, bool firstFlight);
    enum class RecordChange { VerifyData, Mac };
    bool RewriteFirstProtectedRecord(std::vector<uint8_t>* flight, RecordChange change);
    void RecordKeys();
    void ResetConnection();

    TtlsServerConfig config_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* input_ = nullptr;   // client -> libssl
    BIO* output_ = nullptr;  // libssl -> client
    uint8_t identifier_ = 0;
    std::vector<uint8_t> pending_;  // TLS data of the message being fragmented
    size_t pendingOffset_ = 0;
    size_t pendingTotal_ = 0;
    int flightsSent_ = 0;
    bool sawProtectedRecord_ = false;
    bool awaitingResumeAck_ = false;
    TtlsServerObservation observed_;
};

}  // namespace nbk_test
