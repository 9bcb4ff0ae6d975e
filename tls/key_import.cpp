// Raw session keys into the provider through an exponent-one RSA exchange key.
#include "tls/key_import.h"

#include "base/byte_reader.h"
#include "tls/crypto_services.h"

namespace {

constexpr DWORD kBlobHeaderSize = 8;
constexpr DWORD kRsaHeaderSize = 20;
constexpr DWORD kSimpleBlobOverhead = 12;  // BLOBHEADER and the exchange ALG_ID
constexpr DWORD kMinPkcs1Padding = 8;

// Destroys the output key on every failing exit.
struct OutputKeyGuard {
    HCRYPTKEY* Key;
    bool Succeeded = false;
    ~OutputKeyGuard() {
        if (!Succeeded && *Key) {
            CryptDestroyKey(*Key);
            *Key = 0;
        }
    }
};

void SetToOne(BYTE* field, DWORD size) {
    for (DWORD i = 0; i < size; ++i) field[i] = 0;
    field[0] = 1;  // little-endian 1
}

bool ProviderListsAlgorithm(HCRYPTPROV provider, ALG_ID algorithm) {
    PROV_ENUMALGS_EX entry;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD size = sizeof(entry);
        if (!CryptGetProvParam(provider, PP_ENUMALGS_EX, (BYTE*)&entry, &size, flags)) return false;
        if (size >= sizeof(ALG_ID) && entry.aiAlgid == algorithm) return true;
        flags = 0;
    }
}

bool GetKeyDword(HCRYPTKEY key, DWORD parameter, DWORD* value) {
    DWORD size = sizeof(*value);
    *value = 0;
    return CryptGetKeyParam(key, parameter, (BYTE*)value, &size, 0) && size == sizeof(*value);
}

// The provider's PRIVATEKEYBLOB of `pair`.
bool ExportPrivateBlob(HCRYPTKEY pair, SecretBuffer* blob, DWORD* blobLength) {
    DWORD size = 0;
    if (!CryptExportKey(pair, 0, PRIVATEKEYBLOB, 0, nullptr, &size) || size < kRsaHeaderSize) return false;
    if (!blob->Allocate(size)) return false;
    if (!CryptExportKey(pair, 0, PRIVATEKEYBLOB, 0, blob->Data, &size) || size > blob->Size) return false;
    *blobLength = size;
    return true;
}

// The public exponent, both CRT exponents and the private exponent set to 1;
// modulus, primes and coefficient stay as they are.
bool SetExponentsToOne(SecretBuffer* blob, DWORD size) {
    // Walk the blob: header, RSAPUBKEY, then modulus and the five halves.
    ByteReader reader = MakeByteReader(blob->Data, size);
    BYTE bitsLe[4];
    if (!SkipBytes(&reader, kBlobHeaderSize + 4) || !CopyBytes(&reader, 4, bitsLe)) return false;
    const DWORD bits = (DWORD)bitsLe[0] | ((DWORD)bitsLe[1] << 8) | ((DWORD)bitsLe[2] << 16) | ((DWORD)bitsLe[3] << 24);
    if (bits == 0 || bits % 16 != 0) return false;
    const DWORD m = bits / 8, h = bits / 16;
    if ((size - kRsaHeaderSize) / 9 < h) return false;  // 2m + 5h = 9h bytes follow
    SetToOne(blob->Data + 16, 4);                          // public exponent
    SetToOne(blob->Data + kRsaHeaderSize + m + 2 * h, h);  // exponent 1
    SetToOne(blob->Data + kRsaHeaderSize + m + 3 * h, h);  // exponent 2
    SetToOne(blob->Data + kRsaHeaderSize + m + 5 * h, m);  // private exponent
    return true;
}

// A fresh exportable pair of the provider's default size; in a named
// container the provider keeps it there in place of the one before.
bool GenerateExponentOneBlob(HCRYPTPROV provider, DWORD keySpec, SecretBuffer* blob, DWORD* blobLength) {
    KeyHandleGuard generated;
    return CryptGenKey(provider, keySpec, CRYPT_EXPORTABLE, &generated.Handle) &&
           ExportPrivateBlob(generated.Handle, blob, blobLength) && SetExponentsToOne(blob, *blobLength);
}

// The kept exchange keys. Generating a key pair is the costly step of a
// handshake (about a second on a handheld), and a key whose exponents are 1
// protects nothing, so one pair per provider and key spec serves every
// session of the process.
constexpr DWORD kProviderNameSize = 128;
constexpr DWORD kKeptKeyCount = 8;  // three providers, two key specs, and room

struct KeptKeyOwner {
    DWORD ProviderType = 0;
    DWORD KeySpec = 0;
    CHAR ProviderName[kProviderNameSize] = {};
};

