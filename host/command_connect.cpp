// nimbrook connect: authenticate a connection through the method module
// against a RADIUS server, once or repeatedly.
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/authentication.h"
#include "host/command_connect_diagnosis.h"
#include "host/commands.h"
#include "host/connection_profile.h"
#include "host/connection_store.h"
#include "host/digests.h"
#include "host/store_fault.h"
#include "host/wide_text.h"
#include "profile/profile_store.h"
#include "platform/dialog_driver.h"

namespace {

// Settings for the RADIUS client, the module and the output, with the defaults the help states.
// `Request` gets its defaults in ParseConnect instead, and `Secret` stays empty until ParseConnect
// has read it from its file.
struct ConnectOptions {
    std::string Server = "127.0.0.1";
    uint16_t Port = 1812;
    std::string Secret;
    std::string ModulePath = "TV_NBK_CE.dll";
    uint32_t TimeoutMs = 3000;
    uint32_t Tries = 3;
    uint32_t Repeat = 1;
    bool Quiet = false;
    bool ConsoleDialogs = false;
    AuthenticationRequest Request;
};

// User and system time of the whole process, all its threads included, so the module's work counts
// along with the command's own. RunConnect uses the difference of two calls; 1 s and 250000 µs of
// user time with no system time give 1.25.
double CpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
           (double)usage.ru_stime.tv_usec / 1e6;
}

// The monotonic clock does not jump when the system date is set, so the difference of two readings
// is a true duration. A single value is not a time of day.
double WallSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// A short fingerprint shows that two keys are equal without showing either.
std::string Fingerprint(const std::vector<uint8_t>& key) {
    // An absent key prints as "none" instead of the digest of zero bytes, which would look like a
    // real key. Otherwise 6 of the 32 digest bytes are shown. The digest is a temporary that lives
    // until the whole expression ends, so the pointer stays valid while HexBytes runs.
    if (key.empty()) return "none";
    return HexBytes(Sha256Of(key.data(), key.size()).data(), 6);
}

// There is no default label, so a compiler can warn when a stage is added without its text.
// STAGE_NONE, and a value outside the list, get the general word after the switch.
const char* StageText(AuthenticationStage stage) {
    switch (stage) {
        case STAGE_SETUP: return "setup";
        case STAGE_IDENTITY: return "identity request";
        case STAGE_BEGIN: return "session start";
        case STAGE_EXCHANGE: return "exchange";
        case STAGE_TRANSPORT: return "RADIUS transport";
        case STAGE_KEYS: return "key check";
        case STAGE_NONE: break;
    }
    return "authentication";
}

void PrintOutcome(uint32_t number, const AuthenticationOutcome& outcome) {
    std::string refusal = outcome.Succeeded ? std::string() : DiagnoseServerRefusal(outcome);
    std::printf("authentication %u: %s (code %u: %s)%s%s\n", number, outcome.Succeeded ? "success" : "FAILED",
                outcome.ResultCode, ResultCodeText(outcome.ResultCode).c_str(), refusal.empty() ? "" : ": ",
                refusal.c_str());
    if (!outcome.Succeeded && !outcome.Detail.empty())
        std::printf("  failed in: %s: %s\n", StageText(outcome.Stage), outcome.Detail.c_str());
    if (outcome.AcceptUnavailable) {
        std::string why = DiagnoseChain(outcome.ServerCertificates);
        std::printf("  --accept-server: Accept stayed unavailable, so nothing was sent and nothing it installed was kept: "
                    "%s\n",
                    why.empty() ? "not every certificate of the chain is trusted ('nimbrook connect --console-dialogs' "
                                  "shows the marks)"
                                : why.c_str());
    }
    std::printf("  outer identity: %s\n", outcome.OuterIdentity.empty() ? "(none)" : outcome.OuterIdentity.c_str());
    if (outcome.ServerFirstFlightFragments > 0)
        std::printf("  handshake: %s (server's first flight in %u packet%s)\n", outcome.Resumed ? "resumed" : "full",
                    outcome.ServerFirstFlightFragments, outcome.ServerFirstFlightFragments == 1 ? "" : "s");
    if (outcome.KeysPresent)
        std::printf("  MPPE keys: %s (send %s, receive %s; server receive %s, send %s)\n",
                    outcome.KeysMatch ? "match the server's" : "DIFFER from the server's",
                    Fingerprint(outcome.ModuleSendKey).c_str(), Fingerprint(outcome.ModuleReceiveKey).c_str(),
                    Fingerprint(outcome.ServerReceiveKey).c_str(), Fingerprint(outcome.ServerSendKey).c_str());
    else if (outcome.Succeeded || outcome.Stage == STAGE_KEYS)
        std::printf("  MPPE keys: not available\n");
    std::printf("  round trips: %u, time: %.3f s\n", outcome.RoundTrips, outcome.Seconds);
    if (outcome.Reauthenticated) std::printf("  re-authenticated with the block the module offered (no identity request)\n");
    if (outcome.CredentialsSaved)
        std::printf("  profile '%s' now stores the credentials you entered (\"Save my credentials\") "
                    "and will not ask for them again\n",
                    outcome.ProfileName.c_str());
    if (outcome.UserDataKept)
        std::printf("  kept for the next run: the credentials and TLS session, sealed for this device "
                    "('nimbrook connection forget' removes them)\n");
    if (!outcome.KeepProblem.empty()) std::printf("  %s\n", outcome.KeepProblem.c_str());
}

