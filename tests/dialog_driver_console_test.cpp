// A person fills the credentials prompt with the console driver: through
// piped input, and on a pseudo-terminal where the password is not echoed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "method/config_ui.h"
#include "method/entry_points.h"
#include "tests/identity_test_support.h"

namespace {

// Everything readable on `fd` until `marker` appears (or the peer is gone).
std::string ReadUntil(int fd, const std::string& marker, std::string* all) {
    std::string seen;
    while (seen.find(marker) == std::string::npos) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) break;
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        seen.append(buffer, (size_t)n);
    }
    *all += seen;
    return seen;
}

class ConsoleTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(resources_.Loaded());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
        StoredProfile stored;
        stored.PromptUser = 1;
        stored.UserName = u"carol";
        stored.UserDomain = u"corp.example";
        SaveStoredProfile(stored);
    }
    WithResources resources_;
};

// Runs `open` with the console driver answering from `answers` piped in,
// control numbers shown when `verbose`; what it showed comes back in `shown`.
template <typename Open>
void AnswerAtConsole(const std::string& answers, bool verbose, std::string* shown, Open open) {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    if (write(input[1], answers.data(), answers.size()) != (ssize_t)answers.size()) ADD_FAILURE() << "short write";
    close(input[1]);
    if (verbose)
        NbkUseConsoleDriverWith(input[0], output[1], TRUE);
    else
        NbkUseConsoleDriver(input[0], output[1]);
    open();
    close(output[1]);
    ReadUntil(output[0], "\x01", shown);
    close(input[0]);
    close(output[0]);
}

// The credentials prompt of an identity request answered with `answers`.
IdentityCall AnswerPrompt(const std::string& answers, std::string* shown, bool verbose = false) {
    IdentityCall call;
    call.Result = ERROR_GEN_FAILURE;
    AnswerAtConsole(answers, verbose, shown, [&] { call = GetIdentity(0); });
    return call;
}

// The configuration dialog opened as the device's connection settings do.
DWORD AnswerSettings(const std::string& answers, std::string* shown, bool verbose) {
    DWORD result = ERROR_GEN_FAILURE;
    AnswerAtConsole(answers, verbose, shown, [&] {
        BYTE* out = nullptr;
        DWORD outSize = 0;
        result = RasEapInvokeConfigUI(21, nullptr, 0, nullptr, 0, &out, &outSize);
        if (out != nullptr) RasEapFreeMemory(out);
    });
    return result;
}

TEST_F(ConsoleTest, PipedAnswersFillThePrompt) {
    // Keep the user name, type a password, keep the domain, save, OK.
    std::string shown;
    IdentityCall call = AnswerPrompt("\ns3cret-word\n\ny\no\n", &shown);
    ASSERT_EQ(0u, call.Result) << shown;
    EXPECT_EQ(u"carol", std::u16string(call.Block.UserName));
    EXPECT_EQ(u"s3cret-word", std::u16string(call.Block.UserPassword));
    EXPECT_EQ(u"corp.example", std::u16string(call.Block.UserDomain));
    EXPECT_EQ(1u, call.Block.SaveCredentials);
    EXPECT_EQ(u"carol@corp.example", call.Identity);
    // The caption and each control with the label the template gives it;
    // no control numbers without -v.
    for (const char* expected : {"== Nimbrook Credentials ==", "\n  User name: carol\n", "\n  Password: ",
                                 "\n  Domain: corp.example\n", "\n  [ ] Save my credentials after connecting\n",
                                 "\n  <Cancel>\n", "Password (not shown): "})
        EXPECT_NE(std::string::npos, shown.find(expected)) << expected << "\n" << shown;
    EXPECT_EQ(std::string::npos, shown.find("[1014]")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("s3cret-word"));
}

// With -v every control shows its number, and the key line asks for numbers.
TEST_F(ConsoleTest, VerboseShowsTheControlNumbers) {
    std::string shown;
    IdentityCall call = AnswerPrompt("\npw\n\nn\no\n", &shown, true);
    ASSERT_EQ(0u, call.Result) << shown;
    for (const char* expected : {"[1014] User name: carol\n", "[1015] Password: \n", "[1016] Domain: corp.example\n",
                                 "[1053] [ ] Save my credentials after connecting\n", "[2] <Cancel>\n",
                                 "or the number of a control or tab\n", "o = OK, c = Cancel, or the number of a button or tab: "})
        EXPECT_NE(std::string::npos, shown.find(expected)) << expected << "\n" << shown;
}

