// nimbrook as administrators use it. Commands that cannot work get one line
// that says what to fix, exit 2 (bad arguments or a bad file) in every command,
// and a device left as it was; the trust a device holds is shown; every help.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device.h"
#include "support/closed_port.h"
#include "support/test_pki.h"
#include "tests/process_helper.h"

namespace {

// One finished run of the program; Nimbrook fills it after the process has ended, so both members
// are final.
struct Finished {
    // The exit code, or -1 when the process did not exit by itself, for instance because a signal
    // ended it. A real exit code is 0 to 255, so -1 matches none that a test expects.
    int Status;
    std::string Output;  // standard output and error together
};

// Nimbrook hands this to StartProcess with the output path as its argument. It replaces
// descriptors 0, 1 and 2 of whatever process runs it, so it belongs in the child; in the test
// process it would swallow the test's own output.
void ToFile(void* path) {
    int out = open(static_cast<const char*>(path), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both descriptors come from one open, so they share a file offset and the two streams follow
    // each other in the order written. Opening the file twice would let one stream overwrite the
    // other.
    dup2(out, 1);
    dup2(out, 2);
    // Standard input is not a terminal and ends at the first read. The case that runs configure
    // without a terminal rests on this, and a command that tried to prompt would not hang the
    // test.
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
}

// bin/nimbrook with `arguments`, the test's environment without any
// NBK_DEVICE_ROOT or NBK_DIALOG_DRIVER, plus `extra`.
Finished Nimbrook(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure (n is -1) gives an empty path instead of reading unset bytes.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string program(self, n > 0 ? (size_t)n : 0);
    // The program is looked for in the folder of the running test executable: for /build/bin/tests
    // it is /build/bin/nimbrook. The two have to be built into the same folder.
    std::vector<std::string> strings = {program.substr(0, program.rfind('/')) + "/nimbrook"};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    // The extras go in before the filter below, which looks at inherited variables only. That is
    // how a case can set NBK_DIALOG_DRIVER itself although an inherited one is dropped.
    std::vector<std::string> variables = extra;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        // rfind with position 0 can match only at the start, so this is a prefix test. The '=' in
        // the prefix keeps a longer name such as NBK_DEVICE_ROOT_X from being dropped too.
        if (variable.rfind("NBK_DEVICE_ROOT=", 0) != 0 && variable.rfind("NBK_DIALOG_DRIVER=", 0) != 0)
            variables.push_back(variable);
    }
    // This is the root of the test process, not the device under test, so captured output never
    // lands in the device. Each run truncates and reuses the same file, so two runs must not
    // overlap.
    std::string output = std::string(NbkGetDeviceRoot()) + "/nimbrook-commands.out";
    pid_t pid = StartProcess(strings, variables, ToFile, output.data());
    int status = 0;
    // The output is read only after the child has ended; earlier, the file could still be
    // incomplete. The path string also has to live until the child has used it.
    waitpid(pid, &status, 0);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// True for anything stat can reach, a directory as well as a file; a failure of stat for whatever
// reason counts as absent.
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The tests share one device, built once for the suite, and what one test adds stays for the next.
// A new test should therefore use profile names of its own and not rely on a store's contents
// unless it put them there.
class NimbrookCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The device lies in a folder of its own below the work folder, so the input files written
        // next to it are not part of it. Since Nimbrook strips NBK_DEVICE_ROOT, every command has
        // to name the device with --device-root.
        work_ = std::string(NbkGetDeviceRoot()) + "/errors";
        device_ = work_ + "/device";
        // The result is not checked because the folder may exist already; if it really cannot be
        // made, the first file written into it fails the setup.
        mkdir(work_.c_str(), 0700);
        ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/ca.pem", nbk_test::Pki(nbk_test::PkiCert::RootCa).pem));
        ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/password", "wonderland\n"));
        ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/secret", "secret\n"));
        ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/not-a-certificate.txt", "hello\n"));
        // 0xE9 opens a three-byte sequence in UTF-8, and the newline after it is no continuation
        // byte, so the text cannot be valid UTF-8.
        ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/latin1-password", "caf\xe9\n"));
        // 1048577 bytes, one more than 1 MiB, so the size limit is tested right at its edge.
        ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/huge.pem", std::string((1 << 20) + 1, 'A')));
        ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/broken.reg", "Windows Registry Editor Version 5.00\n\n[HKLM\n"));
        // The first command run on the device, whose folder the setup has not made itself. It also
        // puts the root into ROOT, which later tests need: one adds it again and expects it to be
        // there, another expects a profile to show it by subject.
        ASSERT_EQ(Nimbrook({"--device-root", device_, "cert", "add", "ROOT", work_ + "/ca.pem"}).Status, 0);
        // This profile asks for the user, so connecting with it without a dialog driver must fail
        // before anything is sent.
        ASSERT_EQ(Nimbrook({"--device-root", device_, "profile", "create", "campus", "--user-name", "alice",
                            "--prompt-user", "1", "--trusted-ca", work_ + "/ca.pem"})
                      .Status,
                  0);
        // With a stored password and no prompt, this profile gets a connect as far as the network,
        // which the case about a port where nothing listens needs.
        ASSERT_EQ(Nimbrook({"--device-root", device_, "profile", "create", "stored", "--user-name", "alice",
                            "--password-file", work_ + "/password", "--prompt-user", "0"})
                      .Status,
                  0);
    }

    // Both hives of the device, as text.
    static std::string Registry() {
        // Each snapshot runs the program twice and exports to '-', so the text arrives in Output
        // and no file is left behind. Equal snapshots mean equal registry contents, whichever
        // command ran in between.
        return Nimbrook({"--device-root", device_, "reg", "export", "-", "HKLM"}).Output +
               Nimbrook({"--device-root", device_, "reg", "export", "-", "HKCU"}).Output;
    }

    // Static because SetUpTestSuite is static and runs before any test object exists; every test
    // then reads the same two paths.
    static std::string work_, device_;
};

std::string NimbrookCommandsTest::work_, NimbrookCommandsTest::device_;

// A table of faults, each run once against the shared device. After each one the exit code, the
// message, the number of lines and the registry are checked, so a new fault usually needs only a
// new row.
TEST_F(NimbrookCommandsTest, EachFaultGetsItsLineAndExitCodeAndChangesNothing) {
    // Nothing may create this path: three cases name it as their device, and after every case the
    // loop checks that it is still not there.
    const std::string missing = work_ + "/no-such-device";
    // The port is known only at run time, so one string serves both as the --server argument and
    // as part of the expected message.
    const std::string closed = "127.0.0.1:" + std::to_string(nbk_test::ClosedUdpPort());
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;  // after --device-root DEVICE unless they start with it
        // Added to the child's environment for this case alone.
        std::vector<std::string> Environment;
        // Looked for anywhere in the output, so a row may give only the telling part of the
        // message.
        std::string Line;
        // Rows that leave this out expect 2. Two rows differ: 3 when nothing listens on the
        // server's port, and 1 when connection forget finds nothing kept.
        int Status = 2;  // 2 comes with one line and nothing else
    } cases[] = {
        {"a profile that does not exist",
         {"connect", "--secret-file", work_ + "/secret", "--profile", "nosuch"}, {},
         "there is no profile 'nosuch' on this device"},
        {"a prompting profile without a dialog driver",
         {"connect", "--secret-file", work_ + "/secret", "--profile", "campus"}, {},
         "add --console-dialogs to answer the prompt here"},
        {"an unknown dialog driver", {"profile", "list"}, {"NBK_DIALOG_DRIVER=fancy"},
         "NBK_DIALOG_DRIVER=fancy is not a dialog driver"},
        {"conflicting server decisions",
         {"connect", "--secret-file", work_ + "/secret", "--accept-server", "--refuse-server"}, {},
         "--accept-server and --refuse-server contradict each other"},
        {"a password and --clear-password",
         {"profile", "set", "campus", "--password-file", work_ + "/password", "--clear-password"}, {},
         "contradict each other"},
        {"cert add of a file without a certificate",
         {"cert", "add", "ROOT", work_ + "/not-a-certificate.txt"}, {}, "not-a-certificate.txt holds no PEM or DER certificate"},
        {"profile set of a file without a certificate",
         {"profile", "set", "campus", "--trusted-ca", work_ + "/not-a-certificate.txt"}, {},
         "not-a-certificate.txt holds no PEM or DER certificate"},
        {"a file too large", {"cert", "add", "root", work_ + "/huge.pem"}, {}, "is larger than 1 MiB"},
        {"a missing file", {"cert", "add", "MY", work_ + "/nothing-here.pem"}, {}, "cannot read"},
        {"a missing .reg file", {"reg", "import", work_ + "/nothing-here.reg"}, {}, "cannot read"},
        {"a malformed .reg file", {"reg", "import", work_ + "/broken.reg"}, {}, "malformed at line 3; nothing imported"},
        {"a directory for a file", {"profile", "set", "campus", "--trusted-ca", work_}, {}, "is not a file"},
        {"a password that is not UTF-8", {"profile", "set", "campus", "--password-file", work_ + "/latin1-password"},
         {}, "not valid UTF-8"},
        {"a profile name that is not UTF-8", {"profile", "create", "caf\xe9"}, {}, "characters of UTF-8"},
        {"a global option after the command", {"profile", "list", "--device-root", device_}, {},
         "--device-root goes before the command"},
        {"a command's option before the command", {"--profile", "campus", "connect"}, {},
         "--profile is not an option of nimbrook itself; a command's options go after the command"},
        {"removing a CA by something that is neither", {"profile", "set", "campus", "--remove-trusted-ca", "00:11"}, {},
         "is neither a certificate file nor a SHA-1 fingerprint"},
        {"a server name that does not resolve",
         {"connect", "--secret-file", work_ + "/secret", "--server", "radius.invalid"}, {},
         "cannot find the address of 'radius.invalid'"},
        {"a server port that is not one",
         {"connect", "--secret-file", work_ + "/secret", "--server", "localhost:radius"}, {},
         "the port in 'localhost:radius' must be a number"},
        {"re-authenticating what was never kept",
         {"connect", "--secret-file", work_ + "/secret", "--connection", "never", "--reauthenticate"}, {},
         "nothing is kept for connection 'never'"},
        {"a reading command on a missing device", {"--device-root", missing, "profile", "list"}, {},
         "there is no device at"},
        {"reg export of a missing device", {"--device-root", missing, "reg", "export", "-", "HKLM"}, {},
         "there is no device at"},
        {"cert list of a missing device", {"--device-root", missing, "cert", "list", "ROOT"}, {},
         "there is no device at"},
        // One code per meaning, in every command.
        {"an unknown command", {"frobnicate"}, {}, "unknown command 'frobnicate'"},
        {"configure without a terminal", {"configure", "--connection", "campus"}, {},
         "the configuration dialog needs a terminal; run it at one, or give --console-dialogs"},
        {"nothing listens on the server's port",
         {"connect", "--secret-file", work_ + "/secret", "--profile", "stored", "--server", closed, "--tries", "3"}, {},
         "nothing listens on " + closed, 3},
        {"connection forget of what was never kept", {"connection", "forget", "never"}, {},
         "nothing is kept for connection 'never'", 1},
        {"an unknown connection action", {"connection", "frobnicate"}, {}, "expected 'list' or 'forget NAME'"},
        {"profile show of a missing profile", {"profile", "show", "nosuch"}, {}, "no profile 'nosuch'"},
        {"profile set of a missing profile", {"profile", "set", "nosuch", "--prompt-user", "0"}, {},
         "no profile 'nosuch'"},
        {"profile delete of a missing profile", {"profile", "delete", "nosuch"}, {}, "no profile 'nosuch'"},
        {"profile create of one that exists", {"profile", "create", "campus"}, {}, "'campus' exists already"},
        {"a switch in another form", {"profile", "set", "campus", "--prompt-user", "yes"}, {},
         "--prompt-user takes 0 (off) or 1 (on), not 'yes'"},
        {"an unknown store", {"cert", "list", "BOX"}, {}, "with STORE ROOT, CA or MY"},
        {"reg export of a missing key", {"reg", "export", "-", "HKLM\\SOFTWARE\\Nowhere"}, {},
         "no key HKLM\\SOFTWARE\\Nowhere; nothing written"},
        {"reg export into a missing folder",
         {"reg", "export", work_ + "/no-such-folder/out.reg", "HKLM"}, {}, "cannot write"},
        {"an unknown reg action", {"reg", "frobnicate"}, {}, "unknown action 'frobnicate'"},
        {"methods with an argument", {"methods", "all"}, {}, "takes no arguments"},
    };
    // Taken once, before the first case. If a case does change the registry, that case and all
    // later ones fail, so the first failure in the log is the one to look at.
    std::string before = Registry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments = c.Arguments;
        // Rows that start with --device-root choose their own device and stay as they are. The row
        // with the global option after the command starts with 'profile', so it gets the option in
        // front as well, and only the second one is at fault.
        if (arguments[0] != "--device-root") arguments.insert(arguments.begin(), {"--device-root", device_});
        Finished run = Nimbrook(arguments, c.Environment);
        EXPECT_EQ(run.Status, c.Status) << run.Output;
        EXPECT_NE(run.Output.find(c.Line), std::string::npos) << run.Output;
        // Counting newlines catches both a usage text printed after the message and a message
        // without its line end. Other exit codes may come with more output.
        if (c.Status == 2) {
            EXPECT_EQ(std::count(run.Output.begin(), run.Output.end(), '\n'), 1) << "one line:\n" << run.Output;
        }
        // An unreachable server is said at once, never after every retransmission.
        EXPECT_EQ(run.Output.find("sending it again"), std::string::npos) << run.Output;
        EXPECT_EQ(Registry(), before);
        // A command that opened its device by creating it could report the right error and still
        // leave a folder behind.
        EXPECT_FALSE(Exists(missing)) << "a device was made";
    }
}

