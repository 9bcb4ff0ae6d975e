/*
 * Plays the server side of an EAP conversation carried in a TTLS tunnel, with MD5 or MS-CHAPv2 as
 * the method, and records what the client did. Attach hooks it into a tunnel server; from then on
 * each batch of AVPs goes to Handle, which picks out the EAP packet, checks it against the current
 * stage and returns a verdict. Replies that continue the conversation pass through Send, and
 * requests get a new Identifier in Request first. The stage, Identifier, challenge and last State
 * carry over between calls, so one object serves one conversation.
 */
#include "support/inner_eap_server.h"

#include <openssl/rand.h>

#include "support/crypto_oracle.h"
#include "support/mschapv2_oracle.h"

namespace nbk_test {

using namespace eap_wire;

namespace {

constexpr uint8_t kMsChapChallenge = 1;
constexpr uint8_t kMsChapResponse = 2;
constexpr uint8_t kMsChapSuccess = 3;
constexpr uint8_t kMsChapFailure = 4;
constexpr uint32_t kVendorMicrosoft = 311;

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    RAND_bytes(bytes.data(), (int)n);
    return bytes;
}

std::vector<uint8_t> Packet(uint8_t code, uint8_t identifier, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> packet = {code, identifier, 0, 0};
    packet.insert(packet.end(), body.begin(), body.end());
    // Filled in last, once the body is in place, because the length counts the 4 header bytes as
    // well.
    packet[2] = (uint8_t)(packet.size() >> 8);
    packet[3] = (uint8_t)packet.size();
    return packet;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

// The handler captures this, so the object must outlive the server's use of it. Attaching resets
// the Identifier alone, not the stage or the observations.
void InnerEapServer::Attach(TtlsServerConfig* server) {
    identifier_ = config_.firstIdentifier;
    server->tunnelHandler = [this](const std::vector<Avp>& avps) { return Handle(avps); };
}

TunnelVerdict InnerEapServer::Fault(const std::string& why) {
    // Keeps the first reason, since messages that follow a fault fail too and would hide its
    // cause.
    if (observed_.error.empty()) observed_.error = why;
    stage_ = Stage::Done;
    return TunnelVerdict{TunnelVerdict::Reject, {}};
}

TunnelVerdict InnerEapServer::Verdict(bool accepted) {
    observed_.accepted = accepted;
    // The Accept is held back here: the Success goes out as a Continue, and Handle accepts once
    // the client answers it with no AVPs. A refusal skips this step.
    if (accepted && config_.innerSuccessInTunnel) {
        stage_ = Stage::InnerSuccessAck;
        return Send(Packet(EAP_SUCCESS, identifier_, {}));
    }
    stage_ = Stage::Done;
    return TunnelVerdict{accepted ? TunnelVerdict::Accept : TunnelVerdict::Reject, {}};
}

TunnelVerdict InnerEapServer::Send(const std::vector<uint8_t>& packet) {
    TunnelVerdict verdict{TunnelVerdict::Continue, BuildAvp(kAvpEapMessage, packet)};
    if (config_.vendorEapMessage) {
        // Were it taken for the EAP-Message, the client would see a Failure.
        std::vector<uint8_t> decoy = BuildAvp(kAvpEapMessage, Packet(EAP_FAILURE, identifier_, {}),
                                              kAvpFlagVendor | kAvpFlagMandatory, kVendorMicrosoft);
        verdict.replyAvps.insert(verdict.replyAvps.end(), decoy.begin(), decoy.end());
    }
    if (!config_.states.empty()) {
        // The last entry repeats when the rounds outnumber the states: with two states, rounds 0,
        // 1 and 2 use entries 0, 1 and 1. An empty entry sends no State and leaves lastState_ as
        // it was, so the client is still held to the earlier value.
        const std::string& state = config_.states[std::min(round_, config_.states.size() - 1)];
        if (!state.empty()) {
            std::vector<uint8_t> avp = BuildAvp(kAvpState, std::vector<uint8_t>(state.begin(), state.end()));
            verdict.replyAvps.insert(verdict.replyAvps.end(), avp.begin(), avp.end());
            lastState_ = state;
            stateSent_ = true;
        }
    }
    ++round_;
    return verdict;
}

TunnelVerdict InnerEapServer::Request(uint8_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body = {type};
    body.insert(body.end(), data.begin(), data.end());
    // The Identifier advances before the packet is built, so identifier_ names the outstanding
    // request, which Handle compares with the response.
    return Send(Packet(EAP_REQUEST, ++identifier_, body));
}

TunnelVerdict InnerEapServer::MethodRequest() {
    stage_ = Stage::Method;
    challenge_ = RandomBytes(16);
    const std::string name = "ttls-test-server";
    if (config_.method == kEapTypeMd5) {
        std::vector<uint8_t> data = {16};
        data.insert(data.end(), challenge_.begin(), challenge_.end());
        data.insert(data.end(), name.begin(), name.end());
        return Request(kEapTypeMd5, data);
    }
    // Counts the 4-byte MS-CHAPv2 header, the size byte, the 16-byte challenge and the name: 4 + 1
    // + 16 + 16 = 37, sent as 0, 37.
    const size_t msLength = 4 + 1 + 16 + name.size();
    std::vector<uint8_t> data = {kMsChapChallenge, identifier_, (uint8_t)(msLength >> 8), (uint8_t)msLength, 16};
    data.insert(data.end(), challenge_.begin(), challenge_.end());
    data.insert(data.end(), name.begin(), name.end());
    return Request(kEapTypeMsChapV2, data);
}

TunnelVerdict InnerEapServer::AfterIdentity() {
    if (config_.successAfterIdentity) return Verdict(true);
    if (config_.firstOfferedType != 0) {
        // This type is offered to be refused; the Nak stage then reads which method the client
        // wants instead.
        stage_ = Stage::Nak;
        return Request(config_.firstOfferedType, {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    }
    return MethodRequest();
}

TunnelVerdict InnerEapServer::CheckMd5(const std::vector<uint8_t>& response) {
    if (response.size() < 6 + 16 || response[4] != kEapTypeMd5 || response[5] != 16)
        return Fault("not an MD5 response");
    // The digest covers Identifier, password and challenge in this order. identifier_ can stand
    // for the response's own Identifier because Handle has already found them equal.
    std::vector<uint8_t> input = {identifier_};
    input.insert(input.end(), config_.password.begin(), config_.password.end());
    input.insert(input.end(), challenge_.begin(), challenge_.end());
    observed_.verified = OracleDigest("MD5", input) == std::vector<uint8_t>(response.begin() + 6, response.begin() + 22);
    return Verdict(observed_.verified);
}

TunnelVerdict InnerEapServer::CheckMsChapV2(const std::vector<uint8_t>& response) {
    // The minimum of 59 is the EAP header with its type (5), the MS-CHAPv2 header (4), the size
    // byte and its 49-byte value. That value holds the peer challenge at 10 to 25, 8 bytes not
    // read here, the NT response at 34 to 57 and one last byte, so the name starts at 59.
    if (response.size() < 5 + 4 + 1 + 49 || response[4] != kEapTypeMsChapV2 || response[5] != kMsChapResponse ||
        response[9] != 49)
        return Fault("not an MS-CHAPv2 response");
    std::vector<uint8_t> peerChallenge(response.begin() + 10, response.begin() + 26);
    std::vector<uint8_t> ntResponse(response.begin() + 34, response.begin() + 58);
    std::string name(response.begin() + 59, response.end());
    if (size_t slash = name.rfind('\\'); slash != std::string::npos) name = name.substr(slash + 1);
    observed_.verified = name == config_.userName &&
                         ntResponse == OracleNtResponse(challenge_, peerChallenge, name, config_.password);
    if (observed_.verified && config_.successWithoutProof) return Verdict(true);
    std::string message;
    if (observed_.verified) {
        stage_ = Stage::MsChapSuccessAck;
        message = OracleAuthenticatorResponse(config_.password, ntResponse, peerChallenge, challenge_, name) +
                  " M=Welcome";
    } else {
        // Wrong credentials are not refused at once: the client must first acknowledge this
        // Failure, and then Verdict rejects. R=0 tells it that no retry is allowed.
        stage_ = Stage::MsChapFailureAck;
        message = "E=691 R=0 C=" + Hex(RandomBytes(16)) + " V=3 M=Authentication failed";
    }
    const size_t msLength = 4 + message.size();
    // Returns the MS-CHAPv2 identifier of the response, a field separate from the EAP Identifier
    // that Request assigns.
    std::vector<uint8_t> data = {observed_.verified ? kMsChapSuccess : kMsChapFailure, response[6],
                                 (uint8_t)(msLength >> 8), (uint8_t)msLength};
    data.insert(data.end(), message.begin(), message.end());
    return Request(kEapTypeMsChapV2, data);
}

TunnelVerdict InnerEapServer::Handle(const std::vector<Avp>& avps) {
    const Avp* message = nullptr;
    const Avp* state = nullptr;
    for (const Avp& avp : avps) {
        // Vendors number their AVP codes separately, so a vendor AVP with the code of EAP-Message
        // or State must not be taken for one.
        if (avp.flags & kAvpFlagVendor) continue;
        if (avp.code == kAvpEapMessage) {
            message = &avp;
            observed_.eapMessageFlags.push_back(avp.flags);
        }
        if (avp.code == kAvpMessageAuthenticator) observed_.messageAuthenticatorFlags.push_back(avp.flags);
        if (avp.code == kAvpState) state = &avp;
    }
    // Tested before the check for a missing EAP-Message, since in this stage an empty batch is the
    // right answer.
    if (stage_ == Stage::InnerSuccessAck) {
        // The client acknowledges the inner Success without tunnel data.
        if (!avps.empty()) return Fault("tunnel data in answer to the inner Success");
        stage_ = Stage::Done;
        return TunnelVerdict{TunnelVerdict::Accept, {}};
    }
    if (message == nullptr) return Fault("no EAP-Message");
    const std::vector<uint8_t>& packet = message->data;
    // Five bytes are the header and the type. The length field must match the AVP's data exactly,
    // so a fragment or trailing bytes end the conversation.
    if (packet.size() < 5 || packet[0] != EAP_RESPONSE || (size_t)((packet[2] << 8) | packet[3]) != packet.size())
        return Fault("the EAP-Message is not one whole Response");
    if (stage_ == Stage::Identity) {
        if (packet[4] != EAP_TYPE_IDENTITY) return Fault("the conversation does not open with the identity");
        observed_.identity.assign(packet.begin() + 5, packet.end());
        // The opening identity answers no request from this server, so its Identifier is recorded
        // rather than compared.
        observed_.identityIdentifier = packet[1];
        observed_.identityCarriedState = state != nullptr;
        if (config_.identityAndNotification) {
            stage_ = Stage::IdentityAgain;
            return Request(EAP_TYPE_IDENTITY, {});
        }
        return AfterIdentity();
    }
    std::string echoed = state ? std::string(state->data.begin(), state->data.end()) : std::string();
    // Once a State has been sent, the client must return exactly that value; before that it must
    // send none. The outcome is recorded and does not stop the conversation.
    observed_.stateEchoed.push_back(stateSent_ ? (state != nullptr && echoed == lastState_) : state == nullptr);
    if (packet[1] != identifier_) return Fault("the Response answers another Identifier");
    switch (stage_) {
        case Stage::IdentityAgain:
            if (packet[4] != EAP_TYPE_IDENTITY) return Fault("no identity for the Identity Request");
            observed_.repeatedIdentity.assign(packet.begin() + 5, packet.end());
            stage_ = Stage::Notification;
            return Request(2, {'H', 'e', 'l', 'l', 'o'});
        case Stage::Notification:
            if (packet[4] != 2 || packet.size() != 5) return Fault("no empty Notification response");
            observed_.notificationAnswered = true;
            return AfterIdentity();
        case Stage::Nak:
            // Stored before the check, so a test can see the packet even when it is refused.
            observed_.nak = packet;
            if (packet[4] != EAP_TYPE_NAK || packet.size() != 6) return Fault("no Nak for the other type");
            if (packet[5] != config_.method) return Verdict(false);  // it wants a method the server will not run
            return MethodRequest();
        case Stage::Method:
            return config_.method == kEapTypeMd5 ? CheckMd5(packet) : CheckMsChapV2(packet);
        case Stage::MsChapSuccessAck:
            if (packet.size() != 6 || packet[4] != kEapTypeMsChapV2 || packet[5] != kMsChapSuccess)
                return Fault("no MS-CHAPv2 Success response");
            return Verdict(true);
        case Stage::MsChapFailureAck:
            if (packet.size() != 6 || packet[4] != kEapTypeMsChapV2 || packet[5] != kMsChapFailure)
                return Fault("no MS-CHAPv2 Failure response");
            return Verdict(false);
        default:
            return Fault("a message after the end of the conversation");
    }
}

}  // namespace nbk_test
