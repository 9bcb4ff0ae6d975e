// Processing of everything the server sends: its records and, inside them,
// its handshake messages.
#pragma once

#include "method/eap_session.h"
#include "tls/record_layer.h"

enum TlsHandshakeType : BYTE {
    TLS_HELLO_REQUEST = 0,
    TLS_CLIENT_HELLO = 1,
    TLS_SERVER_HELLO = 2,
    TLS_CERTIFICATE = 11,
    TLS_SERVER_KEY_EXCHANGE = 12,
    TLS_CERTIFICATE_REQUEST = 13,
    TLS_SERVER_HELLO_DONE = 14,
    TLS_CLIENT_KEY_EXCHANGE = 16,
    TLS_FINISHED = 20,
};

constexpr DWORD TLS_HANDSHAKE_HEADER_SIZE = 4;

// Walks the records of one reassembled message; stops at the first error.
DWORD ProcessTlsRecords(EapSession* session, const BYTE* message, DWORD length);

// Walks the handshake messages of one record's plaintext, then adds the
// whole payload to the transcript whatever the outcome.
DWORD ProcessHandshakeData(EapSession* session, const BYTE* payload, DWORD length);
