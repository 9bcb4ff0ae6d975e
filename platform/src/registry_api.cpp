// The Reg*W operations over the registry's storage. Open keys are handle
// objects of this library; the predefined hives are the documented constants.
// As on Windows CE, the access mask, options, class and security attributes
// are accepted and not enforced.
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/registry.h"
#include "registry_store.h"

namespace {

constexpr DWORD kHandleMagic = 0x4E424B52;  // "NBKR"

// An HKEY for an opened key is a pointer to one of these. It holds the key's id, not its path, and
// the store generation in which that id was valid.
struct RegistryKeyHandle {
    DWORD Magic;
    RegistryKeyId Key;
    uint64_t Generation;
};

// Guards the handle table and the handles in it. Where both are needed, the registry lock is taken
// first and this mutex second; keep that order to avoid a deadlock. The mutex is not destroyed, so
// calls made during program exit can still use it.
std::mutex& HandleMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The set of live handles. Membership is what makes an HKEY valid, so a handle has to be entered
// on creation and removed before it is freed.
std::unordered_set<RegistryKeyHandle*>& Handles() {
    static auto* handles = new std::unordered_set<RegistryKeyHandle*>;
    return *handles;
}

// Asks the hook whether the named operation should fail. Callers test the result as a condition,
// so a hook that answers yes but leaves the error at 0 lets the call go on.
LONG CheckFault(const char* operation) {
    DWORD error = 0;
    return NbkShouldFail(operation, &error) ? (LONG)error : ERROR_SUCCESS;
}

// A view of the caller's own characters, not a copy. Null and "" both become an empty name, which
// for a value means the default one.
std::u16string_view Text(LPCWSTR text) { return text ? std::u16string_view(text) : std::u16string_view(); }

// The key an HKEY stands for, without looking into the store: *opened tells
// a handle from a hive. A handle from another device root, a closed handle
// or a value that never was a handle is refused.
LONG ResolveHandle(const RegistryLock& lock, HKEY hKey, RegistryKeyId* key, bool* opened) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    // Hives are recognised first because they are constants, not pointers to a RegistryKeyHandle.
    RegistryKeyId root = RegistryHiveRoot(hKey);
    *opened = root == 0;
    if (root != 0) {
        *key = root;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(HandleMutex());
    auto* handle = (RegistryKeyHandle*)hKey;
    // The order matters: count compares just the pointer's value, so Magic is read only once the
    // table has shown that the memory is a live handle.
    if (hKey == nullptr || Handles().count(handle) == 0 || handle->Magic != kHandleMagic) {
        return ERROR_INVALID_HANDLE;
    }
    // An id belongs to the store it came from. After the generation changes, the same number could
    // mean another key or none, so the handle is refused.
    if (handle->Generation != lock.Generation()) return ERROR_INVALID_HANDLE;
    *key = handle->Key;
    return ERROR_SUCCESS;
}

// The same, and a key deleted since it was opened reports ERROR_KEY_DELETED.
LONG ResolveKey(const RegistryLock& lock, HKEY hKey, RegistryKeyId* key) {
    bool opened = false;
    LONG result = ResolveHandle(lock, hKey, key, &opened);
    // Hives return here without a look at the store; only an opened key needs the existence check
    // below.
    if (result != ERROR_SUCCESS || !opened) return result;
    return RegistryKeyExists(lock, *key);
}

LONG NewHandle(const RegistryLock& lock, RegistryKeyId key, PHKEY result) {
    // The nothrow form turns a failed allocation into an error code instead of an exception
    // crossing the API. The caller's lock must still be held, so that Generation matches the store
    // the key was found in.
    auto* handle = new (std::nothrow) RegistryKeyHandle{kHandleMagic, key, lock.Generation()};
    if (handle == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::mutex> guard(HandleMutex());
    // Entered in the table before the caller receives the pointer, so the handle is usable as soon
    // as it is visible.
    Handles().insert(handle);
    *result = (HKEY)handle;
    return ERROR_SUCCESS;
}

// Hands out a value's data as RegQueryValueExW and RegEnumValueW do: a size
// query with no buffer, ERROR_MORE_DATA with the needed size when the buffer
// is too small.
LONG CopyValueData(const std::vector<BYTE>& data, LPBYTE lpData, LPDWORD lpcbData) {
    DWORD size = (DWORD)data.size();
    // Without a buffer this is a size query and succeeds even if lpcbData is null too.
    if (lpData == nullptr) {
        if (lpcbData != nullptr) *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // With a buffer lpcbData must not be null, which the caller checks beforehand. A 10-byte value
    // and a 4-byte buffer give ERROR_MORE_DATA with *lpcbData set to 10 and nothing copied.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for a size
    // of 0.
    if (size > 0) std::memcpy(lpData, data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name with its terminator into a buffer of *capacity characters;
// *capacity becomes the name's length without the terminator.
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD capacity) {
    // A 5-character name needs a capacity of 6 and reports 5 back. When it does not fit, neither
    // the buffer nor *capacity changes, so the caller does not learn the size needed.
    if ((size_t)*capacity < name.size() + 1) return ERROR_MORE_DATA;
    for (size_t i = 0; i < name.size(); ++i) buffer[i] = name[i];
    buffer[name.size()] = 0;
    *capacity = (DWORD)name.size();
    return ERROR_SUCCESS;
}

}  // namespace

NBK_PLATFORM_API LONG WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                             DWORD dwOptions, REGSAM samDesired,
                                             LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                             LPDWORD lpdwDisposition) {
    (void)Reserved, (void)lpClass, (void)dwOptions, (void)samDesired, (void)lpSecurityAttributes;
    // Cleared before anything can fail, so that each error return leaves a null handle and not the
    // caller's old value.
    if (phkResult != nullptr) *phkResult = nullptr;
    if (LONG fault = CheckFault("RegCreateKeyExW")) return fault;
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    RegistryLock lock;
    // The write transaction opens before the parent is resolved, so the check that it exists and
    // the creation below it belong together.
    RegistryTransaction write(lock, RegistryTransaction::Write);
    if (write.Status() != ERROR_SUCCESS) return write.Status();
    RegistryKeyId parent = 0;
    LONG result = ResolveKey(lock, hKey, &parent);
    if (result != ERROR_SUCCESS) return result;
    RegistryKeyId key = 0;
    bool created = false;
    result = RegistryCreateKey(lock, parent, Text(lpSubKey), &key, &created);
    if (result == ERROR_SUCCESS) result = write.Commit();
    // The handle is made only after the commit, so none can refer to a key that was not stored. If
    // this step fails, the key nevertheless stays created.
    if (result == ERROR_SUCCESS) result = NewHandle(lock, key, phkResult);
    // The disposition is written only on full success; on an error the caller's variable is left
    // alone.
    if (result == ERROR_SUCCESS && lpdwDisposition != nullptr) {
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return result;
}

NBK_PLATFORM_API LONG WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                           PHKEY phkResult) {
    (void)ulOptions, (void)samDesired;
    if (phkResult != nullptr) *phkResult = nullptr;
    if (LONG fault = CheckFault("RegOpenKeyExW")) return fault;
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    RegistryLock lock;
    RegistryReadScope snapshot(lock);
    RegistryKeyId parent = 0;
    bool opened = false;
    // Uses ResolveHandle, not ResolveKey, so an opened parent is not checked here on its own; the
    // flag selects the lookup made for a parent that came from a handle.
    LONG result = ResolveHandle(lock, hKey, &parent, &opened);
    RegistryKeyId key = 0;
    if (result == ERROR_SUCCESS) {
        result = opened ? RegistryFindKeyBelowOpenKey(lock, parent, Text(lpSubKey), &key)
                        : RegistryFindKey(lock, parent, Text(lpSubKey), &key);
    }
    if (result == ERROR_SUCCESS) result = NewHandle(lock, key, phkResult);
    return result;
}

NBK_PLATFORM_API LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                              LPBYTE lpData, LPDWORD lpcbData) {
    (void)lpReserved;
    if (LONG fault = CheckFault("RegQueryValueExW")) return fault;
    // A buffer without a size cannot be filled within bounds. Both null is allowed, for a caller
    // that asks only for the type or whether the value exists.
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    std::u16string_view name = Text(lpValueName);
    // The name is checked before the lock is taken, so a bad name is reported even if hKey is bad
    // as well.
    if (LONG invalid = RegistryCheckValueName(name)) return invalid;
    RegistryLock lock;
    // One statement: its own snapshot, no transaction around it.
    RegistryReadScope snapshot(lock, true);
    RegistryKeyId key = 0;
    bool opened = false;
    LONG result = ResolveHandle(lock, hKey, &key, &opened);
    if (result != ERROR_SUCCESS) return result;
    // The opened flag goes along because the key's existence has not been checked here, and the
    // caller's buffers are passed straight through without an intermediate copy.
    return RegistryQueryValue(lock, key, opened, name, lpType, lpData, lpcbData);
}

NBK_PLATFORM_API LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                            const BYTE* lpData, DWORD cbData) {
    (void)Reserved;
    if (LONG fault = CheckFault("RegSetValueExW")) return fault;
    // Null data is accepted with a size of 0, which sets an empty value.
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    std::u16string_view name = Text(lpValueName);
    if (LONG invalid = RegistryCheckValueName(name)) return invalid;
    RegistryLock lock;
    RegistryTransaction write(lock, RegistryTransaction::Write);
    if (write.Status() != ERROR_SUCCESS) return write.Status();
    RegistryKeyId key = 0;
    LONG result = ResolveKey(lock, hKey, &key);
    // Each step runs only if the one before succeeded, so the commit is reached only after a
    // resolved key and a stored value. An early return leaves the transaction uncommitted.
    if (result == ERROR_SUCCESS) result = RegistrySetValue(lock, key, name, dwType, lpData, cbData);
    if (result == ERROR_SUCCESS) result = write.Commit();
    return result;
}

