/*
 * Keeps the suite table and answers two questions about it: which row a two-byte id names, and
 * which rows a CryptoAPI provider can run. A row's position is also its bit in the mask, so
 * reordering rows changes both the offer order and what a mask means. The table is constant, and a
 * found row is returned as a pointer into it.
 */
#include "tls/cipher_suites.h"

const TlsCipherSuite TLS_CIPHER_SUITES[] = {
    {{0x00, 0x2F}, "TLS_RSA_WITH_AES_128_CBC_SHA", TLS_KEY_EXCHANGE_RSA, CALG_AES_128, 16, 16, CALG_SHA1, 20,
     TLS_VERSION_MINOR_TLS10},
    {{0x00, 0x35}, "TLS_RSA_WITH_AES_256_CBC_SHA", TLS_KEY_EXCHANGE_RSA, CALG_AES_256, 32, 16, CALG_SHA1, 20,
     TLS_VERSION_MINOR_TLS10},
    {{0x00, 0x0A}, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", TLS_KEY_EXCHANGE_RSA, CALG_3DES, 24, 8, CALG_SHA1, 20,
     TLS_VERSION_MINOR_TLS10},
};

const DWORD TLS_CIPHER_SUITE_COUNT = sizeof(TLS_CIPHER_SUITES) / sizeof(TLS_CIPHER_SUITES[0]);
// The mask is one DWORD; a row at index 32 would need a shift by the full width, which is
// undefined.
static_assert(sizeof(TLS_CIPHER_SUITES) / sizeof(TLS_CIPHER_SUITES[0]) <= 32, "one bit per suite");

const TlsCipherSuite* FindCipherSuite(const BYTE* id, DWORD* index) {
    for (DWORD i = 0; i < TLS_CIPHER_SUITE_COUNT; ++i) {
        if (TLS_CIPHER_SUITES[i].Id[0] != id[0] || TLS_CIPHER_SUITES[i].Id[1] != id[1]) continue;
        if (index != nullptr) *index = i;
        return &TLS_CIPHER_SUITES[i];
    }
    return nullptr;
}

namespace {

bool Listed(const ALG_ID* listed, DWORD count, ALG_ID algorithm) {
    for (DWORD i = 0; i < count; ++i) {
        if (listed[i] == algorithm) return true;
    }
    return false;
}

}  // namespace

DWORD RunnableCipherSuites(HCRYPTPROV provider, BOOL* sha256) {
    *sha256 = FALSE;
    ALG_ID listed[64];
    DWORD count = 0;
    PROV_ENUMALGS entry;
    // CRYPT_FIRST restarts the provider's list and 0 continues it. The first failing call ends the
    // loop, as does a full array.
    for (DWORD flags = CRYPT_FIRST; count < sizeof(listed) / sizeof(listed[0]); flags = 0) {
        DWORD size = sizeof(entry);
        if (!CryptGetProvParam(provider, PP_ENUMALGS, (BYTE*)&entry, &size, flags)) break;
        listed[count++] = entry.aiAlgid;
    }
    DWORD runnable = 0;
    for (DWORD i = 0; i < TLS_CIPHER_SUITE_COUNT; ++i) {
        const TlsCipherSuite& suite = TLS_CIPHER_SUITES[i];
        // With RSA key exchange, 3DES and SHA-1 listed but no AES, only row 2 passes and the mask
        // is 4.
        if (Listed(listed, count, CALG_RSA_KEYX) && Listed(listed, count, suite.CipherAlgorithm) &&
            Listed(listed, count, suite.MacAlgorithm)) {
            runnable |= CipherSuiteBit(i);
        }
    }
    *sha256 = Listed(listed, count, CALG_SHA_256) ? TRUE : FALSE;
    return runnable;
}
