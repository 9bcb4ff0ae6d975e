// nimbrook: the framework stand-in's command line. A device lives below a
// device root (--device-root DIR or NBK_DEVICE_ROOT); several can live side
// by side.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/commands.h"
#include "platform/device.h"

namespace {

// Prints to standard output in both uses: main returns EXIT_OK when help was asked for, EXIT_USAGE
// when no command was given.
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
        "  cert      add, list, show and remove the certificates of a device store\n"
        "  reg       import and export .reg files of the device registry\n"
        "  methods   list the EAP methods installed on the device\n"
        "\n"
        "global options:\n"
        "  --device-root DIR   the device's files and registry (default: NBK_DEVICE_ROOT,\n"
        "                      else $XDG_DATA_HOME/nimbrook/device, else\n"
        "                      ~/.local/share/nimbrook/device)\n"
        "                      (put it before the command)\n"
        "  --help              this text; 'nimbrook help COMMAND' or\n"
        "                      'nimbrook COMMAND --help' for a command\n"
        "  --version           the program's version\n"
        "\n"
        "Exit status: 0 success, 1 refused, 2 bad arguments or a bad file (nothing\n"
        "changed), 3 other failure.\n"
        "\n"
        "example: nimbrook --device-root /tmp/dev profile list\n");
}

constexpr char VERSION[] = "3.0.0";

// Run gets the arguments after the command's name, and its result becomes the exit status. Help
// only prints, so main picks the status.
struct Command {
    const char* Name;
    int (*Run)(Arguments*);
    void (*Help)();
};

// A new row also needs its name in PrintHelp and in main's unknown-command message, which are
// written out by hand, and in OnlyReads if some of its actions must not create a device.
const Command COMMANDS[] = {
    {"configure", RunConfigure, PrintConfigureHelp}, {"connect", RunConnect, PrintConnectHelp},
    {"connection", RunConnection, PrintConnectionHelp}, {"profile", RunProfile, PrintProfileHelp},
    {"cert", RunCert, PrintCertHelp}, {"reg", RunReg, PrintRegHelp},
    {"methods", RunMethods, PrintMethodsHelp},
};

// Matches the whole name, case included: "conn" finds nothing. The pointer leads into the constant
// table, so it stays valid.
const Command* FindCommand(const std::string& name) {
    for (const Command& command : COMMANDS)
        if (name == command.Name) return &command;
    return nullptr;
}

// Commands that only read the device: they never make one where none is.
// (`methods` shows what a new device comes with, so it may make one.)
bool OnlyReads(const std::string& command, const std::vector<std::string>& words) {
    // `profile list` gives the action "list". With no words the action matches nothing below, and
    // the command counts as one that may write.
    std::string action = words.empty() ? "" : words[0];
    if (command == "connection" || command == "profile" || command == "cert")
        return action == "list" || action == "show";
    if (command == "reg") return action == "export";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int index = 1;
    std::string chosenRoot;
    // Global options end at the first argument without a leading dash, which is the command. For
    // `nimbrook --device-root /tmp/dev profile list`, index goes from 1 to 3 and stops at
    // "profile".
    while (index < argc && argv[index][0] == '-') {
        std::string option = argv[index];
        if (option == "--help" || option == "-h") {
            PrintHelp();
            return EXIT_OK;
        }
        if (option == "--version") {
            std::printf("nimbrook %s (Nimbrook client module %s)\n", VERSION, VERSION);
            return EXIT_OK;
        }
        // The value may be the next argument or follow an equals sign. rfind with position 0 looks
        // only at the beginning, so it serves as a starts-with test.
        if (option == "--device-root" || option.rfind("--device-root=", 0) == 0) {
            std::string root;
            if (option == "--device-root") {
                // The comma operator discards what fprintf returns, so the value returned is
                // EXIT_USAGE.
                if (index + 1 >= argc) return std::fprintf(stderr, "nimbrook: --device-root needs a directory\n"), EXIT_USAGE;
                root = argv[++index];
            } else {
                root = option.substr(std::strlen("--device-root="));
            }
            // Catches `--device-root=` with nothing after it, and an empty argument such as a
            // quoted shell variable that is unset.
            if (root.empty()) return std::fprintf(stderr, "nimbrook: --device-root needs a directory\n"), EXIT_USAGE;
            // Set while options are read, so it is in place before NbkDeviceRootExists and the
            // command run. chosenRoot is kept only for the error message further down.
            NbkSetDeviceRoot(root.c_str());
            chosenRoot = root;
            ++index;
            continue;
        }
        std::fprintf(stderr,
                     "nimbrook: %s is not an option of nimbrook itself; a command's options go after the command "
                     "('nimbrook help COMMAND' lists them)\n",
                     option.c_str());
        return EXIT_USAGE;
    }
    if (index >= argc) {
        PrintHelp();
        return EXIT_USAGE;
    }
    std::string name = argv[index];
    Arguments args = MakeArguments(argc, argv, index + 1);
    // "help" is no row of the table, so it is handled before the lookup; `nimbrook help help`
    // therefore reports that there is no such command.
    if (name == "help") {
        if (args.Words.empty()) {
            PrintHelp();
            return EXIT_OK;
        }
        const Command* command = FindCommand(args.Words[0]);
        if (command == nullptr)
            return std::fprintf(stderr, "nimbrook help: no command '%s'\n", args.Words[0].c_str()), EXIT_USAGE;
        command->Help();
        return EXIT_OK;
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        std::fprintf(stderr, "nimbrook: unknown command '%s' (configure, connect, connection, profile, cert, reg, methods)\n",
                     name.c_str());
        return EXIT_USAGE;
    }
    // Each word is looked at before anything runs, so --help works at any position, even where it
    // was meant as another option's value. If --device-root is present too, the first of the two
    // decides.
    for (const std::string& word : args.Words) {
        if (word == "--help" || word == "-h") {
            command->Help();
            return EXIT_OK;
        }
        // Refused because the root is set only from options before the command.
        if (word == "--device-root" || word.rfind("--device-root=", 0) == 0) {
            std::fprintf(stderr, "nimbrook: --device-root goes before the command: nimbrook --device-root DIR %s ...\n",
                         name.c_str());
            return EXIT_USAGE;
        }
    }
    const char* driver = std::getenv("NBK_DIALOG_DRIVER");
    // Unset, empty and "console" pass. Checking here stops a mistyped name before the command
    // touches the device; help and --version have returned by now and do not depend on it.
    if (driver != nullptr && *driver != 0 && std::strcmp(driver, "console") != 0) {
        std::fprintf(stderr, "nimbrook: NBK_DIALOG_DRIVER=%s is not a dialog driver (use 'console', or unset it)\n", driver);
        return EXIT_USAGE;
    }
    // A mistyped root is reported here instead of looking like an empty device. Commands that may
    // write skip the test and go on even when the root does not exist yet.
    if (OnlyReads(name, args.Words) && !NbkDeviceRootExists()) {
        const char* fromEnvironment = std::getenv("NBK_DEVICE_ROOT");
        // Mirrors the order of choice for the message: the option, then the environment, then a
        // general phrase.
        if (chosenRoot.empty() && fromEnvironment != nullptr) chosenRoot = fromEnvironment;
        std::fprintf(stderr,
                     "nimbrook: there is no device at %s (nothing was created; give --device-root DIR of an existing "
                     "device)\n",
                     chosenRoot.empty() ? "the default device root" : chosenRoot.c_str());
        return EXIT_USAGE;
    }
    return command->Run(&args);
}