struct KeptExchangeKey {
    KeptKeyOwner Owner;
    BYTE* Blob = nullptr;  // LocalAlloc
    DWORD BlobLength = 0;
};

KeptExchangeKey g_keptKeys[kKeptKeyCount];
// Sessions may run on several framework threads. The section is made on
// first use, so nothing depends on the order of module start-up.
CRITICAL_SECTION g_keptKeysLock;
LONG g_keptKeysLockState = 0;
constexpr LONG kLockNone = 0, kLockBeingMade = 1, kLockReady = 2;

struct KeptKeysLock {
    KeptKeysLock() {
        for (;;) {
            LONG state = InterlockedCompareExchange(&g_keptKeysLockState, kLockBeingMade, kLockNone);
            if (state == kLockReady) break;
            if (state == kLockNone) {
                InitializeCriticalSection(&g_keptKeysLock);
                InterlockedExchange(&g_keptKeysLockState, kLockReady);
                break;
            }
            Sleep(0);  // another thread is making the section
        }
        EnterCriticalSection(&g_keptKeysLock);
    }
    ~KeptKeysLock() { LeaveCriticalSection(&g_keptKeysLock); }
    KeptKeysLock(const KeptKeysLock&) = delete;
    KeptKeysLock& operator=(const KeptKeysLock&) = delete;
};

bool IdentifyProvider(HCRYPTPROV provider, KeptKeyOwner* owner) {
    DWORD size = sizeof(owner->ProviderType);
    if (!CryptGetProvParam(provider, PP_PROVTYPE, (BYTE*)&owner->ProviderType, &size, 0) ||
        size != sizeof(owner->ProviderType)) {
        return false;
    }
    size = kProviderNameSize - 1;
    if (!CryptGetProvParam(provider, PP_NAME, (BYTE*)owner->ProviderName, &size, 0) || size == 0) return false;
    owner->ProviderName[kProviderNameSize - 1] = 0;
    return true;
}

bool SameOwner(const KeptKeyOwner& a, const KeptKeyOwner& b) {
    if (a.ProviderType != b.ProviderType || a.KeySpec != b.KeySpec) return false;
    for (DWORD i = 0; i < kProviderNameSize; ++i) {
        if (a.ProviderName[i] != b.ProviderName[i]) return false;
        if (a.ProviderName[i] == 0) return true;
    }
    return true;
}

KeptExchangeKey* FindKeptKey(const KeptKeyOwner& owner) {
    for (KeptExchangeKey& kept : g_keptKeys) {
        if (kept.Blob != nullptr && SameOwner(kept.Owner, owner)) return &kept;
    }
    return nullptr;
}

KeptExchangeKey* FreeKeptKeySlot() {
    for (KeptExchangeKey& kept : g_keptKeys) {
        if (kept.Blob == nullptr) return &kept;
    }
    return nullptr;
}

// Generating a pair costs about a second on a handheld, so the pair lives in
// the module's own container, where the provider keeps it across processes
// and restarts; never in the default container, which may hold a user's own
// key. A container without a usable pair gets a new one. Without a container
// the pair is made outside every container, for this process only: in a
// context of its own, or in the caller's (the session's, which has no
// container) where the provider cannot be opened again by the name and type
// it reports (Wine's AES provider reports PROV_RSA_FULL).
bool MakeExponentOneBlob(HCRYPTPROV provider, const KeptKeyOwner& owner, SecretBuffer* blob, DWORD* blobLength) {
    WCHAR providerName[kProviderNameSize];
    for (DWORD i = 0; i < kProviderNameSize; ++i) providerName[i] = (WCHAR)(BYTE)owner.ProviderName[i];
    ProviderGuard own;
    if (AcquireProvider(&own.Handle, NIMBROOK_CONTAINER_NAME, providerName, owner.ProviderType) != 0) {
        own.Handle = 0;
        if (!CryptAcquireContextW(&own.Handle, nullptr, providerName, owner.ProviderType, CRYPT_VERIFYCONTEXT)) {
            own.Handle = 0;
            return GetLastError() == (DWORD)NTE_PROV_TYPE_NO_MATCH &&
                   GenerateExponentOneBlob(provider, owner.KeySpec, blob, blobLength);
        }
        return GenerateExponentOneBlob(own.Handle, owner.KeySpec, blob, blobLength);
    }
    KeyHandleGuard pair;
    SecretBuffer kept;
    if (CryptGetUserKey(own.Handle, owner.KeySpec, &pair.Handle) && ExportPrivateBlob(pair.Handle, &kept, blobLength) &&
        SetExponentsToOne(&kept, *blobLength)) {
        const DWORD size = kept.Size;
        blob->Adopt(kept.Release(), size);
        return true;
    }
    return GenerateExponentOneBlob(own.Handle, owner.KeySpec, blob, blobLength);
}

}  // namespace

