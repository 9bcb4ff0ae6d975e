// The framework driver's RADIUS side (RFC 2865 with the EAP attributes of
// RFC 3579) over Winsock UDP: Access-Requests carrying EAP, replies checked
// by their Response Authenticator and Message-Authenticator, the MS-MPPE
// keys of an Access-Accept decrypted (RFC 2548).
#pragma once

#include <winsock2.h>

#include <string>

#include "framework/capi_digest.h"

constexpr BYTE RADIUS_ACCESS_REQUEST = 1;
constexpr BYTE RADIUS_ACCESS_ACCEPT = 2;
constexpr BYTE RADIUS_ACCESS_REJECT = 3;
constexpr BYTE RADIUS_ACCESS_CHALLENGE = 11;

struct RadiusPeer {
    SOCKET Socket = INVALID_SOCKET;
    sockaddr_in Server = {};
    Bytes Secret;
    BYTE NextId = 0;
};

struct RadiusReply {
    BYTE Code = 0;
    Bytes Eap;    // the EAP-Message attributes joined
    Bytes State;  // empty when the reply has none
    Bytes SendKey;     // MS-MPPE-Send-Key, decrypted; Access-Accept only
    Bytes ReceiveKey;  // MS-MPPE-Recv-Key, decrypted
};

// Winsock started and a UDP socket toward 127.0.0.1:port.
bool OpenRadiusPeer(unsigned short port, const Bytes& secret, RadiusPeer* peer, std::string* error);
void CloseRadiusPeer(RadiusPeer* peer);

// One Access-Request with `eap` (and `state` when not empty), retransmitted
// until a reply that passes every check arrives; false with a reason when
// none does.
bool ExchangeEap(RadiusPeer* peer, const std::string& userName, const Bytes& eap, const Bytes& state,
                 RadiusReply* reply, std::string* error);
