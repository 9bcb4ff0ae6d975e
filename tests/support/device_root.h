// A device root of the process's own for tests, benchmarks and fuzzers:
// empty at start and removed when the process ends, so a run never sees
// another run's registry or files and leaves none behind.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/device.h"

namespace nbk_test {

namespace device_root_detail {

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

struct Guard {
    std::string Path;
    pid_t Owner = 0;
    ~Guard() {
        // A forked child that exits must not take the parent's root with it.
        if (Path.empty() || getpid() != Owner) return;
        if (getenv("NBK_KEEP_DEVICE_ROOT") != nullptr) {
            fprintf(stderr, "device root kept at %s\n", Path.c_str());
            return;
        }
        nftw(Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

inline Guard& TheGuard() {
    static Guard guard;
    return guard;
}

}  // namespace device_root_detail

// Makes $TMPDIR/nbk-<kind>-XXXXXX (or under /tmp) the device root. It is
// removed at exit, after the destructors of everything made later, unless
// NBK_KEEP_DEVICE_ROOT is set. False when it cannot be made.
inline bool UsePrivateDeviceRoot(const char* kind) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nbk-" + kind + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    device_root_detail::Guard& guard = device_root_detail::TheGuard();
    guard.Path = pattern;
    guard.Owner = getpid();
    NbkSetDeviceRoot(pattern.c_str());
    return true;
}

// The root UsePrivateDeviceRoot made, or empty.
inline const std::string& PrivateDeviceRoot() { return device_root_detail::TheGuard().Path; }

}  // namespace nbk_test
