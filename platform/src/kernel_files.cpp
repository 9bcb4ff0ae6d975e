// Files of the device's file system, kept below the device root. A handle is
// an open host file descriptor; the device's file system ignores letter case
// and has no other root, which NbkDevicePathToHost provides.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/device.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Serves the device's file calls with POSIX descriptors kept in one process-wide table.
// CreateFileW maps the device path to a host path, opens it and enters the descriptor under a
// fresh handle value. WriteFile and FlushFileBuffers copy that entry out by handle, and
// CloseHandle removes it and closes the descriptor. One mutex guards the table and the handle
// counter, and it is not held while data is written or synced. Failures set the last error and
// return INVALID_HANDLE_VALUE or FALSE.
struct OpenFile {
    int Descriptor;
    bool Writable;
};

std::mutex g_lock;
// Guarded by g_lock. Values come from this counter, not from the descriptor, so the next file gets
// a new handle (0x51000, then 0x51004) even when the host reuses a descriptor number.
ULONG_PTR g_nextHandle = 0x00051000;

// The table is allocated once and not freed, so it stays usable while static objects are destroyed
// at exit. Callers hold g_lock for as long as they use the reference or an iterator.
std::unordered_map<ULONG_PTR, OpenFile>& Files() {
    static auto* files = new std::unordered_map<ULONG_PTR, OpenFile>();
    return *files;
}

// Hands out a copy, so the caller can do slow I/O after the lock is released. *file stays unset
// when the result is false.
bool Find(HANDLE handle, OpenFile* file) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = Files().find((ULONG_PTR)handle);
    if (found == Files().end()) return false;
    *file = found->second;
    return true;
}

DWORD ErrorOf(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    // Causes without a case above, ENOSPC for example, end up here, also when they come from open.
    default: return ERROR_WRITE_FAULT;
    }
}

HANDLE Failed(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL Refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

NBK_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                           LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    DWORD error = 0;
    if (NbkShouldFail("CreateFileW", &error)) return Failed(error);
    char host[4096];
    if (lpFileName == nullptr || !NbkDevicePathToHost(lpFileName, host, sizeof(host))) return Failed(ERROR_PATH_NOT_FOUND);
    bool readable = (dwDesiredAccess & GENERIC_READ) != 0;
    bool writable = (dwDesiredAccess & GENERIC_WRITE) != 0;
    // With neither access right the file is opened read-only.
    int flags = readable && writable ? O_RDWR : writable ? O_WRONLY : O_RDONLY;
    switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: return Failed(ERROR_INVALID_PARAMETER);
    }
    // POSIX leaves O_TRUNC with O_RDONLY undefined, so CREATE_ALWAYS and TRUNCATE_EXISTING need
    // GENERIC_WRITE. The test comes before open, so a refused call leaves the file untouched.
    if ((flags & O_TRUNC) != 0 && !writable) return Failed(ERROR_INVALID_PARAMETER);
    int descriptor = open(host, flags | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        // A missing folder on the way is a missing path, as on the device.
        int cause = errno;
        // With O_CREAT a missing file would have been created, so ENOENT points at a folder.
        // Without it, as for OPEN_EXISTING, the same cause becomes ERROR_FILE_NOT_FOUND.
        if (cause == ENOENT && (flags & O_CREAT) != 0) return Failed(ERROR_PATH_NOT_FOUND);
        return Failed(ErrorOf(cause));
    }
    struct stat info;
    // open succeeds on a directory when only reading is asked for, so the type is checked on the
    // descriptor itself.
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(descriptor);
        return Failed(ERROR_ACCESS_DENIED);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    ULONG_PTR handle = g_nextHandle;
    g_nextHandle += 4;
    Files()[handle] = OpenFile{descriptor, writable};
    return (HANDLE)handle;
}

NBK_PLATFORM_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                       LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    DWORD error = 0;
    if (NbkShouldFail("WriteFile", &error)) return Refuse(error);
    OpenFile file;
    if (!Find(hFile, &file) || lpOverlapped != nullptr) return Refuse(ERROR_INVALID_HANDLE);
    if (!file.Writable) return Refuse(ERROR_ACCESS_DENIED);
    if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) return Refuse(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written. A length of 0 skips it and succeeds.
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = write(file.Descriptor, (const char*)lpBuffer + done, nNumberOfBytesToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Bytes written before the failure are still reported to the caller.
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            return Refuse(ERROR_WRITE_FAULT);
        }
        done += (DWORD)n;
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    OpenFile file;
    if (!Find(hFile, &file)) return Refuse(ERROR_INVALID_HANDLE);
    // fsync gives EINVAL for a descriptor that cannot be synced; that counts as success.
    if (fsync(file.Descriptor) != 0 && errno != EINVAL) return Refuse(ERROR_WRITE_FAULT);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE hObject) {
    int descriptor = -1;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto found = Files().find((ULONG_PTR)hObject);
        if (found == Files().end()) return Refuse(ERROR_INVALID_HANDLE);
        descriptor = found->second.Descriptor;
        // Removed under the lock before the close, so of two threads closing the same handle just
        // one gets the descriptor.
        Files().erase(found);
    }
    close(descriptor);
    return TRUE;
}
