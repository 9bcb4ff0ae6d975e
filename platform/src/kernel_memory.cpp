// Local heap and the per-thread last error.
#include <cstdint>
#include <cstdlib>

#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {
// Backs the local heap with the C allocator and keeps one last-error value per thread. LocalAlloc
// stores the requested size in a header and returns the address behind it. LocalSize and LocalFree
// step back over that header, so they accept only null or a pointer that LocalAlloc returned.
thread_local DWORD t_lastError = 0;
}

NBK_PLATFORM_API DWORD WINAPI GetLastError(void) { return t_lastError; }

NBK_PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace {
// Each block carries its requested size in front of it, for LocalSize.
constexpr size_t kHeader = 16;
}

NBK_PLATFORM_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    DWORD error = 0;
    if (NbkShouldFail("LocalAlloc", &error)) {
        SetLastError(error);
        return nullptr;
    }
    // Without this test the sum would wrap: a request of SIZE_MAX would allocate just 15 bytes.
    if (uBytes > SIZE_MAX - kHeader) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* raw = (unsigned char*)((uFlags & LMEM_ZEROINIT) ? std::calloc(1, kHeader + uBytes) : std::malloc(kHeader + uBytes));
    if (raw == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *(SIZE_T*)raw = uBytes;
    return raw + kHeader;
}

NBK_PLATFORM_API SIZE_T WINAPI LocalSize(HLOCAL hMem) {
    if (hMem == nullptr) return 0;
    return *(const SIZE_T*)((const unsigned char*)hMem - kHeader);
}

NBK_PLATFORM_API HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem != nullptr) std::free((unsigned char*)hMem - kHeader);
    return nullptr;
}
