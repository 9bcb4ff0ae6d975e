// Process attach and detach of the method module.
#include "method/module_export.h"
#include "method/module_state.h"
#include "tls/key_import.h"

HMODULE ResourceModule = nullptr;
HINSTANCE ResourceInstance = nullptr;

namespace {

constexpr WCHAR kResourceModuleName[] = TEXT("tv_nbk_res.dll");
constexpr DWORD kPathChars = 260;

// The resource module beside this module's own file. A bare name would be
// searched beside the application on the desktop, not beside the module.
HMODULE LoadResourceModule(HINSTANCE instance) {
    constexpr DWORD nameChars = sizeof(kResourceModuleName) / sizeof(WCHAR);
    WCHAR path[kPathChars] = {};
    DWORD length = GetModuleFileNameW(instance, path, kPathChars);
    DWORD folder = 0;
    if (length > 0 && length < kPathChars)
        for (DWORD i = 0; i < length; ++i)
            if (path[i] == TEXT('\\') || path[i] == TEXT('/')) folder = i + 1;
    if (folder == 0 || folder + nameChars > kPathChars) return LoadLibraryW(kResourceModuleName);
    for (DWORD i = 0; i < nameChars; ++i) path[folder + i] = kResourceModuleName[i];
    return LoadLibraryW(path);
}

}  // namespace

// The stand-in's loader finds DllMain by name; the Win32 loader uses the entry
// point and needs no export.
#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
#else
NBK_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
#endif
{
    if (reason == DLL_PROCESS_ATTACH) {
        ResourceInstance = instance;
        ResourceModule = LoadResourceModule(instance);
        // Without the resource module the method still loads; dialogs then
        // find no templates.
        if (ResourceModule != nullptr) ResourceInstance = (HINSTANCE)ResourceModule;
    } else if (reason == DLL_PROCESS_DETACH) {
        ReleaseKeptExchangeKeys();
        if (ResourceModule != nullptr) {
            FreeLibrary(ResourceModule);
            ResourceModule = nullptr;
            ResourceInstance = instance;
        }
    }
    return TRUE;
}
