// tls/: the module's TLS client (TLS 1.2, and TLS 1.0 with servers that
// speak nothing newer): records, handshake messages, keys.
//
// The wire values the engine speaks: content types, the versions, the
// extensions, and the sizes of the fixed fields.
#pragma once

#include "platform/win32.h"

constexpr BYTE TLS_CONTENT_CHANGE_CIPHER_SPEC = 20;
constexpr BYTE TLS_CONTENT_ALERT = 21;
constexpr BYTE TLS_CONTENT_HANDSHAKE = 22;
constexpr BYTE TLS_CONTENT_APPLICATION_DATA = 23;
constexpr BYTE TLS_VERSION_MAJOR = 3;
// TLS 1.0: the version of the ClientHello's record and of the fallback.
constexpr BYTE TLS_VERSION_MINOR = 1;
constexpr BYTE TLS_VERSION_MINOR_TLS10 = 1;
constexpr BYTE TLS_VERSION_MINOR_TLS12 = 3;
// The version the ClientHello offers, which the pre-master secret repeats.
constexpr BYTE TLS_OFFERED_VERSION_MINOR = TLS_VERSION_MINOR_TLS12;
constexpr DWORD TLS_RECORD_HEADER_SIZE = 5;
constexpr DWORD TLS_CIPHER_BLOCK_SIZE = 8;
constexpr DWORD TLS_MAX_CIPHER_BLOCK_SIZE = 16;
constexpr DWORD TLS_MAX_CIPHER_KEY_SIZE = 32;
constexpr DWORD TLS_HANDSHAKE_HEADER_SIZE = 4;
constexpr DWORD TLS_RANDOM_SIZE = 32;
constexpr DWORD TLS_PRE_MASTER_SECRET_SIZE = 48;
constexpr DWORD TLS_MAC_SECRET_SIZE = 20;
constexpr BYTE TLS_SUITE_RSA_3DES_EDE_CBC_SHA[2] = {0x00, 0x0A};
constexpr BYTE TLS_SUITE_DHE_DSS_3DES_EDE_CBC_SHA[2] = {0x00, 0x13};
constexpr BYTE TLS_SUITE_RSA_AES_128_CBC_SHA[2] = {0x00, 0x2F};
constexpr BYTE TLS_SUITE_RSA_AES_256_CBC_SHA[2] = {0x00, 0x35};
// The renegotiation SCSV (RFC 5746): this client never renegotiates.
constexpr BYTE TLS_SUITE_EMPTY_RENEGOTIATION_INFO_SCSV[2] = {0x00, 0xFF};

// Extensions (RFC 5246 7.4.1.4.1, RFC 7627, RFC 5746).
constexpr DWORD TLS_EXTENSION_SIGNATURE_ALGORITHMS = 0x000D;
constexpr DWORD TLS_EXTENSION_EXTENDED_MASTER_SECRET = 0x0017;
constexpr DWORD TLS_EXTENSION_RENEGOTIATION_INFO = 0xFF01;
constexpr DWORD TLS_VERIFY_DATA_SIZE = 12;
constexpr DWORD TLS_FINISHED_SIZE = 16;
constexpr DWORD TLS_IV_SIZE = 8;
constexpr BYTE TLS_ALERT_LEVEL_FATAL = 2;

enum TlsAlertDescription : BYTE {
    TLS_ALERT_BAD_CERTIFICATE = 42,
    TLS_ALERT_CERTIFICATE_REVOKED = 44,
    TLS_ALERT_CERTIFICATE_EXPIRED = 45,
    TLS_ALERT_CERTIFICATE_UNKNOWN = 46,
    TLS_ALERT_UNKNOWN_CA = 48,
    TLS_ALERT_ACCESS_DENIED = 49,
};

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