// --server HOST, HOST:PORT or [ADDRESS]:PORT; a host name is looked up here,
// so that the transport gets a numeric address.
bool SplitServer(Arguments* args, ConnectOptions* options) {
    // The form decides where the port is cut off: "[::1]:1645" gives ::1 and 1645, "radius:1645"
    // gives radius and 1645. Two or more colons without brackets, as in "::1", are taken whole as
    // an IPv6 address with no port.
    std::string host = options->Server, port;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        // After the closing bracket there may be nothing or a colon; "[::1]x" is refused here.
        if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':')) {
            args->Error = "--server: '" + options->Server + "' is not [ADDRESS]:PORT";
            return false;
        }
        // `close + 2` steps over the bracket and the colon. For "[::1]:" that equals the length,
        // where substr gives an empty string instead of throwing, so a bare colon counts as no
        // port.
        port = close + 1 < host.size() ? host.substr(close + 2) : "";
        host = host.substr(1, close - 1);
    } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
        // The port is taken first, because the next line cuts it off `host`.
        port = host.substr(host.find(':') + 1);
        host = host.substr(0, host.find(':'));
    }
    uint64_t number = 0;
    if (!port.empty()) {
        // ParseUint is given only an upper limit, so zero has to be refused separately.
        if (!ParseUint(port, 65535, &number) || number == 0) {
            args->Error = "--server: the port in '" + options->Server + "' must be a number from 1 to 65535";
            return false;
        }
        // Overrides --port whatever the order of the two options, since ParseConnect splits the
        // server after its loop. Without a port in --server, the value from --port or the default
        // stays.
        options->Port = (uint16_t)number;
    }
    addrinfo hints{};
    // Both address families are admitted. Datagram fits RADIUS over UDP, and naming one socket
    // type keeps getaddrinfo from listing an address once for each type. No service is passed, as
    // the port is kept apart in options->Port.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int looked = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (looked != 0 || found == nullptr) {
        args->Error = "--server: cannot find the address of '" + host + "' (" + gai_strerror(looked) + ")";
        return false;
    }
    // Servers listen on IPv4 more often than not: an IPv4 address first.
    const addrinfo* chosen = found;
    // When no IPv4 address is in the list, `chosen` stays at the first entry.
    for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next)
        if (candidate->ai_family == AF_INET) {
            chosen = candidate;
            break;
        }
    char numeric[NI_MAXHOST];
    bool named =
        getnameinfo(chosen->ai_addr, chosen->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST) == 0;
    // `chosen` points into this list, so the list is freed only after getnameinfo has read the
    // address; `numeric` holds its own text.
    freeaddrinfo(found);
    if (!named) {
        args->Error = "--server: cannot use the address of '" + host + "'";
        return false;
    }
    // Replaces the text that was typed, so RunConnect opens the client with the numeric address
    // and names that address if opening fails.
    options->Server = numeric;
    return true;
}

