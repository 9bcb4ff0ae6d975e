// A device root of the fuzzer's own, never the user's, removed when the
// fuzzing process ends.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/device.h"

namespace nbk_fuzz {

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline std::string& DeviceRoot() {
    static std::string root;
    return root;
}

inline void RemoveDeviceRoot() {
    if (!DeviceRoot().empty()) nftw(DeviceRoot().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

inline void UsePrivateDeviceRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/nbk-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    DeviceRoot() = pattern;
    NbkSetDeviceRoot(pattern.c_str());
    atexit(RemoveDeviceRoot);
}

}  // namespace nbk_fuzz
