// MD4 and single DES, which OpenSSL keeps in its legacy provider. That
// provider is loaded into a library context of the stand-in's own, so no
// other user of libcrypto in the process sees the legacy algorithms.
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <openssl/provider.h>

namespace {

struct LegacyAlgorithms {
    OSSL_LIB_CTX* Context = nullptr;
    EVP_MD* Md4 = nullptr;
    EVP_CIPHER* Des = nullptr;
};

// Loaded on first use and kept for the process: the fetched algorithms are
// handed out without reference counting.
const LegacyAlgorithms& Legacy() {
    static const LegacyAlgorithms* loaded = [] {
        auto* legacy = new LegacyAlgorithms();
        legacy->Context = OSSL_LIB_CTX_new();
        if (legacy->Context == nullptr || OSSL_PROVIDER_load(legacy->Context, "legacy") == nullptr) return legacy;
        legacy->Md4 = EVP_MD_fetch(legacy->Context, "MD4", "provider=legacy");
        legacy->Des = EVP_CIPHER_fetch(legacy->Context, "DES-CBC", "provider=legacy");
        return legacy;
    }();
    return *loaded;
}

}  // namespace

const EVP_MD* CryptMd4Digest() { return Legacy().Md4; }

const EVP_CIPHER* CryptDesCipher() { return Legacy().Des; }
