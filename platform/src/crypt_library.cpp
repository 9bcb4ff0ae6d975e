// How the stand-in's own copy of libcrypto starts (it is linked in, and no
// other code in the process sees it). The device's CryptoAPI follows no
// OpenSSL configuration, so the machine's one (or one named by OPENSSL_CONF)
// is never read: it could only change what the imitated providers do, and
// reading it was a large part of every process's start. Nothing is torn
// down at exit either: the process gives the memory back, and libraries
// unloading after libcrypto's own exit handler could still reach what it
// freed. Nor are libcrypto's legacy cipher names registered: nothing here
// looks a cipher up by name outside the providers, and the first fetch in a
// process copies every registered name into the providers' name map, which
// was a fifth of a process's work.
// Of the legacy digest names, only those of the digests the device's
// certificate checks know are registered (MD5, SHA-1 and SHA-2): the
// checks look a signature's digest up by them, and copying every digest's
// names into the name map was a twelfth of a process's instructions.
// libcrypto's error texts are not loaded either: the device's CryptoAPI
// reports codes, nothing here shows an OpenSSL text, and the first error
// mark in a process loaded all of them, a fifteenth of a process's work.
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

namespace {

// Before any other library code runs, so that no earlier call to libcrypto
// can have read the configuration already.
__attribute__((constructor)) void StartLibcrypto() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                        nullptr);
    for (const EVP_MD* digest : {EVP_md5(), EVP_sha1(), EVP_sha224(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
        EVP_add_digest(digest);
    }
}

}  // namespace
