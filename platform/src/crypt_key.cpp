// Keys: RSA key pairs, 3DES and DES keys, generation, PRIVATEKEYBLOB/PUBLICKEYBLOB
// export and import in the device's little-endian layout, SIMPLEBLOB import
// under an exchange key, PLAINTEXTKEYBLOB import of a raw key, key parameters.
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// Blob fields are read and written at fixed offsets that follow from these sizes: the algorithm at
// 4, then magic, bit length and public exponent at 8, 12 and 16. The 8-byte header and the 12-byte
// RSAPUBKEY put the first component at offset 20.
constexpr DWORD kBlobHeaderSize = sizeof(BLOBHEADER);
constexpr DWORD kRsaHeaderSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
// These bounds apply to imported blobs; CryptGenKey takes its limits from the provider's algorithm
// list instead. At the upper bound a private blob is 20 + 2 * 2048 + 5 * 1024 = 9236 bytes.
constexpr DWORD kMinRsaBits = 512;
constexpr DWORD kMaxRsaBits = 16384;

// Owns one BIGNUM and clears it on release, since it may hold a prime or a private exponent. Null
// is fine, so an early return needs no cleanup. Pass it by pointer: a copy would free the same
// number twice.
struct BigNumber {
    BIGNUM* Value = nullptr;
    ~BigNumber() { BN_clear_free(Value); }
};

// Reads byte by byte, so `p` needs no alignment. The casts come before the shifts because a BYTE
// would otherwise be promoted to a signed int, and a top byte of 0x80 or more would be shifted
// into its sign. Bytes 01 02 00 00 give 0x0201 = 513.
DWORD ReadLe32(const BYTE* p) { return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24); }

void WriteLe32(DWORD value, BYTE* p) {
    p[0] = (BYTE)value;
    p[1] = (BYTE)(value >> 8);
    p[2] = (BYTE)(value >> 16);
    p[3] = (BYTE)(value >> 24);
}

// Accepts both ways of naming an RSA key, the AT_ key specification and the CALG_ identifier, and
// settles on the CALG_ one, which is what CryptKey stores and exported blobs carry. 0 means "not
// RSA", which CryptGenKey uses to go on to the block ciphers.
ALG_ID RsaAlgorithmFor(ALG_ID algid) {
    if (algid == AT_KEYEXCHANGE || algid == CALG_RSA_KEYX) return CALG_RSA_KEYX;
    if (algid == AT_SIGNATURE || algid == CALG_RSA_SIGN) return CALG_RSA_SIGN;
    return 0;
}

// The result points into the provider's own list and is not to be freed. Null means that the
// provider does not list the algorithm.
const PROV_ENUMALGS_EX* AlgorithmEntry(const CryptProviderInfo* info, ALG_ID algorithm) {
    for (DWORD i = 0; i < info->AlgorithmCount; ++i) {
        if (info->Algorithms[i].aiAlgid == algorithm) return &info->Algorithms[i];
    }
    return nullptr;
}

// The caller owns the returned key and normally hands it to CryptMakeRsaKey. Null stands for a
// failure at any step; the context is freed on both paths.
EVP_PKEY* GenerateRsa(DWORD bits) {
    PkeyContext context;
    context.Value = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (context.Value == nullptr || EVP_PKEY_keygen_init(context.Value) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.Value, (int)bits) != 1 ||
        EVP_PKEY_generate(context.Value, &pkey) != 1) {
        return nullptr;
    }
    return pkey;
}

// A key's parameters taken from its provider in one export: one for each
// component costs about as much as the export of all. They may hold the
// private components, cleared before they go.
struct ExportedKey {
    OSSL_PARAM* Params = nullptr;
    ~ExportedKey() {
        if (Params == nullptr) return;
        // The array ends at the entry with a null key, so the values have to be cleared before the
        // array itself is freed.
        for (OSSL_PARAM* p = Params; p->key != nullptr; ++p) {
            if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
        }
        OSSL_PARAM_free(Params);
    }
};

// `value` must still be empty: OSSL_PARAM_get_BN then allocates the number, and the BigNumber
// frees it. A component missing from the export is reported as a failure and not as zero.
bool GetComponent(const OSSL_PARAM* params, const char* name, BigNumber* value) {
    const OSSL_PARAM* found = OSSL_PARAM_locate_const(params, name);
    return found != nullptr && OSSL_PARAM_get_BN(found, &value->Value) == 1;
}

