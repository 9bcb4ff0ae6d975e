// CryptProtectData and CryptUnprotectData: AES-256-GCM under a key that only
// this device root holds (a file readable by its owner alone), with the
// caller's optional entropy bound in as associated data. libcrypto's
// low-level AES and GCM: no cipher is fetched from a provider, which at a
// process's first use cost more than all the rest of an authentication.
#define NBK_CRYPT_LOW_LEVEL
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <fcntl.h>
#include <unistd.h>

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cstring>
#include <string>

#include "platform/device.h"

namespace {

// Seals a caller's bytes for this device and opens them again. A sealed blob is the magic, a fresh
// nonce, the ciphertext and then the tag. Both directions check their blobs, load the device key
// through LoadDeviceKey and run Seal, which takes the block function that suits the processor and
// leaves counter mode and tag to libcrypto's GCM. The exported entry points turn the returned
// error code into TRUE or CryptFail. A blob opens only with the device key and the entropy it was
// sealed with.
constexpr BYTE kMagic[4] = {'N', 'B', 'K', 'P'};
constexpr DWORD kKeySize = 32;
constexpr DWORD kNonceSize = 12;
constexpr DWORD kTagSize = 16;
// 4 + 12 + 16 = 32 bytes: an empty plaintext seals to 32 bytes, one of 100 bytes to 132.
constexpr DWORD kOverhead = sizeof(kMagic) + kNonceSize + kTagSize;

// The destructor wipes the key, so each early return in a function that holds one wipes it too.
struct DeviceKey {
    BYTE Bytes[kKeySize] = {};
    ~DeviceKey() { OPENSSL_cleanse(Bytes, sizeof(Bytes)); }
};

// Fills exactly `size` bytes or returns false; a missing file and a short one look the same to the
// caller. After false, `out` may already hold part of the file.
bool ReadWhole(const std::string& path, BYTE* out, DWORD size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, out, size);
    close(fd);
    return n == (ssize_t)size;
}

// The first caller on a device root makes the key; a key file appears whole
// or not at all (written aside, then linked into place), so a second process
// never reads half of one.
bool LoadDeviceKey(DeviceKey* key) {
    const std::string path = std::string(NbkGetDeviceRoot()) + "/device-protection.key";
    if (ReadWhole(path, key->Bytes, kKeySize)) return true;
    DeviceKey fresh;
    if (!CryptRandomBytes(fresh.Bytes, kKeySize)) return false;
    // The process id keeps two processes that start together from writing the same side file.
    std::string aside = path + "." + std::to_string(getpid());
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The key is flushed to disk before it gets its final name: whatever is sealed under a key
    // lost in a crash could never be opened again.
    bool written = write(fd, fresh.Bytes, kKeySize) == (ssize_t)kKeySize && fsync(fd) == 0;
    close(fd);
    // link fails if the name exists, where rename would replace the key and orphan everything
    // already sealed under it.
    if (written) (void)link(aside.c_str(), path.c_str());  // loses quietly to another process's key
    unlink(aside.c_str());
    // Read back instead of using `fresh`: if another process linked first, its key is the one in
    // force.
    return ReadWhole(path, key->Bytes, kKeySize);
}

// The AES-256 key for GCM's block function: AES-NI round keys where the
// processor has them (libcrypto keeps its own AES-NI code behind the
// providers), libcrypto's portable AES otherwise.
struct AesKey {
    // AES-256 uses 15 round keys, one before the first round and one for each of 14 rounds. They
    // are accessed as __m128i, which needs the 16-byte alignment. ExpandAesKey fills either these
    // or Portable, to match the block function it returns.
    alignas(16) BYTE RoundKeys[15][16];
    AES_KEY Portable;
};

// GCM passes the key untyped; it must be an AesKey whose Portable has been filled.
void EncryptPortable(const unsigned char in[16], unsigned char out[16], const void* key) {
    AES_encrypt(in, out, &((const AesKey*)key)->Portable);
}

#if defined(__x86_64__) || defined(__i386__)
// Compiles single functions for AES-NI whatever the rest of the file targets, so they may run only
// once HasAesNi has returned true.
#define NBK_AES_NI __attribute__((target("aes,sse2")))

// The top word of `assisted` holds the rotated, substituted word with the round constant; the
// shuffle copies it to all four. The two shifted XORs turn words a, b, c, d into a, a^b, a^b^c,
// a^b^c^d.
NBK_AES_NI __m128i NextEvenRoundKey(__m128i previous, __m128i assisted) {
    assisted = _mm_shuffle_epi32(assisted, 0xff);
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 8));
    return _mm_xor_si128(previous, assisted);
}

