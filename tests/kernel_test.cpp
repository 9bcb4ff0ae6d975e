// Kernel services of the platform stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/hooks.h"
#include "platform/win32.h"

namespace {

// Checks the Win32 calls one area at a time: text formatting and conversion, device paths, module
// loading, injected faults, the per-thread error code and locking. HostPath turns a refused device
// path into an empty string, so tests can compare accepted and refused paths alike. Folders below
// the device root may already exist when a test runs, so creating them again is accepted.
std::string HostPath(LPCWSTR devicePath) {
    char buffer[4096];
    if (!NbkDevicePathToHost(devicePath, buffer, sizeof(buffer))) return std::string();
    return buffer;
}

// The buffer is larger than the 1024 characters that wvsprintfW can fill, terminator included.
std::u16string Format(LPCWSTR format, ...) {
    WCHAR buffer[1100];
    va_list args;
    va_start(args, format);
    wvsprintfW(buffer, format, args);
    va_end(args);
    return buffer;
}

TEST(Formatting, KeyPathConversions) {
    EXPECT_EQ(Format(TEXT("%s\\%s"), TEXT("SOFTWARE\\A"), TEXT("Office")), u"SOFTWARE\\A\\Office");
    EXPECT_EQ(Format(TEXT("Certificate.%ld"), (LONG)17), u"Certificate.17");
    EXPECT_EQ(Format(TEXT("%ld|%d|%u"), (LONG)-5, 0, 4000000000u), u"-5|0|4000000000");
    EXPECT_EQ(Format(TEXT("%04x|%X|%5d|%-3d|"), 0x2au, 0xBEEFu, 42, 7), u"002a|BEEF|   42|7  |");
    EXPECT_EQ(Format(TEXT("100%% %c"), (int)u'Z'), u"100% Z");
}

TEST(Formatting, OutputStopsAtTheDeviceLimit) {
    // 2000 characters are cut to 1023 plus a null at index 1023. The buffer has room beyond that,
    // so the limit comes from the call and not from its size.
    std::u16string longText(2000, u'x');
    WCHAR buffer[1100];
    int written = wsprintfW(buffer, TEXT("%s"), longText.c_str());
    EXPECT_EQ(written, 1023);
    EXPECT_EQ(buffer[1023], 0);
}

TEST(CodePages, AnsiIsUtf8ByDefaultAndRoundTrips) {
    const WCHAR text[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    char narrow[32];
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof(narrow), nullptr, nullptr);
    // One byte for A, two for U+00E9, three for U+20AC, four for the surrogate pair and one for
    // the null, 11 in all.
    ASSERT_EQ(n, 1 + 2 + 3 + 4 + 1);
    EXPECT_EQ(std::string(narrow), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), n);
    WCHAR back[16];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, narrow, -1, back, 16), 6);
    EXPECT_EQ(std::memcmp(back, text, sizeof(text)), 0);
}

TEST(CodePages, RefusesWhatDoesNotFitAndReplacesBrokenInput) {
    char small[2];
    SetLastError(0);
    // Three letters and the null need 4 bytes, the buffer has 2.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, TEXT("abc"), -1, small, sizeof(small), nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    const WCHAR lonelySurrogate[] = {0xD800, u'a', 0};
    char narrow[16];
    // The unpaired surrogate becomes U+FFFD, three bytes, followed by a and the null: 5.
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lonelySurrogate, -1, narrow, sizeof(narrow), nullptr, nullptr), 5);
    EXPECT_EQ(std::string(narrow), "\xEF\xBF\xBD" "a");

    WCHAR wide[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC0\x80", 2, wide, 8), 2);  // overlong: two replacements
    EXPECT_EQ(wide[0], 0xFFFD);
    // With the flag, broken input fails the call and is not replaced.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 8 /* MB_ERR_INVALID_CHARS */, "\xFF", 1, wide, 8), 0);
}

TEST(WideStrings, CompareCopyAndFoldCase) {
    EXPECT_EQ(lstrlenW(TEXT("Nimbrook")), 8);
    EXPECT_EQ(lstrcmpW(TEXT("EAP"), TEXT("EAP")), 0);
    EXPECT_NE(lstrcmpW(TEXT("EAP"), TEXT("eap")), 0);
    EXPECT_EQ(lstrcmpiW(TEXT("Comm\\EAP"), TEXT("COMM\\eap")), 0);
    EXPECT_LT(lstrcmpiW(TEXT("abc"), TEXT("ABD")), 0);
    WCHAR buffer[5];
    // The count of 5 includes the terminator, so four letters are kept.
    lstrcpynW(buffer, TEXT("truncated"), 5);
    EXPECT_EQ(std::u16string(buffer), u"trun");
}

TEST(DeviceFiles, PathsStayBelowTheRoot) {
    std::string root = NbkGetDeviceRoot();
    EXPECT_EQ(HostPath(TEXT("\\Windows\\md5.dll")), root + "/Windows/md5.dll");
    EXPECT_EQ(HostPath(TEXT("\\Temp\\\\tv.cer")), root + "/Temp/tv.cer");
    // One step up from Temp is the root, the second would leave it.
    EXPECT_EQ(HostPath(TEXT("\\Temp\\..\\..\\etc\\passwd")), "");
    // A forward slash is refused, since on the host it would split the name into two.
    EXPECT_EQ(HostPath(TEXT("\\Temp\\a/b")), "");
}

