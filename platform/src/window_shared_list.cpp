// Top-level windows shared between the processes of one device: one small
// file per open window under the device root, named by process and handle.
// Entries of processes that are gone are pruned by whoever finds them.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kernel_internal.h"
#include "platform/device.h"
#include "window_internal.h"

namespace {

std::string ListDirectory() {
    return std::string(NbkGetDeviceRoot()) + "/.nbk/windows";
}

// Process id in decimal, a dot, then the handle in hex: process 1234 with handle 0x10010 gives
// "1234.10010". NbkFindRemoteTopLevel parses this form back.
std::string EntryName(pid_t pid, HWND handle) {
    char name[64];
    std::snprintf(name, sizeof(name), "%ld.%lx", (long)pid, (unsigned long)(ULONG_PTR)handle);
    return name;
}

// Names of the entries this process has put in place.
std::set<std::string>& Published() {
    static auto* names = new std::set<std::string>();
    return *names;
}

// Runs at exit. A forked child inherits the set of names, so the check on its own process id keeps
// it from deleting its parent's entries. The dot in the prefix stops process 12 from matching
// "123.10010".
void RemoveOwnEntries() {
    std::string directory = ListDirectory();
    std::string mine = std::to_string((long)getpid()) + ".";
    for (const std::string& name : Published())
        if (name.compare(0, mine.size(), mine) == 0) unlink((directory + "/" + name).c_str());
}

// Signal 0 only probes for the process. EPERM means that it exists but belongs to another user.
bool ProcessAlive(long pid) {
    if (pid <= 0) return false;
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM) return false;
    // An exited child that nobody reaped yet is not a live window owner.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a readable stat line, the answer from kill stands.
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself contain parentheses, hence
    // the last one. In "42 (a) b) Z 1" the state is found two characters after the second ")".
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) return line[close + 2] != 'Z';
    return true;
}

}  // namespace

void NbkPublishTopLevel(HWND handle, const std::u16string& className, const std::u16string& caption) {
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    std::string directory = ListDirectory();
    if (!NbkMakeDirectories(directory)) return;
    static bool cleanupRegistered = false;
    if (!cleanupRegistered) {
        cleanupRegistered = true;
        std::atexit(RemoveOwnEntries);
    }
    std::string name = EntryName(getpid(), handle);
    std::string path = directory + "/" + name;
    std::string temporary = path + ".tmp";
    {
        // Written under a temporary name and renamed once the stream is closed, so a reader never
        // picks up a half-written entry; the search skips ".tmp" names.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return;
        // The class name takes the first line and the caption all the rest, so a caption may
        // contain line breaks.
        out << NbkWideToUtf8((LPCWSTR)className.c_str()) << '\n' << NbkWideToUtf8((LPCWSTR)caption.c_str());
        if (!out) return;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return;
    }
    Published().insert(name);
}

void NbkWithdrawTopLevel(HWND handle) {
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    std::string name = EntryName(getpid(), handle);
    // A window that was never published has no file to remove.
    if (Published().erase(name) == 0) return;
    unlink((ListDirectory() + "/" + name).c_str());
}

// A null argument matches any window. Class names compare without regard to case, captions
// exactly. The result is a handle in the owner's numbering, not this process's.
HWND NbkFindRemoteTopLevel(const std::u16string* className, const std::u16string* caption) {
    std::string directory = ListDirectory();
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return nullptr;
    HWND found = nullptr;
    long self = (long)getpid();
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        size_t dot = name.find('.');
        if (dot == std::string::npos || dot == 0 || name.find(".tmp") != std::string::npos) continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        // The digits must run right up to the dot; a name such as "12a.10010" is not an entry.
        if (end != name.c_str() + dot) continue;
        if (pid == self) continue;  // this process's own windows are in its table
        if (!ProcessAlive(pid)) {
            unlink((directory + "/" + name).c_str());
            continue;
        }
        std::ifstream in(directory + "/" + name, std::ios::binary);
        std::string classLine, captionText;
        if (!std::getline(in, classLine)) continue;
        std::stringstream rest;
        rest << in.rdbuf();
        captionText = rest.str();
        if (className != nullptr &&
            !NbkTextEqualsIgnoreCase(NbkUtf8ToWide(classLine), *className))
            continue;
        if (caption != nullptr && NbkUtf8ToWide(captionText) != *caption) continue;
        found = (HWND)(ULONG_PTR)std::strtoul(name.c_str() + dot + 1, nullptr, 16);
        // Null means nothing was found, so a match whose handle parses as zero is reported as 1.
        if (found == nullptr) found = (HWND)(ULONG_PTR)1;
        break;
    }
    closedir(dir);
    return found;
}
