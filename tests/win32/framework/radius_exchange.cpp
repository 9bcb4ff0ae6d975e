/*
 * Sends one EAP packet at a time to a RADIUS server on the loopback address and accepts only a
 * reply computed with the shared secret. OpenRadiusPeer must succeed before ExchangeEap, and
 * CloseRadiusPeer ends the peer. ExchangeEap builds and signs the request, sends it, and passes
 * the first matching datagram to CheckReply, which verifies the header digest before
 * ReadAttributes fills the reply and decrypts its keys. The request's random authenticator enters
 * both digests and the key decryption, so the request bytes must stay unchanged until the reply is
 * checked.
 */
#include "framework/radius_exchange.h"

#include <ws2tcpip.h>

#include <algorithm>

namespace {

constexpr BYTE ATTR_USER_NAME = 1;
constexpr BYTE ATTR_VENDOR_SPECIFIC = 26;
constexpr BYTE ATTR_STATE = 24;
constexpr BYTE ATTR_EAP_MESSAGE = 79;
constexpr BYTE ATTR_MESSAGE_AUTHENTICATOR = 80;
constexpr DWORD VENDOR_MICROSOFT = 311;
constexpr BYTE MS_MPPE_SEND_KEY = 16;
constexpr BYTE MS_MPPE_RECV_KEY = 17;
constexpr size_t kHeaderSize = 20;
constexpr size_t kAuthenticatorOffset = 4;
constexpr size_t kAuthenticatorSize = 16;
constexpr size_t kMaxPacket = 4096;
constexpr size_t kMaxAttributeValue = 253;
constexpr DWORD kReplyTimeoutMs = 3000;
constexpr int kTries = 3;

// The length byte counts the two header bytes as well, so a 16-byte value is written with 18. The
// value must not exceed 253 bytes, or the count no longer fits in the byte.
void AppendAttribute(Bytes* packet, BYTE type, const BYTE* value, size_t length) {
    packet->push_back(type);
    packet->push_back((BYTE)(2 + length));
    packet->append(value, length);
}

// RFC 2548 section 2.4.2: salt, then the key length, the key and padding
// hidden under MD5(secret + request authenticator + salt) chained by block.
bool DecryptMppeKey(const Bytes& secret, const BYTE* requestAuthenticator, const BYTE* value, size_t length,
                    Bytes* key) {
    // Two salt bytes and at least one whole block. A 32-byte key with its length byte takes 33
    // bytes, padded to 48, so its value is 50 bytes long.
    if (length < 2 + 16 || (length - 2) % 16 != 0) return false;
    Bytes chain = Bytes(requestAuthenticator, kAuthenticatorSize) + Bytes(value, 2);
    Bytes plain;
    for (size_t at = 2; at < length; at += 16) {
        Bytes mask = Md5(secret + chain);
        if (mask.size() != 16) return false;
        for (size_t i = 0; i < 16; ++i) plain.push_back((BYTE)(value[at + i] ^ mask[i]));
        // From the second block on, the mask depends on the previous encrypted block, not on its
        // plain text.
        chain = Bytes(value + at, 16);
    }
    // The first plain byte is the key length. For a 32-byte key it is 32, and 33 fits in the 48
    // plain bytes; the 15 bytes of padding are left out.
    if (plain.empty() || plain[0] == 0 || (size_t)plain[0] + 1 > plain.size()) return false;
    *key = plain.substr(1, plain[0]);
    return true;
}

// The attributes of a reply whose header and length have been checked.
bool ReadAttributes(const Bytes& secret, const BYTE* requestAuthenticator, const Bytes& packet, RadiusReply* reply,
                    size_t* messageAuthenticatorAt, std::string* error) {
    *messageAuthenticatorAt = 0;
    for (size_t at = kHeaderSize; at < packet.size();) {
        // Two bytes must remain before the length byte is read. A length below 2 would wrap the
        // value length and could keep the loop from advancing.
        if (packet.size() - at < 2 || packet[at + 1] < 2 || packet[at + 1] > packet.size() - at) {
            *error = "malformed attribute in the reply";
            return false;
        }
        BYTE type = packet[at];
        const BYTE* value = packet.data() + at + 2;
        size_t length = packet[at + 1] - 2;
        // An EAP packet over 253 bytes spans several attributes, so the pieces are joined in
        // packet order.
        if (type == ATTR_EAP_MESSAGE) reply->Eap.append(value, length);
        if (type == ATTR_STATE) reply->State.assign(value, length);
        if (type == ATTR_MESSAGE_AUTHENTICATOR) {
            if (length != 16) {
                *error = "Message-Authenticator of the wrong size";
                return false;
            }
            *messageAuthenticatorAt = at + 2;
        }
        // Four bytes of vendor id, then the vendor type and vendor length. Shorter values and
        // other vendors are skipped, not treated as errors.
        if (type == ATTR_VENDOR_SPECIFIC && length >= 6) {
            DWORD vendor = (DWORD)value[0] << 24 | (DWORD)value[1] << 16 | (DWORD)value[2] << 8 | value[3];
            BYTE vendorType = value[4];
            size_t vendorLength = value[5];
            // The vendor length counts its own two bytes but not the vendor id, hence length - 4.
            // A 50-byte hidden key gives a vendor length of 52 and a length of 56.
            if (vendor == VENDOR_MICROSOFT && vendorLength >= 2 && vendorLength <= length - 4 &&
                (vendorType == MS_MPPE_SEND_KEY || vendorType == MS_MPPE_RECV_KEY)) {
                Bytes* key = vendorType == MS_MPPE_SEND_KEY ? &reply->SendKey : &reply->ReceiveKey;
                if (!DecryptMppeKey(secret, requestAuthenticator, value + 6, vendorLength - 2, key)) {
                    *error = "an MS-MPPE key does not decrypt";
                    return false;
                }
            }
        }
        at += 2 + length;
    }
    return true;
}

// Response Authenticator, then Message-Authenticator (required with EAP).
bool CheckReply(const Bytes& secret, const Bytes& request, const Bytes& packet, RadiusReply* reply,
                std::string* error) {
    const BYTE* requestAuthenticator = request.data() + kAuthenticatorOffset;
    Bytes signedCopy = packet;
    // The server computes its digest with the request's authenticator in this field and then
    // overwrites it, so the check has to put the request's bytes back first.
    signedCopy.replace(kAuthenticatorOffset, kAuthenticatorSize, requestAuthenticator, kAuthenticatorSize);
    if (Md5(signedCopy + secret) != packet.substr(kAuthenticatorOffset, kAuthenticatorSize)) {
        *error = "Response Authenticator does not match";
        return false;
    }
    // Zero can mean absent because attributes start at offset 20, which puts the earliest value at
    // 22.
    size_t authenticatorAt = 0;
    if (!ReadAttributes(secret, requestAuthenticator, packet, reply, &authenticatorAt, error)) return false;
    if (authenticatorAt == 0) {
        if (!reply->Eap.empty()) {
            *error = "EAP without a Message-Authenticator";
            return false;
        }
        return true;
    }
    Bytes expected = packet.substr(authenticatorAt, 16);
    // The HMAC covers the reply with its own 16 bytes zeroed and the request's authenticator still
    // in the header, so signedCopy is reused from the first check.
    signedCopy.replace(authenticatorAt, 16, 16, 0);
    if (HmacMd5(secret, signedCopy) != expected) {
        *error = "Message-Authenticator does not match";
        return false;
    }
    return true;
}

}  // namespace