bool CreateExponentOneKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key) {
    *key = 0;
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return false;
    OutputKeyGuard output{key};
    KeptKeyOwner owner;
    if (!IdentifyProvider(provider, &owner)) return false;
    owner.KeySpec = keySpec;

    KeptKeysLock lock;
    KeptExchangeKey* kept = FindKeptKey(owner);
    SecretBuffer unkept;  // a blob made when every slot is taken lives for this call only
    const BYTE* blob = nullptr;
    DWORD blobLength = 0;
    if (kept != nullptr) {
        blob = kept->Blob;
        blobLength = kept->BlobLength;
    } else {
        if (!MakeExponentOneBlob(provider, owner, &unkept, &blobLength)) return false;
        blob = unkept.Data;
        if (KeptExchangeKey* slot = FreeKeptKeySlot()) {
            slot->Owner = owner;
            slot->BlobLength = blobLength;
            slot->Blob = unkept.Release();
            blob = slot->Blob;
        }
    }
    if (!CryptImportKey(provider, blob, blobLength, 0, 0, key)) return false;
    output.Succeeded = true;
    return true;
}

void ReleaseKeptExchangeKeys() {
    if (InterlockedCompareExchange(&g_keptKeysLockState, kLockNone, kLockNone) != kLockReady) return;
    EnterCriticalSection(&g_keptKeysLock);
    for (KeptExchangeKey& kept : g_keptKeys) {
        WipeAndFree(kept.Blob, kept.BlobLength);
        kept = KeptExchangeKey{};
    }
    LeaveCriticalSection(&g_keptKeysLock);
    DeleteCriticalSection(&g_keptKeysLock);
    InterlockedExchange(&g_keptKeysLockState, kLockNone);
}

bool ImportPlainSessionKey(HCRYPTPROV provider, HCRYPTKEY exchangeKey, ALG_ID algorithm, const BYTE* rawKey,
                           DWORD rawKeyLength, HCRYPTKEY* key) {
    *key = 0;
    OutputKeyGuard output{key};
    if (!ProviderListsAlgorithm(provider, algorithm)) return false;

    KeyHandleGuard probe;
    DWORD probeBits = 0;
    if (!CryptGenKey(provider, algorithm, 0, &probe.Handle) || !GetKeyDword(probe.Handle, KP_KEYLEN, &probeBits)) {
        return false;
    }
    CryptDestroyKey(probe.Handle);
    probe.Handle = 0;

    DWORD exchangeAlgorithm = 0, exchangeBits = 0;
    if (!GetKeyDword(exchangeKey, KP_ALGID, &exchangeAlgorithm) || !GetKeyDword(exchangeKey, KP_KEYLEN, &exchangeBits)) {
        return false;
    }
    const DWORD n = exchangeBits / 8;
    // 00 02, at least eight padding bytes, 00 and the key must fit the modulus.
    if (rawKeyLength == 0 || n < rawKeyLength + 3 + kMinPkcs1Padding || n > 0xFFFF) return false;

    SecretBuffer blob;
    if (!blob.Allocate(n + kSimpleBlobOverhead)) return false;
    BLOBHEADER header = {};
    header.bType = SIMPLEBLOB;
    header.bVersion = CUR_BLOB_VERSION;
    header.aiKeyAlg = algorithm;
    ALG_ID wrapping = exchangeAlgorithm;
    const BYTE* headerBytes = (const BYTE*)&header;
    const BYTE* wrappingBytes = (const BYTE*)&wrapping;
    for (DWORD i = 0; i < kBlobHeaderSize; ++i) blob.Data[i] = headerBytes[i];
    for (DWORD i = 0; i < sizeof(ALG_ID); ++i) blob.Data[kBlobHeaderSize + i] = wrappingBytes[i];

    // Little-endian, the encrypted part reads 00 02 padding 00 key from its
    // last byte backwards; an exponent-one key leaves it as it is.
    BYTE* wrapped = blob.Data + kSimpleBlobOverhead;
    ReverseCopy(rawKey, wrapped, rawKeyLength);
    wrapped[rawKeyLength] = 0;
    BYTE* padding = wrapped + rawKeyLength + 1;
    const DWORD paddingLength = n - rawKeyLength - 3;
    if (!CryptGenRandom(provider, paddingLength, padding)) return false;
    for (DWORD i = 0; i < paddingLength; ++i) {
        if (padding[i] == 0) padding[i] = 1;
    }
    wrapped[n - 2] = 2;
    wrapped[n - 1] = 0;

    if (!CryptImportKey(provider, blob.Data, blob.Size, exchangeKey, CRYPT_EXPORTABLE | CRYPT_NO_SALT, key)) {
        return false;
    }
    output.Succeeded = true;
    return true;
}
