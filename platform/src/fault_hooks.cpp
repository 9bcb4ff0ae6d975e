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
std::atomic<size_t> g_faultCount{0};  // armed faults, plus one while calls are counted

// Counting every call in turn.
bool g_counting = false;
DWORD g_failAt = 0;  // 0: count only
DWORD g_counted = 0;
DWORD g_countedError = 0;
const char* g_failedCall = nullptr;

// Clean-up calls: a caller has nothing to do about their failure but leak,
// so a sweep never makes them fail.
bool IsCleanUp(const char* operation) {
    static const char* const kCleanUp[] = {"CertCloseStore",   "CertFreeCertificateChain", "CertFreeCertificateContext",
                                           "CryptDestroyHash", "CryptDestroyKey",          "CryptReleaseContext",
                                           "RegCloseKey"};
    for (const char* name : kCleanUp) {
        if (std::strcmp(name, operation) == 0) return true;
    }
    return false;
}

void UpdateCount() { g_faultCount = g_faults.size() + (g_counting ? 1 : 0); }

}  // namespace

NBK_PLATFORM_API void NbkFailNext(const char* operation, DWORD error, DWORD skip) {
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_faults.push_back(ArmedFault{operation, error, skip});
    UpdateCount();
}

NBK_PLATFORM_API void NbkFailNthCall(DWORD n, DWORD error) {
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_counting = true;
    g_failAt = n;
    g_counted = 0;
    g_countedError = error;
    g_failedCall = nullptr;
    UpdateCount();
}

NBK_PLATFORM_API DWORD NbkCountedCalls(void) {
    std::lock_guard<std::mutex> guard(g_faultLock);
    return g_counted;
}

NBK_PLATFORM_API const char* NbkFailedCallName(void) {
    std::lock_guard<std::mutex> guard(g_faultLock);
    return g_failedCall;
}

NBK_PLATFORM_API void NbkClearFaults(void) {
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_faults.clear();
    g_counting = false;
    g_failedCall = nullptr;
    UpdateCount();
}

NBK_PLATFORM_API BOOL NbkShouldFail(const char* operation, DWORD* error) {
    if (g_faultCount.load(std::memory_order_relaxed) == 0) return FALSE;
    std::lock_guard<std::mutex> guard(g_faultLock);
    if (g_counting && !IsCleanUp(operation) && ++g_counted == g_failAt) {
        g_failedCall = operation;  // names are string literals of the stand-in
        if (error != nullptr) *error = g_countedError;
        return TRUE;
    }
    for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
        if (it->Operation != operation) continue;
        if (it->Skip > 0) {
            --it->Skip;
            return FALSE;
        }
        if (error != nullptr) *error = it->Error;
        g_faults.erase(it);
        UpdateCount();
        return TRUE;
    }
    return FALSE;
}
