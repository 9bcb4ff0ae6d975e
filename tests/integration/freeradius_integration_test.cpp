// The method module, driven through its exports by the framework stand-in,
// against a real FreeRADIUS on loopback: EAP-TTLS over TLS 1.0 with
// DES-CBC3-SHA, inner PAP, MPPE keys checked against the Access-Accept.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "host/connection_profile.h"
#include "host/connection_store.h"
#include "platform/cert_store_admin.h"
#include "platform/device.h"
#include "profile/profile_store.h"
#include "support/closed_port.h"
#include "support/mschapv2_oracle.h"
#include "support/test_pki.h"
#include "tests/integration/freeradius_fixture.h"
#include "tests/process_helper.h"

namespace {

class FreeRadiusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadMethodModule(u"TV_NBK_CE.dll", 21, &module_), 0u); }
    static void TearDownTestSuite() {
        UnloadMethodModule(&module_);
        RemoveTestFiles();
    }

    void Start(const ServerOptions& options) {
        std::string error;
        ASSERT_TRUE(StartFreeRadius(options, &server_, &error)) << error;
        ASSERT_EQ(OpenRadiusClient({"127.0.0.1", server_.Port}, TEST_SECRET, 3000, 3, &radius_), RADIUS_EXCHANGE_OK);
        opened_ = true;
    }
    void TearDown() override {
        if (opened_) CloseRadiusClient(&radius_);
        opened_ = false;
        StopFreeRadius(&server_);
    }

    AuthenticationOutcome Run(const AuthenticationRequest& request) {
        AuthenticationOutcome outcome;
        Authenticate(module_, &radius_, request, &outcome);
        return outcome;
    }

    static MethodModule module_;
    FreeRadius server_;
    RadiusClient radius_{};
    bool opened_ = false;
};

MethodModule FreeRadiusTest::module_;

// The command line built beside this test.
std::string NimbrookProgram() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "nimbrook";
    self[n] = 0;
    std::string path(self);
    return path.substr(0, path.rfind('/')) + "/nimbrook";
}

std::string PasswordFile() { return SecretFile().substr(0, SecretFile().rfind('/')) + "/password"; }

TEST_F(FreeRadiusTest, InnerPapSucceedsWithTheAcceptsKeysAndAnonymousOuterIdentity) {
    Start({});
    WriteTestProfile(u"pap", TEST_PASSWORD, false);
    AuthenticationOutcome outcome = Run(TestRequest("pap", "pap"));
    ASSERT_TRUE(outcome.Succeeded) << outcome.ResultCode << " " << outcome.Detail;
    EXPECT_EQ(outcome.ResultCode, 0u);
    EXPECT_EQ(outcome.RadiusCode, RADIUS_ACCESS_ACCEPT);
    EXPECT_FALSE(outcome.Resumed);
    ASSERT_EQ(outcome.ModuleSendKey.size(), 32u);
    ASSERT_EQ(outcome.ModuleReceiveKey.size(), 32u);
    // The server's receive key is the client's send key, and back.
    EXPECT_EQ(outcome.ModuleSendKey, outcome.ServerReceiveKey);
    EXPECT_EQ(outcome.ModuleReceiveKey, outcome.ServerSendKey);
    EXPECT_NE(outcome.ModuleSendKey, outcome.ModuleReceiveKey);

    EXPECT_EQ(outcome.OuterIdentity, "anonymous@example.org");
    EXPECT_EQ(ReadServerLog(server_, "outer.log"), "outer User-Name=anonymous@example.org\n");
    EXPECT_EQ(ReadServerLog(server_, "inner.log"), "inner User-Name=alice@example.org\n");
}

// The module reads a profile in one snapshot while other processes change
// it: two writers take turns, one with outer identity "right@..." and the
// right password, one with "wrong@..." and a wrong one. Read whole, a run
// succeeds exactly when its outer identity is "right@..."; read half from
// each, one would fail with the right identity or pass with the wrong one.
TEST_F(FreeRadiusTest, AProfileChangedMeanwhileIsReadAsOneWriterLeftIt) {
    Start({});
    WriteTestProfile(u"turns", TEST_PASSWORD, false);
    const std::string nimbrook = NimbrookProgram();
    const std::string root = NbkGetDeviceRoot();
    const std::string right = root + "/right-password", wrong = root + "/wrong-password";
    std::ofstream(right) << TEST_PASSWORD << "\n";
    std::ofstream(wrong) << "not-" << TEST_PASSWORD << "\n";
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) {
            bool good = n % 2 == 0;
            std::string output;
            int status = RunProgram({nimbrook, "--device-root", root, "profile", "set", "turns", "--use-anonymous-identity",
                                     "0", "--alternate-identity", good ? "right@example.org" : "wrong@example.org",
                                     "--password-file", good ? right : wrong, "--prompt-user", "0"},
                                    &output);
            if (status == 0) ++writes;
        }
    });
    int runs = 0, succeeded = 0;
    // Enough runs, and enough turns of the writers among them, however fast
    // either goes on this machine.
    for (; (runs < 40 || writes < 6) && runs < 1000; ++runs) {
        // A connection of its own each: a refusal makes the next run of a
        // connection prompt.
        AuthenticationOutcome outcome = Run(TestRequest("turns-" + std::to_string(runs), "turns"));
        // Before the first write; or after a refusal, which makes the module
        // ask for credentials until the next write says not to.
        if (outcome.OuterIdentity == "anonymous@example.org" || outcome.Stage == STAGE_IDENTITY) continue;
        EXPECT_EQ(outcome.Succeeded, outcome.OuterIdentity == "right@example.org")
            << "run " << runs << ": " << outcome.OuterIdentity << ", code " << outcome.ResultCode;
        succeeded += outcome.Succeeded;
    }
    stop = true;
    writer.join();
    EXPECT_GE(writes.load(), 6);
    EXPECT_GT(succeeded, 0);
}

// An authentication that succeeded on a device too full to keep the
// connection is still a success, with the full device said beside it.
TEST_F(FreeRadiusTest, ASuccessThatCannotBeKeptIsASuccessAndSaysWhy) {
    Start({});
    std::string small = std::string(NbkGetDeviceRoot()) + "/small-device";
    mkdir(small.c_str(), 0700);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (!MountSmallDisk(small, "16m")) _exit(77);
        NbkSetDeviceRoot(small.c_str());
        DWORD added = 0;
        if (NbkCertAddFileToSystemStore(u"ROOT", (TestPkiDirectory() + "/ca.der").c_str(), &added) != 0) _exit(2);
        WriteTestProfile(u"full", TEST_PASSWORD, false);
        // Once before the device fills: what the device makes on first use
        // (its key containers) is there, as on any device in use.
        AuthenticationOutcome warm;
        Authenticate(module_, &radius_, TestRequest("warm", "full"), &warm);
        if (!warm.Succeeded) _exit(4);
        FillDisk(small);
        AuthenticationOutcome outcome;
        Authenticate(module_, &radius_, TestRequest("full", "full"), &outcome);
        std::string told = std::to_string(outcome.Succeeded) + " " + std::to_string(outcome.ResultCode) + " " +
                           std::to_string(outcome.KeysMatch) + " " + outcome.KeepProblem;
        ssize_t written = write(pipeFds[1], told.data(), told.size());
        _exit(written == (ssize_t)told.size() ? 0 : 3);
    }
    close(pipeFds[1]);
    std::string told;
    char buffer[1024];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) told.append(buffer, (size_t)n);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << told;
    EXPECT_EQ(told, "1 0 1 could not keep connection 'full': the device is full (112): free some space and try again");
}