// One little-endian component of `size` bytes from an RSA parameter.
bool PutComponent(const OSSL_PARAM* params, const char* name, BYTE* out, DWORD size) {
    BigNumber value;
    // The number is padded with zeros at its high end to exactly `size` bytes. One that needs more
    // room makes the call fail, so a key whose primes do not fit half the modulus size is refused
    // rather than cut short.
    return GetComponent(params, name, &value) && BN_bn2lebinpad(value.Value, out, (int)size) == (int)size;
}

// Components of a blob in their order after the RSAPUBKEY header, with the
// size of each in units: m = modulus bytes, h = m / 2.
struct ComponentLayout {
    const char* Name;
    bool Half;
};

// Import and export both walk this table, so its order is the blob format. The modulus has to stay
// first: a public blob uses the first entry alone. HasIdentityExponents has offsets that follow
// the same order and must change with it.
const ComponentLayout kPrivateComponents[] = {
    {OSSL_PKEY_PARAM_RSA_N, false},         {OSSL_PKEY_PARAM_RSA_FACTOR1, true},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, true},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, true},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, true},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, true},
    {OSSL_PKEY_PARAM_RSA_D, false},
};

// Two full-size components (modulus and private exponent) and five half-size ones. For 1024 bits
// that is 20 + 2 * 128 + 5 * 64 = 596 bytes.
DWORD PrivateBlobSize(DWORD bits) { return kRsaHeaderSize + 2 * (bits / 8) + 5 * (bits / 16); }

// Builds an RSA key from the little-endian components of a blob body.
EVP_PKEY* RsaFromBlob(const BYTE* body, DWORD bits, DWORD publicExponent, bool withPrivate) {
    const DWORD m = bits / 8, h = bits / 16;
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) return nullptr;
    // One for the public exponent and up to seven for the components. The builder keeps pointers
    // to these numbers and does not copy them at the push, so they must live until
    // OSSL_PARAM_BLD_to_param has run.
    BigNumber numbers[8];
    bool ok = true;
    numbers[0].Value = BN_new();
    ok = numbers[0].Value != nullptr && BN_set_word(numbers[0].Value, publicExponent) == 1 &&
         OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, numbers[0].Value) == 1;
    const DWORD count = withPrivate ? 7 : 1;
    const BYTE* position = body;
    for (DWORD i = 0; ok && i < count; ++i) {
        DWORD size = kPrivateComponents[i].Half ? h : m;
        // For a private blob every component, the modulus included, is a secure number. The
        // builder puts the values of such numbers in the secure part of the array, which is
        // cleared when it is freed.
        numbers[i + 1].Value = withPrivate ? BN_secure_new() : BN_new();
        ok = numbers[i + 1].Value != nullptr && BN_lebin2bn(position, (int)size, numbers[i + 1].Value) != nullptr &&
             OSSL_PARAM_BLD_push_BN(builder, kPrivateComponents[i].Name, numbers[i + 1].Value) == 1;
        position += size;
    }
    // The loop stops at the first failure with `ok` false; the builder is still freed before the
    // early return.
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    OSSL_PARAM_BLD_free(builder);
    if (params == nullptr) return nullptr;
    EVP_PKEY* pkey = nullptr;
    PkeyContext context;
    context.Value = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (context.Value == nullptr || EVP_PKEY_fromdata_init(context.Value) != 1 ||
        EVP_PKEY_fromdata(context.Value, &pkey, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
        pkey = nullptr;
    }
    OSSL_PARAM_free(params);  // secure parts are cleared on free
    return pkey;
}

// Exponent-one key pairs are imported again for every handshake. Their
// private half is no secret (they decrypt as the identity), so the last few
// are kept parsed, keyed by the whole blob, and shared by reference.
struct ParsedIdentityKey {
    std::vector<BYTE> Blob;
    EVP_PKEY* Key = nullptr;
};

// Each miss scans all the entries and each hit compares a whole blob under the lock, so the table
// is meant to stay small.
constexpr size_t kParsedIdentityKeys = 4;

struct ParsedIdentityKeys {
    std::mutex Lock;
    ParsedIdentityKey Entries[kParsedIdentityKeys];
    // The entry to overwrite next. It runs 0, 1, 2, 3, 0, so a fifth key pushes out the first; a
    // hit does not move an entry back in the queue.
    size_t Next = 0;
};

ParsedIdentityKeys& IdentityKeys() {
    static ParsedIdentityKeys* keys = new ParsedIdentityKeys();  // outlives static destructors
    return *keys;
}