// Input that is unusual but acceptable: a store name in lower case, a subkey in place of a whole
// hive, extra bytes after a certificate. Each must exit 0.
TEST_F(NimbrookCommandsTest, WhatWorksInAnyFormWorks) {
    EXPECT_EQ(Nimbrook({"--device-root", device_, "cert", "list", "root"}).Status, 0);
    Finished exported = Nimbrook({"--device-root", device_, "reg", "export", "-", "HKLM\\SOFTWARE"});
    EXPECT_EQ(exported.Status, 0);
    // The header must be the very first output. Both streams are captured together, so a notice
    // printed ahead of it would fail here too.
    EXPECT_EQ(exported.Output.rfind("Windows Registry Editor Version 5.00", 0), 0u) << exported.Output;
    Finished version = Nimbrook({"--version"});
    EXPECT_EQ(version.Status, 0);
    // Only the start is compared, so more may follow the number, but the number itself has to be
    // changed here with each new version.
    EXPECT_EQ(version.Output.rfind("nimbrook 3.0.0", 0), 0u) << version.Output;
    // Bytes after the certificates are skipped, and said so.
    const nbk_test::TestCert& root = nbk_test::Pki(nbk_test::PkiCert::RootCa);
    // Built from a range, because DER is binary and a zero byte in it must not end the string.
    std::string der(root.der.begin(), root.der.end());
    // Name also ends the file name, so the two forms do not overwrite each other; Said is expected
    // right after the file's path and a colon.
    struct Trailing {
        const char* Name;
        std::string Bytes;
        const char* Said;
    } trailing[] = {
        {"PEM", root.pem + "trailing words\n", "skipped 13 bytes after the last certificate"},
        {"DER", der + "xy", "skipped 2 bytes after the certificate"},
    };
    for (const Trailing& t : trailing) {
        SCOPED_TRACE(t.Name);
        std::string path = work_ + "/trailing-" + t.Name;
        ASSERT_TRUE(nbk_test::WriteTextFile(path, t.Bytes));
        // The loop variable is a copy because the device option is inserted into it. Both forms
        // hold the same root, so in the DER round cert add meets a certificate the PEM round
        // already added, and must still exit 0 and report the extra bytes.
        for (std::vector<std::string> command : {std::vector<std::string>{"cert", "add", "CA", path},
                                                 std::vector<std::string>{"profile", "set", "campus", "--trusted-ca", path}}) {
            command.insert(command.begin(), {"--device-root", device_});
            Finished added = Nimbrook(command);
            EXPECT_EQ(added.Status, 0) << added.Output;
            EXPECT_NE(added.Output.find(path + ": " + t.Said), std::string::npos) << added.Output;
        }
    }
    // A profile that can never authenticate is made, with a warning.
    Finished lonely = Nimbrook({"--device-root", device_, "profile", "create", "lonely", "--prompt-user", "0"});
    EXPECT_EQ(lonely.Status, 0);
    EXPECT_NE(lonely.Output.find("warning: 'lonely' does not ask for credentials"), std::string::npos) << lonely.Output;
}

