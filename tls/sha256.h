// The module's own SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for the
// TLS 1.2 PRF and handshake hash where the provider has no CALG_SHA_256 (the
// device's enhanced provider has none).
#pragma once

#include "platform/win32.h"

constexpr DWORD SHA256_HASH_SIZE = 32;
constexpr DWORD SHA256_BLOCK_SIZE = 64;

struct Sha256State {
    DWORD H[8];
    BYTE Block[SHA256_BLOCK_SIZE];
    DWORD Used;        // bytes waiting in Block
    DWORD BitsLow;     // message length in bits, low and high words
    DWORD BitsHigh;
};

void Sha256Start(Sha256State* state);
void Sha256Add(Sha256State* state, const BYTE* data, DWORD length);
// Writes the 32-byte digest and clears the state.
void Sha256Finish(Sha256State* state, BYTE* digest);
void Sha256(const BYTE* data, DWORD length, BYTE* digest);

// An HMAC-SHA256 key made ready once: both padded blocks already hashed.
struct HmacSha256Key {
    Sha256State Inner;
    Sha256State Outer;
};

void PrepareHmacSha256(const BYTE* key, DWORD keyLength, HmacSha256Key* prepared);
// HMAC of the parts one after another; `output` (32 bytes) may overlap them.
void HmacSha256Parts(const HmacSha256Key* prepared, const BYTE* first, DWORD firstLength, const BYTE* second,
                     DWORD secondLength, BYTE* output);
void HmacSha256(const BYTE* key, DWORD keyLength, const BYTE* data, DWORD length, BYTE* output);
// Clears a prepared key.
void WipeHmacSha256(HmacSha256Key* prepared);