// A server that refuses the request before EAP starts (here: an empty
// User-Name) sends a bare Access-Reject, with no EAP-Message and so no
// Message-Authenticator. Its Response Authenticator vouches for it: it is
// taken at once and told as what it is, not as a wrong shared secret.
TEST_F(FreeRadiusTest, ARejectBeforeEapIsToldAsSuch) {
    Start({});
    WriteTestProfile(u"no-identity", TEST_PASSWORD, false);
    ProfileData profile;
    LoadProfile(u"no-identity", nullptr, &profile);
    profile.UseAnonymousIdentity = 0;
    profile.AlternateIdentity[0] = 0;
    ASSERT_EQ(SaveProfile(u"no-identity", nullptr, &profile), 0u);
    AuthenticationOutcome outcome = Run(TestRequest("no-identity", "no-identity"));
    EXPECT_FALSE(outcome.Succeeded);
    EXPECT_EQ(outcome.RadiusCode, RADIUS_ACCESS_REJECT);
    EXPECT_EQ(outcome.ResultCode, (DWORD)ERROR_AUTH_INTERNAL) << outcome.Detail;
    EXPECT_EQ(outcome.Detail, "the server rejected the request before EAP (check the outer identity / User-Name)");
    EXPECT_EQ(outcome.RoundTrips, 1u);
    EXPECT_EQ(radius_.Retransmissions, 0u);
    EXPECT_EQ(radius_.UnverifiedReplies, 0u);
}

TEST_F(FreeRadiusTest, WrongPasswordIsRefusedWith691AndThenPrompts) {
    Start({});
    WriteTestProfile(u"wrong", "not-the-password", false);
    AuthenticationOutcome outcome = Run(TestRequest("wrong", "wrong"));
    EXPECT_FALSE(outcome.Succeeded);
    EXPECT_EQ(outcome.ResultCode, (DWORD)ERROR_AUTHENTICATION_FAILURE);
    EXPECT_EQ(outcome.RadiusCode, RADIUS_ACCESS_REJECT);
    EXPECT_FALSE(outcome.KeysPresent);
    ProfileData stored;
    LoadProfile(u"wrong", nullptr, &stored);
    EXPECT_EQ(stored.PromptUser, 1u);
    EXPECT_EQ(ReadServerLog(server_, "inner.log"), "");

    // The next identity request must prompt; without interaction it stops there.
    AuthenticationOutcome again = Run(TestRequest("wrong", ""));
    EXPECT_FALSE(again.Succeeded);
    EXPECT_EQ(again.Stage, STAGE_IDENTITY);
    EXPECT_EQ(again.ResultCode, (DWORD)ERROR_INTERACTIVE_MODE);
    EXPECT_EQ(again.RoundTrips, 0u);
}

TEST_F(FreeRadiusTest, ServerCertificateFromAnUntrustedCaIsRefused) {
    ServerOptions options;
    options.UntrustedCertificate = true;
    Start(options);
    WriteTestProfile(u"untrusted", TEST_PASSWORD, false);
    AuthenticationOutcome outcome = Run(TestRequest("untrusted", "untrusted"));
    EXPECT_FALSE(outcome.Succeeded);
    // Refused for its CA, not for some other fault on the way.
    EXPECT_EQ(outcome.ResultCode, (DWORD)ERROR_INVALID_DOMAINNAME);
    EXPECT_EQ(outcome.Stage, STAGE_EXCHANGE);
    EXPECT_NE(outcome.RadiusCode, RADIUS_ACCESS_ACCEPT);
    EXPECT_FALSE(outcome.KeysPresent);
    // The password never went to a server the module did not trust.
    EXPECT_EQ(ReadServerLog(server_, "inner.log"), "");
}

// The usual enterprise PKI: the root in ROOT and trusted by the profile, the
// server sending itself and its intermediate, which the device does not have.
// A server of another PKI of the same shape is refused, and hears why.
TEST_F(FreeRadiusTest, ARootOnlyDeviceTrustsTheIntermediateTheServerSends) {
    ServerOptions options;
    options.ServerCertificate = "chained-server";
    Start(options);
    WriteTestProfile(u"chained", TEST_PASSWORD, false);
    AuthenticationOutcome outcome = Run(TestRequest("chained", "chained"));
    EXPECT_TRUE(outcome.Succeeded) << outcome.Detail << " code " << outcome.ResultCode;
    EXPECT_EQ(outcome.ServerCertificates.size(), 2u);
    EXPECT_TRUE(outcome.KeysMatch);
}

TEST_F(FreeRadiusTest, ARefusedServerHearsTheAlertAndGetsNoPassword) {
    ServerOptions options;
    options.ServerCertificate = "untrusted-chained-server";
    Start(options);
    WriteTestProfile(u"other-pki", TEST_PASSWORD, false);
    AuthenticationOutcome outcome = Run(TestRequest("other-pki", "other-pki"));
    EXPECT_FALSE(outcome.Succeeded);
    EXPECT_EQ(outcome.ResultCode, (DWORD)ERROR_INVALID_DOMAINNAME);
    EXPECT_EQ(outcome.RadiusCode, RADIUS_ACCESS_REJECT) << "the server ended it after the alert";
    EXPECT_EQ(ReadServerLog(server_, "inner.log"), "");
    std::string log = ReadServerLog(server_, "radius.log");
    EXPECT_NE(log.find("unknown CA"), std::string::npos) << log;
}

// A server whose CN is another name than its DNS name: the profile's name is
// matched against the DNS name alone, by whole labels, and the verdict of a
// refusal shows the names the certificate is for.
TEST_F(FreeRadiusTest, TheServerNameComesFromTheSubjectAltName) {
    ServerOptions options;
    options.ServerCertificate = "other-cn-server";
    Start(options);
    std::string nimbrook = NimbrookProgram();
    std::string passwordFile = SecretFile().substr(0, SecretFile().rfind('/')) + "/password";
    struct Case {
        const char* serverName;
        bool accepted;
    } cases[] = {
        {"radius.nimbrook.test", true},
        {"nimbrook.test", true},
        {"dius.nimbrook.test", false},
        {"something-else.example", false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverName);
        std::string root = std::string(NbkGetDeviceRoot()) + "/named-" + std::to_string(++number);
        std::string output;
        ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                             &output),
                  0)
            << output;
        ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "create", "named", "--user-name", TEST_USER,
                              "--password-file", passwordFile, "--prompt-user", "0", "--trusted-ca",
                              TestPkiDirectory() + "/ca.pem", "--verify-server-name", "1", "--server-name",
                              c.serverName},
                             &output),
                  0)
            << output;
        int status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                                 "--secret-file", SecretFile(), "--connection", "named", "--profile", "named"},
                                &output);
        EXPECT_EQ(status, c.accepted ? 0 : 1) << output;
        if (!c.accepted) {
            std::string verdict = std::string("server name check: certificate is for radius.nimbrook.test, profile "
                                              "'named' expects ") + c.serverName;
            EXPECT_NE(output.find(verdict), std::string::npos) << output;
        }
    }
}

