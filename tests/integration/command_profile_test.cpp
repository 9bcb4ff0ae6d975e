// nimbrook profile as people and scripts run it: several processes at once,
// a command killed half way, and a store that cannot be used.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/connection_profile.h"
#include "host/wide_text.h"
#include "platform/device.h"
#include "platform/win32.h"
#include "profile/profile_store.h"
#include "support/test_pki.h"
#include "tests/process_helper.h"
#include "tests/support/test_pki.h"

namespace {

std::string Nimbrook() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? (size_t)n : 0);
    return path.substr(0, path.rfind('/')) + "/nimbrook";
}

struct ChildStreams {
    int Input;
    std::string Output;
    bool Unprivileged;
};

void Redirect(void* context) {
    const ChildStreams* streams = (const ChildStreams*)context;
    // Without the power to override file modes, as a device's framework.
    if (streams->Unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    int out = open(streams->Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    if (streams->Input >= 0) dup2(streams->Input, 0);
}

// Starts nimbrook on this test's device root; its standard input is
// `input` when that is not -1, its output goes to `output` (a file).
pid_t Start(const std::vector<std::string>& arguments, int input = -1, const std::string& output = "/dev/null",
            const std::string& root = NbkGetDeviceRoot(), bool unprivileged = false) {
    std::vector<std::string> strings = {Nimbrook()};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables = {"NBK_DEVICE_ROOT=" + root};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("NBK_DEVICE_ROOT=", 0) != 0) variables.push_back(*entry);
    }
    ChildStreams streams{input, output, unprivileged};
    return StartProcess(strings, variables, Redirect, &streams);
}

int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct CommandRun {
    int Status;
    std::string Output;
};

CommandRun Nimbrook(const std::vector<std::string>& arguments, const std::string& root = NbkGetDeviceRoot(),
                    bool unprivileged = false) {
    std::string output = root + "/nimbrook.out";
    unlink(output.c_str());  // made afresh by the command, whoever it runs as
    int status = Wait(Start(arguments, -1, output, root, unprivileged));
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return CommandRun{status, text.str()};
}

std::string Text(const WCHAR* field) { return WideToUtf8(field); }

class CommandProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
    }
};

// The value of each "  NAME   value" line of `profile show` that names one
// of `fields`, in that order.
std::vector<std::string> ShownFields(const std::string& output, const std::vector<std::string>& fields) {
    std::vector<std::string> values;
    for (const std::string& field : fields) {
        std::istringstream lines(output);
        std::string line, value;
        while (std::getline(lines, line)) {
            if (line.rfind("  " + field + " ", 0) != 0) continue;
            size_t start = line.find_first_not_of(' ', field.size() + 2);
            value = start == std::string::npos ? "" : line.substr(start);
            break;
        }
        values.push_back(value);
    }
    return values;
}

// Each command's load, change and save is one unit: fields of one writer
// only, however many write at once (settings live in both hives). Each read
// is one too: `profile show` beside the writers shows one writer's fields.
TEST_F(CommandProfileTest, ConcurrentSetsNeverMixTheirFields) {
    ASSERT_EQ(Nimbrook({"profile", "create", "Shared"}).Status, 0);
    constexpr int kWriters = 8;
    constexpr int kReaders = 4;
    for (int round = 0; round < 20; ++round) {
        std::vector<pid_t> writers, readers;
        for (int w = 0; w < kWriters; ++w) {
            std::string mine = "writer-" + std::to_string(w);
            writers.push_back(Start({"profile", "set", "Shared", "--user-name", mine, "--domain", mine,
                                     "--server-name", mine, "--alternate-identity", mine}));
            if (w < kReaders) {
                readers.push_back(Start({"profile", "show", "Shared"}, -1,
                                        std::string(NbkGetDeviceRoot()) + "/reader-" + std::to_string(w) + ".out"));
            }
        }
        for (pid_t writer : writers) ASSERT_EQ(Wait(writer), 0) << "round " << round;
        for (int r = 0; r < kReaders; ++r) {
            ASSERT_EQ(Wait(readers[r]), 0) << "round " << round;
            std::ifstream in(std::string(NbkGetDeviceRoot()) + "/reader-" + std::to_string(r) + ".out");
            std::stringstream text;
            text << in.rdbuf();
            std::vector<std::string> shown =
                ShownFields(text.str(), {"user name", "domain", "alternate identity", "server name"});
            // Before the first writer: the created profile, all empty.
            std::vector<std::string> one(4, shown[0]);
            EXPECT_EQ(shown, one) << "round " << round << ", reader " << r << ":\n" << text.str();
        }
        ProfileData profile;
        LoadProfile(u"Shared", nullptr, &profile);
        std::string user = Text(profile.UserName);
        EXPECT_EQ(user.rfind("writer-", 0), 0u) << "round " << round;
        EXPECT_EQ(Text(profile.UserDomain), user) << "round " << round;
        EXPECT_EQ(Text(profile.ServerName), user) << "round " << round;
        EXPECT_EQ(Text(profile.AlternateIdentity), user) << "round " << round;
    }
}

