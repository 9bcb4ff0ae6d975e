// nimbrook configure: the connection settings of the device, which open the
// module's configuration dialog and keep the ConnectionData it returns with
// the connection, for `connect` to use.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/connection_profile.h"
#include "host/connection_store.h"
#include "host/method_module.h"
#include "host/wide_text.h"
#include "platform/dialog_driver.h"

namespace {

// The initialisers are the defaults that PrintConfigureHelp states; ParseConfigure overwrites only
// what the arguments name.
struct ConfigureOptions {
    std::string ConnectionName = "default";
    std::string ModulePath = "TV_NBK_CE.dll";
    bool ConsoleDialogs = false;
    bool Verbose = false;  // the dialogs show their control numbers
};

// Takes options until the words run out. On false, RunConfigure prints args->Error. A help option
// returns true at once, so the words after it are not checked.
bool ParseConfigure(Arguments* args, ConfigureOptions* options, bool* help) {
    std::string name, inlineValue;
    bool hasInline = false;
    while (!AtEnd(*args)) {
        if (!NextOption(args, &name, &inlineValue, &hasInline)) {
            args->Error = "unexpected argument: " + args->Words[args->Next];
            return false;
        }
        if (name == "--help" || name == "-h") {
            *help = true;
            return true;
        } else if (name == "--connection") {
            if (!OptionValue(args, name, inlineValue, hasInline, &options->ConnectionName)) return false;
        } else if (name == "--module") {
            if (!OptionValue(args, name, inlineValue, hasInline, &options->ModulePath)) return false;
        } else if (name == "--console-dialogs") {
            options->ConsoleDialogs = true;
        } else if (name == "-v" || name == "--verbose") {
            options->Verbose = true;
        } else {
            args->Error = "unknown option for configure: " + name;
            return false;
        }
    }
    return true;
}

}  // namespace

void PrintConfigureHelp() {
    std::printf(
        "usage: nimbrook configure [--connection NAME] [options]\n"
        "\n"
        "Opens the method module's configuration dialog for a connection, as the\n"
        "device's connection settings do: manage the profiles, edit one, and choose\n"
        "the profile the connection uses. On OK the connection keeps the module's\n"
        "answer, and 'nimbrook connect --connection NAME' authenticates with it.\n"
        "\n"
        "  --connection NAME   connection to configure (default 'default')\n"
        "  --console-dialogs   show the dialogs on this terminal, also when standard\n"
        "                      input is not one (the default at a terminal)\n"
        "  --module PATH       method module (default TV_NBK_CE.dll beside nimbrook)\n"
        "  -v, --verbose       show the dialogs' control numbers (for scripted answers)\n"
        "\n"
        "At each dialog: answer its boxes in turn (Enter keeps a value, '.' empties\n"
        "a box), then o (OK), c (Cancel), or the name of a button or tab (its\n"
        "number works too).\n"
        "\n"
        "Cancel in a profile's dialog forgets what was changed there, but a new\n"
        "profile stays (with the default settings) and an inner method's own\n"
        "settings stay stored. Cancel in the settings keeps the profile the\n"
        "connection had; profiles made, saved or deleted meanwhile stay so.\n"
        "\n"
        "Exit status: 0 configured, 1 cancelled (the connection keeps its profile),\n"
        "2 bad arguments, 3 other failure.\n"
        "\n"
        "example: nimbrook configure --connection campus --console-dialogs\n");
}

