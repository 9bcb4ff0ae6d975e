/*
 * Computes MD5 and HMAC-MD5 and draws random bytes from one CryptoAPI context that the functions
 * here share. OpenDigestProvider must succeed before the others are called, and
 * CloseDigestProvider clears the context so that a later open acquires a new one. HmacMd5 is built
 * on Md5, which reports failure as an empty result.
 */
#include "framework/capi_digest.h"

#include <wincrypt.h>

namespace {

HCRYPTPROV g_provider = 0;
constexpr size_t kMd5Block = 64;

}  // namespace

bool OpenDigestProvider() {
    return g_provider != 0 ||
           CryptAcquireContextW(&g_provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) != FALSE;
}

void CloseDigestProvider() {
    if (g_provider != 0) CryptReleaseContext(g_provider, 0);
    g_provider = 0;
}

Bytes Md5(const Bytes& data) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(g_provider, CALG_MD5, 0, 0, &hash)) return Bytes();
    BYTE digest[16];
    DWORD size = sizeof(digest);
    bool ok = CryptHashData(hash, data.data(), (DWORD)data.size(), 0) &&
              CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == sizeof(digest);
    CryptDestroyHash(hash);
    return ok ? Bytes(digest, sizeof(digest)) : Bytes();
}

// RFC 2104 over the provider's MD5.
Bytes HmacMd5(const Bytes& key, const Bytes& data) {
    // A 100-byte key becomes its 16-byte digest and 48 zero bytes; a 20-byte key just gets 44
    // zeros.
    Bytes block = key.size() > kMd5Block ? Md5(key) : key;
    block.resize(kMd5Block, 0);
    Bytes inner(kMd5Block, 0), outer(kMd5Block, 0);
    for (size_t i = 0; i < kMd5Block; ++i) {
        inner[i] = (BYTE)(block[i] ^ 0x36);
        outer[i] = (BYTE)(block[i] ^ 0x5C);
    }
    Bytes innerDigest = Md5(inner + data);
    if (innerDigest.empty()) return Bytes();
    return Md5(outer + innerDigest);
}

bool RandomBytes(BYTE* out, DWORD count) { return CryptGenRandom(g_provider, count, out) != FALSE; }