// --accept-server does what a person at the dialog may do: install the whole
// chain, then accept only if every certificate is then trusted.
TEST_F(FreeRadiusTest, AcceptServerFollowsTheDialogsRule) {
    std::string nimbrook = NimbrookProgram();
    std::string passwordFile = SecretFile().substr(0, SecretFile().rfind('/')) + "/password";
    struct Case {
        const char* what;
        const char* server;
        bool trustsTheCa;  // the test CA in ROOT and in the profile
        bool pinned;
        const char* says;
    } cases[] = {
        {"another PKI that does not send its root", "untrusted-chained-server", false, false,
         "Accept stayed unavailable, so nothing was sent and nothing it installed was kept: the issuer 'Untrusted Test CA' of 'Untrusted Test "
         "Intermediate CA' was not sent and is not on the device"},
        {"expired", "expired-chained-server", true, false,
         "Accept stayed unavailable, so nothing was sent and nothing it installed was kept: 'radius.nimbrook.test' expired on 2020-01-02 00:00:00 UTC"},
        {"an impostor: the same names under other keys", "impostor-chained-server", true, false,
         "Accept stayed unavailable, so nothing was sent and nothing it installed was kept: 'Nimbrook Test Intermediate CA' names 'Nimbrook Test CA' as "
         "its issuer, but no certificate of that name sent or on the device signed it"},
        {"a lone certificate is pinned", "untrusted-server", false, true, "authentication 1: success"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions options;
        options.ServerCertificate = c.server;
        if (opened_) CloseRadiusClient(&radius_);
        opened_ = false;
        Start(options);
        std::string root = std::string(NbkGetDeviceRoot()) + "/accept-" + std::to_string(++number);
        std::string output;
        std::vector<std::string> create = {nimbrook, "--device-root", root, "profile", "create", "campus",
                                           "--user-name", TEST_USER, "--password-file", passwordFile,
                                           "--prompt-user", "0", "--verify-server-certificate", "1",
                                           "--prompt-unknown-server", "1"};
        if (c.trustsTheCa) {
            ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                                 &output),
                      0)
                << output;
            create.insert(create.end(), {"--trusted-ca", TestPkiDirectory() + "/ca.pem"});
        }
        ASSERT_EQ(RunProgram(create, &output), 0) << output;
        std::vector<std::string> connect = {nimbrook, "--device-root", root, "connect", "--port",
                                            std::to_string(server_.Port), "--secret-file", SecretFile(),
                                            "--connection", "campus", "--profile", "campus"};
        auto heldTrust = [&] {
            std::string roots, profile;
            RunProgram({nimbrook, "--device-root", root, "cert", "list", "ROOT"}, &roots);
            RunProgram({nimbrook, "--device-root", root, "profile", "show", "campus"}, &profile);
            return roots + profile;
        };
        std::string trustBefore = heldTrust();
        std::vector<std::string> accepting = connect;
        accepting.push_back("--accept-server");
        int status = RunProgram(accepting, &output);
        EXPECT_EQ(status, c.pinned ? 0 : 1) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        if (!c.pinned) {
            EXPECT_EQ(ReadServerLog(server_, "inner.log"), "") << "no password for a refused server";
            EXPECT_EQ(heldTrust(), trustBefore) << "a refused server's chain is not left installed";
        } else {
            EXPECT_NE(heldTrust(), trustBefore) << "the accepted chain is pinned";
        }
        connect.push_back("--non-interactive");
        status = RunProgram(connect, &output);
        EXPECT_EQ(status, c.pinned ? 0 : 1) << "the next run asks nothing\n" << output;
        StopFreeRadius(&server_);
    }
}

TEST_F(FreeRadiusTest, SecondRunResumesOnlyWhenTheServerKeepsSessions) {
    struct Case {
        const char* Name;
        bool ServerCache;
        bool ExpectResumed;
    };
    const Case cases[] = {{"server cache on", true, true}, {"server cache off", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerOptions options;
        options.Cache = c.ServerCache;
        Start(options);
        std::string name = std::string("resume-") + (c.ServerCache ? "on" : "off");
        std::u16string profile(name.begin(), name.end());
        WriteTestProfile(profile, TEST_PASSWORD, true);
        AuthenticationRequest keeping = TestRequest(name, name);
        keeping.KeepUserData = true;
        AuthenticationOutcome first = Run(keeping);
        ASSERT_TRUE(first.Succeeded) << first.ResultCode << " " << first.Detail;
        EXPECT_FALSE(first.Resumed);
        EXPECT_TRUE(first.UserDataKept);
        // The second run re-authenticates with the user data kept after the first.
        AuthenticationRequest again = TestRequest(name, "");
        again.Reauthenticate = true;
        AuthenticationOutcome second = Run(again);
        EXPECT_TRUE(second.Reauthenticated);
        ASSERT_TRUE(second.Succeeded) << second.ResultCode << " " << second.Detail;
        EXPECT_EQ(second.Resumed, c.ExpectResumed);
        EXPECT_TRUE(second.KeysMatch);
        EXPECT_NE(second.ModuleSendKey, first.ModuleSendKey);
        if (c.ExpectResumed) {
            EXPECT_LT(second.RoundTrips, first.RoundTrips);
        }
        TearDown();
    }
}

// A run that never heard from a server changes nothing of what the last one
// kept, not even the profile it was given, so the next run against the real
// server still resumes with the profile that worked.
TEST_F(FreeRadiusTest, ARunThatNeverReachedTheServerKeepsWhatWasKept) {
    ServerOptions options;
    options.Cache = true;
    Start(options);
    WriteTestProfile(u"unreached", TEST_PASSWORD, true);
    AuthenticationRequest keeping = TestRequest("unreached", "unreached");
    keeping.KeepUserData = true;
    ASSERT_TRUE(Run(keeping).Succeeded);
    KeptConnection before;
    ASSERT_EQ(LoadConnection("unreached", &before), CONNECTION_STORE_OK);
    ASSERT_TRUE(before.LastSucceeded);

    RadiusClient nobody{};
    ASSERT_EQ(OpenRadiusClient({"127.0.0.1", nbk_test::ClosedUdpPort()}, TEST_SECRET, 200, 1, &nobody), RADIUS_EXCHANGE_OK);
    // As `nimbrook connect --profile` sends it: the configuration again, and
    // then another profile's.
    WriteTestProfile(u"unreached-other", TEST_PASSWORD, true);
    for (const char* profile : {"unreached", "unreached-other"}) {
        SCOPED_TRACE(profile);
        AuthenticationOutcome unreached;
        Authenticate(module_, &nobody, TestRequest("unreached", profile), &unreached);
        EXPECT_FALSE(unreached.Succeeded);
        EXPECT_EQ(unreached.Stage, STAGE_TRANSPORT);
        KeptConnection after;
        ASSERT_EQ(LoadConnection("unreached", &after), CONNECTION_STORE_OK);
        EXPECT_EQ(after.UserData, before.UserData);
        EXPECT_EQ(after.ConnectionData, before.ConnectionData);
        EXPECT_TRUE(after.LastSucceeded);
    }
    CloseRadiusClient(&nobody);

    AuthenticationRequest again = TestRequest("unreached", "");
    again.Reauthenticate = true;
    AuthenticationOutcome resumed = Run(again);
    ASSERT_TRUE(resumed.Succeeded) << resumed.ResultCode << " " << resumed.Detail;
    EXPECT_TRUE(resumed.Resumed);
}

// A running series of authentications holds what it read and wrote of the
// kept connection, and still goes on from what another process kept between
// two of them: another configuration is used at once, and another process's
// user data gives way to the block this series holds.
TEST_F(FreeRadiusTest, ARepeatedConnectionGoesOnFromWhatAnotherProcessKept) {
    ServerOptions options;
    options.Cache = true;
    Start(options);
    WriteTestProfile(u"series-resumes", TEST_PASSWORD, true);
    WriteTestProfile(u"series-full", TEST_PASSWORD, false);
    HeldConnection held;
    AuthenticationRequest first = TestRequest("series", "series-resumes");
    first.KeepUserData = true;
    AuthenticationOutcome outcome;
    Authenticate(module_, &radius_, first, &outcome, &held);
    ASSERT_TRUE(outcome.Succeeded) << outcome.ResultCode << " " << outcome.Detail;
    ASSERT_TRUE(outcome.UserDataKept);
    AuthenticationRequest again = TestRequest("series", "");
    again.Reauthenticate = true;
    Authenticate(module_, &radius_, again, &outcome, &held);
    ASSERT_TRUE(outcome.Succeeded) << outcome.ResultCode << " " << outcome.Detail;
    EXPECT_TRUE(outcome.Resumed);

    struct Case {
        const char* Name;
        std::function<bool()> Change;
        const char* Profile;
        bool Resumed;
    };
    const Case cases[] = {
        {"another configuration",
         [] {
             KeptConnection configuration;
             configuration.LastSucceeded = true;
             return ConnectionDataForProfile("series-full", &configuration.ConnectionData) &&
                    SaveConnection("series", configuration) == CONNECTION_STORE_OK;
         },
         "series-full", false},
        {"another user data and a failure",
         [] {
             KeptConnection other;
             other.UserData.assign(64, 0x5A);
             other.Identity = "someone@example.org";
             other.LastSucceeded = false;
             return ConnectionDataForProfile("series-resumes", &other.ConnectionData) &&
                    SaveConnection("series", other) == CONNECTION_STORE_OK;
         },
         "series-resumes", true},
        {"nothing", [] { return true; }, "series-resumes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(InAnotherProcess(c.Change));
        Authenticate(module_, &radius_, again, &outcome, &held);
        ASSERT_TRUE(outcome.Succeeded) << outcome.ResultCode << " " << outcome.Detail;
        EXPECT_TRUE(outcome.Reauthenticated);
        EXPECT_EQ(outcome.ProfileName, c.Profile);
        EXPECT_EQ(outcome.Resumed, c.Resumed);
        EXPECT_EQ(outcome.OuterIdentity, held.Identity);
        EXPECT_TRUE(outcome.UserDataKept);
        KeptConnection kept;
        ASSERT_EQ(LoadConnection("series", &kept), CONNECTION_STORE_OK);
        EXPECT_EQ(kept.UserData, held.UserData);
        EXPECT_EQ(kept.Identity, held.Identity);
        EXPECT_EQ(ProfileOfConnectionData(kept.ConnectionData), c.Profile);
        EXPECT_TRUE(kept.LastSucceeded);
    }
    WipeHeldConnection(&held);
}

TEST_F(FreeRadiusTest, FirstFlightArrivesFragmentedOrWhole) {
    struct Case {
        const char* Name;
        uint32_t FragmentSize;
        uint32_t FramedMtu;
        bool Fragmented;
    };
    const Case cases[] = {{"fragments of 300", 300, 1400, true}, {"one packet", 3500, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerOptions options;
        options.FragmentSize = c.FragmentSize;
        Start(options);
        std::string name = "fragment-" + std::to_string(c.FragmentSize);
        WriteTestProfile(std::u16string(name.begin(), name.end()), TEST_PASSWORD, false);
        AuthenticationRequest request = TestRequest(name, name);
        request.FramedMtu = c.FramedMtu;
        AuthenticationOutcome outcome = Run(request);
        ASSERT_TRUE(outcome.Succeeded) << outcome.ResultCode << " " << outcome.Detail;
        EXPECT_TRUE(outcome.KeysMatch);
        if (c.Fragmented) {
            EXPECT_GE(outcome.ServerFirstFlightFragments, 4u);
        } else {
            EXPECT_EQ(outcome.ServerFirstFlightFragments, 1u);
        }
        TearDown();
    }
}

// The command line end to end: a full and then a resumed authentication,
// secrets kept out of the output.
TEST_F(FreeRadiusTest, CommandLineConnectsTwiceWithMatchingKeys) {
    Start({});
    std::string root = std::string(NbkGetDeviceRoot()) + "/cli-device";
    std::string nimbrook = NimbrookProgram();
    std::string passwordFile = PasswordFile();
    std::string output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                         &output),
              0)
        << output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "create", "campus", "--user-name", TEST_USER,
                          "--password-file", passwordFile, "--prompt-user", "0", "--allow-session-resumption", "1",
                          "--trusted-ca", TestPkiDirectory() + "/ca.der"},
                         &output),
              0)
        << output;
    int status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                             "--secret-file", SecretFile(), "--connection", "campus", "--profile", "campus",
                             "--non-interactive", "--repeat", "2"},
                            &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("authentication 1: success"), std::string::npos) << output;
    EXPECT_NE(output.find("handshake: full"), std::string::npos) << output;
    EXPECT_NE(output.find("authentication 2: success"), std::string::npos) << output;
    EXPECT_NE(output.find("handshake: resumed"), std::string::npos) << output;
    EXPECT_NE(output.find("MPPE keys: match the server's"), std::string::npos) << output;
    EXPECT_NE(output.find("outer identity: anonymous@example.org"), std::string::npos) << output;
    EXPECT_EQ(output.find(TEST_PASSWORD), std::string::npos);
    EXPECT_EQ(output.find(TEST_SECRET), std::string::npos);

    // A server that is gone: a clear message and exit 3. Its port is closed
    // at once or soon after it stops, and each is said as it is.
    StopFreeRadius(&server_);
    status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                         "--secret-file", SecretFile(), "--connection", "campus", "--timeout-ms", "50", "--tries", "2"},
                        &output);
    EXPECT_EQ(status, 3) << output;
    EXPECT_TRUE(output.find("nothing listens on 127.0.0.1:" + std::to_string(server_.Port)) != std::string::npos ||
                output.find("did not answer") != std::string::npos)
        << output;
}