NBK_PLATFORM_API LONG WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    if (LONG fault = CheckFault("RegDeleteValueW")) return fault;
    std::u16string_view name = Text(lpValueName);
    if (LONG invalid = RegistryCheckValueName(name)) return invalid;
    RegistryLock lock;
    RegistryTransaction write(lock, RegistryTransaction::Write);
    if (write.Status() != ERROR_SUCCESS) return write.Status();
    RegistryKeyId key = 0;
    LONG result = ResolveKey(lock, hKey, &key);
    // Unlike a deletion in a .reg import, a missing value is not turned into success here; the
    // store's error goes back to the caller.
    if (result == ERROR_SUCCESS) result = RegistryDeleteValue(lock, key, name);
    if (result == ERROR_SUCCESS) result = write.Commit();
    return result;
}

NBK_PLATFORM_API LONG WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (LONG fault = CheckFault("RegDeleteKeyW")) return fault;
    // A hive, or the key behind a handle, is never deleted through an empty
    // subkey name.
    if (lpSubKey == nullptr || lpSubKey[0] == 0) return ERROR_INVALID_PARAMETER;
    RegistryLock lock;
    RegistryTransaction write(lock, RegistryTransaction::Write);
    if (write.Status() != ERROR_SUCCESS) return write.Status();
    RegistryKeyId parent = 0;
    LONG result = ResolveKey(lock, hKey, &parent);
    RegistryKeyId key = 0;
    // The subkey may not exist; that error is returned and nothing is deleted or committed.
    if (result == ERROR_SUCCESS) result = RegistryFindKey(lock, parent, Text(lpSubKey), &key);
    // No check for subkeys is made before the tree delete. Open handles to the deleted key stay in
    // the table and must still be closed with RegCloseKey.
    if (result == ERROR_SUCCESS) result = RegistryDeleteTree(lock, key);
    if (result == ERROR_SUCCESS) result = write.Commit();
    return result;
}