// The odd half takes the substituted word without rotation or round constant. The assist
// instruction leaves that in word 2, hence 0xaa here and 0xff in the even step.
NBK_AES_NI __m128i NextOddRoundKey(__m128i previous, __m128i even) {
    __m128i assisted = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa);
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
    previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 8));
    return _mm_xor_si128(previous, assisted);
}

// FIPS-197's key expansion for 256-bit keys, two round keys a step.
NBK_AES_NI void ExpandAesNi(const BYTE* key, AesKey* out) {
    __m128i even = _mm_loadu_si128((const __m128i*)key);
    __m128i odd = _mm_loadu_si128((const __m128i*)(key + 16));
    __m128i* rounds = (__m128i*)out->RoundKeys;
    rounds[0] = even;
    rounds[1] = odd;
// A macro because the round constant must be an immediate operand. Each step builds on the `even`
// and `odd` of the step before, so the order is fixed. Step 14 makes no odd key: it would land in
// rounds[15], past the array.
#define NBK_AES_STEP(i, rcon)                                                  \
    even = NextEvenRoundKey(even, _mm_aeskeygenassist_si128(odd, rcon)); \
    rounds[i] = even;                                                          \
    if ((i) < 14) {                                                            \
        odd = NextOddRoundKey(odd, even);                                      \
        rounds[(i) + 1] = odd;                                                 \
    }
    // Two keys from the input, two from each of six steps and one from the last make 15.
    NBK_AES_STEP(2, 0x01)
    NBK_AES_STEP(4, 0x02)
    NBK_AES_STEP(6, 0x04)
    NBK_AES_STEP(8, 0x08)
    NBK_AES_STEP(10, 0x10)
    NBK_AES_STEP(12, 0x20)
    NBK_AES_STEP(14, 0x40)
#undef NBK_AES_STEP
}

// The input is loaded before the output is stored, so both may be the same buffer, and neither
// needs alignment.
NBK_AES_NI void EncryptAesNi(const unsigned char in[16], unsigned char out[16], const void* key) {
    const __m128i* rounds = (const __m128i*)((const AesKey*)key)->RoundKeys;
    __m128i block = _mm_xor_si128(_mm_loadu_si128((const __m128i*)in), rounds[0]);
    for (int i = 1; i < 14; ++i) block = _mm_aesenc_si128(block, rounds[i]);
    _mm_storeu_si128((__m128i*)out, _mm_aesenclast_si128(block, rounds[14]));
}

bool HasAesNi() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}
#endif

// The block function for `key`, whose round keys it makes.
block128_f ExpandAesKey(const BYTE* key, AesKey* out) {
#if defined(__x86_64__) || defined(__i386__)
    if (HasAesNi()) {
        ExpandAesNi(key, out);
        return EncryptAesNi;
    }
#endif
    if (AES_set_encrypt_key(key, (int)kKeySize * 8, &out->Portable) != 0) return nullptr;
    return EncryptPortable;
}

// Gcm keeps a pointer to Key, so both live and die together and the object must not be copied or
// moved once Gcm is set.
struct GcmContext {
    AesKey Key;
    GCM128_CONTEXT* Gcm = nullptr;
    ~GcmContext() {
        CRYPTO_gcm128_release(Gcm);  // clears it
        OPENSSL_cleanse(&Key, sizeof(Key));
    }
};

// With `encrypt`, `tag` is written; without it, `tag` is the expected value. Decryption fills
// `out` before the tag is checked, so the caller must discard `out` on false.
bool Seal(bool encrypt, const DeviceKey& key, const BYTE* nonce, const DATA_BLOB* entropy, const BYTE* in,
          DWORD length, BYTE* out, BYTE* tag) {
    GcmContext context;
    block128_f encryptBlock = ExpandAesKey(key.Bytes, &context.Key);
    if (encryptBlock == nullptr) return false;
    context.Gcm = CRYPTO_gcm128_new(&context.Key, encryptBlock);
    if (context.Gcm == nullptr) return false;
    // GCM fixes the order: nonce, associated data, message, tag.
    CRYPTO_gcm128_setiv(context.Gcm, nonce, kNonceSize);
    // Absent and zero-length entropy give the same tag, so a blob sealed with one opens with the
    // other.
    if (entropy != nullptr && entropy->cbData != 0 &&
        CRYPTO_gcm128_aad(context.Gcm, entropy->pbData, entropy->cbData) != 0) {
        return false;
    }
    if (length != 0 && (encrypt ? CRYPTO_gcm128_encrypt(context.Gcm, in, out, length)
                                : CRYPTO_gcm128_decrypt(context.Gcm, in, out, length)) != 0) {
        return false;
    }
    if (!encrypt) return CRYPTO_gcm128_finish(context.Gcm, tag, kTagSize) == 0;  // compares in constant time
    CRYPTO_gcm128_tag(context.Gcm, tag, kTagSize);
    return true;
}

