// Processing of everything the server sends: its records and, inside them,
// its handshake messages.
#pragma once

#include "method/eap_session.h"
#include "tls/record_layer.h"

// Takes the plaintext of one authentic application-data record: the tunnel's
// data, which the TLS engine passes on without looking into it.
typedef DWORD (*TunnelDataHandler)(EapSession* session, const BYTE* data, DWORD length);

// Walks the records of one reassembled message; stops at the first error.
// Application data goes to `onTunnelData`.
DWORD ProcessTlsRecords(EapSession* session, const BYTE* message, DWORD length, TunnelDataHandler onTunnelData);

// Walks the handshake messages of one record's plaintext, then adds the
// whole payload to the transcript whatever the outcome.
DWORD ProcessHandshakeData(EapSession* session, const BYTE* payload, DWORD length);
