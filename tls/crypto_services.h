// The small set of CryptoAPI services the TLS engine and the trust checks
// build on. Nothing here keeps state between calls; a prepared HMAC key
// belongs to its caller.
#pragma once

#include "base/secret_memory.h"
#include "platform/win32.h"
#include "base/byte_order.h"

// The module's own key container, tried when the provider's default one is
// beyond repair.
constexpr WCHAR NIMBROOK_CONTAINER_NAME[] = TEXT("Nimbrook");

constexpr DWORD MD5_HASH_SIZE = 16;
constexpr DWORD SHA1_HASH_SIZE = 20;
constexpr DWORD SHA256_DIGEST_SIZE = 32;
constexpr DWORD HMAC_BLOCK_SIZE = 64;
constexpr DWORD MAX_HASH_SIZE = SHA256_DIGEST_SIZE;

// Digest size of CALG_MD5, CALG_SHA1 or CALG_SHA_256 (a provider that has
// it); 0 for any other algorithm.
DWORD HashSize(ALG_ID hashAlgorithm);

// Opens `providerName` of `providerType` on `container` (nullptr = the
// provider's default container), repairing a damaged container once and
// falling back to NIMBROOK_CONTAINER_NAME. The caller releases the handle
// with CryptReleaseContext. *provider is 0 on failure.
DWORD AcquireProvider(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType);

// Random bytes from a fresh context of the Enhanced provider without a key
// container (CRYPT_VERIFYCONTEXT).
DWORD GenerateRandom(BYTE* buffer, DWORD count);
// 32 random bytes (no time field).
DWORD MakeClientRandom(BYTE* clientRandom);
// 48 bytes: 3, 3 (the version the ClientHello offers, whatever the server
// chose), then 46 random bytes.
DWORD MakePreMasterSecret(BYTE* preMasterSecret);

// One-shot digests (HashDigest: any algorithm HashSize knows). *digest is a new LocalAlloc block the caller frees with
// LocalFree; on failure *digest is nullptr and *digestLength 0.
DWORD HashDigest(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* data, DWORD length, BYTE** digest,
                 DWORD* digestLength);
DWORD HashSha1(HCRYPTPROV provider, const BYTE* data, DWORD length, BYTE** digest, DWORD* digestLength);
DWORD HashMd5(HCRYPTPROV provider, const BYTE* data, DWORD length, BYTE** digest, DWORD* digestLength);

// HMAC (RFC 2104) with CALG_MD5, CALG_SHA1 or CALG_SHA_256 over CryptoAPI hash objects;
// the MAC (hash-size bytes) goes to `output`, which must hold at least that.
DWORD ComputeHmac(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* key, DWORD keyLength, const BYTE* data,
                  DWORD dataLength, BYTE* output, DWORD outputCapacity);
// The HMAC of `prefix` followed by `data`, without joining them first (a
// record's sequence number and header before a plaintext that stays where it
// is).
DWORD ComputeHmacWithPrefix(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* key, DWORD keyLength,
                            const BYTE* prefix, DWORD prefixLength, const BYTE* data, DWORD dataLength, BYTE* output,
                            DWORD outputCapacity);

// An HMAC key made ready for many MACs: its inner and outer blocks hashed
// once, each MAC continuing a duplicate of them (CryptDuplicateHash). The
// hash objects are destroyed with it.
struct HmacKey {
    HCRYPTHASH Inner = 0;
    HCRYPTHASH Outer = 0;
    DWORD Size = 0;  // the MAC's size; 0 until prepared
    HmacKey() = default;
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;
    ~HmacKey();
};

// Makes `hmac` (a fresh one) ready for `key` with a hash HashSize knows.
DWORD PrepareHmacKey(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* key, DWORD keyLength, HmacKey* hmac);
// The HMAC of `data` under a prepared key, as ComputeHmac gives it.
DWORD ComputeKeyedHmac(const HmacKey& hmac, const BYTE* data, DWORD dataLength, BYTE* output,
                       DWORD outputCapacity);
