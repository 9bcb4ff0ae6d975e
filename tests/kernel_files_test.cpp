// Files of the device below the device root, as the module writes them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/hooks.h"
#include "platform/win32.h"
#include "tests/fixtures/recording_inner/module_driver.h"

namespace {

// Writes files through the Win32 calls and reads them back through the host's file system, so the
// result of a call is compared with the real content. Contents opens the host path behind a device
// path and gives an empty string when that file cannot be opened. One test then covers
// replacement, refused opens with their error codes, and handles that are closed or opened without
// write access.
std::string Contents(LPCWSTR devicePath) {
    std::ifstream in(DeviceHostPath(devicePath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Write(LPCWSTR path, DWORD disposition, const std::string& bytes) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr) && written == bytes.size();
    // Flush and close stand left of && ok so that they run even after a failed write; the other
    // way round the handle would stay open.
    ok = FlushFileBuffers(file) && ok;
    return CloseHandle(file) && ok;
}

TEST(KernelFiles, WritingReplacesOrRefusesAsTheDeviceDoes) {
    // At 16 bytes it is longer than "second", so a leftover tail would show in the content read
    // back.
    ASSERT_TRUE(Write(u"\\Temp\\kernel_files.bin", CREATE_ALWAYS, std::string("first and longer", 16)));
    ASSERT_TRUE(Write(u"\\temp\\KERNEL_FILES.BIN", CREATE_ALWAYS, "second"));
    EXPECT_EQ(Contents(u"\\Temp\\kernel_files.bin"), "second") << "replaced whole, found whatever the letter case";
    EXPECT_FALSE(Write(u"\\Temp\\kernel_files.bin", CREATE_NEW, "x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);

    struct Case {
        const char* what;
        const char16_t* path;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {"folder missing", u"\\NoSuchFolder\\x.bin", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"file missing", u"\\Temp\\absent.bin", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"a folder, not a file", u"\\Temp", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"out of the device root", u"\\..\\escape.bin", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"no such disposition", u"\\Temp\\x.bin", 9, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clears the code of the round before, so each expected code must come from this open.
        SetLastError(0);
        HANDLE file = CreateFileW((LPCWSTR)c.path, GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // A handle that is not open is refused, also once closed.
    HANDLE file = CreateFileW(u"\\Temp\\kernel_files.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(file));
    // Starts nonzero so that the check for 0 proves the refused write cleared the count.
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // Opened for reading only, it takes no writes.
    file = CreateFileW(u"\\Temp\\kernel_files.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(file);
    // The refused opens and writes above must have left the content alone.
    EXPECT_EQ(Contents(u"\\Temp\\kernel_files.bin"), "second");
}

}  // namespace
