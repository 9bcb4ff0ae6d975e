// The cipher suites the client can speak, one row each, in the order the
// ClientHello offers them; the record protection of both directions is
// built from the row the server chose.
#pragma once

#include "platform/win32.h"
#include "tls/tls_wire.h"

enum TlsKeyExchange : DWORD {
    TLS_KEY_EXCHANGE_RSA = 1,
};

struct TlsCipherSuite {
    BYTE Id[2];
    const char* Name;  // the suite's registered name
    TlsKeyExchange KeyExchange;
    ALG_ID CipherAlgorithm;
    DWORD CipherKeyLength;  // bytes
    DWORD BlockSize;        // bytes
    ALG_ID MacAlgorithm;
    DWORD MacLength;  // bytes of the MAC and of its secret
    BYTE MinimumVersionMinor;
};

extern const TlsCipherSuite TLS_CIPHER_SUITES[];
extern const DWORD TLS_CIPHER_SUITE_COUNT;

// Bit i stands for TLS_CIPHER_SUITES[i].
constexpr DWORD CipherSuiteBit(DWORD index) { return 1u << index; }

// The row of `id`; *index (when asked for) its position. Null for a suite
// not in the table.
const TlsCipherSuite* FindCipherSuite(const BYTE* id, DWORD* index = nullptr);

// The suites whose algorithms the provider lists (PP_ENUMALGS), as bits;
// *sha256 tells whether it also lists CALG_SHA_256. 0 suites when the
// enumeration fails.
DWORD RunnableCipherSuites(HCRYPTPROV provider, BOOL* sha256);
