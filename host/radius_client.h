// The UDP side of the RADIUS conversation: one socket towards one server,
// requests retransmitted on a timeout a bounded number of times, and replies
// believed only when their authenticators check out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/radius_packet.h"

struct RadiusServerAddress {
    std::string Host;  // numeric IPv4 or IPv6 address
    uint16_t Port;
};

struct RadiusClient {
    int Socket;
    std::string Peer;  // HOST:PORT ([HOST]:PORT for IPv6), for messages
    std::string Secret;
    uint32_t TimeoutMs;
    uint32_t Tries;
    // The socket's receive time-out is TimeoutMs: the first wait of a try is
    // one blocking receive instead of a poll and a receive.
    bool ReceiveTimesOut;
    uint8_t NextIdentifier;
    // Counters of what was dropped, for diagnostics.
    uint32_t Retransmissions;
    uint32_t DroppedReplies;
    uint32_t UnverifiedReplies;  // of those: replies that failed the authenticator checks
    // Where retransmissions and dropped replies are reported as they happen;
    // null: not reported.
    FILE* Report;
};

enum RadiusExchangeStatus {
    RADIUS_EXCHANGE_OK = 0,
    RADIUS_EXCHANGE_BAD_ADDRESS,
    RADIUS_EXCHANGE_SOCKET_FAILED,
    RADIUS_EXCHANGE_ENCODE_FAILED,
    RADIUS_EXCHANGE_TIMEOUT,  // no acceptable reply after every try
    RADIUS_EXCHANGE_REFUSED,  // the server's host says nothing listens on the port (ICMP port unreachable)
};

const char* RadiusExchangeStatusText(RadiusExchangeStatus status);

RadiusExchangeStatus OpenRadiusClient(const RadiusServerAddress& server, const std::string& secret,
                                      uint32_t timeoutMs, uint32_t tries, RadiusClient* client);
void CloseRadiusClient(RadiusClient* client);

// Sends `request` (Code and Attributes used; the Identifier and Request
// Authenticator are chosen here and written back into it) and waits for its
// verified reply. The wire form of the reply is kept for key decryption.
RadiusExchangeStatus ExchangeRadius(RadiusClient* client, RadiusPacket* request, RadiusPacket* reply);
