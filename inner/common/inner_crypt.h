// CryptoAPI handles of the inner methods, released on every path.
#pragma once

#include "platform/win32.h"

struct InnerProvider {
    HCRYPTPROV Handle = 0;
    ~InnerProvider() {
        if (Handle != 0) CryptReleaseContext(Handle, 0);
    }
    // The device's base provider, which has MD4, MD5, SHA-1 and DES.
    bool Acquire() {
        return CryptAcquireContextW(&Handle, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) != FALSE;
    }
};

struct InnerHash {
    HCRYPTHASH Handle = 0;
    ~InnerHash() {
        if (Handle != 0) CryptDestroyHash(Handle);
    }
};

struct InnerKey {
    HCRYPTKEY Handle = 0;
    ~InnerKey() {
        if (Handle != 0) CryptDestroyKey(Handle);
    }
};
