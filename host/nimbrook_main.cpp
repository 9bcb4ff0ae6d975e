// nimbrook: the framework stand-in's command line. A device lives below a
// device root (--device-root DIR or NBK_DEVICE_ROOT); several can live side
// by side.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/commands.h"
#include "platform/device.h"

namespace {

void PrintHelp() {
    std::printf(
        "usage: nimbrook [--device-root DIR] COMMAND [options]\n"
        "\n"
        "Drives the Nimbrook EAP-TTLS method module as the device's EAP framework does.\n"
        "\n"
        "commands:\n"
        "  configure choose and edit the profile of a connection in the module's dialogs\n"
        "  connect   authenticate a connection against a RADIUS server\n"
        "  connection list what is kept per connection; forget it\n"
        "  profile   create, list, show, change and delete profiles\n"
        "  cert      add certificates to a device store, list a store\n"
        "  reg       import and export .reg files of the device registry\n"
        "  methods   list the EAP methods installed on the device\n"
        "\n"
        "global options:\n"
        "  --device-root DIR   the device's files and registry (default: NBK_DEVICE_ROOT,\n"
        "                      else ~/.local/share/nimbrook/device)\n"
        "  --help              this text; 'nimbrook COMMAND --help' for a command\n"
        "\n"
        "Exit status: 0 success, 1 refused, 2 bad arguments, 3 other failure.\n");
}

}  // namespace

int main(int argc, char** argv) {
    int index = 1;
    while (index < argc && argv[index][0] == '-') {
        std::string option = argv[index];
        if (option == "--help" || option == "-h") {
            PrintHelp();
            return EXIT_OK;
        }
        if (option == "--device-root" || option.rfind("--device-root=", 0) == 0) {
            std::string root;
            if (option == "--device-root") {
                if (index + 1 >= argc) return std::fprintf(stderr, "nimbrook: --device-root needs a directory\n"), EXIT_USAGE;
                root = argv[++index];
            } else {
                root = option.substr(std::strlen("--device-root="));
            }
            if (root.empty()) return std::fprintf(stderr, "nimbrook: --device-root needs a directory\n"), EXIT_USAGE;
            NbkSetDeviceRoot(root.c_str());
            ++index;
            continue;
        }
        std::fprintf(stderr, "nimbrook: unknown option %s (try --help)\n", option.c_str());
        return EXIT_USAGE;
    }
    if (index >= argc) {
        PrintHelp();
        return EXIT_USAGE;
    }
    std::string command = argv[index];
    Arguments args = MakeArguments(argc, argv, index + 1);
    if (command == "configure") return RunConfigure(&args);
    if (command == "connect") return RunConnect(&args);
    if (command == "profile") return RunProfile(&args);
    if (command == "cert") return RunCert(&args);
    if (command == "reg") return RunReg(&args);
    if (command == "methods") return RunMethods(&args);
    if (command == "connection") return RunConnection(&args);
    if (command == "help") {
        PrintHelp();
        return EXIT_OK;
    }
    std::fprintf(stderr, "nimbrook: unknown command '%s' (configure, connect, connection, profile, cert, reg, methods)\n", command.c_str());
    return EXIT_USAGE;
}
