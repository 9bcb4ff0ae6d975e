// Modules over dlopen, with the device loader's DllMain calls: attach when a
// module first loads into the process, detach when its last reference goes.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kernel_internal.h"
#include "platform/device.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Loads shared objects with dlopen and keeps a table of them, keyed by the dlopen handle, which
// also serves as the HMODULE. LoadLibraryW resolves the name to a host file; a first load enters
// it with one reference and calls DllMain, a later one only counts up. FreeLibrary counts down and
// at zero calls DllMain again and unloads. GetProcAddressW and GetModuleFileNameW look the handle
// up in the same table, where the latter takes null for the executable. One lock guards the table
// and is also held while DllMain runs.
typedef BOOL(WINAPI* DllMainFn)(HINSTANCE, DWORD, LPVOID);

struct LoadedModule {
    std::string HostPath;
    DWORD References;
};

// Recursive because DllMain runs under this lock and may call LoadLibraryW or FreeLibrary on the
// same thread; a plain mutex would deadlock there.
std::recursive_mutex g_moduleLock;
std::map<void*, LoadedModule> g_modules;

bool FileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate its result, which is why one byte of the buffer was held back.
    buffer[n] = 0;
    return buffer;
}

// The file that holds `address`: a loaded shared object or the executable.
std::string ModuleContaining(const void* address) {
    Dl_info info;
    // dladdr can report a name that is not absolute, such as the one the program was started with.
    // Only an absolute path is used; otherwise the executable's own path stands in.
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/')
        return info.dli_fname;
    return ExecutablePath();
}

// A bare file name is looked for beside the module asking for it, then in the
// device's \Windows directory. A device path (leading backslash) maps below the
// device root; a host path (with '/') is taken as it is.
std::string ResolveModulePath(const std::string& name, const void* caller) {
    if (name.find('/') != std::string::npos) return name;
    if (!name.empty() && name[0] == '\\') {
        char host[PATH_MAX];
        std::u16string wide = NbkUtf8ToWide(name);
        // An empty result means "not resolved" throughout this function; LoadFrom turns it into
        // ERROR_MOD_NOT_FOUND.
        return NbkDevicePathToHost((LPCWSTR)wide.c_str(), host, sizeof(host)) ? std::string(host) : std::string();
    }
    // A backslash further inside, as in sub\x.dll, makes a relative device path, which is not
    // resolved.
    if (name.find('\\') != std::string::npos) return std::string();
    std::string beside = DirectoryOf(ModuleContaining(caller)) + "/" + name;
    if (FileExists(beside)) return beside;
    char host[PATH_MAX];
    std::u16string wide = NbkUtf8ToWide("\\Windows\\" + name);
    if (NbkDevicePathToHost((LPCWSTR)wide.c_str(), host, sizeof(host)) && FileExists(host)) return host;
    return std::string();
}

HMODULE LoadFrom(LPCWSTR fileName, const void* caller) {
    DWORD error = 0;
    if (NbkShouldFail("LoadLibraryW", &error)) {
        SetLastError(error);
        return nullptr;
    }
    if (fileName == nullptr || fileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = ResolveModulePath(NbkWideToUtf8(fileName), caller);
    if (path.empty() || !FileExists(path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(g_moduleLock);
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
    // keeps the module's symbols from satisfying references in modules loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // dlopen returns the same handle for an object that is already loaded, even when a link gives
    // it another path, so the handle and not the path tells a repeated load.
    auto it = g_modules.find(handle);
    if (it != g_modules.end()) {
        ++it->second.References;
        dlclose(handle);  // our table holds the one dlopen reference
        return (HMODULE)handle;
    }
    // Entered before DllMain runs, so calls made from there with the module's own handle find it.
    g_modules[handle] = LoadedModule{path, 1};
    if (auto entry = (DllMainFn)dlsym(handle, "DllMain")) {
        // A module that refuses to attach is taken out again and unloaded, without a detach call.
        if (!entry((HINSTANCE)handle, DLL_PROCESS_ATTACH, nullptr)) {
            g_modules.erase(handle);
            dlclose(handle);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return (HMODULE)handle;
}

}  // namespace

NBK_PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    // The return address lies in the calling module, whose folder is searched first. It has to be
    // taken in the exported function itself: inside LoadFrom it would point into this library.
    return LoadFrom(lpLibFileName, __builtin_extract_return_addr(__builtin_return_address(0)));
}

NBK_PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> guard(g_moduleLock);
    auto it = g_modules.find((void*)hLibModule);
    if (it == g_modules.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--it->second.References > 0) return TRUE;
    // The entry goes first, so the table no longer knows the handle while DllMain handles the
    // detach. dlclose comes last because it may unmap the code that DllMain runs in.
    g_modules.erase(it);
    if (auto entry = (DllMainFn)dlsym((void*)hLibModule, "DllMain")) entry((HINSTANCE)hLibModule, DLL_PROCESS_DETACH, nullptr);
    dlclose((void*)hLibModule);
    return TRUE;
}

NBK_PLATFORM_API FARPROC WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
    // An ordinal packed into the name pointer is refused too, since dlsym looks up by name only
    // and the value is no readable address.
    if (hModule == nullptr || lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(g_moduleLock);
        if (g_modules.find((void*)hModule) == g_modules.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    void* symbol = dlsym((void*)hModule, NbkWideToUtf8(lpProcName).c_str());
    if (symbol == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return (FARPROC)symbol;
}

NBK_PLATFORM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    if (hModule == nullptr) {
        path = ExecutablePath();
    } else {
        std::lock_guard<std::recursive_mutex> guard(g_moduleLock);
        auto it = g_modules.find((void*)hModule);
        if (it == g_modules.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        path = it->second.HostPath;
    }
    std::u16string wide = NbkUtf8ToWide(path);
    if (lpFilename == nullptr || nSize == 0) return 0;
    // One unit is kept for the terminator. For /a/b.so (7 units) and nSize 5, n is 4: the caller
    // gets /a/b, a return value of 4 and ERROR_INSUFFICIENT_BUFFER.
    DWORD n = (DWORD)wide.size() < nSize - 1 ? (DWORD)wide.size() : nSize - 1;
    std::memcpy(lpFilename, wide.data(), n * sizeof(WCHAR));
    lpFilename[n] = 0;
    if (n < wide.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
}