// A person configures a connection at the terminal (answers piped in, one
// line per question of the console driver), then connects with it.
TEST_F(FreeRadiusTest, ConfiguredAtTheConsoleThenConnects) {
    Start({});
    std::string root = std::string(NbkGetDeviceRoot()) + "/console-device";
    std::string nimbrook = NimbrookProgram();
    std::string output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                         &output),
              0)
        << output;
    const std::vector<std::string> answers = {
        // Profiles: keep the selection, then New..., name the profile, OK.
        "", "1029", "campus", "o",
        // Connection tab: keep the anonymous outer identity; to the Certificates tab.
        "", "", "", "1041", "2",
        // Certificates: keep verifying; Add... and pick the test CA from ROOT.
        "", "", "1059", "Nimbrook Test CA", "1057",
        // Back on Certificates, now listing the CA; to the Authentication tab.
        "", "", "", "1041", "3",
        // PAP inside the tunnel; to the User Account tab.
        "PAP", "1041", "4",
        // Credentials stored instead of asked for; OK.
        "n", TEST_USER, TEST_PASSWORD, "o",
        // The new profile is selected: OK.
        "", "o",
    };
    std::string input;
    for (const std::string& answer : answers) input += answer + "\n";
    std::string inputPath = root + "-answers";
    ASSERT_TRUE(nbk_test::WriteTextFile(inputPath, input));
    int status = RunProgram({nimbrook, "--device-root", root, "configure", "--connection", "campus", "--console-dialogs"},
                            inputPath, &output);
    ::unlink(inputPath.c_str());
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("== Add Trusted CA ==  (opened from Nimbrook Profile: campus)"), std::string::npos) << output;
    EXPECT_EQ(output.find("[1029]"), std::string::npos) << "control numbers shown without -v\n" << output;
    EXPECT_NE(output.find("connection 'campus' uses profile 'campus'"), std::string::npos) << output;
    EXPECT_EQ(output.find(TEST_PASSWORD), std::string::npos) << "the password was shown";

    status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                         "--secret-file", SecretFile(), "--connection", "campus", "--non-interactive"},
                        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("authentication 1: success"), std::string::npos) << output;
    EXPECT_NE(output.find("MPPE keys: match the server's"), std::string::npos) << output;
    EXPECT_NE(output.find("outer identity: anonymous@example.org"), std::string::npos) << output;

    // Cancelling a later configuration keeps what the connection had; -v
    // shows the control numbers.
    ASSERT_TRUE(nbk_test::WriteTextFile(inputPath, "\nc\n"));
    status = RunProgram(
        {nimbrook, "--device-root", root, "configure", "--connection", "campus", "--console-dialogs", "-v"}, inputPath,
        &output);
    ::unlink(inputPath.c_str());
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("[1029] <New...>"), std::string::npos) << output;
    EXPECT_NE(output.find("Profile (number or text, now campus)"), std::string::npos) << output;
    EXPECT_NE(output.find("the connection keeps its profile"), std::string::npos) << output;
    status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                         "--secret-file", SecretFile(), "--connection", "campus", "--non-interactive"},
                        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("authentication 1: success"), std::string::npos) << output;

    // Credentials and session kept for this configuration are forgotten when
    // the connection is configured for another profile: they must not reach
    // the other profile's server.
    status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                         "--secret-file", SecretFile(), "--connection", "campus", "--non-interactive",
                         "--keep-credentials-and-session"},
                        &output);
    ASSERT_EQ(status, 0) << output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "connection", "list"}, &output), 0) << output;
    EXPECT_NE(output.find("credentials and TLS session kept"), std::string::npos) << output;
    ASSERT_TRUE(nbk_test::WriteTextFile(inputPath, "DEFAULT\no\n"));
    status = RunProgram({nimbrook, "--device-root", root, "configure", "--connection", "campus", "--console-dialogs"},
                        inputPath, &output);
    ::unlink(inputPath.c_str());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("connection 'campus' uses profile 'DEFAULT'"), std::string::npos) << output;
    EXPECT_NE(output.find("forgotten"), std::string::npos) << output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "connection", "list"}, &output), 0) << output;
    EXPECT_EQ(output.find("credentials and TLS session kept"), std::string::npos) << output;
    EXPECT_NE(output.find("profile 'DEFAULT'"), std::string::npos) << output;
}

