// OpenSSL-only reference computations.
#include "support/crypto_oracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace nbk_test {
namespace {

// Aborting ends the whole test process, so the oracle functions need no error result and their
// callers can use whatever comes back. As it does not return, the code after a failed check can
// rely on valid pointers.
[[noreturn]] void OracleFailed(const char* what) {
    std::fprintf(stderr, "OpenSSL oracle failed: %s\n", what);
    std::abort();
}

// Lowest byte first, as CryptoAPI blobs store integers: 0xA400 becomes 00 A4 00 00.
void PutLe32(uint32_t value, Bytes* out) {
    for (int i = 0; i < 4; ++i) out->push_back((uint8_t)(value >> (8 * i)));
}

// Appends one RSA number in little-endian order at a fixed width, with zeros filling up the high
// end. The fixed width matters because a blob carries no length for its single fields.
void PutComponent(EVP_PKEY* key, const char* name, size_t size, Bytes* out) {
    BIGNUM* value = nullptr;
    // Since value starts out null, OpenSSL allocates the number and this function has to free it.
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) OracleFailed(name);
    size_t at = out->size();
    out->resize(at + size);
    // The call returns -1 when the number needs more than size bytes, so an oversized component
    // stops here instead of being cut short.
    if (BN_bn2lebinpad(value, out->data() + at, (int)size) != (int)size) OracleFailed("component size");
    // The number may be a private factor or exponent, so it is cleared before its memory is
    // released.
    BN_clear_free(value);
}

}  // namespace

Bytes OracleDigest(const char* digest, const Bytes& data) {
    // The buffer fits the largest digest OpenSSL has and is cut to the real size afterwards, 32
    // bytes for SHA256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
        OracleFailed("digest");
    }
    EVP_MD_free(md);
    out.resize(size);
    return out;
}

Bytes OracleHmac(const char* digest, const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // A length of 0 makes OpenSSL measure the string itself, and the end marker closes the list.
    // The cast only drops const.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char*)digest, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(EVP_MAX_MD_SIZE);
    size_t size = 0;
    // An empty key still needs a valid pointer.
    static const uint8_t empty = 0;
    // A null key tells EVP_MAC_init that no key is being supplied, which is not the same as a key
    // of length zero.
    if (context == nullptr || EVP_MAC_init(context, key.empty() ? &empty : key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(context, data.data(), data.size()) != 1 ||
        EVP_MAC_final(context, out.data(), &size, out.size()) != 1) {
        OracleFailed("hmac");
    }
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    out.resize(size);
    return out;
}

// The KDF knows no separate label, so callers put it in front of the seed. The digest name picks
// the construction: MD5-SHA1 gives the TLS 1.0 form, which XORs an MD5 and a SHA-1 stream, and any
// single digest gives plain P_hash.
static Bytes RunTls1Prf(const char* digest, const Bytes& secret, const Bytes& seed, size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, (void*)secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, (void*)seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    if (context == nullptr || EVP_KDF_derive(context, out.data(), out.size(), params) != 1) OracleFailed("tls1-prf");
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    return out;
}

Bytes OracleTls1Prf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t length) {
    Bytes labelSeed(label.begin(), label.end());
    // The label has to come before the seed; the other order gives different output without any
    // error.
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    return RunTls1Prf("MD5-SHA1", secret, labelSeed, length);
}

Bytes OracleTls12Prf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t length) {
    Bytes labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    return RunTls1Prf("SHA256", secret, labelSeed, length);
}

// Here the seed is used just as passed, so a caller that wants a label has to include it.
Bytes OraclePHash(const char* digest, const Bytes& secret, const Bytes& seed, size_t length) {
    return RunTls1Prf(digest, secret, seed, length);
}

Bytes OracleTripleDes(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt, bool padding) {
    return OracleCbc(EVP_des_ede3_cbc(), key, iv, data, encrypt, padding);
}

// The key and iv must be as long as the cipher expects, because OpenSSL reads them by pointer
// alone. Without padding, data has to be whole blocks; a partial block, or bad padding when
// decrypting, aborts the process.
Bytes OracleCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt,
                bool padding) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Padding adds up to one block: 16 bytes encrypted with AES become 32. The 16 spare bytes
    // cover AES and also the 8-byte blocks of triple DES.
    Bytes out(data.size() + 16);
    int written = 0, tail = 0;
    if (context == nullptr ||
        EVP_CipherInit_ex2(context, cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) != 1 ||
        EVP_CipherUpdate(context, out.data(), &written, data.data(), (int)data.size()) != 1 ||
        EVP_CipherFinal_ex(context, out.data() + written, &tail) != 1) {
        OracleFailed("cbc");
    }
    EVP_CIPHER_CTX_free(context);
    out.resize((size_t)(written + tail));
    return out;
}

