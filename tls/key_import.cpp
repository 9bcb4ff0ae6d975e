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

}  // namespace

bool CreateExponentOneKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key) {
    *key = 0;
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return false;
    OutputKeyGuard output{key};
    SecretBuffer blob;

    if (!CryptGenKey(provider, keySpec, CRYPT_EXPORTABLE, key)) return false;
    DWORD size = 0;
    if (!CryptExportKey(*key, 0, PRIVATEKEYBLOB, 0, nullptr, &size) || size < kRsaHeaderSize) return false;
    if (!blob.Allocate(size)) return false;
    if (!CryptExportKey(*key, 0, PRIVATEKEYBLOB, 0, blob.Data, &size) || size > blob.Size) return false;
    CryptDestroyKey(*key);
    *key = 0;

    // Walk the blob: header, RSAPUBKEY, then modulus and the five halves.
    ByteReader reader = MakeByteReader(blob.Data, size);
    BYTE bitsLe[4];
    if (!SkipBytes(&reader, kBlobHeaderSize + 4) || !CopyBytes(&reader, 4, bitsLe)) return false;
    const DWORD bits = (DWORD)bitsLe[0] | ((DWORD)bitsLe[1] << 8) | ((DWORD)bitsLe[2] << 16) | ((DWORD)bitsLe[3] << 24);
    if (bits == 0 || bits % 16 != 0) return false;
    const DWORD m = bits / 8, h = bits / 16;
    if (size < kRsaHeaderSize || (size - kRsaHeaderSize) / 9 < h) return false;  // 2m + 5h = 9h bytes follow
    SetToOne(blob.Data + 16, 4);                       // public exponent
    SetToOne(blob.Data + kRsaHeaderSize + m + 2 * h, h);  // exponent 1
    SetToOne(blob.Data + kRsaHeaderSize + m + 3 * h, h);  // exponent 2
    SetToOne(blob.Data + kRsaHeaderSize + m + 5 * h, m);  // private exponent

    if (!CryptImportKey(provider, blob.Data, size, 0, 0, key)) return false;
    output.Succeeded = true;
    return true;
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