bool ParseConnect(Arguments* args, ConnectOptions* options, std::string* passwordSource, bool* help) {
    AuthenticationRequest& request = options->Request;
    // Set before the loop, so that an option overwrites its default wherever it stands on the
    // command line. SERVER_DECISION_ASK_MODULE also serves below as the sign that neither decision
    // option has been given yet.
    request.ConnectionName = "default";
    request.CallerCredentials = false;
    request.Flags = 0;
    request.Reauthenticate = false;
    request.KeepUserData = false;
    request.Decision = SERVER_DECISION_ASK_MODULE;
    request.FramedMtu = 1400;
    request.NasIdentifier = "nimbrook";
    request.CallingStationId = "02-00-00-00-00-01";
    request.MaxRoundTrips = 64;
    request.Verbosity = 0;
    std::string secretSource;
    // The environment only supplies a default: --secret-file replaces it, and the check after the
    // loop fails when both are missing.
    if (const char* fromEnvironment = std::getenv("NBK_RADIUS_SECRET_FILE")) secretSource = fromEnvironment;
    std::string name, inlineValue, value;
    bool hasInline = false;
    while (!AtEnd(*args)) {
        if (!NextOption(args, &name, &inlineValue, &hasInline)) {
            args->Error = "unexpected argument: " + args->Words[args->Next];
            return false;
        }
        // Starts at zero for each option. takeNumber stores the accepted value here and the branch
        // narrows it; the upper limits used below fit the target types, 65535 for the 16-bit port
        // and at most 1000000 for the 32-bit fields, so the casts lose nothing.
        uint64_t number = 0;
        // This lambda and the next capture by reference, so they work on the option that
        // NextOption has just read, and their messages carry its name.
        auto take = [&](std::string* into) { return OptionValue(args, name, inlineValue, hasInline, into); };
        auto takeNumber = [&](uint64_t low, uint64_t high) {
            if (!take(&value)) return false;
            if (!ParseUint(value, high, &number) || number < low) {
                args->Error = name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
                return false;
            }
            return true;
        };
        if (name == "--help" || name == "-h") {
            *help = true;
            return true;
        } else if (name == "--server") {
            if (!take(&options->Server)) return false;
        } else if (name == "--port") {
            if (!takeNumber(1, 65535)) return false;
            options->Port = (uint16_t)number;
        } else if (name == "--secret-file") {
            if (!take(&secretSource)) return false;
        } else if (name == "--connection") {
            if (!take(&request.ConnectionName)) return false;
        } else if (name == "--profile") {
            if (!take(&value)) return false;
            // An empty name is accepted and leaves ConnectionData as it was. Otherwise the name
            // becomes configuration data for this run, which CheckConnectionCanRun prefers to what
            // is kept.
            if (!ValidUtf8(value) || (!value.empty() && !ConnectionDataForProfile(value, &request.ConnectionData))) {
                args->Error = "--profile names a profile of 1 to 255 characters of UTF-8";
                return false;
            }
        } else if (name == "--identity") {
            if (!take(&request.Identity)) return false;
            // Set by the option itself, not by the text, so an empty identity still counts as
            // given when it is paired with the password below.
            request.CallerCredentials = true;
        } else if (name == "--password-file") {
            if (!take(passwordSource)) return false;
        } else if (name == "--password-stdin") {
            *passwordSource = "-";
        } else if (name == "--accept-server" || name == "--refuse-server") {
            ServerDecision decision = name == "--accept-server" ? SERVER_DECISION_ACCEPT : SERVER_DECISION_REFUSE;
            // Repeating the same decision is accepted; only the opposite one is an error.
            if (request.Decision != SERVER_DECISION_ASK_MODULE && request.Decision != decision) {
                args->Error = "--accept-server and --refuse-server contradict each other";
                return false;
            }
            request.Decision = decision;
        } else if (name == "--console-dialogs") {
            options->ConsoleDialogs = true;
        } else if (name == "--keep-credentials-and-session") {
            request.KeepUserData = true;
        } else if (name == "--reauthenticate") {
            request.Reauthenticate = true;
        } else if (name == "--non-interactive") {
            // Flags are added with OR, so --non-interactive and --machine can be combined in
            // either order.
            request.Flags |= RAS_EAP_FLAG_NON_INTERACTIVE;
        } else if (name == "--machine") {
            request.Flags |= RAS_EAP_FLAG_MACHINE_AUTH;
        } else if (name == "--repeat") {
            if (!takeNumber(1, 1000000)) return false;
            options->Repeat = (uint32_t)number;
        } else if (name == "--timeout-ms") {
            if (!takeNumber(1, 600000)) return false;
            options->TimeoutMs = (uint32_t)number;
        } else if (name == "--tries") {
            if (!takeNumber(1, 100)) return false;
            options->Tries = (uint32_t)number;
        } else if (name == "--framed-mtu") {
            if (!takeNumber(0, 65535)) return false;
            // 0 has a meaning of its own, so takeNumber must let it through; the gap from 1 to 63
            // is then closed here.
            if (number != 0 && number < 64) {
                args->Error = "--framed-mtu must be 0 (not sent) or at least 64";
                return false;
            }
            request.FramedMtu = (uint32_t)number;
        } else if (name == "--nas-identifier") {
            if (!take(&request.NasIdentifier)) return false;
        } else if (name == "--calling-station-id") {
            if (!take(&request.CallingStationId)) return false;
        } else if (name == "--module") {
            if (!take(&options->ModulePath)) return false;
        } else if (name == "--quiet") {
            options->Quiet = true;
        } else if (name == "-v" || name == "--verbose") {
            // Each -v goes one step up and stops at 2: "-v -v" equals "-vv", and a third changes
            // nothing.
            request.Verbosity = request.Verbosity < 2 ? request.Verbosity + 1 : 2;
        } else if (name == "-vv") {
            request.Verbosity = 2;
        } else {
            args->Error = "unknown option for connect: " + name;
            return false;
        }
    }
    // True when exactly one of the two is present: both together and neither are fine. An empty
    // passwordSource stands for no password option.
    if (request.CallerCredentials != !passwordSource->empty()) {
        args->Error = "--identity and a password (--password-file or --password-stdin) go together";
        return false;
    }
    if (secretSource.empty()) {
        args->Error = "the RADIUS shared secret is needed: --secret-file FILE (or NBK_RADIUS_SECRET_FILE)";
        return false;
    }
    std::string error;
    // Files and standard input are read only once the options fit together, so a mistake in them
    // is reported without waiting for input. The shared secret is read before the password.
    if (!ReadSecret(secretSource, &options->Secret, &error)) {
        args->Error = error;
        return false;
    }
    if (!passwordSource->empty() && !ReadSecret(*passwordSource, &request.Password, &error)) {
        args->Error = error;
        return false;
    }
    // Has to wait until the password has been read; both texts are tested here, before they reach
    // the module.
    if (!ValidUtf8(request.Password) || !ValidUtf8(request.Identity)) {
        args->Error = "the identity and the password must be UTF-8 text";
        return false;
    }
    // Left to the end because a host name lookup can take time; mistakes that can be found without
    // it have been reported by now.
    return SplitServer(args, options);
}

