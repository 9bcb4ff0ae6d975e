// Processing of everything the server sends: its records and, inside them,
// its handshake messages.
#pragma once

#include "method/eap_session.h"
#include "tls/record_layer.h"


// Walks the records of one reassembled message; stops at the first error.
DWORD ProcessTlsRecords(EapSession* session, const BYTE* message, DWORD length);

// Walks the handshake messages of one record's plaintext, then adds the
// whole payload to the transcript whatever the outcome.
DWORD ProcessHandshakeData(EapSession* session, const BYTE* payload, DWORD length);