// "DEFAULT" is made by the configuration dialog alone: reading the device's
// methods, for a listing or to check a profile's, makes no profile key.
TEST_F(CommandProfileTest, ReadingTheMethodsMakesNoDefaultProfile) {
    std::string root = std::string(NbkGetDeviceRoot()) + "/new-device-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);  // for the commands' output; the device is made in it
    CommandRun methods = Nimbrook({"methods"}, root);
    ASSERT_EQ(methods.Status, 0) << methods.Output;
    EXPECT_NE(methods.Output.find("EAP-MSCHAPv2"), std::string::npos) << methods.Output;
    EXPECT_EQ(Nimbrook({"profile", "list"}, root).Output, "");
    CommandRun created = Nimbrook({"profile", "create", "staff", "--inner-method", "EAP", "--inner-eap-type", "4"}, root);
    ASSERT_EQ(created.Status, 0) << created.Output;
    EXPECT_EQ(Nimbrook({"profile", "list"}, root).Output, "staff\n");
}

// A connection kept with the profile "default" names DEFAULT, as the registry
// finds names: without that profile it authenticates with the defaults, as
// one naming "DEFAULT" does, and is not refused as naming no profile.
TEST_F(CommandProfileTest, AConnectionNamingDefaultInAnyCaseUsesTheDefaults) {
    std::string root = std::string(NbkGetDeviceRoot()) + "/default-device-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(Nimbrook({"methods"}, root).Status, 0);  // the device, without any profile
    ASSERT_EQ(mkdir((root + "/host").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/host/connections").c_str(), 0700), 0);
    ASSERT_TRUE(nbk_test::WriteTextFile(root + "/secret", "secret\n"));
    for (const char* name : {"DEFAULT", "default"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> block;
        ASSERT_TRUE(ConnectionDataForProfile(name, &block));
        ASSERT_TRUE(nbk_test::WriteTextFile(root + "/host/connections/kept.conndata",
                                            std::string(block.begin(), block.end())));
        CommandRun run = Nimbrook({"connect", "--connection", "kept", "--secret-file", root + "/secret",
                                   "--non-interactive", "--timeout-ms", "50", "--tries", "1"},
                                  root);
        // The defaults ask for credentials, which a run without interaction cannot give.
        EXPECT_NE(run.Output.find("code 703"), std::string::npos) << run.Output;
        EXPECT_EQ(run.Output.find("there is no profile"), std::string::npos) << run.Output;
    }
}

// Opens `fifo` for writing once a reader has it open, or gives -1 when
// `reader` ended first or nothing opened it within ten seconds.
int OpenWhenReaderOpens(const std::string& fifo, pid_t reader) {
    for (int i = 0; i < 10000; ++i) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        int status = 0;
        if (errno != ENXIO || waitpid(reader, &status, WNOHANG) == reader) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

TEST_F(CommandProfileTest, ACreateKilledHalfWayLeavesNoProfile) {
    // The password comes from a FIFO: the command opens it inside its unit
    // of work, after it made the profile's key, and then waits for a line
    // that never comes.
    const std::string fifo = std::string(NbkGetDeviceRoot()) + "/password-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t create = Start({"profile", "create", "Half", "--user-name", "bob", "--password-file", fifo});
    int writer = OpenWhenReaderOpens(fifo, create);
    EXPECT_GE(writer, 0) << "the command never opened its password file";
    kill(create, SIGKILL);
    EXPECT_EQ(Wait(create), 128 + SIGKILL);
    if (writer >= 0) close(writer);

    HKEY key = nullptr;
    std::u16string path = std::u16string(PROFILES_KEY_PATH) + u"\\Half";
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    CommandRun again = Nimbrook({"profile", "create", "Half", "--user-name", "bob"});
    EXPECT_EQ(again.Status, 0) << again.Output;
    // A create refused for its settings leaves nothing either.
    CommandRun refused = Nimbrook({"profile", "create", "Refused", "--trusted-ca", "/nonexistent.pem"});
    EXPECT_EQ(refused.Status, 2) << refused.Output;
    EXPECT_EQ(Nimbrook({"profile", "show", "Refused"}).Status, 3);
}

// A damaged store is named with what to do, never taken for an empty one.
TEST_F(CommandProfileTest, ADamagedStoreIsReportedByEveryCommand) {
    ASSERT_EQ(Nimbrook({"profile", "create", "Office"}).Status, 0);
    std::string root = NbkGetDeviceRoot();
    std::string store = root + "/registry.db";
    std::string saved = store + ".saved";
    std::string secret = root + "/secret";
    std::ofstream(secret) << "testing123\n";
    // This process lets go of the store (its log goes into it), so that the
    // damage is all the commands find.
    NbkSetDeviceRoot((root + "/elsewhere").c_str());
    HKEY elsewhere = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &elsewhere), ERROR_SUCCESS);
    RegCloseKey(elsewhere);
    NbkSetDeviceRoot(root.c_str());
    ASSERT_EQ(std::system(("cp '" + store + "' '" + saved + "'").c_str()), 0);
    const char* commands[][4] = {
        {"profile", "list", nullptr, nullptr},
        {"profile", "show", "Office", nullptr},
        {"profile", "set", "Office", "--domain"},
        {"profile", "create", "Home", nullptr},
        {"connect", "--secret-file", secret.c_str(), nullptr},
        {"reg", "export", "-", "HKLM"},
    };
    // The damage: a garbage header; a last page of garbage (read value by
    // value, an empty domain); a file emptied (read as no store, and a
    // create made a new one over it).
    enum Damage { HEADER, LAST_PAGE, EMPTIED };
    for (Damage damage : {HEADER, LAST_PAGE, EMPTIED}) {
        SCOPED_TRACE(damage == HEADER ? "header" : damage == LAST_PAGE ? "last page" : "emptied");
        ASSERT_EQ(std::system(("cp '" + saved + "' '" + store + "'").c_str()), 0);
        struct stat info;
        ASSERT_EQ(stat(store.c_str(), &info), 0);
        if (damage == EMPTIED) {
            ASSERT_EQ(truncate(store.c_str(), 0), 0);
        } else {
            std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
            if (damage == LAST_PAGE) {
                file.seekp(info.st_size - 4096);
                std::string garbage(4096, '\0');
                for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = (char)(i * 131 + 17);
                file.write(garbage.data(), (std::streamsize)garbage.size());
            } else {
                file.write("this is no registry store at all, just damage", 45);
            }
        }
        for (const auto& command : commands) {
            std::vector<std::string> arguments;
            for (const char* argument : command)
                if (argument != nullptr) arguments.push_back(argument);
            if (arguments[1] == "set") arguments.push_back("example.org");
            CommandRun run = Nimbrook(arguments);
            EXPECT_EQ(run.Status, 3) << command[1] << ": " << run.Output;
            EXPECT_NE(run.Output.find("registry store " + store + " is damaged (1015)"), std::string::npos)
                << command[1] << ": " << run.Output;
            EXPECT_NE(run.Output.find("nimbrook reg export"), std::string::npos) << command[1];
        }
        if (damage == EMPTIED) {
            ASSERT_EQ(stat(store.c_str(), &info), 0);
            EXPECT_EQ(info.st_size, 0) << "no new store over the emptied one";
        }
    }
    ASSERT_EQ(std::rename(saved.c_str(), store.c_str()), 0);
}

// On a device that is full every command says so, with the code 112, and
// changes nothing: a profile set, a certificate added, an export written.
TEST_F(CommandProfileTest, AFullDeviceIsToldByEveryCommand) {
    std::string base = NbkGetDeviceRoot();
    std::string small = base + "/small-device";
    std::string report = base + "/full-device.txt";
    std::string certificate = base + "/ca.der";
    {
        const std::vector<uint8_t>& der = nbk_test::Pki(nbk_test::PkiCert::RootCa).der;
        std::ofstream(certificate, std::ios::binary).write((const char*)der.data(), (std::streamsize)der.size());
    }
    mkdir(small.c_str(), 0700);
    pid_t child = fork();
    if (child == 0) {
        // A file system of its own, in a mount namespace of its own: the
        // commands started from here see it, nobody else does.
        if (!MountSmallDisk(small, "16m")) _exit(77);
        std::ofstream out(report);
        // Their output goes outside the full device.
        auto run = [&](const std::vector<std::string>& arguments) {
            std::string output = base + "/full-device.out";
            int status = Wait(Start(arguments, -1, output, small));
            std::ifstream in(output);
            std::stringstream text;
            text << in.rdbuf();
            return CommandRun{status, text.str()};
        };
        bool ok = run({"profile", "create", "campus", "--user-name", "alice"}).Status == 0;
        FillDisk(small);
        const std::vector<std::vector<std::string>> commands = {
            {"profile", "set", "campus", "--user-name", std::string(200, 'b'), "--domain", std::string(200, 'd'),
             "--server-name", std::string(200, 's'), "--alternate-identity", std::string(200, 'a')},
            {"profile", "create", "second", "--user-name", std::string(200, 'c')},
            {"cert", "add", "ROOT", certificate},
            {"reg", "export", small + "/export.reg", "HKLM"},
        };
        for (const std::vector<std::string>& command : commands) {
            CommandRun result = run(command);
            bool told = result.Status == 3 && result.Output.find("the device is full (112)") != std::string::npos;
            if (!told) out << command[0] << " " << command[1] << ": exit " << result.Status << ": " << result.Output << "\n";
            ok = ok && told;
        }
        CommandRun shown = run({"profile", "show", "campus"});
        if (shown.Output.find("user name                            alice\n") == std::string::npos) {
            out << "profile show: " << shown.Output << "\n";
            ok = false;
        }
        out.close();
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = Wait(child);
    if (status == 77) GTEST_SKIP() << "no private mount namespace here";
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
}

// A store that may be read but not written: read as ever, and every change
// refused naming the store, before anything is tried.
TEST_F(CommandProfileTest, AReadOnlyStoreIsReadAndRefusesChangesAsSuch) {
    std::string pattern = "/tmp/nbk-readonly-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::string root = pattern;
    ASSERT_EQ(Nimbrook({"profile", "create", "Office", "--domain", "example.org"}, root).Status, 0);
    ASSERT_EQ(chmod((root + "/registry.db").c_str(), 0444), 0);
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);  // room for the commands' output
    CommandRun list = Nimbrook({"profile", "list"}, root, true);
    EXPECT_EQ(list.Status, 0) << list.Output;
    EXPECT_EQ(list.Output, "Office\n");
    EXPECT_NE(Nimbrook({"profile", "show", "Office"}, root, true).Output.find("example.org"), std::string::npos);
    for (std::vector<std::string> change : std::vector<std::vector<std::string>>{
             {"profile", "set", "Office", "--domain", "other.org"}, {"profile", "create", "New"},
             {"profile", "delete", "Office"}}) {
        CommandRun run = Nimbrook(change, root, true);
        EXPECT_EQ(run.Status, 3) << change[1] << ": " << run.Output;
        EXPECT_NE(run.Output.find("may not be changed by this user (5)"), std::string::npos)
            << change[1] << ": " << run.Output;
    }
    ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
