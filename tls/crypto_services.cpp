// Providers with container recovery, random bytes, one-shot digests and HMAC
// over CryptoAPI hash objects, also under a key made ready once.
#include "tls/crypto_services.h"

#include "method/eap_session.h"

namespace {

// Destroys the hash on every way out of a function, so the error returns below need no cleanup. A
// handle of 0 means that nothing was created.
struct HashGuard {
    HCRYPTHASH Handle = 0;
    ~HashGuard() {
        if (Handle) CryptDestroyHash(Handle);
    }
};

struct HashPart {
    const BYTE* Data;
    DWORD Length;
};

// Digest of the parts, one after another, into `output`, which holds exactly
// the hash size.
DWORD FinishDigest(HCRYPTHASH hash, const HashPart* parts, DWORD count, BYTE* output, DWORD size) {
    for (DWORD i = 0; i < count; ++i) {
        // Empty parts are skipped, which lets callers pass a null pointer with length 0, as
        // ComputeHmac does for its prefix.
        if (parts[i].Length != 0 && !CryptHashData(hash, parts[i].Data, parts[i].Length, 0)) {
            return ERROR_ENCRYPTION_FAILED;
        }
    }
    DWORD written = size;
    // A digest of another length counts as a failure: callers use all `size` bytes and must not
    // read a partly filled buffer.
    if (!CryptGetHashParam(hash, HP_HASHVAL, output, &written, 0) || written != size) return ERROR_ENCRYPTION_FAILED;
    return 0;
}

DWORD DigestParts(HCRYPTPROV provider, ALG_ID hashAlgorithm, const HashPart* parts, DWORD count, BYTE* output,
                  DWORD size) {
    HashGuard hash;
    if (!CryptCreateHash(provider, hashAlgorithm, 0, 0, &hash.Handle)) return ERROR_ENCRYPTION_FAILED;
    return FinishDigest(hash.Handle, parts, count, output, size);
}

// Digest of a duplicate of `keyed` (left as it is) followed by the parts.
DWORD ContinueDigest(HCRYPTHASH keyed, const HashPart* parts, DWORD count, BYTE* output, DWORD size) {
    HashGuard hash;
    // The duplicate carries the state hashed so far. Reading a hash value closes the hash to
    // further data, so finishing `keyed` itself would use up the prepared key.
    if (!CryptDuplicateHash(keyed, nullptr, 0, &hash.Handle)) return ERROR_ENCRYPTION_FAILED;
    return FinishDigest(hash.Handle, parts, count, output, size);
}

// An HMAC key's two padded blocks; a key longer than a block is replaced by
// its digest first.
struct HmacPads {
    BYTE Inner[HMAC_BLOCK_SIZE] = {};
    BYTE Outer[HMAC_BLOCK_SIZE] = {};
    HmacPads() = default;
    // Copies are forbidden because the pads reveal the key: one object, wiped by its destructor,
    // stays responsible for them.
    HmacPads(const HmacPads&) = delete;
    HmacPads& operator=(const HmacPads&) = delete;
    ~HmacPads() {
        WipeMemory(Inner, sizeof(Inner));
        WipeMemory(Outer, sizeof(Outer));
    }
};

DWORD MakeHmacPads(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* key, DWORD keyLength, HmacPads* pads) {
    BYTE keyDigest[MAX_HASH_SIZE];
    // Only a key longer than the block is digested; one of exactly HMAC_BLOCK_SIZE bytes is used
    // as it is.
    if (keyLength > HMAC_BLOCK_SIZE) {
        const DWORD size = HashSize(hashAlgorithm);
        const HashPart whole[] = {{key, keyLength}};
        DWORD error = DigestParts(provider, hashAlgorithm, whole, 1, keyDigest, size);
        if (error != 0) {
            WipeMemory(keyDigest, sizeof(keyDigest));
            return error;
        }
        key = keyDigest;
        keyLength = size;
    }
    // Expects pads fresh from their constructor: the bytes after the key must be zero, so that the
    // XOR below turns them into plain 0x36 and 0x5c. A key byte 0x0b becomes 0x3d in the inner pad
    // and 0x57 in the outer.
    for (DWORD i = 0; i < keyLength; ++i) {
        pads->Inner[i] = key[i];
        pads->Outer[i] = key[i];
    }
    for (DWORD i = 0; i < HMAC_BLOCK_SIZE; ++i) {
        pads->Inner[i] ^= 0x36;
        pads->Outer[i] ^= 0x5c;
    }
    WipeMemory(keyDigest, sizeof(keyDigest));
    return 0;
}

DWORD HashOnce(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* data, DWORD length, BYTE** digest,
               DWORD* digestLength) {
    *digest = nullptr;
    *digestLength = 0;
    HashGuard hash;
    if (!CryptCreateHash(provider, hashAlgorithm, 0, 0, &hash.Handle)) return ERROR_ENCRYPTION_FAILED;
    if (!CryptHashData(hash.Handle, data, length, 0)) return ERROR_ENCRYPTION_FAILED;
    DWORD size = 0;
    // The size is asked for first, so the block can be allocated to fit; an empty or implausibly
    // large answer is refused before it is used.
    if (!CryptGetHashParam(hash.Handle, HP_HASHVAL, nullptr, &size, 0) || size == 0 || size > HMAC_BLOCK_SIZE) {
        return ERROR_ENCRYPTION_FAILED;
    }
    BYTE* buffer = (BYTE*)LocalAlloc(LPTR, size);
    if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD written = size;
    if (!CryptGetHashParam(hash.Handle, HP_HASHVAL, buffer, &written, 0) || written != size) {
        LocalFree(buffer);
        return ERROR_ENCRYPTION_FAILED;
    }
    *digest = buffer;
    *digestLength = size;
    return 0;
}

}  // namespace

