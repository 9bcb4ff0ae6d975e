// MD4, MD5 and SHA-1 hash objects. They keep their state by value
// (libcrypto's low-level digests): a duplicate is a copy, and no algorithm is
// fetched from a provider.
//
// An HMAC costs a handful of hash calls, so hash objects have a table of
// their own: slots reused through a free list, found from the handle without
// a search, one lock for the lookup and the operation together.
#define NBK_CRYPT_LOW_LEVEL
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <openssl/crypto.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Provider and key handles are multiples of 8: a hash handle never equals one.
constexpr ULONG_PTR kHashTag = 4;
constexpr unsigned kIndexShift = 3;
constexpr unsigned kIndexBits = 16;
constexpr ULONG_PTR kIndexMask = ((ULONG_PTR)1 << kIndexBits) - 1;
constexpr DWORD kNoSlot = 0xFFFFFFFF;
// Slots come in chunks that never move, so no copy of a state is left behind
// in freed memory and a slot's address holds while it is open.
constexpr DWORD kChunkSlots = 16;

struct HashSlot {
    ULONG_PTR Handle = 0;  // 0 while free
    DWORD NextFree = kNoSlot;
    ALG_ID Algorithm = 0;
    bool Finished = false;
    // The secrets, together so that one clearing covers them.
    struct {
        union {
            MD4_CTX Md4;
            MD5_CTX Md5;
            SHA_CTX Sha1;
        } State;
        BYTE Value[SHA_DIGEST_LENGTH];
    } Secret;
};

