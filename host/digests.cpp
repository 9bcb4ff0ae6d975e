/*
 * Hashes one whole buffer per call with libcrypto's low-level SHA functions and returns the digest
 * by value, keeping nothing between calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the direct digests: deprecated in 3.0, kept
#include "host/digests.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

std::array<uint8_t, 20> Sha1Of(const uint8_t* bytes, size_t length) {
    std::array<uint8_t, 20> digest{};
    SHA_CTX context;
    SHA1_Init(&context);
    SHA1_Update(&context, bytes, length);
    SHA1_Final(digest.data(), &context);
    // The context can hold remains of the input; OPENSSL_cleanse is not optimised away as a plain
    // memset could be.
    OPENSSL_cleanse(&context, sizeof(context));
    return digest;
}

std::array<uint8_t, 32> Sha256Of(const uint8_t* bytes, size_t length) {
    std::array<uint8_t, 32> digest{};
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes, length);
    SHA256_Final(digest.data(), &context);
    OPENSSL_cleanse(&context, sizeof(context));
    return digest;
}