// Zero marks an algorithm that is not supported. HashDigest and the HMAC functions test for it
// before they touch the provider.
DWORD HashSize(ALG_ID hashAlgorithm) {
    if (hashAlgorithm == CALG_MD5) return MD5_HASH_SIZE;
    if (hashAlgorithm == CALG_SHA1) return SHA1_HASH_SIZE;
    if (hashAlgorithm == CALG_SHA_256) return SHA256_DIGEST_SIZE;
    return 0;
}

DWORD AcquireProvider(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType) {
    *provider = 0;
    LPCWSTR current = container;
    for (;;) {
        // Tries in turn to open the container, to create it when it is missing, and to delete and
        // recreate it when it exists but does not open. Deleting also destroys the keys inside, so
        // it is reached only after both earlier attempts failed with the expected errors.
        if (CryptAcquireContextW(provider, current, providerName, providerType, 0)) return 0;
        *provider = 0;
        if (GetLastError() != (DWORD)NTE_BAD_KEYSET) return ERROR_ENCRYPTION_FAILED;
        if (CryptAcquireContextW(provider, current, providerName, providerType, CRYPT_NEWKEYSET)) return 0;
        *provider = 0;
        // NTE_EXISTS: the container is there but cannot be opened.
        if (GetLastError() != (DWORD)NTE_EXISTS) return ERROR_ENCRYPTION_FAILED;
        HCRYPTPROV unused = 0;
        if (CryptAcquireContextW(&unused, current, providerName, providerType, CRYPT_DELETEKEYSET)) {
            if (CryptAcquireContextW(provider, current, providerName, providerType, CRYPT_NEWKEYSET)) return 0;
            *provider = 0;
            return ERROR_ENCRYPTION_FAILED;
        }
        // The default container is beyond repair: use our own, once.
        if (current != nullptr) return ERROR_ENCRYPTION_FAILED;
        // Reached only when `container` was null. The second round has a name, so the test above
        // ends the loop if that one cannot be recovered either.
        current = NIMBROOK_CONTAINER_NAME;
    }
}

DWORD GenerateRandom(BYTE* buffer, DWORD count) {
    // Random bytes need no key container: a context without one reads no key
    // store and makes no container.
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return ERROR_ENCRYPTION_FAILED;
    }
    DWORD error = 0;
    if (!CryptGenRandom(provider, count, buffer)) {
        // The buffer is cleared on failure, so that no partial output passes for random bytes.
        WipeMemory(buffer, count);
        error = ERROR_ENCRYPTION_FAILED;
    }
    CryptReleaseContext(provider, 0);
    return error;
}

DWORD MakeClientRandom(BYTE* clientRandom) { return GenerateRandom(clientRandom, TLS_RANDOM_SIZE); }

DWORD MakePreMasterSecret(BYTE* preMasterSecret) {
    // TLS puts the version offered in the ClientHello here, not the negotiated one, so the server
    // can notice a downgrade. Both places use TLS_OFFERED_VERSION_MINOR and must stay equal.
    preMasterSecret[0] = TLS_VERSION_MAJOR;
    preMasterSecret[1] = TLS_OFFERED_VERSION_MINOR;
    DWORD error = GenerateRandom(preMasterSecret + 2, TLS_PRE_MASTER_SECRET_SIZE - 2);
    if (error != 0) WipeMemory(preMasterSecret, TLS_PRE_MASTER_SECRET_SIZE);
    return error;
}

DWORD HashDigest(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* data, DWORD length, BYTE** digest,
                 DWORD* digestLength) {
    if (HashSize(hashAlgorithm) == 0) {
        *digest = nullptr;
        *digestLength = 0;
        return ERROR_NOT_SUPPORTED;
    }
    return HashOnce(provider, hashAlgorithm, data, length, digest, digestLength);
}

