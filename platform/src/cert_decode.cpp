// DER to OpenSSL certificate, with an RSA key decoded the direct way.
// OpenSSL 3 decodes a certificate's public key through its provider decoders
// unless an engine serves the key's type, and gathering those decoders costs
// more than all the rest of a first handshake (3 M of a connect process's 12 M
// instructions). An engine that offers libcrypto's own RSA method, registered
// only while a certificate is decoded, sends RSA keys through libcrypto's
// direct decoder instead. The key decoded is an ordinary RSA key, tied to no
// engine; what it checks later goes through the providers as any other
// key's. Other key types, and any key the direct decoder refuses, still go
// to the providers' decoders.
#define NBK_CRYPT_LOW_LEVEL
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <openssl/engine.h>
#include <openssl/x509.h>

#include <climits>

#include "cert_internal.h"

namespace {

int RsaMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** types, int type) {
    static const int kTypes[] = {EVP_PKEY_RSA};
    if (method == nullptr) {
        *types = kTypes;
        return 1;
    }
    *method = type == EVP_PKEY_RSA ? const_cast<EVP_PKEY_METHOD*>(EVP_PKEY_meth_find(EVP_PKEY_RSA)) : nullptr;
    return *method != nullptr;
}

// Made once, never freed: OpenSSL may be gone at exit.
ENGINE* RsaEngine() {
    static ENGINE* const engine = [] {
        ENGINE* made = ENGINE_new();
        if (made != nullptr && (ENGINE_set_id(made, "nimbrook-rsa-keys") != 1 ||
                                ENGINE_set_name(made, "RSA keys of certificates") != 1 ||
                                ENGINE_set_pkey_meths(made, RsaMethods) != 1)) {
            ENGINE_free(made);
            made = nullptr;
        }
        return made;
    }();
    return engine;
}

}  // namespace

// From any thread: a decode that overlaps another's may find the engine
// already gone and take the providers' way, with the same result.
X509* NbkCertDecodeFirst(const BYTE* data, DWORD length, DWORD* used) {
    if (data == nullptr || length == 0 || length > (DWORD)LONG_MAX) return nullptr;
    ENGINE* engine = RsaEngine();
    bool registered = engine != nullptr && ENGINE_register_pkey_meths(engine) == 1;
    const unsigned char* cursor = data;
    X509* certificate = d2i_X509(nullptr, &cursor, (long)length);
    if (registered) ENGINE_unregister_pkey_meths(engine);
    if (certificate != nullptr) *used = (DWORD)(cursor - data);
    return certificate;
}
