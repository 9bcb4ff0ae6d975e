// Process attach and detach of the method module.
#include "method/module_export.h"
#include "method/module_state.h"

HMODULE ResourceModule = nullptr;
HINSTANCE ResourceInstance = nullptr;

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
        ResourceModule = LoadLibraryW(TEXT("tv_nbk_res.dll"));
        // Without the resource module the method still loads; dialogs then
        // find no templates.
        if (ResourceModule != nullptr) ResourceInstance = (HINSTANCE)ResourceModule;
    } else if (reason == DLL_PROCESS_DETACH) {
        if (ResourceModule != nullptr) {
            FreeLibrary(ResourceModule);
            ResourceModule = nullptr;
            ResourceInstance = instance;
        }
    }
    return TRUE;
}