// A new reference to the key parsed from this blob before, or null.
EVP_PKEY* FindIdentityKey(const BYTE* blob, DWORD length) {
    ParsedIdentityKeys& keys = IdentityKeys();
    std::lock_guard<std::mutex> guard(keys.Lock);
    for (ParsedIdentityKey& entry : keys.Entries) {
        if (entry.Key != nullptr && entry.Blob.size() == length && std::memcmp(entry.Blob.data(), blob, length) == 0) {
            // The reference is taken while the lock is held. Otherwise KeepIdentityKey could
            // replace the entry and free the key between the match and the return. If no reference
            // can be had, null sends the caller to parse the blob again.
            return EVP_PKEY_up_ref(entry.Key) == 1 ? entry.Key : nullptr;
        }
    }
    return nullptr;
}

void KeepIdentityKey(const BYTE* blob, DWORD length, EVP_PKEY* key) {
    ParsedIdentityKeys& keys = IdentityKeys();
    std::lock_guard<std::mutex> guard(keys.Lock);
    // This reference belongs to the table; the caller keeps its own, whatever happens here.
    // Failing to keep a key costs no more than another parse later.
    if (EVP_PKEY_up_ref(key) != 1) return;  // only not kept
    ParsedIdentityKey& entry = keys.Entries[keys.Next];
    // Drops the table's reference only: a CryptKey still using the replaced key holds one of its
    // own. The entry is null until the table has filled up, which EVP_PKEY_free ignores.
    EVP_PKEY_free(entry.Key);
    entry.Key = nullptr;  // no blob ever pairs with another blob's key
    try {
        entry.Blob.assign(blob, blob + length);
    } catch (const std::bad_alloc&) {
        // Gives back the reference taken above. The entry stays without a key, so lookups skip it,
        // and `Next` has not moved, so the next key to be kept uses this entry.
        EVP_PKEY_free(key);
        return;
    }
    entry.Key = key;
    keys.Next = (keys.Next + 1) % kParsedIdentityKeys;
}

// The lowest byte comes first, so 01 00 00 00 is one and 00 00 00 01 is not. A size of zero is not
// one.
bool IsLittleEndianOne(const BYTE* value, DWORD size) {
    if (size == 0 || value[0] != 1) return false;
    for (DWORD i = 1; i < size; ++i) {
        if (value[i] != 0) return false;
    }
    return true;
}

// The exponents of a private blob body: exponent 1, exponent 2 and the
// private exponent.
bool HasIdentityExponents(const BYTE* body, DWORD bits) {
    const DWORD m = bits / 8, h = bits / 16;
    return bits % 8 == 0 && IsLittleEndianOne(body + m + 2 * h, h) && IsLittleEndianOne(body + m + 3 * h, h) &&
           IsLittleEndianOne(body + m + 5 * h, m);
}

// `algorithm` must be one CryptBlockKeySize knows, and `secret` must hold that many bytes. They
// are copied into the key, so callers can clear their buffer at once. `Rsa` stays null, which is
// how the rest of the code tells a block key from an RSA key.
std::shared_ptr<CryptKey> MakeBlockKey(const CryptProviderInfo* provider, ALG_ID algorithm, const BYTE* secret,
                                       DWORD flags) {
    const DWORD size = CryptBlockKeySize(algorithm);
    auto key = std::make_shared<CryptKey>();
    key->Algorithm = algorithm;
    key->Flags = flags;
    key->Provider = provider;
    key->Bits = size * 8;
    std::memcpy(key->Secret, secret, size);
    return key;  // IV and chaining value start at zero
}

// BLOBHEADER, the key's length, the key: DES (8 bytes), 3DES (24 bytes) or
// AES (16 or 32 bytes).
BOOL ImportPlaintextBlob(const CryptProviderInfo* provider, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags,
                         HCRYPTKEY* phKey) {
    const ALG_ID algorithm = ReadLe32(pbData + 4);
    if (!CryptProviderMakesBlockKeys(provider, algorithm)) return CryptFail((DWORD)NTE_BAD_ALGID);
    const DWORD size = CryptBlockKeySize(algorithm);
    // The length must match exactly, with nothing after the key. An AES-256 blob is 8 + 4 + 32 =
    // 44 bytes. The first test also guards the second, which reads past the header that
    // CryptImportKey has checked.
    if (dwDataLen != kBlobHeaderSize + sizeof(DWORD) + size || ReadLe32(pbData + kBlobHeaderSize) != size) {
        return CryptFail((DWORD)NTE_BAD_DATA);
    }
    *phKey = CryptAddHandle(MakeBlockKey(provider, algorithm, pbData + kBlobHeaderSize + sizeof(DWORD), dwFlags));
    return TRUE;
}