// What a command did is said in a line: what was made, what was written, and
// what was there already.
TEST_F(NimbrookCommandsTest, WhatHappenedIsSaid) {
    const std::string exportFile = work_ + "/said.reg";
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        // The whole output, newline included, not a part of it as in the table of faults.
        std::string Line;
    } cases[] = {
        {"a new profile", {"profile", "create", "said", "--prompt-user", "1"},
         "profile 'said' created ('nimbrook profile show said' shows it)\n"},
        {"an export to a file", {"reg", "export", exportFile, "HKLM\\SOFTWARE"},
         "exported HKLM\\SOFTWARE to " + exportFile + "\n"},
        {"a certificate the store holds already", {"cert", "add", "ROOT", work_ + "/ca.pem"},
         "already in ROOT: 1 certificate (nothing added)\n"},
        {"a certificate new to the store", {"cert", "add", "CA", work_ + "/intermediate.pem"},
         "added 1 certificate to CA\n"},
        {"the same again", {"cert", "add", "ca", work_ + "/intermediate.pem"},
         "already in CA: 1 certificate (nothing added)\n"},
        {"one there and one new", {"cert", "add", "CA", work_ + "/two.pem"},
         "added 1 certificate to CA (1 more already in it)\n"},
    };
    // The table above holds only paths, so it is enough to write the files before the loop runs.
    const nbk_test::TestCert& intermediate = nbk_test::Pki(nbk_test::PkiCert::IntermediateCa);
    ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/intermediate.pem", intermediate.pem));
    // By the time this file is added, the intermediate is in CA from the earlier rows and the
    // other certificate is not, hence 1 added and 1 more already in it.
    ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/two.pem",
                                        intermediate.pem + nbk_test::Pki(nbk_test::PkiCert::UnknownCa).pem));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments = c.Arguments;
        arguments.insert(arguments.begin(), {"--device-root", device_});
        Finished run = Nimbrook(arguments);
        EXPECT_EQ(run.Status, 0) << run.Output;
        // Compared for equality, so an extra notice or warning fails as well as a wrong word.
        EXPECT_EQ(run.Output, c.Line);
    }
    EXPECT_TRUE(Exists(exportFile));
}