TEST_F(ConsoleTest, EndOfInputCancels) {
    int input[2], output[2];
    ASSERT_EQ(0, pipe(input));
    ASSERT_EQ(0, pipe(output));
    ASSERT_EQ(1, write(input[1], "\n", 1));
    close(input[1]);
    NbkUseConsoleDriver(input[0], output[1]);
    EXPECT_EQ((DWORD)ERROR_CANCELLED, GetIdentity(0).Result);
    for (int fd : {input[0], output[0], output[1]}) close(fd);
}

TEST_F(ConsoleTest, TerminalDoesNotEchoThePassword) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    NbkUseConsoleDriver(terminal, terminal);
    IdentityCall call;
    std::thread person([&] { call = GetIdentity(0); });

    std::string all;
    auto answer = [&](const std::string& prompt, const std::string& line) {
        std::string seen = ReadUntil(master, prompt, &all);
        EXPECT_NE(std::string::npos, seen.find(prompt)) << all;
        ASSERT_EQ((ssize_t)line.size(), write(master, line.data(), line.size()));
    };
    answer("User name [carol]: ", "frank\n");
    answer("(not shown): ", "pty-secret\n");
    // The terminal echoes on receipt, so any echo of the password would come
    // before the next prompt.
    ReadUntil(master, "Domain [corp.example]: ", &all);
    ASSERT_EQ((ssize_t)1, write(master, "\n", 1));
    answer("[y/n, now n]: ", "n\n");
    answer("o = OK", "o\n");
    person.join();

    ASSERT_EQ(0u, call.Result) << all;
    EXPECT_EQ(u"frank", std::u16string(call.Block.UserName));
    EXPECT_EQ(u"pty-secret", std::u16string(call.Block.UserPassword));
    EXPECT_EQ(0u, call.Block.SaveCredentials);
    // The terminal echoed the user name as it was typed, never the password.
    EXPECT_NE(std::string::npos, all.find("frank"));
    EXPECT_EQ(std::string::npos, all.find("pty-secret")) << all;
    termios settings;
    ASSERT_EQ(0, tcgetattr(terminal, &settings));
    EXPECT_NE(0u, settings.c_lflag & ECHO);  // echo is back on afterwards
    close(terminal);
    close(master);
}