bool OpenRadiusPeer(unsigned short port, const Bytes& secret, RadiusPeer* peer, std::string* error) {
    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        *error = "Winsock does not start";
        return false;
    }
    peer->Socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (peer->Socket == INVALID_SOCKET) {
        *error = "no UDP socket: " + std::to_string(WSAGetLastError());
        // Balances the successful WSAStartup, and comes after the socket error has been read
        // because a further Winsock call may change it.
        WSACleanup();
        return false;
    }
    // Without a time-out recvfrom could block forever and no retransmission would happen. Winsock
    // takes this option as a DWORD of milliseconds.
    DWORD timeout = kReplyTimeoutMs;
    setsockopt(peer->Socket, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof(timeout));
    peer->Server.sin_family = AF_INET;
    peer->Server.sin_port = htons(port);
    peer->Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer->Secret = secret;
    RandomBytes(&peer->NextId, 1);
    return true;
}

void CloseRadiusPeer(RadiusPeer* peer) {
    // INVALID_SOCKET marks a closed peer, so a second call, or one after a failed open, does not
    // unbalance WSACleanup.
    if (peer->Socket == INVALID_SOCKET) return;
    closesocket(peer->Socket);
    peer->Socket = INVALID_SOCKET;
    WSACleanup();
}

bool ExchangeEap(RadiusPeer* peer, const std::string& userName, const Bytes& eap, const Bytes& state,
                 RadiusReply* reply, std::string* error) {
    Bytes request(kHeaderSize, 0);
    request[0] = RADIUS_ACCESS_REQUEST;
    // The identifier is used up even if the request fails later; as a byte it wraps from 255 to 0.
    request[1] = peer->NextId++;
    if (!RandomBytes(request.data() + kAuthenticatorOffset, kAuthenticatorSize)) {
        *error = "no random authenticator";
        return false;
    }
    AppendAttribute(&request, ATTR_USER_NAME, (const BYTE*)userName.data(), userName.size());
    // A 600-byte packet becomes values of 253, 253 and 94 bytes; an empty one adds no attribute.
    for (size_t at = 0; at < eap.size(); at += kMaxAttributeValue)
        AppendAttribute(&request, ATTR_EAP_MESSAGE, eap.data() + at, std::min(kMaxAttributeValue, eap.size() - at));
    if (!state.empty()) AppendAttribute(&request, ATTR_STATE, state.data(), state.size());
    // Taken before the append, this is where the value will start, past the type and length bytes.
    const size_t authenticatorAt = request.size() + 2;
    const BYTE zeros[16] = {};
    AppendAttribute(&request, ATTR_MESSAGE_AUTHENTICATOR, zeros, sizeof(zeros));
    if (request.size() > kMaxPacket) {
        *error = "Access-Request too long";
        return false;
    }
    // The HMAC covers the header, so the final length goes in before signing, high byte first: 300
    // is written as 1, 44.
    request[2] = (BYTE)(request.size() >> 8);
    request[3] = (BYTE)request.size();
    Bytes signature = HmacMd5(peer->Secret, request);
    if (signature.size() != 16) {
        *error = "HMAC-MD5 failed";
        return false;
    }
    request.replace(authenticatorAt, 16, signature);

    // Every attempt sends the same bytes, so a late answer to an earlier one still matches.
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (sendto(peer->Socket, (const char*)request.data(), (int)request.size(), 0, (const sockaddr*)&peer->Server,
                   sizeof(peer->Server)) != (int)request.size()) {
            *error = "sendto failed: " + std::to_string(WSAGetLastError());
            return false;
        }
        for (;;) {
            BYTE buffer[kMaxPacket];
            sockaddr_in from = {};
            int fromSize = sizeof(from);
            int received = recvfrom(peer->Socket, (char*)buffer, sizeof(buffer), 0, (sockaddr*)&from, &fromSize);
            if (received == SOCKET_ERROR) break;  // time-out: send again
            // Only the server, only an answer to this request; others are dropped.
            if (from.sin_addr.s_addr != peer->Server.sin_addr.s_addr || from.sin_port != peer->Server.sin_port)
                continue;
            if (received < (int)kHeaderSize || buffer[1] != request[1]) continue;
            // The length field, not the datagram size, bounds the packet; bytes beyond it are
            // ignored.
            size_t length = (size_t)buffer[2] << 8 | buffer[3];
            if (length < kHeaderSize || length > (size_t)received) {
                *error = "reply length field out of range";
                return false;
            }
            *reply = RadiusReply{};
            reply->Code = buffer[0];
            // The first matching datagram ends the exchange even if its check fails, and the reply
            // may then be partly filled.
            return CheckReply(peer->Secret, request, Bytes(buffer, length), reply, error);
        }
    }
    *error = "no reply from the server";
    return false;
}
