// TLS records with a CBC cipher and an HMAC (TLS 1.0: the CBC chain carried
// from record to record; TLS 1.2: a fresh explicit IV in every record), and
// the EAP-TTLS Response that carries them.
#pragma once

#include "platform/win32.h"
#include "tls/tls_wire.h"

struct EapSession;

constexpr BYTE TTLS_FLAG_LENGTH_INCLUDED = 0x80;
constexpr BYTE TTLS_FLAG_MORE_FRAGMENTS = 0x40;
constexpr BYTE TTLS_FLAG_START = 0x20;
constexpr DWORD TTLS_HEADER_SIZE = 6;
constexpr DWORD TTLS_LENGTH_FIELD_SIZE = 4;

// What protects the records one side sends: the key with its CBC chain, the
// MAC and the sequence number, all kept in the session, and the shape the
// version and the suite give its records.
struct RecordDirection {
    HCRYPTPROV Provider;
    HCRYPTKEY Key;
    ALG_ID MacAlgorithm;
    const BYTE* MacSecret;
    DWORD MacLength;  // bytes of the MAC and of the MAC secret
    // Sending: the last number used (0xFFFFFFFF before the first record).
    // Receiving: the number the next record must carry.
    DWORD* Sequence;
    DWORD BlockSize;    // the cipher's block: 8 (3DES) or 16 (AES)
    BYTE VersionMinor;  // of the record headers; from TLS 1.1 on, every record starts with its IV
};

// The client's records (ClientWriteKey, ClientMacSecret, ClientSequence) and
// the server's (ServerWriteKey, ServerMacSecret, ServerSequence), at the
// negotiated version (TLS 1.0 before the ServerHello).
RecordDirection ClientDirection(EapSession* session);
RecordDirection ServerDirection(EapSession* session);

// Every buffer handed out below is a new LocalAlloc block the caller frees
// with LocalFree; on failure the out pointer is nullptr and the length 0.

// `record` is a plaintext record (5-byte header and plaintext). Increments the
// sequence number and returns the MACed, padded and encrypted fragment.
DWORD ProtectRecord(const RecordDirection* direction, const BYTE* record, DWORD recordLength, BYTE** fragment,
                    DWORD* fragmentLength);

// A whole type-22 (handshake) or type-23 (application data) record carrying
// `data`, protected when `protect` is set.
DWORD BuildHandshakeRecord(const RecordDirection* direction, const BYTE* message, DWORD messageLength, BYTE** record,
                           DWORD* recordLength, bool protect);
DWORD BuildApplicationRecord(const RecordDirection* direction, const BYTE* data, DWORD dataLength, BYTE** record,
                             DWORD* recordLength, bool protect);

// Decrypts and checks one protected fragment of `recordType`; on success the
// sequence number is incremented and the plaintext returned.
DWORD UnprotectRecord(const RecordDirection* direction, BYTE recordType, const BYTE* fragment, DWORD fragmentLength,
                      BYTE** plaintext, DWORD* plaintextLength);

// Zeroes the whole send buffer and writes an empty Response with L set.
// ERROR_NOT_ENOUGH_MEMORY when the buffer cannot hold the header and the TLS
// Message Length field.
DWORD StartTtlsResponse(BYTE identifier, BYTE* sendBuffer, DWORD capacity);

// Appends TLS data to the Response in the send buffer, updating its Length
// and TLS Message Length; ERROR_NOT_ENOUGH_MEMORY (nothing written) when it
// does not fit.
DWORD AppendTlsData(const BYTE* data, DWORD length, BYTE* sendBuffer, DWORD capacity);

// Appends one record of `type` carrying `data` to the Response, as
// AppendTlsData would append what BuildHandshakeRecord or
// BuildApplicationRecord builds, but protected in place in the send buffer.
DWORD AppendTlsRecord(const RecordDirection* direction, BYTE type, const BYTE* data, DWORD length, bool protect,
                      BYTE* sendBuffer, DWORD capacity);

// A whole Response carrying one unprotected fatal alert record: the client's
// last word to a server it refuses before the key exchange.
// Identifier: the session's EapId.
DWORD BuildFatalAlertResponse(EapSession* session, BYTE description, BYTE* sendBuffer, DWORD capacity);

// The 6-byte acknowledgement: 2, identifier, length 6, type 21, flags 0.
DWORD BuildTtlsAck(BYTE identifier, BYTE* sendBuffer, DWORD capacity);