int RunConfigure(Arguments* args) {
    ConfigureOptions options;
    bool help = false;
    if (!ParseConfigure(args, &options, &help)) {
        std::fprintf(stderr, "nimbrook configure: %s\n", args->Error.c_str());
        return EXIT_USAGE;
    }
    if (help) {
        PrintConfigureHelp();
        return EXIT_OK;
    }
    KeptConnection kept = {};
    std::string damaged;
    ConnectionStoreStatus status = LoadConnection(options.ConnectionName, &kept, nullptr, &damaged);
    if (status != CONNECTION_STORE_OK && status != CONNECTION_STORE_NOT_FOUND) {
        std::fprintf(stderr, "nimbrook configure: connection '%s': %s\n", options.ConnectionName.c_str(),
                     ConnectionStoreProblem(options.ConnectionName, status, damaged).c_str());
        return status == CONNECTION_STORE_BAD_NAME ? EXIT_USAGE : EXIT_FAILED;
    }
    const char* chosen = std::getenv("NBK_DIALOG_DRIVER");
    if (options.ConsoleDialogs || ((chosen == nullptr || *chosen == 0) && isatty(0)))
        NbkUseConsoleDriverWith(0, 1, options.Verbose ? TRUE : FALSE);

    MethodModule module;
    std::u16string modulePath = Utf8ToWide(options.ModulePath);
    DWORD loaded = LoadMethodModule(modulePath.c_str(), 21, &module);
    if (loaded != 0 || module.InvokeConfigUI == nullptr) {
        std::fprintf(stderr, "nimbrook configure: the method module %s %s (code %u)\n", options.ModulePath.c_str(),
                     loaded != 0 ? "cannot be loaded" : "has no configuration dialog",
                     loaded != 0 ? loaded : (DWORD)ERROR_PROC_NOT_FOUND);
        if (loaded == 0) UnloadMethodModule(&module);
        return EXIT_FAILED;
    }
    BYTE* out = nullptr;
    DWORD outSize = 0;
    std::vector<uint8_t>& in = kept.ConnectionData;
    DWORD result = module.InvokeConfigUI(21, nullptr, 0, in.empty() ? nullptr : in.data(), (DWORD)in.size(), &out,
                                         &outSize);
    if (result != 0) {
        if (out != nullptr) module.FreeMemory(out);
        UnloadMethodModule(&module);
        if (result == ERROR_CANCELLED) {
            // As on the device: the dialog stores profiles as they are made,
            // saved or deleted; its Cancel only keeps the connection's choice.
            std::printf("configuration of '%s' cancelled: the connection keeps its profile; profiles made, saved or "
                        "deleted in the dialog stay so\n",
                        options.ConnectionName.c_str());
            return EXIT_REFUSED;
        }
        std::fprintf(stderr, "nimbrook configure: the configuration dialog failed (code %u)\n", result);
        return EXIT_FAILED;
    }
    std::vector<uint8_t> configured(out, out + (out != nullptr ? outSize : 0));
    module.FreeMemory(out);
    UnloadMethodModule(&module);
    // What the module offered for the old configuration (its credentials, its
    // TLS session) must not reach the server of a new one.
    if (configured != kept.ConnectionData && (!kept.UserData.empty() || kept.LastSucceeded)) {
        status = ForgetConnection(options.ConnectionName);
        if (status != CONNECTION_STORE_OK) {
            std::fprintf(stderr, "nimbrook configure: connection '%s': %s\n", options.ConnectionName.c_str(),
                         ConnectionStoreStatusText(status));
            return EXIT_FAILED;
        }
        OPENSSL_cleanse(kept.UserData.data(), kept.UserData.size());
        kept.UserData.clear();
        kept.Identity.clear();
        kept.LastSucceeded = false;
        std::printf("the credentials and TLS session kept for '%s' were for its old configuration: forgotten\n",
                    options.ConnectionName.c_str());
    }
    kept.ConnectionData = std::move(configured);
    status = SaveConnection(options.ConnectionName, kept);
    if (status != CONNECTION_STORE_OK) {
        std::fprintf(stderr, "nimbrook configure: connection '%s' not kept: %s\n", options.ConnectionName.c_str(),
                     ConnectionStoreStatusText(status));
        return EXIT_FAILED;
    }
    std::printf("connection '%s' uses profile '%s'\n", options.ConnectionName.c_str(),
                ProfileOfConnectionData(kept.ConnectionData).c_str());
    return EXIT_OK;
}
