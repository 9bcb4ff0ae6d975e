// Guards that release a platform handle at scope exit unless it is handed out
// with Release, so that a function with several ways out releases it on each.
#pragma once

#include "platform/win32.h"

template <typename T, void (*Free)(T)>
struct HandleGuard {
    T Handle = T();
    HandleGuard() = default;
    explicit HandleGuard(T handle) : Handle(handle) {}
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    T Release() {
        T handle = Handle;
        Handle = T();
        return handle;
    }
    ~HandleGuard() {
        if (Handle) Free(Handle);
    }
};

inline void ReleaseProvider(HCRYPTPROV provider) { CryptReleaseContext(provider, 0); }
inline void FreeCertificateContext(PCCERT_CONTEXT context) { CertFreeCertificateContext(context); }
inline void DestroyKeyHandle(HCRYPTKEY key) { CryptDestroyKey(key); }

using ProviderGuard = HandleGuard<HCRYPTPROV, ReleaseProvider>;
using CertificateContextGuard = HandleGuard<PCCERT_CONTEXT, FreeCertificateContext>;