// The SHA-1 fingerprint in the form the program prints: lower-case hex pairs joined by colons. 20
// bytes give 40 digits and 19 colons, 59 characters. It is computed here with OpenSSL,
// independently of the program's own output.
std::string Colons(const std::vector<uint8_t>& der) {
    uint8_t digest[20];
    unsigned int size = 0;
    EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr);
    std::string text;
    // Two hex digits and the terminating zero.
    char pair[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        // The colon goes before every pair but the first, so bytes 0x0a and 0xff become '0a:ff'
        // with none at either end.
        text += (i ? ":" : "") + std::string(pair);
    }
    return text;
}

// What the device trusts, readable: a profile's CAs by subject and
// fingerprint (or as not installed), switches as on/off, CAs removed by file
// or fingerprint; a store listed, one certificate shown and removed.
TEST_F(NimbrookCommandsTest, TrustYouCanSee) {
    const nbk_test::TestCert& root = nbk_test::Pki(nbk_test::PkiCert::RootCa);
    // This certificate is never added to ROOT or CA here, so the profile has to list it by
    // fingerprint as not installed, while the root from the setup appears with its subject.
    const nbk_test::TestCert& server = nbk_test::Pki(nbk_test::PkiCert::ServerByRoot);
    std::string rootPrint = Colons(root.der), serverPrint = Colons(server.der);
    ASSERT_TRUE(nbk_test::WriteTextFile(work_ + "/server.pem", server.pem));
    ASSERT_EQ(Nimbrook({"--device-root", device_, "profile", "create", "shown", "--user-name", "alice",
                        "--trusted-ca", work_ + "/ca.pem", "--trusted-ca", work_ + "/server.pem"})
                  .Status,
              0);
    Finished shown = Nimbrook({"--device-root", device_, "profile", "show", "shown"});
    EXPECT_EQ(shown.Status, 0);
    // The create command set neither switch, so the on and off here are the defaults of a new
    // profile. The spaces belong to the expected text, so changing the column width breaks these
    // lines. Each is searched for on its own; their order is not checked.
    for (const std::string& line :
         {std::string("verify server certificate            on"), std::string("verify server name                   off"),
          std::string("trusted CAs                          2"), "CN=" + root.name, "      SHA-1 " + rootPrint,
          std::string("    not installed on this device"), "      SHA-1 " + serverPrint})
        EXPECT_NE(shown.Output.find(line), std::string::npos) << line << "\n" << shown.Output;

    // By fingerprint (upper case, no colons), then by file.
    std::string bare;
    // Turns '0a:ff' into '0AFF', leaving 40 characters. The cast matters because toupper is
    // undefined for negative char values.
    for (char c : serverPrint)
        if (c != ':') bare += (char)std::toupper((unsigned char)c);
    EXPECT_EQ(Nimbrook({"--device-root", device_, "profile", "set", "shown", "--remove-trusted-ca", bare}).Status, 0);
    shown = Nimbrook({"--device-root", device_, "profile", "show", "shown"});
    // The fingerprint must be gone from the whole output, not just marked differently.
    EXPECT_EQ(shown.Output.find(serverPrint), std::string::npos) << shown.Output;
    EXPECT_EQ(Nimbrook({"--device-root", device_, "profile", "set", "shown", "--remove-trusted-ca", work_ + "/ca.pem"})
                  .Status,
              0);
    shown = Nimbrook({"--device-root", device_, "profile", "show", "shown"});
    // The newline after the 0 pins the count: nothing may follow the digit.
    EXPECT_NE(shown.Output.find("trusted CAs                          0\n"), std::string::npos) << shown.Output;
    // The same fingerprint a second time is an error, not a silent success. It is given without
    // colons and in upper case, yet the message must show it in the usual form.
    Finished again = Nimbrook({"--device-root", device_, "profile", "set", "shown", "--remove-trusted-ca", bare});
    EXPECT_EQ(again.Status, 2);
    EXPECT_NE(again.Output.find("the profile does not trust " + serverPrint), std::string::npos) << again.Output;

    // No other test adds to MY successfully, so the store is still empty here. A test that starts
    // to use MY has to clean up after itself.
    Finished empty = Nimbrook({"--device-root", device_, "cert", "list", "MY"});
    EXPECT_EQ(empty.Output, "(empty)\n");
    ASSERT_EQ(Nimbrook({"--device-root", device_, "cert", "add", "my", work_ + "/server.pem"}).Status, 0);
    Finished listed = Nimbrook({"--device-root", device_, "cert", "list", "MY"});
    for (const std::string& line : {serverPrint, "CN=" + server.name + "\n", std::string("  issuer  "),
                                    std::string("  expires ")})
        EXPECT_NE(listed.Output.find(line), std::string::npos) << line << "\n" << listed.Output;
    Finished one = Nimbrook({"--device-root", device_, "cert", "show", "MY", serverPrint});
    EXPECT_EQ(one.Status, 0);
    EXPECT_NE(one.Output.find("SHA-256     "), std::string::npos) << one.Output;
    EXPECT_NE(one.Output.find("valid to    "), std::string::npos) << one.Output;
    // Proves removal by fingerprint, and also leaves MY as this test found it.
    EXPECT_EQ(Nimbrook({"--device-root", device_, "cert", "remove", "MY", serverPrint}).Status, 0);
    EXPECT_EQ(Nimbrook({"--device-root", device_, "cert", "list", "MY"}).Output, "(empty)\n");
    Finished gone = Nimbrook({"--device-root", device_, "cert", "show", "MY", serverPrint});
    EXPECT_EQ(gone.Status, 2);
    EXPECT_NE(gone.Output.find("MY holds no certificate with the SHA-1 fingerprint"), std::string::npos) << gone.Output;
}

