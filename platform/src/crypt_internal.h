// Shared state of the CryptoAPI stand-in: the providers it knows, the objects
// behind its handles, and the handle tables.
#pragma once

#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 30000
#endif
// A file that builds on libcrypto's low-level primitives (deprecated in 3.0
// but kept, and free of provider look-ups) defines NBK_CRYPT_LOW_LEVEL first.
#ifdef NBK_CRYPT_LOW_LEVEL
#define OPENSSL_SUPPRESS_DEPRECATED
#elif !defined(OPENSSL_NO_DEPRECATED)
#define OPENSSL_NO_DEPRECATED
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/hooks.h"
#include "platform/sdk/crypt.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

struct CryptProviderInfo {
    const char16_t* Name;
    DWORD Type;
    bool Rsa;              // RSA key pairs
    bool TripleDes;        // CALG_3DES session keys
    bool Aes;              // CALG_AES_128 and CALG_AES_256 session keys
    DWORD DefaultRsaBits;  // modulus of CryptGenKey without a length
    const PROV_ENUMALGS_EX* Algorithms;
    DWORD AlgorithmCount;
};

struct CryptProvider {
    const CryptProviderInfo* Info = nullptr;
    std::u16string Container;  // empty for CRYPT_VERIFYCONTEXT
    // Where the container's key pairs are kept; empty for CRYPT_VERIFYCONTEXT.
    HKEY Root = nullptr;
    std::u16string Path;
    std::mutex Lock;
    DWORD EnumIndex = 0;
};

// Hash objects live in crypt_hash.cpp; open ones, for the handle count.
size_t CryptOpenHashCount();

// A block key's expanded form, kept by crypt_cipher.cpp.
struct CryptKeySchedule;

constexpr DWORD kTripleDesKeySize = 24;
constexpr DWORD kDesKeySize = 8;
constexpr DWORD kTripleDesBlockSize = 8;
constexpr DWORD kMaxBlockKeySize = 32;  // AES-256
constexpr DWORD kMaxBlockSize = 16;     // AES

// Key and block sizes of the block ciphers (DES, 3DES, AES-128, AES-256);
// 0 for any other algorithm.
DWORD CryptBlockKeySize(ALG_ID algorithm);
DWORD CryptBlockSize(ALG_ID algorithm);
// The provider makes session keys of `algorithm`.
bool CryptProviderMakesBlockKeys(const CryptProviderInfo* info, ALG_ID algorithm);

struct CryptKey {
    ~CryptKey();
    std::mutex Lock;
    ALG_ID Algorithm = 0;
    DWORD Flags = 0;
    const CryptProviderInfo* Provider = nullptr;
    // RSA
    EVP_PKEY* Rsa = nullptr;
    bool HasPrivate = false;
    DWORD Bits = 0;
    // Private exponent and both CRT exponents 1: decryption is the identity.
    bool IdentityPrivate = false;
    // DES-, 3DES- and AES-CBC: the key (CryptBlockKeySize bytes of it), the
    // IV set on the key and the chaining value carried between calls with
    // Final = FALSE (CryptBlockSize bytes of each).
    BYTE Secret[kMaxBlockKeySize] = {};
    BYTE Iv[kMaxBlockSize] = {};
    BYTE Chain[kMaxBlockSize] = {};
    CryptKeySchedule* Schedule = nullptr;  // made at the first use
};

// Clears and frees a schedule; null is ignored.
void CryptFreeKeySchedule(CryptKeySchedule* schedule);

// Clears a buffer of secrets when it goes out of scope.
struct SecretBytes {
    std::vector<BYTE> Bytes;
    explicit SecretBytes(size_t size) : Bytes(size, 0) {}
    ~SecretBytes() {
        if (!Bytes.empty()) OPENSSL_cleanse(Bytes.data(), Bytes.size());
    }
    BYTE* data() { return Bytes.data(); }
};

struct PkeyContext {
    EVP_PKEY_CTX* Value = nullptr;
    ~PkeyContext() { EVP_PKEY_CTX_free(Value); }
};

