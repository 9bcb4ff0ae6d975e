// Clock services.
#include <time.h>

#include "platform/sdk/kernel.h"

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;
}

// Uses the monotonic clock, so setting the system time does not disturb it. The cast keeps the low
// 32 bits: the count wraps to 0 about every 49.7 days, and unsigned subtraction still gives the
// right interval across one wrap.
NBK_PLATFORM_API DWORD WINAPI GetTickCount(void) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (DWORD)((ULONGLONG)now.tv_sec * 1000 + (ULONGLONG)now.tv_nsec / 1000000);
}

NBK_PLATFORM_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Counted in 100 ns steps: 10000000 per second, and nanoseconds divided by 100.
    ULONGLONG ticks = kUnixEpochAsFileTime + (ULONGLONG)now.tv_sec * 10000000ULL + (ULONGLONG)now.tv_nsec / 100;
    lpSystemTimeAsFileTime->dwLowDateTime = (DWORD)ticks;
    lpSystemTimeAsFileTime->dwHighDateTime = (DWORD)(ticks >> 32);
}

NBK_PLATFORM_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) return FALSE;
    ULONGLONG ticks = ((ULONGLONG)lpFileTime->dwHighDateTime << 32) | lpFileTime->dwLowDateTime;
    // Times before 1970 are refused; the unsigned subtraction below would wrap for them.
    if (ticks < kUnixEpochAsFileTime) return FALSE;
    ULONGLONG sinceEpoch = ticks - kUnixEpochAsFileTime;
    time_t seconds = (time_t)(sinceEpoch / 10000000ULL);
    tm parts;
    if (gmtime_r(&seconds, &parts) == nullptr) return FALSE;
    // tm counts years from 1900 and months from 0, so 124 and 0 stand for January 2024.
    lpSystemTime->wYear = (WORD)(parts.tm_year + 1900);
    lpSystemTime->wMonth = (WORD)(parts.tm_mon + 1);
    lpSystemTime->wDayOfWeek = (WORD)parts.tm_wday;
    lpSystemTime->wDay = (WORD)parts.tm_mday;
    lpSystemTime->wHour = (WORD)parts.tm_hour;
    lpSystemTime->wMinute = (WORD)parts.tm_min;
    lpSystemTime->wSecond = (WORD)parts.tm_sec;
    // 10000 ticks make a millisecond: 15000000 ticks are 1500 ms, of which 500 belong to the
    // current second.
    lpSystemTime->wMilliseconds = (WORD)((sinceEpoch / 10000ULL) % 1000);
    return TRUE;
}

NBK_PLATFORM_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, lpSystemTime);
}