// Three ways to ask for help on each of seven commands, 21 runs, none naming a device: help must
// work without one. A new command has to be added to this list by hand.
TEST_F(NimbrookCommandsTest, EveryHelpExitsZeroAndEndsWithAnExample) {
    for (const char* command : {"configure", "connect", "connection", "profile", "cert", "reg", "methods"}) {
        SCOPED_TRACE(command);
        for (const std::vector<std::string>& form :
             {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command},
              std::vector<std::string>{command, "-h"}}) {
            Finished help = Nimbrook(form);
            EXPECT_EQ(help.Status, 0) << help.Output;
            size_t last = help.Output.rfind("\nexample: ");
            // Fatal on purpose: with npos the addition below would wrap to 0 and the comparison
            // would say nothing useful.
            ASSERT_NE(last, std::string::npos) << help.Output;
            // last + 1 is where the word 'example' starts, and it must come after the last blank
            // line, so no further paragraph may follow. A help text without any blank line fails
            // too, since rfind then returns npos, the largest value.
            EXPECT_GT(last + 1, help.Output.rfind("\n\n")) << "the example ends the help\n" << help.Output;
        }
    }
    // The general help only has to contain an example; where it stands is not checked.
    Finished top = Nimbrook({"--help"});
    EXPECT_EQ(top.Status, 0);
    EXPECT_NE(top.Output.find("\nexample: "), std::string::npos);
}

}  // namespace
