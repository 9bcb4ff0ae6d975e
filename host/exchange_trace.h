// The debug view of `connect -v`: each RADIUS packet by attribute name, the
// EAP packet inside it with its EAP-TTLS flags and fragment sizes, the TLS
// records and handshake messages once a message is whole, the server's
// certificates, the suite and whether the session was resumed. Level 2 adds
// hex dumps of the EAP packets. The tunnel's own conversation is shown as
// host/tunnel_view.h says. Values that are secret (User-Password,
// MS-MPPE keys, Message-Authenticator) are named with their size only; what
// follows a ChangeCipherSpec is shown as protected records of a size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/radius_packet.h"
#include "host/tunnel_view.h"

struct ExchangeTrace {
    int Level;  // 0: off
    FILE* Out;
    // One EAP-TTLS message per direction, joined from its fragments.
    std::vector<uint8_t> Pending[2];
    bool Protected[2];  // a ChangeCipherSpec went this way
    TunnelView Tunnel;  // the inner conversation, opened with the module's master secret
};

void OpenTrace(ExchangeTrace* trace, int level, FILE* out);
void TraceRadius(ExchangeTrace* trace, bool fromServer, const RadiusPacket& packet);
void TraceEap(ExchangeTrace* trace, bool fromServer, const uint8_t* eap, size_t length);
void TraceNote(ExchangeTrace* trace, const char* text);
// A UserData block the module handed over: its master secret opens the
// tunnel for the view.
void TraceUserData(ExchangeTrace* trace, const std::vector<uint8_t>& block);
// Wipes what the view held of the tunnel's secrets.
void CloseTrace(ExchangeTrace* trace);

// Printable text in quotes, or its size when it holds anything else.
std::string TracePrintable(const std::vector<uint8_t>& value);
void TraceHexDump(FILE* out, const char* indent, const uint8_t* bytes, size_t length);
