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

// Each command's load, change and save is one unit: fields of one writer
// only, however many write at once (settings live in both hives).
TEST_F(CommandProfileTest, ConcurrentSetsNeverMixTheirFields) {
    ASSERT_EQ(Nimbrook({"profile", "create", "Shared"}).Status, 0);
    constexpr int kWriters = 8;
    for (int round = 0; round < 20; ++round) {
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            std::string mine = "writer-" + std::to_string(w);
            writers.push_back(Start({"profile", "set", "Shared", "--user-name", mine, "--domain", mine,
                                     "--server-name", mine, "--alternate-identity", mine}));
        }
        for (pid_t writer : writers) ASSERT_EQ(Wait(writer), 0) << "round " << round;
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
        {"connect", "--secret-file", secret.c_str(), nullptr},
        {"reg", "export", "-", "HKLM"},
    };
    {
        std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
        file.write("this is no registry store at all, just damage", 45);
    }
    for (const auto& command : commands) {
        std::vector<std::string> arguments;
        for (const char* argument : command)
            if (argument != nullptr) arguments.push_back(argument);
        if (arguments[1] == "set") arguments.push_back("example.org");
        CommandRun run = Nimbrook(arguments);
        EXPECT_EQ(run.Status, 3) << command[1] << ": " << run.Output;
        EXPECT_NE(run.Output.find("is damaged (1015)"), std::string::npos) << command[1] << ": " << run.Output;
        EXPECT_NE(run.Output.find("nimbrook reg export"), std::string::npos) << command[1];
    }
    ASSERT_EQ(std::rename(saved.c_str(), store.c_str()), 0);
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
