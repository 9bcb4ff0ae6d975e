// host/: the framework stand-in: it loads the method module, carries its EAP
// packets to a RADIUS server, keeps its blocks per connection; and the
// command line around it.
//
// The EAP, EAP-TTLS and TLS values the framework reads off the packets it
// carries, shared with the tests' EAP-TTLS server. Plain data, so that it
// includes nothing of the module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace eap_wire {

enum EapCode : uint8_t { EAP_REQUEST = 1, EAP_RESPONSE = 2, EAP_SUCCESS = 3, EAP_FAILURE = 4 };
enum EapType : uint8_t { EAP_TYPE_IDENTITY = 1, EAP_TYPE_NAK = 3, EAP_TYPE_TTLS = 21 };
constexpr size_t EAP_HEADER_SIZE = 4;  // code, identifier, length

// EAP-TTLS: the EAP header, the type and the flags, then with the L flag the
// four-byte TLS Message Length before the data.
enum TtlsFlag : uint8_t { TTLS_FLAG_LENGTH = 0x80, TTLS_FLAG_MORE = 0x40, TTLS_FLAG_START = 0x20 };
constexpr size_t TTLS_HEADER_SIZE = 6;
constexpr size_t TTLS_MESSAGE_LENGTH_SIZE = 4;

enum TlsRecordType : uint8_t {
    TLS_RECORD_CHANGE_CIPHER_SPEC = 20,
    TLS_RECORD_ALERT = 21,
    TLS_RECORD_HANDSHAKE = 22,
};
enum TlsHandshakeType : uint8_t { TLS_CLIENT_HELLO = 1, TLS_SERVER_HELLO = 2, TLS_CERTIFICATE = 11 };
constexpr uint8_t TLS_VERSION_MAJOR = 3;
constexpr uint8_t TLS_VERSION_MINOR = 1;
constexpr size_t TLS_RECORD_HEADER_SIZE = 5;     // type, version, length
constexpr size_t TLS_RANDOM_SIZE = 32;
constexpr size_t TLS_SESSION_ID_MAX = 32;
constexpr uint16_t TLS_EXTENSION_EXTENDED_MASTER_SECRET = 0x0017;

}  // namespace eap_wire