// What a cancelled configuration leaves is what the device's dialog stores
// as it goes: a new profile whose properties were cancelled stays, empty, and
// the next New... of its name says so; nothing is kept for the connection,
// and the user's hive holds nothing of the new profile.
TEST(ConfigureAtTheConsole, CancelKeepsWhatTheDialogStoredAndNothingElse) {
    std::string root = std::string(NbkGetDeviceRoot()) + "/cancel-device";
    std::string nimbrook = NimbrookProgram();
    std::string connections = root + "/host/connections";
    std::string output;
    // A connection kept before, so that the directory exists.
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "create", "lab"}, &output), 0) << output;
    ASSERT_TRUE(nbk_test::WriteTextFile(root + "-answers", "lab\no\n"));
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "configure", "--connection", "lab", "--console-dialogs"},
                         root + "-answers", &output),
              0)
        << output;
    const std::vector<std::string> kept = nbk_test::FileNamesIn(connections);
    ASSERT_FALSE(kept.empty());

    // New..., the name, OK; Cancel the properties (three answers on the
    // Connection tab first); keep the selection, Cancel.
    ASSERT_TRUE(nbk_test::WriteTextFile(root + "-answers", "\n1029\ncampus\no\n\n\n\nc\n\nc\n"));
    int status = RunProgram(
        {nimbrook, "--device-root", root, "configure", "--connection", "campus", "--console-dialogs"},
        root + "-answers", &output);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("configuration of 'campus' cancelled: the connection keeps its profile; profiles made, "
                          "saved or deleted in the dialog stay so"),
              std::string::npos)
        << output;
    EXPECT_EQ(nbk_test::FileNamesIn(connections), kept);
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "list"}, &output), 0) << output;
    EXPECT_EQ(output, "campus\nDEFAULT\nlab\n");
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "reg", "export", "-", "HKCU"}, &output), 0) << output;
    EXPECT_EQ(output.find("Profiles\\campus"), std::string::npos) << output;

    // The same again: the name exists now.
    ASSERT_TRUE(nbk_test::WriteTextFile(root + "-answers", "\n1029\ncampus\no\no\n\nc\n"));
    status = RunProgram({nimbrook, "--device-root", root, "configure", "--connection", "campus", "--console-dialogs"},
                        root + "-answers", &output);
    ::unlink((root + "-answers").c_str());
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("A profile of this name exists already"), std::string::npos) << output;
    EXPECT_EQ(nbk_test::FileNamesIn(connections), kept);

    // Forgetting a connection that was never kept leaves nothing either.
    EXPECT_EQ(RunProgram({nimbrook, "--device-root", root, "connection", "forget", "campus"}, &output), 1) << output;
    EXPECT_EQ(nbk_test::FileNamesIn(connections), kept);
}

// A person at the terminal meets a server the device does not know: the
// unknown-server dialog through the console driver during connect (answers
// piped in), View, Install whole chain, accept; the next run needs no dialog.
TEST_F(FreeRadiusTest, UnknownServerAnsweredAtTheConsoleDuringConnect) {
    Start({});
    std::string root = std::string(NbkGetDeviceRoot()) + "/unknown-server-device";
    std::string nimbrook = NimbrookProgram();
    std::string passwordFile = SecretFile().substr(0, SecretFile().rfind('/')) + "/password";
    std::string output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "create", "campus", "--user-name", TEST_USER,
                          "--password-file", passwordFile, "--prompt-user", "0", "--verify-server-certificate", "1",
                          "--prompt-unknown-server", "1", "--verify-server-name", "1", "--server-name",
                          "radius.nimbrook.test"},
                         &output),
              0)
        << output;
    const std::vector<std::string> answers = {
        // The chain, root first: choose the top certificate and view it.
        "1", "view",
        // Install the whole chain; the box says it worked.
        "", "Install all", "o",
        // Everything is trusted now: accept the server (by its number, which works without -v too).
        "", "1034",
    };
    std::string input;
    for (const std::string& answer : answers) input += answer + "\n";
    std::string inputPath = root + "-answers";
    ASSERT_TRUE(nbk_test::WriteTextFile(inputPath, input));
    int status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                             "--secret-file", SecretFile(), "--connection", "campus", "--profile", "campus",
                             "--console-dialogs"},
                            inputPath, &output);
    ::unlink(inputPath.c_str());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("== Nimbrook Unknown Server =="), std::string::npos) << output;
    EXPECT_NE(output.find("SHA-256 fingerprint: "), std::string::npos) << "the viewer showed the certificate\n" << output;
    EXPECT_NE(output.find("== Nimbrook Certificates =="), std::string::npos) << output;
    EXPECT_NE(output.find("authentication 1: success"), std::string::npos) << output;
    EXPECT_NE(output.find("MPPE keys: match the server's"), std::string::npos) << output;
    EXPECT_EQ(output.find(TEST_PASSWORD), std::string::npos);

    status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                         "--secret-file", SecretFile(), "--connection", "campus", "--non-interactive"},
                        &output);
    EXPECT_EQ(status, 0) << "the installed chain is trusted now\n" << output;
    EXPECT_EQ(output.find("== Nimbrook Unknown Server =="), std::string::npos) << output;
}

// The verdicts of `connect --repeat 2` with the right password: both succeed
// with the server's keys, the first with a full handshake and the second by
// `second`; with a wrong one the first is refused with 691 and no keys.
void ExpectVerdicts(int status, const std::string& output, bool accepted, const char* second) {
    EXPECT_EQ(output.find(TEST_PASSWORD), std::string::npos);
    if (!accepted) {
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("authentication 1: FAILED (code 691"), std::string::npos) << output;
        EXPECT_EQ(output.find("MPPE keys: match"), std::string::npos) << output;
        return;
    }
    EXPECT_EQ(status, 0) << output;
    size_t again = output.find("authentication 2: success");
    ASSERT_NE(again, std::string::npos) << output;
    EXPECT_NE(output.find("authentication 1: success"), std::string::npos) << output;
    EXPECT_NE(output.substr(0, again).find("handshake: full"), std::string::npos) << output;
    EXPECT_NE(output.find(second, again), std::string::npos) << output;
    const std::string match = "MPPE keys: match the server's";
    size_t first = output.find(match);
    EXPECT_LT(first, again) << output;
    EXPECT_NE(output.find(match, again), std::string::npos) << output;  // both authentications
    EXPECT_EQ(output.find("DIFFER"), std::string::npos) << output;
}