DWORD HashSha1(HCRYPTPROV provider, const BYTE* data, DWORD length, BYTE** digest, DWORD* digestLength) {
    return HashOnce(provider, CALG_SHA1, data, length, digest, digestLength);
}

DWORD HashMd5(HCRYPTPROV provider, const BYTE* data, DWORD length, BYTE** digest, DWORD* digestLength) {
    return HashOnce(provider, CALG_MD5, data, length, digest, digestLength);
}

DWORD ComputeHmac(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* key, DWORD keyLength, const BYTE* data,
                  DWORD dataLength, BYTE* output, DWORD outputCapacity) {
    return ComputeHmacWithPrefix(provider, hashAlgorithm, key, keyLength, nullptr, 0, data, dataLength, output,
                                 outputCapacity);
}

DWORD ComputeHmacWithPrefix(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* key, DWORD keyLength,
                            const BYTE* prefix, DWORD prefixLength, const BYTE* data, DWORD dataLength, BYTE* output,
                            DWORD outputCapacity) {
    const DWORD size = HashSize(hashAlgorithm);
    if (size == 0) return ERROR_NOT_SUPPORTED;
    if (outputCapacity < size) return ERROR_NOT_ENOUGH_MEMORY;

    HmacPads pads;
    BYTE innerDigest[MAX_HASH_SIZE];
    BYTE mac[MAX_HASH_SIZE];
    DWORD error = MakeHmacPads(provider, hashAlgorithm, key, keyLength, &pads);
    if (error == 0) {
        // The prefix is hashed ahead of the data as if the two were one buffer, which saves the
        // caller from joining them.
        const HashPart inner[] = {{pads.Inner, HMAC_BLOCK_SIZE}, {prefix, prefixLength}, {data, dataLength}};
        error = DigestParts(provider, hashAlgorithm, inner, 3, innerDigest, size);
    }
    if (error == 0) {
        const HashPart outer[] = {{pads.Outer, HMAC_BLOCK_SIZE}, {innerDigest, size}};
        error = DigestParts(provider, hashAlgorithm, outer, 2, mac, size);
    }
    // Exactly `size` bytes are written either way: the MAC, or zeros after an error. Capacity
    // beyond that is left untouched.
    for (DWORD i = 0; i < size; ++i) output[i] = error == 0 ? mac[i] : 0;
    WipeMemory(innerDigest, sizeof(innerDigest));
    WipeMemory(mac, sizeof(mac));
    return error;
}

HmacKey::~HmacKey() {
    if (Inner) CryptDestroyHash(Inner);
    if (Outer) CryptDestroyHash(Outer);
}

// Does the key-dependent part of the HMAC once: each hash has taken in its pad and waits for the
// message. Pass an unused HmacKey, since both handles are overwritten without being destroyed.
DWORD PrepareHmacKey(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* key, DWORD keyLength, HmacKey* hmac) {
    const DWORD size = HashSize(hashAlgorithm);
    if (size == 0) return ERROR_NOT_SUPPORTED;
    HmacPads pads;
    DWORD error = MakeHmacPads(provider, hashAlgorithm, key, keyLength, &pads);
    if (error != 0) return error;
    // If a step fails, the handles made so far stay in `hmac` for its destructor to destroy.
    if (!CryptCreateHash(provider, hashAlgorithm, 0, 0, &hmac->Inner) ||
        !CryptHashData(hmac->Inner, pads.Inner, HMAC_BLOCK_SIZE, 0) ||
        !CryptCreateHash(provider, hashAlgorithm, 0, 0, &hmac->Outer) ||
        !CryptHashData(hmac->Outer, pads.Outer, HMAC_BLOCK_SIZE, 0)) {
        return ERROR_ENCRYPTION_FAILED;
    }
    hmac->Size = size;
    return 0;
}

DWORD ComputeKeyedHmac(const HmacKey& hmac, const BYTE* data, DWORD dataLength, BYTE* output,
                       DWORD outputCapacity) {
    const DWORD size = hmac.Size;
    // A size of 0 means the key was not made ready; PrepareHmacKey sets it only after both hashes
    // have absorbed their pads.
    if (size == 0) return ERROR_ENCRYPTION_FAILED;
    if (outputCapacity < size) return ERROR_NOT_ENOUGH_MEMORY;
    // `data` is hashed whole before `output` is written: they may overlap.
    BYTE innerDigest[MAX_HASH_SIZE];
    const HashPart inner[] = {{data, dataLength}};
    // Both hashes are continued on duplicates, so the same key serves any number of messages.
    DWORD error = ContinueDigest(hmac.Inner, inner, 1, innerDigest, size);
    if (error == 0) {
        const HashPart outer[] = {{innerDigest, size}};
        error = ContinueDigest(hmac.Outer, outer, 1, output, size);
    }
    if (error != 0) WipeMemory(output, size);
    WipeMemory(innerDigest, size);
    return error;
}