// Faults of the command that would only show later as a failed or cancelled
// authentication: said now, before anything is sent or kept. `kept` is the
// connection's kept configuration, if any.
int CheckConnectionCanRun(const ConnectOptions& options, const std::vector<uint8_t>& kept) {
    const AuthenticationRequest& request = options.Request;
    const std::vector<uint8_t>& connectionData = request.ConnectionData.empty() ? kept : request.ConnectionData;
    std::string profile = ProfileOfConnectionData(connectionData);
    if (profile.empty()) profile = "DEFAULT";
    std::u16string wide = Utf8ToWide(profile);
    LONG found = FindProfile(wide);
    if (found == ERROR_FILE_NOT_FOUND &&
        (!request.ConnectionData.empty() || !SameProfileName(wide.c_str(), DEFAULT_PROFILE_NAME))) {
        std::fprintf(stderr, "nimbrook connect: there is no profile '%s' on this device ('nimbrook profile list' shows them)\n",
                     profile.c_str());
        return EXIT_USAGE;
    }
    if (found != ERROR_SUCCESS) return EXIT_OK;  // the module's defaults, or a store fault reported later
    const char* driver = std::getenv("NBK_DIALOG_DRIVER");
    bool console = options.ConsoleDialogs || (driver != nullptr && std::strcmp(driver, "console") == 0);
    bool mayPrompt = !console && !request.Reauthenticate && !request.CallerCredentials &&
                     (request.Flags & RAS_EAP_FLAG_NON_INTERACTIVE) == 0;
    if (!mayPrompt) return EXIT_OK;
    ProfileData data;
    {
        ProfileReadSnapshot snapshot;
        LoadProfile(wide.c_str(), nullptr, &data);
    }
    bool prompts = data.PromptUser != 0 && TextFieldEquals(data.InnerMethod, TEXT("PAP"));
    OPENSSL_cleanse(&data, sizeof(data));
    if (prompts) {
        std::fprintf(stderr,
                     "nimbrook connect: profile '%s' asks for the credentials at connect time, and no dialog can be "
                     "shown: add --console-dialogs to answer the prompt here, or store them with 'nimbrook profile "
                     "set %s --prompt-user 0 --password-file FILE'\n",
                     profile.c_str(), profile.c_str());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// The checks on what is kept for the connection, read once for all of them;
// `known` then knows what was read, for the first authentication.
int CheckKeptConnection(const ConnectOptions& options, KnownConnection* known) {
    KeptConnection kept;
    std::string damaged;
    ConnectionStoreStatus status = LoadConnection(options.Request.ConnectionName, &kept, known, &damaged);
    if (status == CONNECTION_STORE_CORRUPT) {
        std::fprintf(stderr, "nimbrook connect: connection '%s': %s\n", options.Request.ConnectionName.c_str(),
                     ConnectionStoreProblem(options.Request.ConnectionName, status, damaged).c_str());
        return EXIT_FAILED;
    }
    int refused =
        CheckConnectionCanRun(options, status == CONNECTION_STORE_OK ? kept.ConnectionData : std::vector<uint8_t>());
    if (refused != EXIT_OK || !options.Request.Reauthenticate) return refused;
    if (status == CONNECTION_STORE_OK && !kept.UserData.empty()) return EXIT_OK;
    if (status == CONNECTION_STORE_OK || status == CONNECTION_STORE_NOT_FOUND)
        std::fprintf(stderr,
                     "nimbrook connect: nothing is kept for connection '%s' to re-authenticate with "
                     "(connect once with --keep-credentials-and-session)\n",
                     options.Request.ConnectionName.c_str());
    else
        std::fprintf(stderr, "nimbrook connect: connection '%s': %s\n", options.Request.ConnectionName.c_str(),
                     ConnectionStoreStatusText(status));
    return status == CONNECTION_STORE_IO_FAILED ? EXIT_FAILED : EXIT_USAGE;
}

}  // namespace

void PrintConnectHelp() {
    std::printf(
        "usage: nimbrook connect --secret-file FILE [options]\n"
        "\n"
        "Authenticates a connection through the method module against a RADIUS\n"
        "server (EAP-TTLS), and checks the module's MPPE keys against the server's.\n"
        "Within one run, --repeat re-authenticates the connection with the user data\n"
        "the module offered (the TLS session resumes when the profile allows it).\n"
        "Between runs only the connection's configuration and last result are kept,\n"
        "unless you ask for more with --keep-credentials-and-session, or tick \"Save my\n"
        "credentials\" in the prompt.\n"
        "\n"
        "  --server HOST[:PORT]   RADIUS server name or address (default 127.0.0.1)\n"
        "  --port N               RADIUS authentication port (default 1812)\n"
        "  --secret-file FILE     shared secret, first line of FILE ('-': stdin);\n"
        "                         or the file named by NBK_RADIUS_SECRET_FILE\n"
        "  --connection NAME      connection whose user data is kept (default 'default')\n"
        "  --profile NAME         profile the connection uses (kept with it)\n"
        "  --identity ID          the framework's own prompt: identity, with\n"
        "  --password-file FILE   the password from FILE, or\n"
        "  --password-stdin       from standard input\n"
        "  --accept-server        answer a server-decision request as a person would: install the\n"
        "                         whole chain, then accept if every certificate is then trusted\n"
        "                         (if not, the installs are undone and nothing is sent)\n"
        "  --refuse-server        answer it with refuse (default: the module's dialog)\n"
        "  --console-dialogs      show the module's dialogs on this terminal\n"
        "  --keep-credentials-and-session\n"
        "                         after a success keep the module's user data (the\n"
        "                         credentials and TLS session, sealed for this device)\n"
        "                         for a later --reauthenticate\n"
        "  --reauthenticate       re-authenticate the connection with the kept user\n"
        "                         data: no identity request, no prompt\n"
        "  --non-interactive      forbid the module to prompt\n"
        "  --machine              machine authentication flag\n"
        "  --repeat N             authenticate N times: the first as a new connection\n"
        "                         (identity request, prompt), then re-authentications\n"
        "  --timeout-ms N         wait per RADIUS try (default 3000)\n"
        "  --tries N              RADIUS tries per request (default 3)\n"
        "  --framed-mtu N         Framed-MTU sent to the server (default 1400; 0: none)\n"
        "  --nas-identifier TEXT  NAS-Identifier (default 'nimbrook')\n"
        "  --calling-station-id T Calling-Station-Id (default 02-00-00-00-00-01)\n"
        "  --module PATH          method module (default TV_NBK_CE.dll beside nimbrook)\n"
        "  --quiet                only the summary\n"
        "  -v, --verbose          the exchange on standard error: RADIUS packets by\n"
        "                         attribute, EAP-TTLS flags and fragments, TLS records\n"
        "                         and handshake messages, the server's certificates;\n"
        "                         never a password, the shared secret or a key\n"
        "                         (console dialogs also show their control numbers)\n"
        "  -vv                    the same with hex dumps of the EAP packets\n"
        "\n"
        "Exit status: 0 every authentication succeeded, 1 refused, 2 bad arguments,\n"
        "3 server unreachable or another failure.\n"
        "\n"
        "example: nimbrook connect --secret-file secret.txt --connection campus --profile campus -v\n");
}

// Runs the checks first, then loads the module, opens the RADIUS client and authenticates in a
// loop. The end of the function closes the client and then unloads the module, the reverse of how
// they were opened; an early return has to undo whatever was opened before it.
int RunConnect(Arguments* args) {
    ConnectOptions options;
    std::string passwordSource;
    bool help = false;
    if (!ParseConnect(args, &options, &passwordSource, &help)) {
        std::fprintf(stderr, "nimbrook connect: %s\n", args->Error.c_str());
        return EXIT_USAGE;
    }
    if (help) {
        PrintConnectHelp();
        return EXIT_OK;
    }
    // Lives across the whole series: Authenticate gets it on each run, and the user data in it
    // decides whether the next run re-authenticates.
    HeldConnection held;
    int refused = CheckKeptConnection(options, &held.Kept);
    if (refused != EXIT_OK) return refused;
    // Verbose runs show the dialogs' control numbers, for the person writing a script of answers.
    const char* driver = std::getenv("NBK_DIALOG_DRIVER");
    bool verbose = options.Request.Verbosity > 0;
    // The option is looked at first. A console driver chosen by the environment is set up here
    // only to turn the control numbers on; in the remaining cases the driver is left alone.
    if (options.ConsoleDialogs)
        NbkUseConsoleDriverWith(0, 2, verbose ? TRUE : FALSE);
    else if (verbose && driver != nullptr && std::strcmp(driver, "console") == 0)
        NbkUseConsoleDriverWith(0, 1, TRUE);
    // A store that cannot be read would otherwise pass for one without the
    // profile, and the run would fail later for the wrong reason.
    LONG store = CheckProfileStore();
    if (store != ERROR_SUCCESS) {
        std::fprintf(stderr, "nimbrook connect: %s\n", StoreFaultText(store).c_str());
        return EXIT_FAILED;
    }

    MethodModule module;
    std::u16string modulePath = Utf8ToWide(options.ModulePath);
    DWORD loaded = LoadMethodModule(modulePath.c_str(), 21, &module);
    // Nothing needs undoing on this path, as the RADIUS client is opened only after the module has
    // loaded.
    if (loaded != 0) {
        std::fprintf(stderr, "nimbrook connect: cannot load the method module %s (code %u)\n",
                     options.ModulePath.c_str(), loaded);
        return EXIT_FAILED;
    }
    RadiusClient radius;
    RadiusExchangeStatus opened =
        OpenRadiusClient({options.Server, options.Port}, options.Secret, options.TimeoutMs, options.Tries, &radius);
    // The secret has been handed to OpenRadiusClient and this function needs it no more. Wiping it
    // before `opened` is examined covers both the failure and the success path.
    OPENSSL_cleanse(options.Secret.data(), options.Secret.size());
    radius.Report = stderr;
    // The module is already loaded, so this return unloads it. A bad address is blamed on the
    // arguments, any other failure on the run.
    if (opened != RADIUS_EXCHANGE_OK) {
        std::fprintf(stderr, "nimbrook connect: %s: %s\n", options.Server.c_str(), RadiusExchangeStatusText(opened));
        UnloadMethodModule(&module);
        return opened == RADIUS_EXCHANGE_BAD_ADDRESS ? EXIT_USAGE : EXIT_FAILED;
    }

    uint32_t succeeded = 0, resumed = 0, full = 0, runs = 0;
    // The clocks start once the module and the client are ready, so loading and opening do not
    // weigh on the averages in the summary.
    double cpuStart = CpuSeconds(), wallStart = WallSeconds();
    int status = EXIT_OK;
    AuthenticationOutcome outcome;
    // A refusal does not end the series, but a failure in setup or transport leaves the loop
    // early; `runs` therefore counts the authentications made and can be lower than Repeat.
    for (uint32_t n = 1; n <= options.Repeat; ++n) {
        // The first run keeps what --reauthenticate said. Later ones re-authenticate only while
        // user data is held; without it they start again as a new connection, with an identity
        // request.
        if (n > 1) options.Request.Reauthenticate = !held.UserData.empty();
        // Only the last run of a series waits for the disk.
        options.Request.SyncKept = n == options.Repeat;
        Authenticate(module, &radius, options.Request, &outcome, &held);
        ++runs;
        // --quiet hides successes only; a failed run is still reported in full.
        if (!options.Quiet || !outcome.Succeeded) PrintOutcome(n, outcome);
        if (outcome.Succeeded) {
            ++succeeded;
            if (outcome.Resumed) ++resumed;
            else ++full;
        } else if (status == EXIT_OK) {
            // The first failure fixes the exit status, and later runs do not change it: a refusal
            // in run 2 stays the result even when run 4 fails in transport.
            status = outcome.Stage == STAGE_TRANSPORT || outcome.Stage == STAGE_SETUP ? EXIT_FAILED : EXIT_REFUSED;
        }
        // The profile and kept data are given once; later runs go on from what was kept.
        if (outcome.Stage == STAGE_TRANSPORT || outcome.Stage == STAGE_SETUP) break;
    }
    double wall = WallSeconds() - wallStart, cpu = CpuSeconds() - cpuStart;
    // A single run gets a summary only with --quiet, which hides its report. The averages divide
    // by `runs`, not by Repeat: 4 runs in 2 s with 0.1 s of CPU time give 2.0 authentications/s
    // and 25.00 ms each. The tests for zero guard the divisions.
    if (options.Repeat > 1 || options.Quiet) {
        std::printf("summary: %u of %u succeeded (%u full, %u resumed) in %.3f s: %.1f authentications/s, "
                    "client CPU %.2f ms per authentication\n",
                    succeeded, runs, full, resumed, wall, wall > 0 ? runs / wall : 0.0,
                    runs > 0 ? cpu * 1000.0 / runs : 0.0);
    }
    // Waits until the loop is over because each call of Authenticate is given the request that
    // holds the password.
    OPENSSL_cleanse(options.Request.Password.data(), options.Request.Password.size());
    WipeHeldConnection(&held);
    CloseRadiusClient(&radius);
    UnloadMethodModule(&module);
    return status;
}