// Held for a lookup and one operation on a state of a hundred bytes, so it
// spins; a thread that finds it taken gives way until it is free. A
// pthread mutex was a quarter of such a call, hashing aside.
struct HashLock {
    std::atomic<bool> Taken{false};
    void lock() {
        while (Taken.exchange(true, std::memory_order_acquire)) {
            while (Taken.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() { Taken.store(false, std::memory_order_release); }
};

struct HashTable {
    HashLock Lock;
    std::vector<std::unique_ptr<HashSlot[]>> Chunks;
    DWORD SlotCount = 0;
    DWORD FirstFree = kNoSlot;
    ULONG_PTR Serial = 0;  // makes a reused slot's handle a new one
    size_t Open = 0;
};

HashTable& Hashes() {
    static HashTable* table = new HashTable();  // outlives static destructors
    return *table;
}

// Every 64-byte block a hash compressed, for tests that compare the work of
// two operations.
std::atomic<unsigned long long> g_compressedBlocks{0};

// Bytes waiting in the state for a full block.
unsigned Buffered(const HashSlot& hash) {
    switch (hash.Algorithm) {
        case CALG_MD4:
            return hash.Secret.State.Md4.num;
        case CALG_MD5:
            return hash.Secret.State.Md5.num;
        default:
            return hash.Secret.State.Sha1.num;
    }
}

HashSlot& SlotAt(HashTable& table, DWORD index) { return table.Chunks[index / kChunkSlots][index % kChunkSlots]; }

// The open hash behind `handle`, or null; the table is locked by the caller.
HashSlot* FindLocked(HashTable& table, HCRYPTHASH handle) {
    const DWORD index = (DWORD)((handle >> kIndexShift) & kIndexMask);
    if (handle == 0 || index >= table.SlotCount) return nullptr;
    HashSlot* slot = &SlotAt(table, index);
    return slot->Handle == handle ? slot : nullptr;
}

// A fresh slot with a new handle, or null when there is no room.
HashSlot* TakeLocked(HashTable& table) {
    DWORD index = table.FirstFree;
    if (index == kNoSlot) {
        if (table.SlotCount > kIndexMask) return nullptr;
        if (table.SlotCount % kChunkSlots == 0) {
            std::unique_ptr<HashSlot[]> chunk(new (std::nothrow) HashSlot[kChunkSlots]());
            if (chunk == nullptr) return nullptr;
            try {
                table.Chunks.push_back(std::move(chunk));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        index = table.SlotCount++;
    } else {
        table.FirstFree = SlotAt(table, index).NextFree;
    }
    HashSlot* slot = &SlotAt(table, index);
    ++table.Serial;
    slot->Handle = (table.Serial << (kIndexShift + kIndexBits)) | ((ULONG_PTR)index << kIndexShift) | kHashTag;
    slot->NextFree = kNoSlot;
    slot->Finished = false;
    ++table.Open;
    return slot;
}

// Clears the slot's secrets and gives it back.
void ReleaseLocked(HashTable& table, HashSlot* slot) {
    // The C library's clearing, which no optimisation drops either: that of
    // OPENSSL_cleanse cost as much as the rest of the call.
    explicit_bzero(&slot->Secret, sizeof(slot->Secret));
    const DWORD index = (DWORD)((slot->Handle >> kIndexShift) & kIndexMask);
    slot->Handle = 0;
    slot->NextFree = table.FirstFree;
    table.FirstFree = index;
    --table.Open;
}

DWORD DigestSize(ALG_ID algorithm) { return algorithm == CALG_SHA1 ? SHA_DIGEST_LENGTH : MD5_DIGEST_LENGTH; }

bool Known(ALG_ID algorithm) { return algorithm == CALG_MD4 || algorithm == CALG_MD5 || algorithm == CALG_SHA1; }

bool Start(HashSlot* hash) {
    switch (hash->Algorithm) {
        case CALG_MD4:
            return MD4_Init(&hash->Secret.State.Md4) == 1;
        case CALG_MD5:
            return MD5_Init(&hash->Secret.State.Md5) == 1;
        default:
            return SHA1_Init(&hash->Secret.State.Sha1) == 1;
    }
}

bool Update(HashSlot* hash, const BYTE* data, DWORD length) {
    g_compressedBlocks += (Buffered(*hash) + (unsigned long long)length) / 64;
    switch (hash->Algorithm) {
        case CALG_MD4:
            return MD4_Update(&hash->Secret.State.Md4, data, length) == 1;
        case CALG_MD5:
            return MD5_Update(&hash->Secret.State.Md5, data, length) == 1;
        default:
            return SHA1_Update(&hash->Secret.State.Sha1, data, length) == 1;
    }
}

// Reading the value ends the hash; later reads give the same value.
bool Finish(HashSlot* hash) {
    if (hash->Finished) return true;
    // The end marker and the 8-byte length take one block more, or two.
    g_compressedBlocks += Buffered(*hash) + 9 > 64 ? 2 : 1;
    bool done = false;
    switch (hash->Algorithm) {
        case CALG_MD4:
            done = MD4_Final(hash->Secret.Value, &hash->Secret.State.Md4) == 1;
            break;
        case CALG_MD5:
            done = MD5_Final(hash->Secret.Value, &hash->Secret.State.Md5) == 1;
            break;
        default:
            done = SHA1_Final(hash->Secret.Value, &hash->Secret.State.Sha1) == 1;
            break;
    }
    hash->Finished = done;
    return done;
}

void CopyHash(const HashSlot& original, HashSlot* copy) {
    copy->Algorithm = original.Algorithm;
    copy->Finished = original.Finished;
    std::memcpy(&copy->Secret, &original.Secret, sizeof(copy->Secret));
}

}  // namespace

NBK_PLATFORM_API unsigned long long NbkCryptCompressedBlockCount(void) { return g_compressedBlocks.load(); }

size_t CryptOpenHashCount() {
    HashTable& table = Hashes();
    std::lock_guard<HashLock> guard(table.Lock);
    return table.Open;
}

NBK_PLATFORM_API BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                             HCRYPTHASH* phHash) {
    NBK_CRYPT_ENTRY("CryptCreateHash");
    if (phHash == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    std::shared_ptr<CryptProvider> provider = CryptFindHandle<CryptProvider>(hProv);
    if (provider == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (!Known(Algid) || !CryptProviderKnows(provider->Info, Algid)) return CryptFail((DWORD)NTE_BAD_ALGID);
    if (hKey != 0) return CryptFail((DWORD)NTE_BAD_KEY);  // neither hash takes a key

    HashTable& table = Hashes();
    std::lock_guard<HashLock> guard(table.Lock);
    HashSlot* hash = TakeLocked(table);
    if (hash == nullptr) return CryptFail((DWORD)NTE_NO_MEMORY);
    hash->Algorithm = Algid;
    if (!Start(hash)) {
        ReleaseLocked(table, hash);
        return CryptFail((DWORD)NTE_FAIL);
    }
    *phHash = hash->Handle;
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptHashData");
    HashTable& table = Hashes();
    std::lock_guard<HashLock> guard(table.Lock);
    HashSlot* hash = FindLocked(table, hHash);
    if (hash == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (pbData == nullptr && dwDataLen != 0) return CryptFail(ERROR_INVALID_PARAMETER);
    if (hash->Finished) return CryptFail((DWORD)NTE_BAD_HASH_STATE);
    if (dwDataLen != 0 && !Update(hash, pbData, dwDataLen)) return CryptFail((DWORD)NTE_FAIL);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                               DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptGetHashParam");
    HashTable& table = Hashes();
    std::lock_guard<HashLock> guard(table.Lock);
    HashSlot* hash = FindLocked(table, hHash);
    if (hash == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    DWORD digestSize = DigestSize(hash->Algorithm);
    switch (dwParam) {
        case HP_ALGID: {
            DWORD algorithm = hash->Algorithm;
            return CryptCopyOut(&algorithm, sizeof(algorithm), pbData, pdwDataLen);
        }
        case HP_HASHSIZE:
            return CryptCopyOut(&digestSize, sizeof(digestSize), pbData, pdwDataLen);
        case HP_HASHVAL:
            // The size query leaves the hash open.
            if (pbData == nullptr) return CryptCopyOut(nullptr, digestSize, nullptr, pdwDataLen);
            if (pdwDataLen != nullptr && *pdwDataLen < digestSize) {
                *pdwDataLen = digestSize;
                return CryptFail(ERROR_MORE_DATA);
            }
            if (!Finish(hash)) return CryptFail((DWORD)NTE_FAIL);
            return CryptCopyOut(hash->Secret.Value, digestSize, pbData, pdwDataLen);
        default:
            return CryptFail((DWORD)NTE_BAD_TYPE);
    }
}

NBK_PLATFORM_API BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    NBK_CRYPT_ENTRY("CryptDestroyHash");
    HashTable& table = Hashes();
    std::lock_guard<HashLock> guard(table.Lock);
    HashSlot* hash = FindLocked(table, hHash);
    if (hash == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    ReleaseLocked(table, hash);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                                                HCRYPTHASH* phHash) {
    NBK_CRYPT_ENTRY("CryptDuplicateHash");
    if (phHash == nullptr || pdwReserved != nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    HashTable& table = Hashes();
    std::lock_guard<HashLock> guard(table.Lock);
    const HashSlot* original = FindLocked(table, hHash);
    if (original == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);

    HashSlot* copy = TakeLocked(table);
    if (copy == nullptr) return CryptFail((DWORD)NTE_NO_MEMORY);
    CopyHash(*original, copy);
    *phHash = copy->Handle;
    return TRUE;
}