bool ValidBlob(const DATA_BLOB* blob) { return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr); }

}  // namespace

DWORD CryptSealForDevice(const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out) {
    *out = DATA_BLOB{};
    // The limit keeps kOverhead + cbData at or below 0x7FFFFFFF, so the sum cannot wrap.
    if (!ValidBlob(in) || (entropy != nullptr && !ValidBlob(entropy)) || in->cbData > 0x7FFFFFFF - kOverhead) {
        return ERROR_INVALID_PARAMETER;
    }
    DeviceKey key;
    if (!LoadDeviceKey(&key)) return (DWORD)NTE_FAIL;
    const DWORD total = kOverhead + in->cbData;
    BYTE* sealed = (BYTE*)LocalAlloc(LMEM_ZEROINIT, total);
    if (sealed == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(sealed, kMagic, sizeof(kMagic));
    BYTE* nonce = sealed + sizeof(kMagic);
    BYTE* body = nonce + kNonceSize;
    // The nonce must be new for each blob: GCM loses its protection when one repeats under the
    // same key.
    if (!CryptRandomBytes(nonce, kNonceSize) ||
        !Seal(true, key, nonce, entropy, in->pbData, in->cbData, body, body + in->cbData)) {
        LocalFree(sealed);
        return (DWORD)NTE_FAIL;
    }
    out->cbData = total;
    out->pbData = sealed;
    return 0;
}

// Altered bytes, different entropy and another device's key all end in NTE_BAD_DATA. On success
// the caller owns the buffer and frees it with LocalFree.
DWORD CryptOpenSealedForDevice(const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out) {
    *out = DATA_BLOB{};
    if (!ValidBlob(in) || (entropy != nullptr && !ValidBlob(entropy))) return ERROR_INVALID_PARAMETER;
    // This check must precede the subtraction below, which would wrap for a shorter blob.
    if (in->cbData < kOverhead || std::memcmp(in->pbData, kMagic, sizeof(kMagic)) != 0) return (DWORD)NTE_BAD_DATA;
    DeviceKey key;
    if (!LoadDeviceKey(&key)) return (DWORD)NTE_FAIL;
    const DWORD length = in->cbData - kOverhead;
    BYTE* opened = (BYTE*)LocalAlloc(LMEM_ZEROINIT, length + kTagSize);  // room for the final block call
    if (opened == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const BYTE* nonce = in->pbData + sizeof(kMagic);
    const BYTE* body = nonce + kNonceSize;
    BYTE tag[kTagSize];
    std::memcpy(tag, body + length, kTagSize);
    if (!Seal(false, key, nonce, entropy, body, length, opened, tag)) {
        // Unverified plaintext is already in the buffer here, so it is wiped before the heap gets
        // it back.
        OPENSSL_cleanse(opened, length + kTagSize);
        LocalFree(opened);
        return (DWORD)NTE_BAD_DATA;
    }
    out->cbData = length;
    out->pbData = opened;
    return 0;
}

NBK_PLATFORM_API BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR, DATA_BLOB* pOptionalEntropy, PVOID,
                                              CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* pDataOut) {
    NBK_CRYPT_ENTRY("CryptProtectData");
    if (pDataOut == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    DWORD error = CryptSealForDevice(pDataIn, pOptionalEntropy, pDataOut);
    return error == 0 ? TRUE : CryptFail(error);
}

NBK_PLATFORM_API BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                                                DATA_BLOB* pOptionalEntropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                                DWORD, DATA_BLOB* pDataOut) {
    NBK_CRYPT_ENTRY("CryptUnprotectData");
    if (ppszDataDescr != nullptr) *ppszDataDescr = nullptr;  // descriptions are not kept
    if (pDataOut == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    DWORD error = CryptOpenSealedForDevice(pDataIn, pOptionalEntropy, pDataOut);
    return error == 0 ? TRUE : CryptFail(error);
}
