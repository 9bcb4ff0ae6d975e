// Reference values computed by OpenSSL alone, for checking the module's and
// the stand-in's cryptography against an independent implementation.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nbk_test {

using Bytes = std::vector<uint8_t>;

Bytes OracleDigest(const char* digest, const Bytes& data);
Bytes OracleHmac(const char* digest, const Bytes& key, const Bytes& data);
// TLS 1.0 PRF (EVP_KDF "TLS1-PRF" over MD5-SHA1).
Bytes OracleTls1Prf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t length);
// TLS 1.2 PRF: P_SHA256 over the label and the seed.
Bytes OracleTls12Prf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t length);
// P_hash of one digest ("MD5", "SHA1") over the seed alone.
Bytes OraclePHash(const char* digest, const Bytes& secret, const Bytes& seed, size_t length);
// DES-EDE3-CBC of whole blocks, no padding unless asked.
Bytes OracleTripleDes(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt, bool padding = false);
// The same with any CBC cipher (EVP_aes_128_cbc(), ...).
Bytes OracleCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt,
                bool padding = false);

// A fresh RSA key pair (e = 65537); the caller frees it.
EVP_PKEY* OracleRsaKey(int bits);
// The key pair as a PRIVATEKEYBLOB in the device's little-endian layout.
Bytes OraclePrivateKeyBlob(EVP_PKEY* key, uint32_t keyAlgorithm);
// A SIMPLEBLOB of `secret` for `keyAlgorithm`, PKCS#1 v1.5-encrypted under
// the public half of `exchange`.
Bytes OracleSimpleBlob(EVP_PKEY* exchange, uint32_t keyAlgorithm, const Bytes& secret);
// RSA PKCS#1 v1.5 decryption of a big-endian ciphertext; `raw`: the whole
// block, padding and all.
Bytes OracleRsaDecrypt(EVP_PKEY* key, const Bytes& ciphertext, bool raw = false);
// The DER RSAPublicKey (modulus, exponent) of a key.
Bytes OracleRsaPublicKeyDer(EVP_PKEY* key);

Bytes Reversed(Bytes bytes);
Bytes PatternBytes(size_t length, uint8_t seed);

}  // namespace nbk_test
