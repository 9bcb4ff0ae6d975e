// SHA-256 and HMAC-SHA256 in portable C++: no provider call, no allocation.
#include "tls/sha256.h"

#include "base/byte_order.h"
#include "base/secret_memory.h"

namespace {

// The state carries eight chaining words, a buffer for an incomplete block and a 64-bit count of
// message bits. Sha256Start must come first; Sha256Add compresses whole 64-byte blocks and buffers
// the remainder; Sha256Finish pads, writes the digest and wipes the state, so another message
// needs a fresh start. HMAC runs on the same calls: a prepared key is two states that have each
// absorbed one padded key block, and each MAC works on copies of them, so one key serves many
// messages.
const DWORD kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline DWORD Rotate(DWORD x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void Compress(DWORD* h, const BYTE* block) {
    DWORD w[64];
    for (DWORD i = 0; i < 16; ++i) w[i] = GetUint32Be(block + 4 * i);
    // Each word draws on those 2, 7, 15 and 16 places back, so the schedule must be filled in
    // ascending order.
    for (DWORD i = 16; i < 64; ++i) {
        const DWORD s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const DWORD s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    DWORD a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (DWORD i = 0; i < 64; ++i) {
        const DWORD t1 = k + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) +
                         kRoundConstants[i] + w[i];
        const DWORD t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Runs from k down to a so that each word is read before it is overwritten; t1 and t2
        // already hold what is needed of the old values.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    // The first 16 words are the block itself, which under HMAC can be key material.
    WipeMemory(w, sizeof(w));
}

}  // namespace

void Sha256Start(Sha256State* state) {
    static const DWORD kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (DWORD i = 0; i < 8; ++i) state->H[i] = kInitial[i];
    state->Used = 0;
    state->BitsLow = 0;
    state->BitsHigh = 0;
}

void Sha256Add(Sha256State* state, const BYTE* data, DWORD length) {
    // The shift drops the top three bits of length, which length >> 29 adds to the high word. A
    // wrapped sum is smaller than the old low word and so yields the carry: 0xFFFFFFF8 plus one
    // byte gives 0, carry 1.
    const DWORD bitsLow = state->BitsLow + (length << 3);
    state->BitsHigh += (length >> 29) + (bitsLow < state->BitsLow ? 1u : 0u);
    state->BitsLow = bitsLow;
    DWORD offset = 0;
    if (state->Used != 0) {
        while (offset < length && state->Used < SHA256_BLOCK_SIZE) state->Block[state->Used++] = data[offset++];
        if (state->Used < SHA256_BLOCK_SIZE) return;
        Compress(state->H, state->Block);
        state->Used = 0;
    }
    // Whole blocks are compressed straight from the caller's data; Block is empty here, and offset
    // never exceeds length, so the subtraction cannot wrap.
    for (; length - offset >= SHA256_BLOCK_SIZE; offset += SHA256_BLOCK_SIZE) Compress(state->H, data + offset);
    while (offset < length) state->Block[state->Used++] = data[offset++];
}

void Sha256Finish(Sha256State* state, BYTE* digest) {
    const DWORD bitsLow = state->BitsLow;
    const DWORD bitsHigh = state->BitsHigh;
    // Sha256Add never leaves a full block waiting, so Used is at most 63 and the marker byte fits.
    state->Block[state->Used++] = 0x80;
    // The bit count needs the last 8 bytes. After 55 waiting bytes the marker makes Used 56 and
    // one block is enough; after 56 it makes 57, so the count goes into a second block.
    if (state->Used > SHA256_BLOCK_SIZE - 8) {
        while (state->Used < SHA256_BLOCK_SIZE) state->Block[state->Used++] = 0;
        Compress(state->H, state->Block);
        state->Used = 0;
    }
    while (state->Used < SHA256_BLOCK_SIZE - 8) state->Block[state->Used++] = 0;
    PutUint32Be(bitsHigh, state->Block + SHA256_BLOCK_SIZE - 8);
    PutUint32Be(bitsLow, state->Block + SHA256_BLOCK_SIZE - 4);
    Compress(state->H, state->Block);
    for (DWORD i = 0; i < 8; ++i) PutUint32Be(state->H[i], digest + 4 * i);
    WipeMemory(state, sizeof(*state));
}

void Sha256(const BYTE* data, DWORD length, BYTE* digest) {
    Sha256State state;
    Sha256Start(&state);
    Sha256Add(&state, data, length);
    Sha256Finish(&state, digest);
}

void PrepareHmacSha256(const BYTE* key, DWORD keyLength, HmacSha256Key* prepared) {
    BYTE pad[SHA256_BLOCK_SIZE] = {};
    // A key of exactly 64 bytes is used as it is; a longer one becomes its 32-byte digest,
    // followed by zeros.
    if (keyLength > SHA256_BLOCK_SIZE) {
        Sha256(key, keyLength, pad);
    } else {
        for (DWORD i = 0; i < keyLength; ++i) pad[i] = key[i];
    }
    for (DWORD i = 0; i < SHA256_BLOCK_SIZE; ++i) pad[i] ^= 0x36;
    Sha256Start(&prepared->Inner);
    Sha256Add(&prepared->Inner, pad, SHA256_BLOCK_SIZE);
    // Cancels the inner pad and applies the outer one in a single pass, without going back to the
    // key.
    for (DWORD i = 0; i < SHA256_BLOCK_SIZE; ++i) pad[i] ^= 0x36 ^ 0x5c;
    Sha256Start(&prepared->Outer);
    Sha256Add(&prepared->Outer, pad, SHA256_BLOCK_SIZE);
    WipeMemory(pad, sizeof(pad));
}

void HmacSha256Parts(const HmacSha256Key* prepared, const BYTE* first, DWORD firstLength, const BYTE* second,
                     DWORD secondLength, BYTE* output) {
    Sha256State state = prepared->Inner;
    BYTE inner[SHA256_HASH_SIZE];
    Sha256Add(&state, first, firstLength);
    Sha256Add(&state, second, secondLength);
    Sha256Finish(&state, inner);
    state = prepared->Outer;
    Sha256Add(&state, inner, SHA256_HASH_SIZE);
    // Both parts were absorbed before this first write to output, which is what lets it overlap
    // them.
    Sha256Finish(&state, output);
    WipeMemory(inner, sizeof(inner));
}

void HmacSha256(const BYTE* key, DWORD keyLength, const BYTE* data, DWORD length, BYTE* output) {
    HmacSha256Key prepared;
    PrepareHmacSha256(key, keyLength, &prepared);
    HmacSha256Parts(&prepared, data, length, nullptr, 0, output);
    // These states alone are enough to compute MACs under the key.
    WipeHmacSha256(&prepared);
}

void WipeHmacSha256(HmacSha256Key* prepared) { WipeMemory(prepared, sizeof(*prepared)); }
