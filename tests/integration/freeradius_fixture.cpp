#include "tests/integration/freeradius_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/connection_profile.h"
#include "host/wide_text.h"
#include "platform/cert_store_admin.h"
#include "profile/profile_store.h"

// Passed to posix_spawnp so that the scripts inherit this process's environment.
extern char** environ;

// A namespace-scope const has internal linkage by default; the extern declarations in the included
// header are what let the tests link to these four.
const char TEST_SECRET[] = "loopback-test-secret";
const char TEST_USER[] = "alice@example.org";
const char TEST_PASSWORD[] = "wonderland";
const char TEST_REALM[] = "example.org";

namespace {

std::string ScriptDirectory() { return std::string(NBK_SOURCE_DIR) + "/scripts/freeradius"; }

// The static initializer runs once, so later calls return the same directory. The result is empty
// when mkdtemp fails.
std::string& WorkDirectory() {
    static std::string directory = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nbk-radius-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
        // copy of the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        return mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
    }();
    return directory;
}

void WriteFile(const std::string& path, const std::string& text) {
    // Mode 0600 because the callers write the shared secret and the password here.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

// A UDP port on loopback nobody holds right now.
uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which makes the kernel choose a free one; getsockname then reads
    // back its choice.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

void SetText(WCHAR* field, const std::string& text) {
    std::u16string wide = Utf8ToWide(text);
    // Clearing the whole field first ends a shorter text with zeros: "alice" fills five units and
    // the rest stay 0.
    std::memset(field, 0, TEXT_FIELD_CHARS * sizeof(WCHAR));
    std::memcpy(field, wide.data(), wide.size() * sizeof(WCHAR));
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
    return RunProgram(argv, std::string(), output);
}

int RunProgram(const std::vector<std::string>& argv, const std::string& inputPath, std::string* output) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn; the cast is there
    // because posix_spawnp takes non-const pointers.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec: a server the script leaves running must not hold our pipe open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go into one pipe, so error messages end up in the text the callers
    // report. The duplicates at 1 and 2 do not carry close-on-exec, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    if (!inputPath.empty()) posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, the read loop below would never see end of file.
    // After a failed spawn it ends at once, and the pipe is still closed before -1 is returned.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, (size_t)n);
    close(pipeFds[0]);
    if (output) *output = text;
    if (spawned != 0) return -1;
    // Waiting comes after draining the pipe: a child with more output than the pipe can hold would
    // block in its write and never exit.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // An exit status of 3 comes back as 3; death by a signal gives -1, the same as a program that
    // could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A failed script is reported once as a test failure and the empty path is cached, so
// StartFreeRadius then refuses with its own message.
const std::string& TestPkiDirectory() {
    static std::string directory = [] {
        std::string pki = WorkDirectory() + "/pki";
        std::string output;
        if (RunProgram({ScriptDirectory() + "/make-pki.sh", pki}, &output) != 0) {
            ADD_FAILURE() << "make-pki.sh failed: " << output;
            return std::string();
        }
        return pki;
    }();
    return directory;
}

const std::string& SecretFile() {
    static std::string path = [] {
        std::string file = WorkDirectory() + "/secret";
        WriteFile(file, std::string(TEST_SECRET) + "\n");
        // The password file is made as a side effect: whoever needs it must call SecretFile()
        // first, as StartFreeRadius does while building its arguments.
        WriteFile(WorkDirectory() + "/password", std::string(TEST_PASSWORD) + "\n");
        return file;
    }();
    return path;
}

void RemoveTestFiles() {
    // Without the check, a failed mkdtemp would lead to rm being run on an empty path.
    if (!WorkDirectory().empty()) RunProgram({"rm", "-rf", WorkDirectory()}, nullptr);
}

ServerOptions StockServer(bool cache) {
    ServerOptions options;
    options.Stock = true;
    options.Cache = cache;
    return options;
}

bool StartFreeRadius(const ServerOptions& options, FreeRadius* server, std::string* error) {
    static int counter = 0;
    if (options.Stock && (options.FragmentSize != ServerOptions().FragmentSize ||
                          std::strcmp(options.InnerEapType, ServerOptions().InnerEapType) != 0)) {
        *error = "a stock server keeps its own fragment size and inner EAP type";
        return false;
    }
    if (access("/usr/sbin/freeradius", X_OK) != 0) {
        *error = "FreeRADIUS is not installed (scripts/setup.sh installs it)";
        return false;
    }
    if (TestPkiDirectory().empty()) {
        *error = "no test PKI";
        return false;
    }
    server->Directory = WorkDirectory() + "/server" + std::to_string(++counter);
    server->Port = FreeUdpPort();
    std::vector<std::string> setup = {ScriptDirectory() + "/radius-server.sh",
                                      "setup",
                                      server->Directory,
                                      "--pki",
                                      TestPkiDirectory(),
                                      "--port",
                                      std::to_string(server->Port),
                                      "--secret-file",
                                      SecretFile(),
                                      "--user",
                                      TEST_USER,
                                      "--password-file",
                                      WorkDirectory() + "/password"};
    if (options.UntrustedCertificate) setup.push_back("--untrusted-server");
    if (options.ServerCertificate != nullptr) {
        setup.push_back("--server-certificate");
        setup.push_back(options.ServerCertificate);
    }
    if (options.Stock) {
        setup.push_back("--stock");
        if (options.Cache) setup.push_back("--cache");
    } else {
        setup.insert(setup.end(), {"--fragment-size", std::to_string(options.FragmentSize), "--inner-eap-type",
                                   options.InnerEapType});
        if (!options.Cache) setup.push_back("--no-cache");
    }
    std::string output;
    if (RunProgram(setup, &output) != 0) {
        *error = "radius-server.sh setup failed: " + output;
        return false;
    }
    std::vector<std::string> start = {ScriptDirectory() + "/radius-server.sh", "start", server->Directory};
    if (!options.Stock && std::strlen(NBK_WEAK_OPENSSL_PREFIX) > 0) {
        start.push_back("--openssl-prefix");
        start.push_back(NBK_WEAK_OPENSSL_PREFIX);
    }
    if (RunProgram(start, &output) != 0) {
        *error = "radius-server.sh start failed: " + output;
        return false;
    }
    server->Running = true;
    return true;
}

void StopFreeRadius(FreeRadius* server) {
    // Makes a second stop harmless: some tests stop the server themselves before TearDown does it
    // again.
    if (!server->Running) return;
    RunProgram({ScriptDirectory() + "/radius-server.sh", "stop", server->Directory, "--now"}, nullptr);
    server->Running = false;
}

// A log that does not exist reads as an empty string, which tests use to show that no inner user
// name was logged.
std::string ReadServerLog(const FreeRadius& server, const char* name) {
    std::ifstream file(server.Directory + "/state/log/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteTestProfile(const std::u16string& name, const char* password, bool allowResumption) {
    static bool caInstalled = false;
    // The CA is added once per process. A failed assertion returns before the flag is set, so the
    // next call tries again.
    if (!caInstalled) {
        DWORD added = 0;
        ASSERT_EQ(NbkCertAddFileToSystemStore(u"ROOT", (TestPkiDirectory() + "/ca.der").c_str(), &added), 0u);
        caInstalled = true;
    }
    ProfileData profile;
    SetProfileDefaults(&profile);
    SetText(profile.UserName, "alice");
    SetText(profile.UserDomain, TEST_REALM);
    SetText(profile.UserPassword, password);
    // No prompting, because TestRequest asks for a non-interactive run and the stored password has
    // to be enough.
    profile.PromptUser = 0;
    profile.AllowSessionResumption = allowResumption ? 1 : 0;
    profile.UseAlternateIdentity = 1;
    profile.UseAnonymousIdentity = 1;
    // Trust the test CA by the SHA-1 of its encoding.
    std::ifstream der(TestPkiDirectory() + "/ca.der", std::ios::binary);
    std::vector<uint8_t> encoded((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>());
    unsigned int size = 0;
    EVP_Digest(encoded.data(), encoded.size(), profile.TrustedCaHashes[0], &size, EVP_sha1(), nullptr);
    profile.TrustedCaCount = 1;
    CreateProfileKey(name.c_str());
    ASSERT_EQ(SaveProfile(name.c_str(), nullptr, &profile), 0u);
}

AuthenticationRequest TestRequest(const std::string& connection, const std::string& profile) {
    AuthenticationRequest request;
    request.ConnectionName = connection;
    // An empty profile name leaves ConnectionData unset; tests do this for a later run on a
    // connection that already has its configuration kept.
    if (!profile.empty()) ConnectionDataForProfile(profile, &request.ConnectionData);
    request.CallerCredentials = false;
    request.Flags = RAS_EAP_FLAG_NON_INTERACTIVE;
    request.Reauthenticate = false;
    request.KeepUserData = false;
    request.Decision = SERVER_DECISION_REFUSE;
    request.FramedMtu = 1400;
    request.NasIdentifier = "nimbrook-test";
    request.CallingStationId = "02-00-00-00-00-02";
    request.MaxRoundTrips = 64;
    request.Verbosity = 0;
    return request;
}
