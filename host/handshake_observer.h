// What the framework can see of the TLS handshake carried in EAP-TTLS: the
// session identifier the client offered, the one the server chose, and
// whether the server sent its certificate. That tells a resumed handshake from
// a full one without looking inside the module. It also sees the hellos in
// the clear: the versions and suites offered and chosen, the extended master
// secret, and an alert by which the server refused the client's hello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TlsHelloSummary {
    uint16_t OfferedVersion;  // 0x0303 for TLS 1.2; 0 before a ClientHello
    std::vector<uint16_t> OfferedSuites;
    bool OfferedExtendedMasterSecret;
    uint16_t ServerVersion;  // 0 before a ServerHello
    uint16_t ServerSuite;
    bool ServerExtendedMasterSecret;
    bool AlertSeen;  // a plaintext alert in the server's first flight
    uint8_t AlertLevel;
    uint8_t AlertDescription;
};

struct HandshakeObservation {
    TlsHelloSummary Hello;
    std::vector<uint8_t> OfferedSessionId;
    std::vector<uint8_t> ServerSessionId;
    bool ClientHelloSeen;
    bool ServerHelloSeen;
    bool ServerCertificateSeen;
    std::vector<std::vector<uint8_t>> ServerCertificates;  // DER, in the order sent
    // Server's first flight, joined from its fragments.
    std::vector<uint8_t> ServerFlight;
    bool ServerFlightComplete;
    uint32_t ServerFragments;  // EAP-TTLS packets the first flight came in
};

void ResetObservation(HandshakeObservation* observation);
// An EAP packet from the client (the module) or from the server.
void ObserveClientPacket(HandshakeObservation* observation, const uint8_t* eap, size_t length);
void ObserveServerPacket(HandshakeObservation* observation, const uint8_t* eap, size_t length);
// The server resumed the offered session.
bool HandshakeResumed(const HandshakeObservation& observation);
