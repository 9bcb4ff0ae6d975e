// The one main of every test process: each process gets a fresh, empty
// device root of its own so tests never see another run's registry or files.
#include <gtest/gtest.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/device.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Removes the device root when the process ends, after every test and
// static destructor that may still use it.
struct DeviceRootGuard {
    std::string path;
    pid_t owner = 0;
    ~DeviceRootGuard() {
        // A forked child that exits must not take the parent's root with it.
        if (path.empty() || getpid() != owner) return;
        if (getenv("NBK_KEEP_DEVICE_ROOT") != nullptr) {
            fprintf(stderr, "device root kept at %s\n", path.c_str());
            return;
        }
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

DeviceRootGuard g_deviceRoot;

bool MakeDeviceRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/nbk-device-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    g_deviceRoot.path = pattern;
    g_deviceRoot.owner = getpid();
    NbkSetDeviceRoot(pattern.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!MakeDeviceRoot()) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