BOOL ImportRsaBlob(const CryptProviderInfo* provider, const BYTE* pbData, DWORD dwDataLen, bool isPrivate,
                   DWORD dwFlags, HCRYPTKEY* phKey) {
    std::shared_ptr<CryptKey> key;
    DWORD error = CryptReadRsaBlob(provider, pbData, dwDataLen, isPrivate, dwFlags, &key);
    if (error != 0) return CryptFail(error);
    *phKey = CryptAddHandle(key);
    return TRUE;
}

BOOL ImportSimpleBlob(const CryptProviderInfo* provider, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                      DWORD dwFlags, HCRYPTKEY* phKey) {
    std::shared_ptr<CryptKey> exchange = CryptFindHandle<CryptKey>(hPubKey);
    // Unwrapping needs the private half. A zero or unknown handle, a block key and a public key
    // all end here.
    if (exchange == nullptr || exchange->Rsa == nullptr || !exchange->HasPrivate) {
        return CryptFail((DWORD)NTE_BAD_KEY);
    }
    const ALG_ID algorithm = ReadLe32(pbData + 4);
    // DES is refused here although a plaintext blob may carry it, just as CryptGenKey does not
    // generate it.
    if (algorithm == CALG_DES || !CryptProviderMakesBlockKeys(provider, algorithm)) {
        return CryptFail((DWORD)NTE_BAD_ALGID);
    }
    const DWORD modulusBytes = exchange->Bits / 8;
    // Checked before the wrapping algorithm is read, which lies just past the header. The full
    // length is checked below: for a 1024-bit exchange key it is 8 + 4 + 128 = 140 bytes.
    if (dwDataLen < kBlobHeaderSize + sizeof(ALG_ID)) return CryptFail((DWORD)NTE_BAD_DATA);
    if (ReadLe32(pbData + kBlobHeaderSize) != CALG_RSA_KEYX || exchange->Algorithm != CALG_RSA_KEYX) {
        return CryptFail((DWORD)NTE_BAD_ALGID);
    }
    if (dwDataLen != kBlobHeaderSize + sizeof(ALG_ID) + modulusBytes) return CryptFail((DWORD)NTE_BAD_DATA);

    // The wrapped key is stored little-endian; RSA works on the big-endian value.
    SecretBytes block(modulusBytes);
    const BYTE* wrapped = pbData + kBlobHeaderSize + sizeof(ALG_ID);
    for (DWORD i = 0; i < modulusBytes; ++i) block.data()[i] = wrapped[modulusBytes - 1 - i];
    DWORD keyLength = 0;
    DWORD error;
    {
        // The lock covers only the RSA operation on the shared exchange key. The new key is made
        // after it is released.
        std::lock_guard<std::mutex> guard(exchange->Lock);
        error = CryptRsaDecryptType2(exchange.get(), block.data(), modulusBytes, &keyLength);
    }
    if (error != 0) return CryptFail(error);
    // The message must be exactly one key long: 24 bytes for 3DES, 16 or 32 for AES. Only then
    // does `block`, which now starts with the message, hold what MakeBlockKey copies.
    if (keyLength != CryptBlockKeySize(algorithm)) return CryptFail((DWORD)NTE_BAD_DATA);
    *phKey = CryptAddHandle(MakeBlockKey(provider, algorithm, block.data(), dwFlags));
    return TRUE;
}

}  // namespace

// Runs when the last shared_ptr goes, which may be after CryptDestroyKey if another call still
// uses the key. For a key shared with the identity key table, freeing `Rsa` drops one reference
// and the table's copy lives on.
CryptKey::~CryptKey() {
    EVP_PKEY_free(Rsa);  // clears the private components
    CryptFreeKeySchedule(Schedule);
    OPENSSL_cleanse(Secret, sizeof(Secret));
    OPENSSL_cleanse(Chain, sizeof(Chain));
    OPENSSL_cleanse(Iv, sizeof(Iv));
}

