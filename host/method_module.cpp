/*
 * Loads an EAP method library, collects its operations and exports in a MethodModule, and undoes
 * this on unload. The struct stays zeroed until each required entry is found, so
 * UnloadMethodModule ignores one whose load failed early. The library is initialized last on load
 * and shut down first on unload, while its code is still mapped.
 */
#include "host/method_module.h"

#include <cstring>

namespace {

template <typename Function>
Function FindExport(HMODULE module, LPCWSTR name) {
    // The step through void (*)(void) keeps compilers from warning about the cast. Nothing checks
    // that Function matches the export.
    return (Function)(void (*)(void))GetProcAddressW(module, name);
}

}  // namespace

DWORD LoadMethodModule(LPCWSTR path, DWORD eapType, MethodModule* module) {
    std::memset(module, 0, sizeof(*module));
    HMODULE handle = LoadLibraryW(path);
    if (handle == nullptr) {
        // A zero code is replaced because the caller would read it as success.
        DWORD error = GetLastError();
        return error != 0 ? error : ERROR_MOD_NOT_FOUND;
    }
    auto getInfo = FindExport<RasEapGetInfoFn>(handle, TEXT("RasEapGetInfo"));
    auto freeMemory = FindExport<RasEapFreeMemoryFn>(handle, TEXT("RasEapFreeMemory"));
    if (getInfo == nullptr || freeMemory == nullptr) {
        FreeLibrary(handle);
        return ERROR_PROC_NOT_FOUND;
    }
    PPP_EAP_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.dwSizeInBytes = sizeof(info);
    DWORD result = getInfo(eapType, &info);
    if (result != 0) {
        FreeLibrary(handle);
        return result;
    }
    if (info.RasEapBegin == nullptr || info.RasEapEnd == nullptr || info.RasEapMakeMessage == nullptr) {
        FreeLibrary(handle);
        return ERROR_PROC_NOT_FOUND;
    }
    module->Module = handle;
    module->EapType = eapType;
    module->Info = info;
    module->FreeMemory = freeMemory;
    module->GetIdentity = FindExport<RasEapGetIdentityFn>(handle, TEXT("RasEapGetIdentity"));
    module->InvokeInteractiveUI =
        FindExport<RasEapInvokeInteractiveUIFn>(handle, TEXT("RasEapInvokeInteractiveUI"));
    module->InvokeConfigUI =
        FindExport<RasEapInvokeConfigUIFn>(handle, TEXT("RasEapInvokeConfigUI"));
    // The struct must be filled by now, because UnloadMethodModule works from it.
    if (info.RasEapInitialize != nullptr && (result = info.RasEapInitialize(TRUE)) != 0) {
        UnloadMethodModule(module);
        return result;
    }
    return 0;
}

void UnloadMethodModule(MethodModule* module) {
    if (module->Module == nullptr) return;
    if (module->Info.RasEapInitialize != nullptr) module->Info.RasEapInitialize(FALSE);
    FreeLibrary(module->Module);
    // Clears the handle and the pointers into the library, so a second unload does nothing.
    std::memset(module, 0, sizeof(*module));
}
