// base/: the leaves every subsystem shares (bounded reading and writing of
// bytes, secret memory, handle guards, fixed text fields); they include nothing
// of the product.
//
// Clearing of memory that held passwords, keys or TLS secrets, in a way the
// compiler may not drop as a dead store, and the guards that release such
// memory and key handles on every path.
#pragma once

#include "base/handle_guards.h"
#include "platform/win32.h"

void WipeMemory(void* block, SIZE_T size);
// Wipes `size` bytes of a LocalAlloc block, then frees it; null is accepted.
void WipeAndFree(void* block, SIZE_T size);

// A zero-filled LocalAlloc block that is cleared and released at scope exit
// unless handed out with Release.
struct SecretBuffer {
    BYTE* Data = nullptr;
    DWORD Size = 0;
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    bool Allocate(DWORD size) {
        Data = (BYTE*)LocalAlloc(LPTR, size);
        Size = Data ? size : 0;
        return Data != nullptr;
    }
    // Takes over a block made elsewhere (LocalAlloc).
    void Adopt(BYTE* data, DWORD size) {
        Data = data;
        Size = data ? size : 0;
    }
    BYTE* Release() {
        BYTE* data = Data;
        Data = nullptr;
        Size = 0;
        return data;
    }
    ~SecretBuffer() {
        if (Data) {
            WipeMemory(Data, Size);
            LocalFree(Data);
        }
    }
};

// Destroys a CryptoAPI key (a session or exchange key) at scope exit unless
// handed out with Release.
using KeyHandleGuard = HandleGuard<HCRYPTKEY, DestroyKeyHandle>;