// The new object takes over the caller's reference to `pkey`, so the caller must not free it.
// `Bits` is measured from the key itself and can be lower than the length a blob claimed.
std::shared_ptr<CryptKey> CryptMakeRsaKey(const CryptProviderInfo* provider, ALG_ID algorithm, EVP_PKEY* pkey,
                                          bool hasPrivate, DWORD flags) {
    auto key = std::make_shared<CryptKey>();
    key->Algorithm = algorithm;
    key->Flags = flags;
    key->Provider = provider;
    key->Rsa = pkey;
    key->HasPrivate = hasPrivate;
    key->Bits = (DWORD)EVP_PKEY_get_bits(pkey);
    return key;
}

// Checks the fixed header first, then the values that determine the size, then the size, and only
// then touches the components. `*out` is set on success alone.
DWORD CryptReadRsaBlob(const CryptProviderInfo* provider, const BYTE* pbData, DWORD dwDataLen, bool isPrivate,
                       DWORD dwFlags, std::shared_ptr<CryptKey>* out) {
    if (dwDataLen < kRsaHeaderSize) return (DWORD)NTE_BAD_DATA;
    ALG_ID algorithm = RsaAlgorithmFor(ReadLe32(pbData + 4));
    if (algorithm == 0 || !provider->Rsa) return (DWORD)NTE_BAD_ALGID;
    DWORD magic = ReadLe32(pbData + 8), bits = ReadLe32(pbData + 12), exponent = ReadLe32(pbData + 16);
    if (magic != (isPrivate ? RSA2_MAGIC : RSA1_MAGIC)) return (DWORD)NTE_BAD_DATA;
    // A private blob needs a multiple of 16 so that the half-size components are whole bytes; a
    // public one needs only whole bytes for its modulus. 1032 bits would pass as public and fail
    // as private.
    if (bits < kMinRsaBits || bits > kMaxRsaBits || bits % (isPrivate ? 16 : 8) != 0 || exponent == 0) {
        return (DWORD)NTE_BAD_DATA;
    }
    // Bytes past this size are accepted and ignored. The lookup and the table also use `needed`
    // and not the caller's length, so trailing bytes do not make a known key look new.
    DWORD needed = isPrivate ? PrivateBlobSize(bits) : kRsaHeaderSize + bits / 8;
    if (dwDataLen < needed) return (DWORD)NTE_BAD_DATA;
    const bool identity = isPrivate && HasIdentityExponents(pbData + kRsaHeaderSize, bits);
    EVP_PKEY* pkey = identity ? FindIdentityKey(pbData, needed) : nullptr;
    if (pkey == nullptr) {
        pkey = RsaFromBlob(pbData + kRsaHeaderSize, bits, exponent, isPrivate);
        if (pkey == nullptr) return (DWORD)NTE_BAD_DATA;
        if (identity) KeepIdentityKey(pbData, needed, pkey);
    }
    std::shared_ptr<CryptKey> key = CryptMakeRsaKey(provider, algorithm, pkey, isPrivate, dwFlags);
    // The shortcut is allowed only if the modulus has its top bit set. If a blob claims 1024 bits
    // and the modulus has 1023, `Bits` is 1023 and decryption goes through libcrypto.
    key->IdentityPrivate = identity && key->Bits == bits;
    *out = std::move(key);
    return 0;
}

DWORD CryptRsaBlobSize(const CryptKey& key, bool isPrivate) {
    return isPrivate ? PrivateBlobSize(key.Bits) : kRsaHeaderSize + key.Bits / 8;
}

// `out` must hold CryptRsaBlobSize bytes and come zeroed, because bytes 2 and 3 of the header are
// not written; CryptExportKey passes a SecretBytes. After a failure the buffer may hold part of
// the key.
DWORD CryptWriteRsaBlob(CryptKey* key, bool isPrivate, BYTE* out) {
    const DWORD bits = key->Bits, m = bits / 8, h = bits / 16;
    out[0] = (BYTE)(isPrivate ? PRIVATEKEYBLOB : PUBLICKEYBLOB);
    out[1] = CUR_BLOB_VERSION;
    WriteLe32(key->Algorithm, out + 4);
    WriteLe32(isPrivate ? RSA2_MAGIC : RSA1_MAGIC, out + 8);
    WriteLe32(bits, out + 12);
    ExportedKey exported;
    BigNumber exponent;
    std::lock_guard<std::mutex> guard(key->Lock);
    // The header has four bytes for the public exponent, so a longer one cannot be exported. The
    // usual 65537 takes three.
    if (EVP_PKEY_todata(key->Rsa, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, &exported.Params) != 1 ||
        !GetComponent(exported.Params, OSSL_PKEY_PARAM_RSA_E, &exponent) || BN_num_bytes(exponent.Value) > 4) {
        return (DWORD)NTE_BAD_KEY;
    }
    WriteLe32((DWORD)BN_get_word(exponent.Value), out + 16);
    BYTE* position = out + kRsaHeaderSize;
    const DWORD count = isPrivate ? 7 : 1;
    for (DWORD i = 0; i < count; ++i) {
        DWORD componentSize = kPrivateComponents[i].Half ? h : m;
        if (!PutComponent(exported.Params, kPrivateComponents[i].Name, position, componentSize))
            return (DWORD)NTE_BAD_KEY;
        position += componentSize;
    }
    return 0;
}

