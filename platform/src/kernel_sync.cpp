// Critical sections, interlocked operations and Sleep over POSIX threads.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/sdk/kernel.h"

namespace {

// Keeps a recursive POSIX mutex inside the caller's own CRITICAL_SECTION, so a section needs no
// allocation here. InitializeCriticalSection must construct the mutex before a thread enters, and
// DeleteCriticalSection may run only when no thread holds it. The interlocked calls are
// sequentially consistent compiler atomics and Sleep is nanosleep; neither touches the sections.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Opaque), "the mutex fits the section");
static_assert(alignof(pthread_mutex_t) <= 8, "the section aligns the mutex");

pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
    // The mutex was made by placement new in this storage; std::launder gives a valid pointer to
    // that object from the storage's address.
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->Opaque));
}

}  // namespace

NBK_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The owning thread may enter again and must then leave as many times.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (lpCriticalSection->Opaque) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

NBK_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_destroy(MutexOf(lpCriticalSection));
}

NBK_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(MutexOf(lpCriticalSection));
}

NBK_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_unlock(MutexOf(lpCriticalSection));
}

NBK_PLATFORM_API LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    LONG expected = Comperand;
    __atomic_compare_exchange_n(const_cast<LONG*>(Destination), &expected, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // On a mismatch the builtin stores the value it found in expected; on success expected still
    // equals Comperand. Either way this is the previous value: with 5 in place and a Comperand of
    // 3, the result is 5 and nothing changes.
    return expected;
}

NBK_PLATFORM_API LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(const_cast<LONG*>(Target), Value, __ATOMIC_SEQ_CST);
}

NBK_PLATFORM_API void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
    timespec wait{(time_t)(dwMilliseconds / 1000), (long)(dwMilliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into wait, so the next round sleeps only the
    // rest.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
