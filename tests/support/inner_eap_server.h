// The server's side of an inner EAP conversation in the tunnel of the tests'
// EAP-TTLS server: it takes the client's opening EAP-Response/Identity,
// optionally offers another type first (which must be Nak'ed), then runs
// EAP-MD5 or EAP-MSCHAPv2 against one user, sends a State AVP with its
// requests and checks that the client echoes it, and ends with the outer
// EAP-Success or EAP-Failure (optionally after an inner EAP-Success in the
// tunnel).
//
//   nbk_test::InnerEapServer inner({.method = 26});
//   nbk_test::TtlsTestServer server;
//   inner.Attach(&server.config());
//   ... authenticate ...; inner.observed().accepted
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ttls_test_server.h"

namespace nbk_test {

inline constexpr uint8_t kEapTypeMd5 = 4;
inline constexpr uint8_t kEapTypeMsChapV2 = 26;

struct InnerEapServerConfig {
    uint8_t method = kEapTypeMd5;
    uint8_t firstOfferedType = 0;  // non-zero: a Request of this type first, to be Nak'ed
    // An inner Identity Request and a Notification after the client's
    // opening identity, answered with the identity and an empty Notification.
    bool identityAndNotification = false;
    std::string userName = "alice";  // MS-CHAPv2: the Name without any "DOMAIN\" prefix
    std::string password = "wonderland";
    // The State sent with each of the server's requests in turn (the last
    // one repeats); an empty entry sends none that round.
    std::vector<std::string> states;
    bool innerSuccessInTunnel = false;  // an inner EAP-Success before the outer one
    // Faults: the outer EAP-Success at once after the client's identity, or
    // (MS-CHAPv2) after a right NT-Response, without the Success request's proof.
    bool successAfterIdentity = false;
    bool successWithoutProof = false;
    bool vendorEapMessage = false;      // a vendor AVP numbered 79 after every EAP-Message
    uint8_t firstIdentifier = 10;
};

struct InnerEapObservation {
    std::string identity;
    int identityIdentifier = -1;
    bool identityCarriedState = false;
    std::vector<uint8_t> nak;  // the client's Nak packet, whole
    std::string repeatedIdentity;      // the answer to the inner Identity Request
    bool notificationAnswered = false;
    // One entry per client message after the identity: whether it echoed the
    // last State the server sent (true when none was sent and none came).
    std::vector<bool> stateEchoed;
    // The flags of every Message-Authenticator and EAP-Message AVP received.
    std::vector<uint8_t> messageAuthenticatorFlags;
    std::vector<uint8_t> eapMessageFlags;
    bool verified = false;  // the method's proof was right
    bool accepted = false;
    std::string error;  // first protocol fault of the client
};

class InnerEapServer {
public:
    explicit InnerEapServer(InnerEapServerConfig config = InnerEapServerConfig()) : config_(std::move(config)) {}

    // Makes `server` run this conversation in its tunnel.
    void Attach(TtlsServerConfig* server);
    TunnelVerdict Handle(const std::vector<Avp>& avps);

    const InnerEapObservation& observed() const { return observed_; }
    InnerEapServerConfig& config() { return config_; }

private:
    enum class Stage { Identity, IdentityAgain, Notification, Nak, Method, MsChapSuccessAck, MsChapFailureAck, InnerSuccessAck, Done };

    TunnelVerdict Request(uint8_t type, const std::vector<uint8_t>& data);
    TunnelVerdict Send(const std::vector<uint8_t>& packet);
    TunnelVerdict MethodRequest();
    TunnelVerdict AfterIdentity();
    TunnelVerdict Fault(const std::string& why);
    TunnelVerdict Verdict(bool accepted);
    TunnelVerdict CheckMd5(const std::vector<uint8_t>& response);
    TunnelVerdict CheckMsChapV2(const std::vector<uint8_t>& response);

    InnerEapServerConfig config_;
    InnerEapObservation observed_;
    Stage stage_ = Stage::Identity;
    uint8_t identifier_ = 0;
    size_t round_ = 0;
    std::string lastState_;
    bool stateSent_ = false;
    std::vector<uint8_t> challenge_;
};

}  // namespace nbk_test