// `block` is both input and output, and the caller holds the key's lock. On failure
// `*messageLength` is 0 and `block` still has the encrypted value. The decrypted copy is cleared
// on every return.
DWORD CryptRsaDecryptType2(CryptKey* key, BYTE* block, DWORD blockLength, DWORD* messageLength) {
    *messageLength = 0;
    SecretBytes plain(blockLength);
    if (key->IdentityPrivate && blockLength == key->Bits / 8) {
        // c^1 mod n is c. A value at or above the modulus starts with a
        // non-zero byte and fails the block check below, as it would in RSA.
        std::memcpy(plain.data(), block, blockLength);
    } else {
        PkeyContext context;
        context.Value = EVP_PKEY_CTX_new_from_pkey(nullptr, key->Rsa, nullptr);
        // Padding is left to the check below, so both paths hand over the whole block with its
        // leading zero byte and go through the same test.
        if (context.Value == nullptr || EVP_PKEY_decrypt_init(context.Value) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context.Value, RSA_NO_PADDING) != 1) {
            return (DWORD)NTE_FAIL;
        }
        size_t plainLength = blockLength;
        if (EVP_PKEY_decrypt(context.Value, plain.data(), &plainLength, block, blockLength) != 1 ||
            plainLength != blockLength) {
            return (DWORD)NTE_BAD_DATA;
        }
    }
    // 00 02, at least eight non-zero padding bytes, 00, message.
    const BYTE* em = plain.data();
    // 11 bytes is the least that can hold the two leading bytes, eight of padding and the
    // separator.
    if (blockLength < 11 || em[0] != 0 || em[1] != 2) return (DWORD)NTE_BAD_DATA;
    DWORD separator = 2;
    while (separator < blockLength && em[separator] != 0) ++separator;
    // The first zero byte after the leading two is the separator. At an index below 10 it leaves
    // fewer than eight padding bytes. In a 128-byte block with a 24-byte key it is at 103, and 128
    // - 103 - 1 = 24. A message of length 0 passes here.
    if (separator == blockLength || separator < 10) return (DWORD)NTE_BAD_DATA;
    DWORD length = blockLength - separator - 1;
    std::memmove(block, em + separator + 1, length);
    // Clears what is left of the encrypted value behind the message: 104 bytes in a 128-byte block
    // with a 24-byte message.
    OPENSSL_cleanse(block + length, blockLength - length);
    *messageLength = length;
    return 0;
}