// The caller owns the key and releases it with EVP_PKEY_free. EVP_RSA_gen uses the public exponent
// 65537, which OraclePrivateKeyBlob writes as a constant.
EVP_PKEY* OracleRsaKey(int bits) {
    EVP_PKEY* key = EVP_RSA_gen((unsigned int)bits);
    if (key == nullptr) OracleFailed("rsa keygen");
    return key;
}

Bytes OraclePrivateKeyBlob(EVP_PKEY* key, uint32_t keyAlgorithm) {
    const int bits = EVP_PKEY_get_bits(key);
    // The modulus and private exponent take m bytes, the other five numbers h bytes. For 1024 bits
    // these are 128 and 64, so the blob has 20 + 2 * 128 + 5 * 64 = 596 bytes. The bit count has
    // to be a multiple of 16.
    const size_t m = (size_t)bits / 8, h = (size_t)bits / 16;
    Bytes blob = {0x07, 0x02, 0x00, 0x00};  // PRIVATEKEYBLOB, version 2
    PutLe32(keyAlgorithm, &blob);
    PutLe32(0x32415352, &blob);  // "RSA2"
    PutLe32((uint32_t)bits, &blob);
    PutLe32(65537, &blob);
    // The order of the seven numbers is fixed by the format, as a reader finds each one only by
    // its offset.
    PutComponent(key, OSSL_PKEY_PARAM_RSA_N, m, &blob);
    PutComponent(key, OSSL_PKEY_PARAM_RSA_FACTOR1, h, &blob);
    PutComponent(key, OSSL_PKEY_PARAM_RSA_FACTOR2, h, &blob);
    PutComponent(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, h, &blob);
    PutComponent(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, h, &blob);
    PutComponent(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h, &blob);
    PutComponent(key, OSSL_PKEY_PARAM_RSA_D, m, &blob);
    return blob;
}

Bytes OracleSimpleBlob(EVP_PKEY* exchange, uint32_t keyAlgorithm, const Bytes& secret) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, exchange, nullptr);
    // PKCS #1 padding takes at least 11 bytes, so a 128-byte modulus leaves room for a secret of
    // at most 117.
    Bytes cipher((size_t)EVP_PKEY_get_size(exchange));
    size_t size = cipher.size();
    if (context == nullptr || EVP_PKEY_encrypt_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(context, cipher.data(), &size, secret.data(), secret.size()) != 1) {
        OracleFailed("rsa encrypt");
    }
    EVP_PKEY_CTX_free(context);
    cipher.resize(size);
    Bytes blob = {0x01, 0x02, 0x00, 0x00};  // SIMPLEBLOB, version 2
    // This is the algorithm of the wrapped secret; the one after it names the key that wraps it.
    PutLe32(keyAlgorithm, &blob);
    PutLe32(0xA400, &blob);  // CALG_RSA_KEYX
    // OpenSSL returns the ciphertext with its highest byte first, while the blob holds it lowest
    // byte first.
    Bytes little = Reversed(cipher);
    blob.insert(blob.end(), little.begin(), little.end());
    return blob;
}

// Takes the ciphertext in big-endian order, so bytes from a blob have to go through Reversed
// first. With raw set, the result is the whole block including its padding, so the padding itself
// can be examined.
Bytes OracleRsaDecrypt(EVP_PKEY* key, const Bytes& ciphertext, bool raw) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes plain(ciphertext.size());
    size_t size = plain.size();
    if (context == nullptr || EVP_PKEY_decrypt_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(context, plain.data(), &size, ciphertext.data(), ciphertext.size()) != 1) {
        OracleFailed("rsa decrypt");
    }
    EVP_PKEY_CTX_free(context);
    plain.resize(size);
    return plain;
}

Bytes OracleRsaPublicKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With der null, i2d_PublicKey allocates the buffer, which is copied and then freed with
    // OPENSSL_free. For an RSA key this is the bare modulus and exponent, without an algorithm
    // identifier around them.
    int size = i2d_PublicKey(key, &der);
    if (size <= 0) OracleFailed("public key der");
    Bytes out(der, der + size);
    OPENSSL_free(der);
    return out;
}

Bytes Reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Repeatable test data: the same seed gives the same bytes on every run, and a shorter result is a
// prefix of a longer one.
Bytes PatternBytes(size_t length, uint8_t seed) {
    Bytes out(length);
    uint32_t state = 0x9E3779B9u ^ seed;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps.
        out[i] = (uint8_t)(state >> 24);
    }
    return out;
}

}  // namespace nbk_test
