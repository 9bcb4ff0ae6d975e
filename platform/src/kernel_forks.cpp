// The forks this process came through, for state that must not be used by
// a forked child as its parent's: counted in the child, so telling needs no
// system call at every use.
#include <pthread.h>

#include <atomic>

#include "kernel_internal.h"

namespace {

std::atomic<uint64_t> g_forks{0};

void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool NbkForkCount(uint64_t* forks) {
    static const bool counted = pthread_atfork(nullptr, nullptr, CountFork) == 0;
    *forks = g_forks.load(std::memory_order_relaxed);
    return counted;
}