// What a person sees and types: the key line under the dialog, a password
// box that says it is set (never how long it is), an answer the driver does
// not understand refused and asked again, OK refused by the dialog's own
// rule said so, and the end of input ending its line.
TEST_F(ConsoleTest, AnswersAreUnderstoodOrAskedAgain) {
    struct Case {
        const char* Name;
        std::string Answers;
        DWORD Result;
        std::vector<std::string> Shown;
        size_t Turns;  // times the dialog was shown
    } cases[] = {
        {"an unknown final answer", "\npw\n\nn\nmaybe\no\n", 0,
         {"  keys: Enter keeps a value, \".\" clears a box; then o = OK, c = Cancel, or the name of a button or tab\n",
          "'maybe' is not an answer here: o, c, or the name of a button or tab shown\n"},
         1},
        {"an unknown check box answer", "\npw\n\nperhaps\ny\no\n", 0, {"'perhaps' is not an answer here: y, n"}, 1},
        {"a number that is no control", "\npw\n\nn\n4711\nc\n", (DWORD)ERROR_CANCELLED,
         {"'4711' is not an answer here"}, 1},
        {"OK refused, then the end of input", ".\npw\n\nn\no\n", (DWORD)ERROR_CANCELLED,
         {"  OK refused: Nimbrook Credentials does not accept these values", "\n  Password: (set)\n",
          "(end of input: cancelled)\n"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string shown;
        IdentityCall call = AnswerPrompt(c.Answers, &shown);
        EXPECT_EQ(c.Result, call.Result) << shown;
        for (const std::string& expected : c.Shown) EXPECT_NE(std::string::npos, shown.find(expected)) << expected << "\n" << shown;
        size_t turns = 0;
        for (size_t at = shown.find("== Nimbrook Credentials =="); at != std::string::npos;
             at = shown.find("== Nimbrook Credentials ==", at + 1))
            ++turns;
        EXPECT_EQ(c.Turns, turns) << shown;
        EXPECT_EQ(std::string::npos, shown.find("**")) << "a password's length was shown\n" << shown;
    }
}

// Nested dialogs say which dialog they return to, and a tab control shows
// under a name of its own.
TEST_F(ConsoleTest, ANestedDialogSaysWhereItWasOpenedFrom) {
    int input[2], output[2];
    ASSERT_EQ(0, pipe(input));
    ASSERT_EQ(0, pipe(output));
    // Keep the profile, New..., no name, Cancel the prompt; keep, Cancel.
    std::string answers = "\n1029\n\nc\n\nc\n";
    ASSERT_EQ((ssize_t)answers.size(), write(input[1], answers.data(), answers.size()));
    close(input[1]);
    NbkUseConsoleDriver(input[0], output[1]);
    BYTE* out = nullptr;
    DWORD outSize = 0;
    DWORD result = RasEapInvokeConfigUI(21, nullptr, 0, nullptr, 0, &out, &outSize);
    close(output[1]);
    std::string shown;
    ReadUntil(output[0], "\x01", &shown);
    close(input[0]);
    close(output[0]);
    EXPECT_EQ((DWORD)ERROR_CANCELLED, result) << shown;
    EXPECT_EQ(nullptr, out);
    EXPECT_NE(std::string::npos, shown.find("== Nimbrook Network Settings ==\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("\n  Tabs:\n      > 1. Profiles")) << shown;
    EXPECT_NE(std::string::npos, shown.find("== New Profile ==  (opened from Nimbrook Network Settings)\n")) << shown;
}

// A button is pressed and a tab picked by its label as shown, in any case,
// or by its number, with or without -v; what is not pressable says so.
TEST_F(ConsoleTest, ButtonsAndTabsByLabelOrNumber) {
    const std::string opened = "== New Profile ==  (opened from Nimbrook Network Settings)\n";
    const std::string certificates = "      > 2. Certificates\n";
    struct Case {
        const char* Name;
        bool Verbose;
        std::string Answers;  // the end of input cancels what is left open
        std::vector<std::string> Shown, NotShown;
    } cases[] = {
        {"a label", false, "\nNew...\n", {opened}, {"[1029]"}},
        {"a label in another case", false, "\nnew...\n", {opened}, {}},
        {"a number without -v", false, "\n1029\n", {opened}, {"[1029]"}},
        {"a number with -v", true, "\n1029\n", {opened, "[1029] <New...>\n"}, {}},
        {"a label with -v", true, "\nNEW...\n", {opened}, {}},
        {"an unavailable button", false, "\ndelete\n", {"<Delete> (unavailable)\n", "that cannot be pressed now\n"},
         {opened}},
        {"half a label", false, "\nnew\n", {"'new' is not an answer here: o, c, or the name of a button or tab shown\n"},
         {opened}},
        {"an unknown answer with -v", true, "\nnew\n",
         {"'new' is not an answer here: o, c, or the number of a button or tab shown\n"}, {opened}},
        // Edit... the selected profile, keep the Connection tab's answers, pick a tab.
        {"a tab by its name", false, "\nedit...\n\n\n\ncertificates\n", {certificates}, {}},
        {"a tab by number, then its name", true, "\nedit...\n\n\n\n1041\nCertificates\n", {certificates}, {}},
        {"a tab by number, then its number", false, "\nedit...\n\n\n\n1041\n2\n", {certificates}, {}},
        {"no such tab", false, "\nedit...\n\n\n\n1041\nnone\n",
         {"'none' is not an answer here: the number or name of a tab shown\n"}, {certificates}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string shown;
        EXPECT_EQ((DWORD)ERROR_CANCELLED, AnswerSettings(c.Answers, &shown, c.Verbose)) << shown;
        for (const std::string& expected : c.Shown) EXPECT_NE(std::string::npos, shown.find(expected)) << expected << "\n" << shown;
        for (const std::string& unexpected : c.NotShown)
            EXPECT_EQ(std::string::npos, shown.find(unexpected)) << unexpected << "\n" << shown;
    }
}

}  // namespace
