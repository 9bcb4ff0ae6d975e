// nimbrook connection: what the framework keeps for each connection between
// runs, and forgetting it.

#include <cstdio>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/connection_profile.h"
#include "host/connection_store.h"

namespace {

int ListKept() {
    std::vector<std::string> names;
    ConnectionStoreStatus status = ListConnections(&names);
    if (status != CONNECTION_STORE_OK) {
        std::fprintf(stderr, "nimbrook connection list: %s (%s)\n", ConnectionStoreStatusText(status),
                     ConnectionStoreDirectory().c_str());
        return EXIT_FAILED;
    }
    if (names.empty()) std::printf("(no connections kept in %s)\n", ConnectionStoreDirectory().c_str());
    for (const std::string& name : names) {
        KeptConnection kept;
        std::string damaged;
        status = LoadConnection(name, &kept, nullptr, &damaged);
        bool hasUserData = !kept.UserData.empty();
        if (status != CONNECTION_STORE_OK && status != CONNECTION_STORE_NOT_FOUND) {
            std::printf("%s  %s\n", name.c_str(), ConnectionStoreProblem(name, status, damaged).c_str());
            continue;
        }
        std::string profile = ProfileOfConnectionData(kept.ConnectionData);
        std::printf("%s  profile %s; last authentication %s; %s\n", name.c_str(),
                    profile.empty() ? "(the connect command's)" : ("'" + profile + "'").c_str(),
                    kept.LastSucceeded ? "succeeded" : "failed or none",
                    hasUserData ? ("credentials and TLS session kept (sealed), outer identity " + kept.Identity).c_str()
                                : "no credentials kept");
    }
    return EXIT_OK;
}

}  // namespace

void PrintConnectionHelp() {
    std::printf(
        "usage: nimbrook connection list           what is kept for each connection\n"
        "       nimbrook connection forget NAME    remove everything kept for NAME\n"
        "\n"
        "Kept per connection, below DEVICE-ROOT/host/connections (owner-only):\n"
        "the profile it uses (from configure or connect --profile), how its last\n"
        "authentication ended, and only when you asked for it (connect\n"
        "--keep-credentials-and-session, or \"Save my credentials\" in the prompt) the\n"
        "module's user data: user name, password, TLS session and master secret,\n"
        "sealed with the device's protection key.\n"
        "\n"
        "example: nimbrook connection forget campus\n");
}

int RunConnection(Arguments* args) {
    std::string action, name;
    if (!NextPositional(args, &action)) {
        // NextPositional leaves a word that starts with a dash unread, so --help is still at Next
        // and can be looked at here. Help that was asked for ends with EXIT_OK; the same text
        // after a missing action ends with EXIT_USAGE.
        bool help = !AtEnd(*args) && (args->Words[args->Next] == "--help" || args->Words[args->Next] == "-h");
        if (!help) std::fprintf(stderr, "nimbrook connection: expected 'list' or 'forget NAME'\n");
        PrintConnectionHelp();
        return help ? EXIT_OK : EXIT_USAGE;
    }
    if (action == "list") {
        if (!AtEnd(*args)) return std::fprintf(stderr, "nimbrook connection list: too many arguments\n"), EXIT_USAGE;
        return ListKept();
    }
    // The tests run left to right: NAME is read only for forget, and the last test refuses
    // leftover words, so "forget a b" stops here before anything is removed.
    if (action != "forget" || !NextPositional(args, &name) || !AtEnd(*args)) {
        std::fprintf(stderr, "nimbrook connection: expected 'list' or 'forget NAME'\n");
        return EXIT_USAGE;
    }
    ConnectionStoreStatus status = ForgetConnection(name);
    // Nothing to forget has its own exit code, 1, so a script can tell it from a store that
    // failed, 3.
    if (status == CONNECTION_STORE_NOT_FOUND) {
        std::printf("nothing is kept for connection '%s'\n", name.c_str());
        return EXIT_REFUSED;
    }
    if (status != CONNECTION_STORE_OK) {
        std::fprintf(stderr, "nimbrook connection forget: %s: %s\n", name.c_str(), ConnectionStoreStatusText(status));
        // A name the store does not accept is the caller's mistake and counts as bad usage; other
        // faults are failures of the store.
        return status == CONNECTION_STORE_BAD_NAME ? EXIT_USAGE : EXIT_FAILED;
    }
    // Reached only after the store reported success, so the message does not claim a removal that
    // failed.
    std::printf("connection '%s' forgotten: its profile choice, last result and any kept credentials removed\n",
                name.c_str());
    return EXIT_OK;
}
