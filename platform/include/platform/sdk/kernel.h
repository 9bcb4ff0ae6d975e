// Kernel services of the stand-in: memory, last error, modules, code pages,
// wide strings and formatting.
#pragma once

#include <cstdarg>

#include "platform/sdk/types.h"

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define CP_ACP 0
#define CP_UTF8 65001

NBK_PLATFORM_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
NBK_PLATFORM_API HLOCAL WINAPI LocalFree(HLOCAL hMem);
NBK_PLATFORM_API SIZE_T WINAPI LocalSize(HLOCAL hMem);

NBK_PLATFORM_API DWORD WINAPI GetLastError(void);
NBK_PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);

// Loads a module and runs its DllMain with DLL_PROCESS_ATTACH on first load.
// A bare file name resolves beside the calling module first, then in the
// device's \Windows directory.
NBK_PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
NBK_PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
NBK_PLATFORM_API FARPROC WINAPI GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
NBK_PLATFORM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

NBK_PLATFORM_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                                int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                                LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
NBK_PLATFORM_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                                int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);

NBK_PLATFORM_API int WINAPI lstrlenW(LPCWSTR lpString);
NBK_PLATFORM_API int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
NBK_PLATFORM_API int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
NBK_PLATFORM_API LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
NBK_PLATFORM_API LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
NBK_PLATFORM_API LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
// Formats %s (wide string), %ld/%d/%u/%lu, %x/%X/%lx, %c and %%; at most 1024
// characters including the terminator, as on the device.
NBK_PLATFORM_API int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
NBK_PLATFORM_API int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);

// Synchronisation. A critical section is recursive for its owning thread, as
// on the device; the stand-in keeps a mutex of the build machine inside it.
typedef struct _CRITICAL_SECTION {
    alignas(8) BYTE Opaque[64];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

NBK_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
NBK_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
NBK_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
NBK_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
NBK_PLATFORM_API LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);
NBK_PLATFORM_API LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value);
// Gives up the rest of the time slice (0) or waits `dwMilliseconds`.
NBK_PLATFORM_API void WINAPI Sleep(DWORD dwMilliseconds);

// Files below the device root (see platform/device.h): what the module
// needs to write a whole file.
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

NBK_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                           LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
NBK_PLATFORM_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                       LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
NBK_PLATFORM_API BOOL WINAPI FlushFileBuffers(HANDLE hFile);
NBK_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE hObject);

NBK_PLATFORM_API DWORD WINAPI GetTickCount(void);
NBK_PLATFORM_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
NBK_PLATFORM_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
NBK_PLATFORM_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
NBK_PLATFORM_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
