// Local heap and the per-thread last error.
#include <cstdlib>

#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {
thread_local DWORD t_lastError = 0;
}

NBK_PLATFORM_API DWORD WINAPI GetLastError(void) { return t_lastError; }

NBK_PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

NBK_PLATFORM_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    DWORD error = 0;
    if (NbkShouldFail("LocalAlloc", &error)) {
        SetLastError(error);
        return nullptr;
    }
    // A zero-byte request still yields a distinct block, as on the device.
    void* block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

NBK_PLATFORM_API HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
