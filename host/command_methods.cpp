// nimbrook methods: the EAP methods installed on the device, as their
// registrations under Comm\EAP\Extension give them; the types a profile's
// --inner-eap-type can name.
#include <cstdio>
#include <string>

#include "host/commands.h"
#include "host/store_fault.h"
#include "host/wide_text.h"
#include "platform/reg_file.h"
#include "profile/profile_store.h"

namespace {

// Any value but 1, zero included, means the method asks for itself.
const char* Who(DWORD invoke) { return invoke == 1 ? "host" : "method"; }

}  // namespace

bool EapMethodInstalled(DWORD eapType, LPCWSTR profileName) {
    InnerEapConfig config;
    return ReadInnerEapConfig(eapType, profileName, &config) == 0;
}

void PrintMethodsHelp() {
    std::printf(
        "usage: nimbrook methods\n"
        "\n"
        "Lists the EAP methods installed on the device: type, name, module, and who\n"
        "asks for the user name and the password (the host, or the method itself).\n"
        "A profile uses one inside the tunnel with --inner-method EAP --inner-eap-type TYPE.\n"
        "\n"
        "example: nimbrook methods\n");
}

int RunMethods(Arguments* args) {
    std::string word;
    if (NextPositional(args, &word) || !AtEnd(*args)) {
        bool help = word == "--help" || word == "-h" || (!AtEnd(*args) && args->Words[args->Next] == "--help");
        if (help) return PrintMethodsHelp(), EXIT_OK;
        return std::fprintf(stderr, "nimbrook methods: takes no arguments\n"), EXIT_USAGE;
    }
    // The module's reader of a registration also makes the key of the
    // profile it reads for ("DEFAULT" here): a listing leaves none behind.
    DWORD begun = NbkRegBeginTransaction();
    if (begun != ERROR_SUCCESS)
        return std::fprintf(stderr, "nimbrook methods: %s\n", StoreFaultText((LONG)begun).c_str()), EXIT_FAILED;
    HKEY key = nullptr;
    DWORD listed = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EAP_EXTENSION_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS) key = nullptr;
    std::printf("%-5s %-24s %-32s %s\n", "TYPE", "NAME", "MODULE", "CREDENTIALS");
    for (DWORD index = 0; key != nullptr; ++index) {
        WCHAR name[TEXT_FIELD_CHARS];
        DWORD length = TEXT_FIELD_CHARS;
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        uint64_t type = 0;
        InnerEapConfig config;
        if (!ParseUint(WideToUtf8(name), 255, &type) || ReadInnerEapConfig((DWORD)type, nullptr, &config) != 0) {
            std::printf("%-5s (registration unreadable)\n", WideToUtf8(name).c_str());
            continue;
        }
        std::printf("%-5u %-24s %-32s user name: %s, password: %s\n", (unsigned)type,
                    WideToUtf8(config.FriendlyName).c_str(), WideToUtf8(config.Path).c_str(),
                    Who(config.InvokeUsernameDialog), Who(config.InvokePasswordDialog));
        ++listed;
    }
    if (key != nullptr) RegCloseKey(key);
    NbkRegEndTransaction(FALSE);
    // A device root made before the device came with its methods has none.
    if (listed == 0)
        std::fprintf(stderr, "nimbrook methods: none installed; a new device root comes with EAP-MD5 and EAP-MSCHAPv2\n");
    return EXIT_OK;
}
