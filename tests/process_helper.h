// A second process for tests that need one: the test binary runs itself again
// (fork, then exec, so the child shares no library state with the parent),
// limited to one helper test, on the parent's device root.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/device.h"

extern char** environ;

// Runs `strings` (the program first) with exactly the environment
// `variables`; `inChild` runs in the child just before the program starts.
inline pid_t StartProcess(std::vector<std::string> strings, std::vector<std::string> variables,
                          void (*inChild)(void*) = nullptr, void* context = nullptr) {
    std::vector<char*> argv, envp;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : variables) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (inChild != nullptr) inChild(context);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Starts the helper test `helperTest` ("Suite.Name") with a role and a number
// for it. File descriptors without close-on-exec stay open in the child.
inline pid_t StartHelper(const char* helperTest, const std::string& role, long argument) {
    std::vector<std::string> strings = {"/proc/self/exe", std::string("--gtest_filter=") + helperTest,
                                        "--gtest_brief=1"};
    std::vector<std::string> variables = {"NBK_HELPER_ROLE=" + role,
                                          "NBK_HELPER_ARGUMENT=" + std::to_string(argument),
                                          std::string("NBK_HELPER_ROOT=") + NbkGetDeviceRoot(),
                                          // The child's own temporary root goes inside ours, so it is
                                          // removed with ours even when the child is killed.
                                          std::string("TMPDIR=") + NbkGetDeviceRoot()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "NBK_HELPER_", 11) != 0 && std::strncmp(*entry, "TMPDIR=", 7) != 0) {
            variables.push_back(*entry);
        }
    }
    return StartProcess(strings, variables);
}

// The helper's exit status (0 when its test passed), or 128 + the signal.
inline int WaitHelper(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside the helper test: the role it was started for, after moving to the
// parent's device root; empty in a normal test run.
inline std::string HelperRole(long* argument) {
    const char* role = std::getenv("NBK_HELPER_ROLE");
    const char* root = std::getenv("NBK_HELPER_ROOT");
    if (role == nullptr || root == nullptr) return std::string();
    const char* number = std::getenv("NBK_HELPER_ARGUMENT");
    *argument = number != nullptr ? std::strtol(number, nullptr, 10) : 0;
    NbkSetDeviceRoot(root);
    return role;
}

// Runs `change` in a forked child, which shares the parent's library state,
// as another process of the product would make it; true when it returned
// true.
inline bool InAnotherProcess(const std::function<bool()>& change) {
    pid_t pid = fork();
    if (pid == 0) _exit(change() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a forked child: a file system of `size` ("512k") of its own at `path`,
// in a mount namespace of its own, so that only this process and those it
// starts see it. False where the machine allows no such namespace.
inline bool MountSmallDisk(const std::string& path, const char* size) {
    std::string options = std::string("size=") + size;
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Fills the file system of `directory` to the last block.
inline void FillDisk(const std::string& directory) {
    std::ofstream filler(directory + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), (std::streamsize)block.size()) && filler.flush()) {
    }
}