// Reports a failure the CryptoAPI way.
inline BOOL CryptFail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Every operation starts here so that tests can make it fail.
#define NBK_CRYPT_ENTRY(name)                        \
    do {                                             \
        DWORD injected_ = 0;                         \
        if (NbkShouldFail(name, &injected_)) {       \
            SetLastError(injected_);                 \
            return FALSE;                            \
        }                                            \
    } while (0)

ULONG_PTR NbkCryptNextHandle();

// Random bytes from the kernel's generator, which libcrypto's own would be
// seeded from: setting that one up costs a process more than an
// authentication. False when none could be had.
bool CryptRandomBytes(BYTE* buffer, size_t length);

template <class T>
struct CryptHandleTable {
    std::mutex Lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<T>> Objects;
};

template <class T>
CryptHandleTable<T>& CryptTable() {
    static CryptHandleTable<T>* table = new CryptHandleTable<T>();  // outlives static destructors
    return *table;
}

template <class T>
ULONG_PTR CryptAddHandle(std::shared_ptr<T> object) {
    ULONG_PTR handle = NbkCryptNextHandle();
    CryptHandleTable<T>& table = CryptTable<T>();
    std::lock_guard<std::mutex> guard(table.Lock);
    table.Objects.emplace(handle, std::move(object));
    return handle;
}

template <class T>
std::shared_ptr<T> CryptFindHandle(ULONG_PTR handle) {
    CryptHandleTable<T>& table = CryptTable<T>();
    std::lock_guard<std::mutex> guard(table.Lock);
    auto it = table.Objects.find(handle);
    return it == table.Objects.end() ? nullptr : it->second;
}

template <class T>
std::shared_ptr<T> CryptRemoveHandle(ULONG_PTR handle) {
    CryptHandleTable<T>& table = CryptTable<T>();
    std::lock_guard<std::mutex> guard(table.Lock);
    auto it = table.Objects.find(handle);
    if (it == table.Objects.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    table.Objects.erase(it);
    return object;
}

// The provider an algorithm list entry belongs to knows `algorithm`.
bool CryptProviderKnows(const CryptProviderInfo* info, ALG_ID algorithm);

// Copies a fixed-size parameter out the CryptoAPI way: size query with a
// null buffer, ERROR_MORE_DATA when the buffer is short.
BOOL CryptCopyOut(const void* value, DWORD size, BYTE* pbData, DWORD* pdwDataLen);

// RSA keys from big-endian DER or raw components; the key object takes the
// EVP_PKEY.
std::shared_ptr<CryptKey> CryptMakeRsaKey(const CryptProviderInfo* provider, ALG_ID algorithm, EVP_PKEY* pkey,
                                          bool hasPrivate, DWORD flags);

// Raw RSA private operation on a big-endian block of the modulus size, then
// PKCS#1 v1.5 type-2 unwrapping. *messageLength receives the length of the
// message, which is written at the start of `block`.
DWORD CryptRsaDecryptType2(CryptKey* key, BYTE* block, DWORD blockLength, DWORD* messageLength);

// PRIVATEKEYBLOB or PUBLICKEYBLOB of an RSA key in the device's layout.
DWORD CryptRsaBlobSize(const CryptKey& key, bool isPrivate);
DWORD CryptWriteRsaBlob(CryptKey* key, bool isPrivate, BYTE* out);  // CryptRsaBlobSize bytes
// The key of such a blob; 0 or an NTE_ code.
DWORD CryptReadRsaBlob(const CryptProviderInfo* provider, const BYTE* blob, DWORD length, bool isPrivate,
                       DWORD flags, std::shared_ptr<CryptKey>* key);

// Keeps a generated key pair in the provider's container, sealed for this
// device; 0 or an NTE_ code.
DWORD CryptKeepContainerKey(const CryptProvider& provider, CryptKey* key);

// The sealing of CryptProtectData, for the stand-in's own use (no fault
// hook). The output is LocalAlloc'd; 0 or an error code.
DWORD CryptSealForDevice(const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out);
DWORD CryptOpenSealedForDevice(const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out);