// Inner EAP end to end through the command line: the device's EAP-MD5 and
// EAP-MSCHAPv2, as a new device root has them, against FreeRADIUS's own. A
// server that offers the other type first gets the Nak and then runs the
// profile's; the second authentication resumes the session.
TEST_F(FreeRadiusTest, InnerEapMethodsOfTheDeviceAuthenticateThroughTheCommandLine) {
    const std::string nimbrook = NimbrookProgram();
    const std::string wrongPasswordFile = PasswordFile() + "-wrong";
    {
        std::ofstream wrong(wrongPasswordFile);
        wrong << "not-" << TEST_PASSWORD << "\n";
    }
    for (const char* serverType : {"md5", "mschapv2"}) {
        SCOPED_TRACE(serverType);
        Start({.InnerEapType = serverType});
        const std::string root = std::string(NbkGetDeviceRoot()) + "/inner-eap-" + serverType;
        std::string output;
        ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "methods"}, &output), 0) << output;
        EXPECT_NE(output.find("4     MD5-Challenge"), std::string::npos) << output;
        EXPECT_NE(output.find("26    EAP-MSCHAPv2"), std::string::npos) << output;
        ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                             &output),
                  0)
            << output;
        struct Case {
            const char* Profile;
            const char* Type;
            const std::string* Password;
            bool Accepted;
        } cases[] = {
            {"md5", "4", nullptr, true},
            {"mschapv2", "26", nullptr, true},
            {"md5-wrong", "4", &wrongPasswordFile, false},
            {"mschapv2-wrong", "26", &wrongPasswordFile, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Profile);
            const std::string password = c.Password ? *c.Password : PasswordFile();
            ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "create", c.Profile, "--user-name",
                                  TEST_USER, "--password-file", password, "--prompt-user", "0",
                                  "--allow-session-resumption", "1", "--inner-method", "EAP", "--inner-eap-type",
                                  c.Type, "--trusted-ca", TestPkiDirectory() + "/ca.der"},
                                 &output),
                      0)
                << output;
            int status = RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                                     "--secret-file", SecretFile(), "--connection", c.Profile, "--profile", c.Profile,
                                     "--non-interactive", "--repeat", c.Accepted ? "2" : "1"},
                                    &output);
            ExpectVerdicts(status, output, c.Accepted, "handshake: resumed");
        }
        EXPECT_NE(ReadServerLog(server_, "inner.log").find("inner User-Name=alice@example.org"), std::string::npos);
        TearDown();
    }
}

}  // namespace

namespace {

// Every file below `root` whose bytes hold `secret`, as UTF-8 or UTF-16LE.
std::vector<std::string> FilesHolding(const std::string& root, const std::string& secret) {
    std::string wide;
    for (char c : secret) wide += std::string{c, '\0'};
    std::string listing;
    RunProgram({"find", root, "-type", "f"}, &listing);
    std::vector<std::string> holding;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string path = listing.substr(start, end - start);
        start = end + 1;
        if (path.empty()) continue;
        std::ifstream file(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.find(secret) != std::string::npos || bytes.find(wide) != std::string::npos) holding.push_back(path);
    }
    return holding;
}

// Answers for the credentials prompt at the console: user name and domain
// kept from the profile, the password typed, "Save my credentials" as asked.
std::string PromptAnswers(const std::string& password, bool save) {
    return "\n" + password + "\n\n" + (save ? "y" : "n") + "\no\n";
}

}  // namespace

// The password typed in the prompt is the one used, on every new
// connection; re-authenticating the connection uses the block the module
// offered, without asking again; and nothing holds the password in a file
// unless someone asked for it to be kept.
TEST_F(FreeRadiusTest, TheTypedPasswordIsUsedAndKeptOnlyWhenAsked) {
    Start({});
    std::string root = std::string(NbkGetDeviceRoot()) + "/prompt-device";
    std::string nimbrook = NimbrookProgram();
    std::string output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "create", "campus", "--user-name", "alice",
                          "--domain", TEST_REALM, "--prompt-user", "1", "--allow-session-resumption", "1",
                          "--trusted-ca", TestPkiDirectory() + "/ca.der"},
                         &output),
              0)
        << output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                         &output),
              0)
        << output;
    std::string answers = root + "-answers";
    auto connect = [&](const std::string& typed, std::vector<std::string> extra) {
        EXPECT_TRUE(nbk_test::WriteTextFile(answers, typed));
        // A host name with the port, as administrators write it.
        std::vector<std::string> argv = {nimbrook, "--device-root", root, "connect", "--server",
                                         "localhost:" + std::to_string(server_.Port), "--secret-file", SecretFile(),
                                         "--connection", "campus", "--console-dialogs"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int status = RunProgram(argv, answers, &output);
        ::unlink(answers.c_str());
        return status;
    };

    // Typed once for two authentications of one connection: the second
    // resumes without a prompt (there is no second set of answers).
    EXPECT_EQ(connect(PromptAnswers(TEST_PASSWORD, false), {"--profile", "campus", "--repeat", "2"}), 0) << output;
    EXPECT_NE(output.find("authentication 2: success"), std::string::npos) << output;
    EXPECT_NE(output.find("handshake: resumed"), std::string::npos) << output;
    EXPECT_EQ(output.find("Nimbrook Credentials", output.find("authentication 1:")), std::string::npos) << output;
    EXPECT_EQ(FilesHolding(root, TEST_PASSWORD), std::vector<std::string>{});

    // A new connection prompts again, and a wrong password is refused.
    EXPECT_EQ(connect(PromptAnswers("not-the-password", false), {}), 1) << output;
    EXPECT_NE(output.find("authentication 1: FAILED (code 691"), std::string::npos) << output;

    // Kept on request: protected, owner-only, re-authenticated without a
    // prompt, listed and forgotten.
    EXPECT_EQ(connect(PromptAnswers(TEST_PASSWORD, false), {"--keep-credentials-and-session"}), 0) << output;
    EXPECT_EQ(FilesHolding(root, TEST_PASSWORD), std::vector<std::string>{});
    EXPECT_EQ(connect("", {"--reauthenticate"}), 0) << output;
    EXPECT_NE(output.find("handshake: resumed"), std::string::npos) << output;
    EXPECT_EQ(output.find("Nimbrook Credentials"), std::string::npos) << output;
    // Even with a kept block, a new connection asks and uses what was typed.
    EXPECT_EQ(connect(PromptAnswers("not-the-password", false), {}), 1) << output;
    EXPECT_NE(output.find("code 691"), std::string::npos) << output;

    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "connection", "list"}, &output), 0) << output;
    EXPECT_NE(output.find("campus"), std::string::npos) << output;
    EXPECT_NE(output.find("credentials and TLS session kept"), std::string::npos) << output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "connection", "forget", "campus"}, &output), 0) << output;
    EXPECT_EQ(RunProgram({nimbrook, "--device-root", root, "connection", "forget", "campus"}, &output), 1) << output;
    EXPECT_EQ(connect("", {"--reauthenticate"}), 2) << output;
    EXPECT_NE(output.find("nothing is kept for connection 'campus'"), std::string::npos) << output;

    // "Save my credentials" rewrites the profile, and says so.
    EXPECT_EQ(connect(PromptAnswers(TEST_PASSWORD, true), {"--profile", "campus"}), 0) << output;
    EXPECT_NE(output.find("profile 'campus' now stores the credentials you entered"), std::string::npos) << output;
    EXPECT_EQ(connect("", {"--non-interactive"}), 0) << output;
}

namespace {

std::string SpacedHex(const std::vector<uint8_t>& bytes, size_t count, const char* separator) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += (i ? separator : "") + std::string(pair);
    }
    return text;
}

}  // namespace

// The debug view names every message of a full handshake and the server's
// certificates, and shows no password, shared secret or key, even with the
// hex dumps.
TEST_F(FreeRadiusTest, DebugViewShowsTheExchangeAndNoSecret) {
    Start({});
    WriteTestProfile(u"debug", TEST_PASSWORD, false);
    AuthenticationRequest request = TestRequest("debug", "debug");
    request.Verbosity = 2;
    ::testing::internal::CaptureStderr();
    AuthenticationOutcome outcome = Run(request);
    std::string view = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.Succeeded) << outcome.ResultCode << " " << outcome.Detail;
    for (const char* expected :
         {"-> RADIUS Access-Request", "<- RADIUS Access-Challenge", "<- RADIUS Access-Accept",
          "User-Name = \"anonymous@example.org\"", "EAP Request id 1 TTLS flags S, start",
          "TTLS flags L,M, TLS message", "TLS client ClientHello", "TLS server ServerHello",
          "suites offered: TLS_RSA_WITH_AES_128_CBC_SHA (0x002F), TLS_RSA_WITH_AES_256_CBC_SHA (0x0035), "
          "TLS_RSA_WITH_3DES_EDE_CBC_SHA (0x000A), TLS_EMPTY_RENEGOTIATION_INFO_SCSV (0x00FF)",
          "suite TLS_RSA_WITH_3DES_EDE_CBC_SHA (0x000A)", "TLS server Certificate",
          "subject: /O=Nimbrook Test/CN=radius.nimbrook.test", "issuer:  /O=Nimbrook Test/CN=Nimbrook Test CA",
          "valid:   ", "SHA-256: ", "TLS server ServerHelloDone", "TLS client ClientKeyExchange",
          "TLS client ChangeCipherSpec", "TLS client Finished", "TLS server ChangeCipherSpec", "TLS server Finished",
          "TLS client protected application data", "MS-MPPE-Send-Key (encrypted key, not shown)",
          "EAP Success", "TLS: full handshake", "      0000  "}) {
        EXPECT_NE(view.find(expected), std::string::npos) << expected;
    }
    std::vector<std::string> secrets = {TEST_PASSWORD, TEST_SECRET};
    std::vector<uint8_t> password(TEST_PASSWORD, TEST_PASSWORD + std::strlen(TEST_PASSWORD));
    secrets.push_back(SpacedHex(password, 6, " "));
    for (const std::vector<uint8_t>* key : {&outcome.ModuleSendKey, &outcome.ModuleReceiveKey}) {
        ASSERT_EQ(key->size(), 32u);
        for (const char* separator : {"", " ", ":"}) secrets.push_back(SpacedHex(*key, 6, separator));
    }
    for (const std::string& secret : secrets) EXPECT_EQ(view.find(secret), std::string::npos) << secret;
}

