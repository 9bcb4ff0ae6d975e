// TLS 1.0 records for 3DES-EDE-CBC with HMAC-SHA1, and the EAP-TTLS Response
// that carries them.
#pragma once

#include "platform/win32.h"
#include "tls/tls_wire.h"

constexpr BYTE TTLS_FLAG_LENGTH_INCLUDED = 0x80;
constexpr BYTE TTLS_FLAG_MORE_FRAGMENTS = 0x40;
constexpr BYTE TTLS_FLAG_START = 0x20;
constexpr DWORD TTLS_HEADER_SIZE = 6;
constexpr DWORD TTLS_LENGTH_FIELD_SIZE = 4;

// Every buffer handed out below is a new LocalAlloc block the caller frees
// with LocalFree; on failure the out pointer is nullptr and the length 0.

// `record` is a plaintext record (5-byte header and plaintext). Increments
// *clientSequence and returns the MACed, padded and encrypted fragment.
DWORD ProtectRecord(HCRYPTPROV provider, HCRYPTKEY clientWriteKey, DWORD macLength, ALG_ID macAlgorithm,
                    const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* record, DWORD recordLength,
                    BYTE** fragment, DWORD* fragmentLength);

// A whole type-22 (handshake) or type-23 (application data) record carrying
// `data`, protected when `protect` is set.
DWORD BuildHandshakeRecord(HCRYPTPROV provider, HCRYPTKEY clientWriteKey, ALG_ID macAlgorithm, DWORD macLength,
                           const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* message,
                           DWORD messageLength, BYTE** record, DWORD* recordLength, BOOL protect);
DWORD BuildApplicationRecord(HCRYPTPROV provider, HCRYPTKEY clientWriteKey, ALG_ID macAlgorithm, DWORD macLength,
                             const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* data, DWORD dataLength,
                             BYTE** record, DWORD* recordLength, BOOL protect);

// Decrypts and checks one protected server fragment of `recordType`; on
// success *serverSequence is incremented and the plaintext returned.
DWORD UnprotectRecord(HCRYPTPROV provider, HCRYPTKEY serverWriteKey, DWORD macLength, ALG_ID macAlgorithm,
                      const BYTE* serverMacSecret, DWORD* serverSequence, BYTE recordType, const BYTE* fragment,
                      DWORD fragmentLength, BYTE** plaintext, DWORD* plaintextLength);

// Zeroes the whole send buffer and writes an empty Response with L set.
// ERROR_NOT_ENOUGH_MEMORY when the buffer cannot hold the header and the TLS
// Message Length field.
DWORD StartTtlsResponse(BYTE identifier, BYTE* sendBuffer, DWORD capacity);

// Appends TLS data to the Response in the send buffer, updating its Length
// and TLS Message Length; ERROR_NOT_ENOUGH_MEMORY (nothing written) when it
// does not fit.
DWORD AppendTlsData(const BYTE* data, DWORD length, BYTE* sendBuffer, DWORD capacity);

// The 6-byte acknowledgement: 2, identifier, length 6, type 21, flags 0.
DWORD BuildTtlsAck(BYTE identifier, BYTE* sendBuffer, DWORD capacity);
