// Watches the server's side of the EAP-TTLS conversation, as far as the
// framework can see it, to tell a resumed TLS session from a full one: the
// server's first flight of a resumed handshake carries its ChangeCipherSpec.
#pragma once

#include "framework/capi_digest.h"

struct TtlsFlightObserver {
    Bytes Flight;           // the server flight being reassembled
    bool FirstFlightSeen = false;
    bool Resumed = false;   // the first flight held a ChangeCipherSpec
    bool Certificate = false;  // the first flight held a Certificate message
};

// One EAP packet from the server.
void ObserveServerPacket(TtlsFlightObserver* observer, const Bytes& eap);