// The debug view of the inner conversation, opened by the framework: the
// inner identity, each inner EAP packet (Nak with the type asked for,
// MS-CHAPv2 opcodes), the tunnel's AVPs by code and length, and at -vv the
// bytes of those that hold nothing secret. No password, no challenge
// response, no NT hash, at either level.
TEST_F(FreeRadiusTest, DebugViewShowsTheInnerConversationAndNoSecret) {
    Start({.InnerEapType = "mschapv2"});  // offered first: the MD5 profile answers with a Nak
    const std::string nimbrook = NimbrookProgram();
    const std::string root = std::string(NbkGetDeviceRoot()) + "/inner-view";
    std::string output;
    ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                         &output),
              0)
        << output;
    const std::string identity = "\"" + std::string(TEST_USER) + "\"";  // the user name holds the realm
    struct Case {
        const char* Profile;
        std::vector<std::string> Inner;
        std::vector<std::string> Shown;
    } cases[] = {
        {"pap", {"--inner-method", "PAP"},
         {"tunnel AVP 1 User-Name, flags M, " + std::to_string(identity.size() - 2) + " bytes: inner identity " + identity,
          "tunnel AVP 2 User-Password, flags M, "}},
        {"md5", {"--inner-method", "EAP", "--inner-eap-type", "4"},
         {"inner EAP Response id 0 Identity " + identity, "inner EAP Request id 1 MS-CHAPv2 Challenge (MS-CHAPv2 id 1)",
          "inner EAP Response id 1 Nak, asks for type 4 (MD5-Challenge), 6 bytes",
          "inner EAP Request id 2 MD5-Challenge, 22 bytes", "inner EAP Response id 2 MD5-Challenge, 39 bytes (a "
          "response to a challenge: not shown)", "tunnel AVP 79 EAP-Message, flags M, 22 bytes",
          "tunnel AVP 80 Message-Authenticator, flags -, 16 bytes (not shown)"}},
        {"mschapv2", {"--inner-method", "EAP", "--inner-eap-type", "26"},
         {"inner EAP Response id 0 Identity " + identity, "inner EAP Request id 1 MS-CHAPv2 Challenge (MS-CHAPv2 id 1)",
          "inner EAP Response id 1 MS-CHAPv2 Response (MS-CHAPv2 id 1), 76 bytes (a response to a challenge: not shown)",
          "inner EAP Request id 2 MS-CHAPv2 Success (MS-CHAPv2 id 1), 51 bytes (a response to a challenge: not shown)",
          "inner EAP Response id 2 MS-CHAPv2 Success, 6 bytes"}},
    };
    std::vector<uint8_t> password(TEST_PASSWORD, TEST_PASSWORD + std::strlen(TEST_PASSWORD));
    nbk_test::Bytes ntHash = nbk_test::OracleNtPasswordHash(TEST_PASSWORD);
    std::vector<std::string> secrets = {TEST_PASSWORD, TEST_SECRET};
    for (const char* separator : {"", " ", ":"}) {
        secrets.push_back(SpacedHex(password, 6, separator));
        secrets.push_back(SpacedHex(std::vector<uint8_t>(ntHash.begin(), ntHash.end()), 6, separator));
    }
    for (const Case& c : cases) {
        std::vector<std::string> create = {nimbrook, "--device-root", root, "profile", "create", c.Profile,
                                           "--user-name", TEST_USER, "--password-file",
                                           PasswordFile(), "--prompt-user", "0", "--trusted-ca",
                                           TestPkiDirectory() + "/ca.pem"};
        create.insert(create.end(), c.Inner.begin(), c.Inner.end());
        ASSERT_EQ(RunProgram(create, &output), 0) << output;
        for (const char* level : {"-v", "-vv"}) {
            SCOPED_TRACE(std::string(c.Profile) + " " + level);
            ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                                  "--secret-file", SecretFile(), "--connection", c.Profile, "--profile", c.Profile,
                                  level},
                                 &output),
                      0)
                << output;
            for (const std::string& line : c.Shown) EXPECT_NE(output.find(line), std::string::npos) << line;
            EXPECT_EQ(output.find("cannot be opened here"), std::string::npos) << output;
            for (const std::string& secret : secrets) EXPECT_EQ(output.find(secret), std::string::npos) << secret;
            // The bytes come at -vv, and never after what is not shown.
            bool dumped = output.find("\n          0000  ") != std::string::npos;
            EXPECT_EQ(dumped, std::string(level) == "-vv") << output;
            for (size_t at = output.find("not shown)\n"); at != std::string::npos;
                 at = output.find("not shown)\n", at + 1))
                EXPECT_NE(output.compare(at + 11, 16, "          0000  "), 0) << output.substr(at - 80, 200);
        }
    }
}

// A refused server: the verdict line says which check failed and on what,
// from the certificates the server sent and the profile, with the module's
// code as it is.
TEST_F(FreeRadiusTest, ARefusedServerIsExplainedByTheCheckThatFailed) {
    Start({});
    std::string nimbrook = NimbrookProgram();
    std::string passwordFile = SecretFile().substr(0, SecretFile().rfind('/')) + "/password";
    struct Case {
        const char* Name;
        bool CaInRoot;
        std::vector<std::string> Settings;
        const char* Verdict;
    } cases[] = {
        {"another CA trusted", true, {"--trusted-ca", TestPkiDirectory() + "/untrusted-ca.pem"},
         "FAILED (code 1212: the server is not trusted or its name does not match): trusted-CA check: no trusted CA "
         "among 'Nimbrook Test CA'; profile 'refused' trusts 1 CA"},
        {"another server name", true,
         {"--trusted-ca", TestPkiDirectory() + "/ca.pem", "--verify-server-name", "1", "--server-name",
          "radius.corp.example"},
         "server name check: certificate is for radius.nimbrook.test, profile 'refused' expects radius.corp.example"},
        {"CA not in ROOT", false, {"--trusted-ca", TestPkiDirectory() + "/ca.pem"},
         "FAILED (code 0x80090325: the server's certificate chain ends in an untrusted root): chain check: "
         "the root 'Nimbrook Test CA' was sent but is not in the device's ROOT store"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string root = std::string(NbkGetDeviceRoot()) + "/refused-" + std::to_string(++number);
        std::string output;
        if (c.CaInRoot) {
            ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"},
                                 &output),
                      0)
                << output;
        }
        std::vector<std::string> create = {nimbrook, "--device-root", root, "profile", "create", "refused",
                                           "--user-name", TEST_USER, "--password-file", passwordFile,
                                           "--prompt-user", "0"};
        create.insert(create.end(), c.Settings.begin(), c.Settings.end());
        ASSERT_EQ(RunProgram(create, &output), 0) << output;
        EXPECT_EQ(RunProgram({nimbrook, "--device-root", root, "connect", "--port", std::to_string(server_.Port),
                              "--secret-file", SecretFile(), "--connection", "refused", "--profile", "refused"},
                             &output),
                  1)
            << output;
        std::string first = output.substr(0, output.find('\n'));
        EXPECT_NE(first.find(c.Verdict), std::string::npos) << output;
    }
}

