// Fault injection for tests: a list of armed failures, consulted at the entry
// of every stand-in operation.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hooks.h"

namespace {

struct ArmedFault {
    std::string Operation;
    DWORD Error;
    DWORD Skip;
};

std::mutex g_faultLock;
std::vector<ArmedFault> g_faults;
std::atomic<size_t> g_faultCount{0};

}  // namespace

NBK_PLATFORM_API void NbkFailNext(const char* operation, DWORD error, DWORD skip) {
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_faults.push_back(ArmedFault{operation, error, skip});
    g_faultCount = g_faults.size();
}

NBK_PLATFORM_API void NbkClearFaults(void) {
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_faults.clear();
    g_faultCount = 0;
}

NBK_PLATFORM_API BOOL NbkShouldFail(const char* operation, DWORD* error) {
    if (g_faultCount.load(std::memory_order_relaxed) == 0) return FALSE;
    std::lock_guard<std::mutex> guard(g_faultLock);
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
        if (it->Operation != operation) continue;
        if (it->Skip > 0) {
            --it->Skip;
            return FALSE;
        }
        if (error != nullptr) *error = it->Error;
        g_faults.erase(it);
        g_faultCount = g_faults.size();
        return TRUE;
    }
    return FALSE;
}