NBK_PLATFORM_API BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    NBK_CRYPT_ENTRY("CryptGenKey");
    if (phKey == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    std::shared_ptr<CryptProvider> provider = CryptFindHandle<CryptProvider>(hProv);
    if (provider == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    const CryptProviderInfo* info = provider->Info;
    // The upper half of the flags is a key length in bits, 0 for the default. 0x08000001 asks for
    // 2048 bits with CRYPT_EXPORTABLE.
    const DWORD bits = dwFlags >> 16;
    const DWORD flags = dwFlags & 0xFFFF;
    constexpr DWORD known = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_CREATE_SALT | CRYPT_NO_SALT |
                            CRYPT_PREGEN | CRYPT_ARCHIVABLE;
    if ((flags & ~known) != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);

    ALG_ID rsaAlgorithm = RsaAlgorithmFor(Algid);
    if (rsaAlgorithm != 0) {
        const PROV_ENUMALGS_EX* entry = AlgorithmEntry(info, rsaAlgorithm);
        if (!info->Rsa || entry == nullptr) return CryptFail((DWORD)NTE_BAD_ALGID);
        DWORD modulusBits = bits != 0 ? bits : info->DefaultRsaBits;
        // The multiple of 16 keeps the half-size blob components whole, so that the pair can be
        // exported and read back by CryptReadRsaBlob.
        if (modulusBits < entry->dwMinLen || modulusBits > entry->dwMaxLen || modulusBits % 16 != 0) {
            return CryptFail((DWORD)NTE_BAD_FLAGS);
        }
        EVP_PKEY* pkey = GenerateRsa(modulusBits);
        if (pkey == nullptr) return CryptFail((DWORD)NTE_FAIL);
        std::shared_ptr<CryptKey> key = CryptMakeRsaKey(info, rsaAlgorithm, pkey, true, flags);
        // A pair made in a container replaces the one it kept.
        if (!provider->Path.empty()) {
            // The pair is stored before it gets a handle. If storing fails, `key` frees the pair
            // on return and the caller's handle stays 0.
            DWORD error = CryptKeepContainerKey(*provider, key.get());
            if (error != 0) return CryptFail(error);
        }
        *phKey = CryptAddHandle(key);
        return TRUE;
    }
    if (Algid != CALG_DES && CryptProviderMakesBlockKeys(info, Algid)) {
        const DWORD size = CryptBlockKeySize(Algid);
        // These ciphers have one key length each, so a length may be given only if it is the right
        // one: 192 for 3DES, 128 or 256 for AES.
        if (bits != 0 && bits != size * 8) return CryptFail((DWORD)NTE_BAD_FLAGS);
        SecretBytes secret(size);
        if (!CryptRandomBytes(secret.data(), size)) return CryptFail((DWORD)NTE_FAIL);
        *phKey = CryptAddHandle(MakeBlockKey(info, Algid, secret.data(), flags));
        return TRUE;
    }
    return CryptFail((DWORD)NTE_BAD_ALGID);
}

NBK_PLATFORM_API BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                                            BYTE* pbData, DWORD* pdwDataLen) {
    NBK_CRYPT_ENTRY("CryptExportKey");
    std::shared_ptr<CryptKey> key = CryptFindHandle<CryptKey>(hKey);
    if (key == nullptr) return CryptFail((DWORD)NTE_BAD_KEY);
    if (pdwDataLen == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (dwBlobType != PRIVATEKEYBLOB && dwBlobType != PUBLICKEYBLOB) return CryptFail((DWORD)NTE_BAD_TYPE);
    if (key->Rsa == nullptr) return CryptFail((DWORD)NTE_BAD_TYPE);
    if (hExpKey != 0) return CryptFail((DWORD)NTE_BAD_KEY);  // wrapped key pairs are not offered
    const bool isPrivate = dwBlobType == PRIVATEKEYBLOB;
    // The public half can be exported whatever the flags; the private half needs CRYPT_EXPORTABLE
    // from when the key was made or imported.
    if (isPrivate && (!key->HasPrivate || (key->Flags & CRYPT_EXPORTABLE) == 0)) {
        return CryptFail((DWORD)NTE_BAD_KEY_STATE);
    }

    const DWORD size = CryptRsaBlobSize(*key, isPrivate);
    // A size query or a short buffer is answered before any key material is exported, so the usual
    // first call for the size costs little.
    if (pbData == nullptr || *pdwDataLen < size) return CryptCopyOut(nullptr, size, pbData, pdwDataLen);
    SecretBytes blob(size);
    DWORD error = CryptWriteRsaBlob(key.get(), isPrivate, blob.data());
    if (error != 0) return CryptFail(error);
    return CryptCopyOut(blob.data(), size, pbData, pdwDataLen);
}

NBK_PLATFORM_API BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                            HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
    NBK_CRYPT_ENTRY("CryptImportKey");
    if (phKey == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    std::shared_ptr<CryptProvider> provider = CryptFindHandle<CryptProvider>(hProv);
    if (provider == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    if (pbData == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    constexpr DWORD known = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_NO_SALT;
    if ((dwFlags & ~known) != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    // This is the one length check before the importers run. They may read the 8-byte header
    // freely but must check the length before going further.
    if (dwDataLen < kBlobHeaderSize) return CryptFail((DWORD)NTE_BAD_DATA);
    // Blobs may sit at any address: fields are read byte by byte.
    const BYTE blobType = pbData[0];
    if (pbData[1] != CUR_BLOB_VERSION) return CryptFail((DWORD)NTE_BAD_VER);

    switch (blobType) {
        case PRIVATEKEYBLOB:
        case PUBLICKEYBLOB:
            // Only a SIMPLEBLOB is wrapped under another key, so a key handle passed with the
            // other kinds is an error and is not ignored.
            if (hPubKey != 0) return CryptFail((DWORD)NTE_BAD_KEY);
            return ImportRsaBlob(provider->Info, pbData, dwDataLen, blobType == PRIVATEKEYBLOB, dwFlags, phKey);
        case SIMPLEBLOB:
            return ImportSimpleBlob(provider->Info, pbData, dwDataLen, hPubKey, dwFlags, phKey);
        case PLAINTEXTKEYBLOB:
            if (hPubKey != 0) return CryptFail((DWORD)NTE_BAD_KEY);
            return ImportPlaintextBlob(provider->Info, pbData, dwDataLen, dwFlags, phKey);
        default:
            return CryptFail((DWORD)NTE_BAD_TYPE);
    }
}

NBK_PLATFORM_API BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    NBK_CRYPT_ENTRY("CryptDestroyKey");
    // Only the table's reference goes. A call that has already looked the key up finishes with it,
    // and the key is cleared when the last such reference is dropped.
    if (CryptRemoveHandle<CryptKey>(hKey) == nullptr) return CryptFail((DWORD)NTE_BAD_KEY);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                              DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptGetKeyParam");
    std::shared_ptr<CryptKey> key = CryptFindHandle<CryptKey>(hKey);
    if (key == nullptr) return CryptFail((DWORD)NTE_BAD_KEY);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    const bool symmetric = key->Rsa == nullptr;
    DWORD value = 0;
    switch (dwParam) {
        case KP_ALGID:
            value = key->Algorithm;
            break;
        case KP_KEYLEN:
        case KP_BLOCKLEN:
            // Both are in bits. 3DES gives a key length of 192 and a block length of 64; for an
            // RSA key both are the modulus length.
            value = (dwParam == KP_BLOCKLEN && symmetric) ? CryptBlockSize(key->Algorithm) * 8 : key->Bits;
            break;
        case KP_MODE:
            if (!symmetric) return CryptFail((DWORD)NTE_BAD_TYPE);
            value = CRYPT_MODE_CBC;
            break;
        case KP_PADDING:
            if (!symmetric) return CryptFail((DWORD)NTE_BAD_TYPE);
            value = PKCS5_PADDING;
            break;
        case KP_IV: {
            if (!symmetric) return CryptFail((DWORD)NTE_BAD_TYPE);
            // Keeps CryptSetKeyParam from changing the IV halfway through the copy. What is
            // returned is the IV set on the key, not the chaining value.
            std::lock_guard<std::mutex> guard(key->Lock);
            return CryptCopyOut(key->Iv, CryptBlockSize(key->Algorithm), pbData, pdwDataLen);
        }
        default:
            return CryptFail((DWORD)NTE_BAD_TYPE);
    }
    return CryptCopyOut(&value, sizeof(value), pbData, pdwDataLen);
}

NBK_PLATFORM_API BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptSetKeyParam");
    std::shared_ptr<CryptKey> key = CryptFindHandle<CryptKey>(hKey);
    if (key == nullptr) return CryptFail((DWORD)NTE_BAD_KEY);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (pbData == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    if (key->Rsa != nullptr) return CryptFail((DWORD)NTE_BAD_TYPE);
    // Held for the whole switch so that the IV and the chaining value change together. No length
    // comes with `pbData`: the caller must supply a full block for KP_IV (8 bytes for DES and
    // 3DES, 16 for AES) and four bytes for the others.
    std::lock_guard<std::mutex> guard(key->Lock);
    switch (dwParam) {
        case KP_IV:
            // A new IV also restarts the chain.
            std::memcpy(key->Iv, pbData, CryptBlockSize(key->Algorithm));
            std::memcpy(key->Chain, pbData, CryptBlockSize(key->Algorithm));
            return TRUE;
        case KP_MODE:
            // CBC mode and PKCS5 padding are fixed, so setting either one only confirms it.
            // Nothing is stored, and any other value is refused.
            return ReadLe32(pbData) == CRYPT_MODE_CBC ? TRUE : CryptFail((DWORD)NTE_BAD_DATA);
        case KP_PADDING:
            return ReadLe32(pbData) == PKCS5_PADDING ? TRUE : CryptFail((DWORD)NTE_BAD_DATA);
        default:
            return CryptFail((DWORD)NTE_BAD_TYPE);
    }
}
