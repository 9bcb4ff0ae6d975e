// The device's factory image. A device comes with EAP methods of its own:
// their modules sit below \Windows and each is registered under
// HKEY_LOCAL_MACHINE\Comm\EAP\Extension\<type>. The stand-in's build puts
// the modules beside the platform library; a new device root gets copies.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "kernel_internal.h"
#include "platform/device.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/registry.h"
#include "registry_store.h"

namespace {

struct FactoryMethod {
    const char16_t* Type;
    const char* File;
    const char16_t* FriendlyName;
};

// Both leave the user name and password to the host that runs them, and
// offer their own prompt (RasEapGetIdentity) to hosts that do not ask.
const FactoryMethod kFactoryMethods[] = {
    {u"4", "eap_md5.dll", u"MD5-Challenge"},
    {u"26", "eap_mschapv2.dll", u"EAP-MSCHAPv2"},
};
constexpr DWORD kHostCollectsCredentials = 1;

std::string PlatformDirectory() {
    Dl_info info;
    if (dladdr((const void*)&NbkGetDeviceRoot, &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool CopyModule(const std::string& from, const std::u16string& devicePath) {
    char host[4096];
    if (!NbkDevicePathToHost((LPCWSTR)devicePath.c_str(), host, sizeof(host))) return false;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), error);
    if (error) return false;
    return std::filesystem::copy_file(from, host, std::filesystem::copy_options::overwrite_existing, error) && !error;
}

LONG SetText(const RegistryLock& lock, RegistryKeyId key, const char16_t* name, const std::u16string& text) {
    return RegistrySetValue(lock, key, name, REG_SZ, (const BYTE*)text.c_str(),
                            (DWORD)((text.size() + 1) * sizeof(char16_t)));
}

LONG SetDword(const RegistryLock& lock, RegistryKeyId key, const char16_t* name, DWORD value) {
    return RegistrySetValue(lock, key, name, REG_DWORD, (const BYTE*)&value, sizeof(value));
}

}  // namespace

void NbkInstallDeviceImage(const RegistryLock& lock) {
    const std::string source = PlatformDirectory();
    if (source.empty()) return;
    RegistryTransaction transaction(lock, RegistryTransaction::Write);
    if (transaction.Status() != ERROR_SUCCESS) return;
    for (const FactoryMethod& method : kFactoryMethods) {
        const std::string file = source + "/" + method.File;
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) continue;  // not built: not on this device
        const std::u16string devicePath = u"\\Windows\\" + NbkUtf8ToWide(method.File);
        if (!CopyModule(file, devicePath)) continue;
        RegistryKeyId key = 0;
        bool created = false;
        const std::u16string path = std::u16string(u"Comm\\EAP\\Extension\\") + method.Type;
        if (RegistryCreateKey(lock, RegistryHiveRoot(HKEY_LOCAL_MACHINE), path, &key, &created) != ERROR_SUCCESS)
            return;
        if (SetText(lock, key, u"FriendlyName", method.FriendlyName) != ERROR_SUCCESS ||
            SetText(lock, key, u"Path", devicePath) != ERROR_SUCCESS ||
            SetText(lock, key, u"IdentityPath", devicePath) != ERROR_SUCCESS ||
            SetDword(lock, key, u"InvokeUsernameDialog", kHostCollectsCredentials) != ERROR_SUCCESS ||
            SetDword(lock, key, u"InvokePasswordDialog", kHostCollectsCredentials) != ERROR_SUCCESS)
            return;
    }
    transaction.Commit();
}