TEST(DeviceFiles, LetterCaseOfExistingEntriesIsIgnored) {
    std::string root = NbkGetDeviceRoot();
    ASSERT_EQ(mkdir((root + "/Windows").c_str(), 0700) == 0 || errno == EEXIST, true);
    std::ofstream(root + "/Windows/Probe.txt") << "x";
    EXPECT_EQ(HostPath(TEXT("\\WINDOWS\\probe.TXT")), root + "/Windows/Probe.txt");
}

typedef LONG (*CountFn)();
typedef HMODULE (*LoadFn)(LPCWSTR);

TEST(Modules, DllMainSeesOneAttachAndOneDetach) {
    HMODULE first = LoadLibraryW(TEXT("loader_probe.dll"));
    ASSERT_NE(first, nullptr) << GetLastError();
    HMODULE second = LoadLibraryW(TEXT("loader_probe.dll"));
    EXPECT_EQ(first, second);
    auto attaches = (CountFn)(void (*)(void))GetProcAddressW(first, TEXT("ProbeAttachCount"));
    ASSERT_NE(attaches, nullptr);
    EXPECT_EQ(attaches(), 1);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(Modules, MissingModulesAndExportsReportTheirCodes) {
    EXPECT_EQ(LoadLibraryW(TEXT("no_such_module.dll")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(TEXT("\\Windows\\..\\..\\loader_probe.dll")), nullptr);
    HMODULE module = LoadLibraryW(TEXT("loader_probe.dll"));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddressW(module, TEXT("NoSuchExport")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    FreeLibrary(module);
}

TEST(Modules, DevicePathsLoadFromBelowTheRoot) {
    HMODULE probe = LoadLibraryW(TEXT("loader_probe.dll"));
    ASSERT_NE(probe, nullptr);
    WCHAR builtPath[1024];
    ASSERT_GT(GetModuleFileNameW(probe, builtPath, 1024), 0u);
    std::string root = NbkGetDeviceRoot();
    mkdir((root + "/Windows").c_str(), 0700);
    char source[1024];
    WideCharToMultiByte(CP_UTF8, 0, builtPath, -1, source, sizeof(source), nullptr, nullptr);
    std::ifstream in(source, std::ios::binary);
    std::ofstream(root + "/Windows/probe_copy.dll", std::ios::binary) << in.rdbuf();
    FreeLibrary(probe);

    HMODULE copy = LoadLibraryW(TEXT("\\Windows\\probe_copy.dll"));
    ASSERT_NE(copy, nullptr) << GetLastError();
    // A bare name asked for by the copy is found beside it, in \Windows.
    auto load = (LoadFn)(void (*)(void))GetProcAddressW(copy, TEXT("ProbeLoad"));
    HMODULE again = load(TEXT("probe_copy.dll"));
    EXPECT_EQ(again, copy);
    FreeLibrary(again);
    FreeLibrary(copy);
}

TEST(FaultHooks, FailTheChosenCallOnce) {
    // The last argument lets one call pass first: allocation one succeeds, two fails with the
    // given code, three succeeds again.
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
    HLOCAL first = LocalAlloc(LPTR, 16);
    EXPECT_NE(first, nullptr);
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LPTR, 16), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    HLOCAL third = LocalAlloc(LPTR, 16);
    EXPECT_NE(third, nullptr);
    LocalFree(first);
    LocalFree(third);
    NbkClearFaults();
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(1234);
    DWORD seen = 0;
    std::thread other([&] {
        SetLastError(5);
        seen = GetLastError();
    });
    // join makes the write to seen visible here, so reading it needs no lock.
    other.join();
    EXPECT_EQ(seen, 5u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Synchronisation, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);  // the owner enters again without waiting
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    long counter = 0;  // not atomic: only the section keeps increments whole
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&section);
                long seen = counter;
                // Yielding between read and write invites other threads in, so a lock that did not
                // exclude them would lose increments and the total would miss 4 * 20000 = 80000.
                std::this_thread::yield();
                counter = seen + 1;
                LeaveCriticalSection(&section);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(80000, counter);
    DeleteCriticalSection(&section);
}

TEST(Synchronisation, InterlockedOperationsReturnThePreviousValue) {
    LONG value = 5;
    // The arguments are target, new value and expected value: 4 is not 5, so 9 is not stored.
    EXPECT_EQ(5, InterlockedCompareExchange(&value, 9, 4));  // no match: unchanged
    EXPECT_EQ(5, value);
    EXPECT_EQ(5, InterlockedCompareExchange(&value, 9, 5));
    EXPECT_EQ(9, value);
    EXPECT_EQ(9, InterlockedExchange(&value, 2));
    EXPECT_EQ(2, value);
}

}  // namespace