NBK_PLATFORM_API LONG WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                           LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                           PFILETIME lpftLastWriteTime) {
    (void)lpReserved;
    if (LONG fault = CheckFault("RegEnumKeyExW")) return fault;
    if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
    RegistryLock lock;
    RegistryReadScope snapshot(lock);
    RegistryKeyId key = 0;
    LONG result = ResolveKey(lock, hKey, &key);
    RegistrySubkeyRecord subkey{};
    if (result == ERROR_SUCCESS) result = RegistryEnumSubkey(lock, key, dwIndex, &subkey);
    // The name is copied first, so a buffer that is too small returns before the class and time
    // outputs are touched, and the caller can repeat the same index.
    if (result == ERROR_SUCCESS) result = CopyName(subkey.Name, lpName, lpcchName);
    if (result != ERROR_SUCCESS) return result;
    // Keys carry no class here.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
    // A length of 0 matches the empty class, and is set even when no class buffer was given.
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = subkey.LastWrite;
    return ERROR_SUCCESS;
}

NBK_PLATFORM_API LONG WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                           LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    (void)lpReserved;
    if (LONG fault = CheckFault("RegEnumValueW")) return fault;
    if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    RegistryLock lock;
    RegistryReadScope snapshot(lock);
    RegistryKeyId key = 0;
    LONG result = ResolveKey(lock, hKey, &key);
    RegistryValueRecord value{};
    if (result == ERROR_SUCCESS) result = RegistryEnumValue(lock, key, dwIndex, &value);
    // If the name does not fit, the type and data outputs are left untouched.
    if (result == ERROR_SUCCESS) result = CopyName(value.Name, lpValueName, lpcchValueName);
    if (result != ERROR_SUCCESS) return result;
    if (lpType != nullptr) *lpType = value.Type;
    // When only the data does not fit, the name and type are already written and *lpcchValueName
    // holds the name's length, one less than the capacity it needs. A caller must reset it before
    // trying again.
    return CopyValueData(value.Data, lpData, lpcbData);
}

// Counts handles not yet closed, including those whose key was deleted or whose generation has
// passed, since only RegCloseKey removes an entry.
NBK_PLATFORM_API DWORD NbkRegOpenHandleCount(void) {
    std::lock_guard<std::mutex> guard(HandleMutex());
    return (DWORD)Handles().size();
}

NBK_PLATFORM_API LONG WINAPI RegCloseKey(HKEY hKey) {
    // An injected fault returns before anything is released, so the handle stays open and can be
    // closed again.
    if (LONG fault = CheckFault("RegCloseKey")) return fault;
    // Closing a hive does nothing and succeeds, as there is no handle object behind it.
    if (RegistryHiveRoot(hKey) != 0) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> guard(HandleMutex());
    auto* handle = (RegistryKeyHandle*)hKey;
    // erase tests and removes in one step under the mutex. If two threads close the same handle,
    // one frees it and the other gets ERROR_INVALID_HANDLE. The registry lock is not taken, so
    // handles of an earlier generation can be closed too.
    if (hKey == nullptr || Handles().erase(handle) == 0) return ERROR_INVALID_HANDLE;
    handle->Magic = 0;
    delete handle;
    return ERROR_SUCCESS;
}