// The unknown-server question: the verdict says who answered it, and a run
// that could show it to nobody says how to answer it.
TEST_F(FreeRadiusTest, AnUnknownServerQuestionSaysHowItWasAnswered) {
    Start({});
    std::string nimbrook = NimbrookProgram();
    std::string passwordFile = SecretFile().substr(0, SecretFile().rfind('/')) + "/password";
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        int Status;
        const char* Said;
    } cases[] = {
        {"refused by option", {"--refuse-server"}, 1, "FAILED (code 1223: cancelled): refused by --refuse-server\n"},
        {"no dialog to show it", {}, 1,
         "  the module asked about an unknown server and no dialog could be shown: answer it here with "
         "--console-dialogs, decide beforehand with --accept-server or --refuse-server, or trust the server's CA"},
        {"accepted by option", {"--accept-server"}, 0, "authentication 1: success (code 0: success)\n"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string root = std::string(NbkGetDeviceRoot()) + "/question-" + std::to_string(++number);
        std::string output;
        ASSERT_EQ(RunProgram({nimbrook, "--device-root", root, "profile", "create", "asking", "--user-name", TEST_USER,
                              "--password-file", passwordFile, "--prompt-user", "0", "--prompt-unknown-server", "1"},
                             &output),
                  0)
            << output;
        std::vector<std::string> connect = {nimbrook, "--device-root", root, "connect", "--port",
                                            std::to_string(server_.Port), "--secret-file", SecretFile(),
                                            "--connection", "asking", "--profile", "asking"};
        connect.insert(connect.end(), c.Options.begin(), c.Options.end());
        EXPECT_EQ(RunProgram(connect, &output), c.Status) << output;
        EXPECT_NE(output.find(c.Said), std::string::npos) << output;
        if (c.Status != 0) {
            EXPECT_EQ(output.find("success"), std::string::npos) << output;
        }
    }
}

namespace {

// `nimbrook --device-root ROOT ARGS...`, each run a process of its own.
int Nimbrook(const std::string& root, std::vector<std::string> args, std::string* output) {
    args.insert(args.begin(), {NimbrookProgram(), "--device-root", root});
    return RunProgram(args, output);
}

std::vector<std::string> Connect(const FreeRadius& server, const std::string& connection,
                                 std::vector<std::string> extra) {
    std::vector<std::string> args = {"connect",      "--port",       std::to_string(server.Port),
                                     "--secret-file", SecretFile(),   "--connection",
                                     connection,      "--non-interactive"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

const std::string& WrongPasswordFile() {
    static const std::string path = [] {
        std::string file = PasswordFile() + "-wrong";
        nbk_test::WriteTextFile(file, std::string("not-") + TEST_PASSWORD + "\n");
        return file;
    }();
    return path;
}

}  // namespace

// A server as Debian ships it: TLS 1.2 only with its default suites and
// security level, the system OpenSSL, EAP-MD5 proposed first outside the
// tunnel (the framework's Nak asks for TTLS) and inside it (the module's Nak
// asks for the profile's type). Without a session cache every
// authentication is a full one.
TEST_F(FreeRadiusTest, StockServerAcceptsPapAndBothInnerEapMethodsWithItsKeys) {
    Start(StockServer());
    const std::string root = std::string(NbkGetDeviceRoot()) + "/stock-device";
    std::string output;
    ASSERT_EQ(Nimbrook(root, {"cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"}, &output), 0) << output;
    const std::vector<std::string> md5 = {"--inner-method", "EAP", "--inner-eap-type", "4"};
    const std::vector<std::string> mschapv2 = {"--inner-method", "EAP", "--inner-eap-type", "26"};
    struct Case {
        const char* Profile;
        std::vector<std::string> Inner;
        bool RightPassword;
    } cases[] = {
        {"stock-pap", {"--inner-method", "PAP"}, true}, {"stock-md5", md5, true},
        {"stock-mschapv2", mschapv2, true},             {"stock-pap-wrong", {"--inner-method", "PAP"}, false},
        {"stock-md5-wrong", md5, false},                {"stock-mschapv2-wrong", mschapv2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Profile);
        std::vector<std::string> create = {"profile", "create", c.Profile, "--user-name", TEST_USER,
                                           "--password-file", c.RightPassword ? PasswordFile() : WrongPasswordFile(),
                                           "--prompt-user", "0", "--allow-session-resumption", "1",
                                           "--trusted-ca", TestPkiDirectory() + "/ca.der"};
        create.insert(create.end(), c.Inner.begin(), c.Inner.end());
        ASSERT_EQ(Nimbrook(root, create, &output), 0) << output;
        int status = Nimbrook(root, Connect(server_, c.Profile, {"--profile", c.Profile, "--repeat", "2"}), &output);
        ExpectVerdicts(status, output, c.RightPassword, "handshake: full");
    }
    EXPECT_NE(ReadServerLog(server_, "outer.log").find("outer User-Name=anonymous@example.org"), std::string::npos);
    EXPECT_EQ(Occurrences(ReadServerLog(server_, "inner.log"), "inner User-Name=alice@example.org"), 6u);
}

// With the stock server's session cache turned on, a session kept by one
// process resumes in the next; with it off (as shipped) the next process
// falls back to a full handshake. Both end with the server's keys, on TLS 1.2
// with the first suite offered and the extended master secret.
TEST_F(FreeRadiusTest, StockServerResumesAKeptSessionInANewProcessOnlyWithItsCacheOn) {
    struct Case {
        const char* Name;
        bool Cache;
        const char* Second;
    } cases[] = {{"stock-cache-on", true, "handshake: resumed"}, {"stock-cache-off", false, "handshake: full"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start(StockServer(c.Cache));
        const std::string root = std::string(NbkGetDeviceRoot()) + "/" + c.Name;
        std::string output;
        ASSERT_EQ(Nimbrook(root, {"cert", "add", "ROOT", TestPkiDirectory() + "/ca.pem"}, &output), 0) << output;
        ASSERT_EQ(Nimbrook(root,
                           {"profile", "create", "campus", "--user-name", TEST_USER, "--password-file", PasswordFile(),
                            "--prompt-user", "0", "--allow-session-resumption", "1", "--trusted-ca",
                            TestPkiDirectory() + "/ca.der"},
                           &output),
                  0)
            << output;
        const std::string negotiated = "TLS: TLS 1.2, TLS_RSA_WITH_AES_128_CBC_SHA, extended master secret\n";
        ASSERT_EQ(Nimbrook(root,
                           Connect(server_, "campus", {"--profile", "campus", "--keep-credentials-and-session", "-v"}),
                           &output),
                  0)
            << output;
        // The debug view opens the TLS 1.2 tunnel (a resumed session has no
        // inner conversation: the server accepts after the Finished).
        const std::string inner = std::string("inner identity \"") + TEST_USER + "\"";
        EXPECT_NE(output.find("handshake: full"), std::string::npos) << output;
        EXPECT_NE(output.find(negotiated), std::string::npos) << output;
        EXPECT_NE(output.find(inner), std::string::npos) << output;
        EXPECT_EQ(output.find("cannot be opened here"), std::string::npos) << output;
        ASSERT_EQ(Nimbrook(root, Connect(server_, "campus", {"--reauthenticate", "-v"}), &output), 0) << output;
        EXPECT_NE(output.find(c.Second), std::string::npos) << output;
        EXPECT_NE(output.find(negotiated), std::string::npos) << output;
        EXPECT_EQ(output.find("cannot be opened here"), std::string::npos) << output;
        EXPECT_NE(output.find("MPPE keys: match the server's"), std::string::npos) << output;
        TearDown();
    }
}
