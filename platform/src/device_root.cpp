// The device root: the host directory below which every device path lives.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "platform/device.h"

namespace {

std::mutex g_rootLock;
std::string g_root;
std::string g_preparedRoot;  // the root whose \Temp folder was made

std::string DefaultRoot() {
    if (const char* explicitRoot = std::getenv("NBK_DEVICE_ROOT"); explicitRoot && *explicitRoot) return explicitRoot;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/nimbrook/device";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/nimbrook/device";
    return "/tmp/nimbrook-device";
}

// The device's file system ignores letter case: find an existing entry whose
// name matches ignoring case, else keep the name as given.
std::string MatchEntry(const std::string& directory, const std::string& name) {
    struct stat info;
    std::string exact = directory + "/" + name;
    if (stat(exact.c_str(), &info) == 0) return name;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return name;
    std::string found = name;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

bool NbkMakeDirectories(const std::string& hostPath) {
    std::string partial;
    size_t start = 0;
    while (start <= hostPath.size()) {
        size_t slash = hostPath.find('/', start);
        if (slash == std::string::npos) slash = hostPath.size();
        partial = hostPath.substr(0, slash);
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        start = slash + 1;
    }
    return true;
}

NBK_PLATFORM_API void NbkSetDeviceRoot(const char* hostDirectory) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_root = hostDirectory ? hostDirectory : "";
    g_preparedRoot.clear();
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

NBK_PLATFORM_API const char* NbkGetDeviceRoot(void) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    if (g_root.empty()) g_root = DefaultRoot();
    // Every device has a \Temp folder, made once for each root this process
    // is given (the root is asked for on every device path).
    if (g_preparedRoot != g_root && NbkMakeDirectories(g_root + "/Temp")) g_preparedRoot = g_root;
    return g_root.c_str();
}

NBK_PLATFORM_API BOOL NbkDeviceRootExists(void) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    std::string root = g_root.empty() ? DefaultRoot() : g_root;
    struct stat info;
    return stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? TRUE : FALSE;
}

NBK_PLATFORM_API BOOL NbkDevicePathToHost(LPCWSTR devicePath, char* hostPath, size_t hostPathSize) {
    if (devicePath == nullptr || hostPath == nullptr || hostPathSize == 0) return FALSE;
    std::string path = NbkWideToUtf8(devicePath);
    std::string result = NbkGetDeviceRoot();
    size_t start = 0;
    while (start < path.size()) {
        size_t separator = path.find('\\', start);
        if (separator == std::string::npos) separator = path.size();
        std::string component = path.substr(start, separator - start);
        start = separator + 1;
        if (component.empty() || component == ".") continue;
        // Nothing may climb out of the root or smuggle a host separator in.
        if (component == ".." || component.find('/') != std::string::npos) return FALSE;
        std::string entry = MatchEntry(result, component);
        result += '/';
        result += entry;
    }
    if (result.size() + 1 > hostPathSize) return FALSE;
    std::memcpy(hostPath, result.c_str(), result.size() + 1);
    return TRUE;
}
