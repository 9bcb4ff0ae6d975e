// The registry's storage: keys and typed values of every hive in one SQLite
// database under the device root. Shared by the Reg*W operations and the
// .reg import and export. Every function below expects a RegistryLock to be
// held by the caller; it is passed to make that visible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sdk/registry.h"
#include "platform/sdk/types.h"

// The real registry's limits: a key name component of at most 255
// characters, a tree at most 512 levels deep below its hive, a value name of
// at most 16,383 characters. No name holds a NUL character.
constexpr size_t kRegistryMaxKeyName = 255;
constexpr size_t kRegistryMaxDepth = 512;
constexpr size_t kRegistryMaxValueName = 16383;

// Key ids are never reused, so a handle to a deleted key cannot reach a key
// made later in its place.
typedef int64_t RegistryKeyId;

struct RegistryValueRecord {
    std::u16string Name;
    DWORD Type;
    std::vector<BYTE> Data;
};

struct RegistrySubkeyRecord {
    RegistryKeyId Id;
    std::u16string Name;
    FILETIME LastWrite;
};

// Holds the registry's process-wide lock, with the database of the current
// device root open. The database is opened on first use, reopened when the
// device root changes, and opened afresh in a forked child.
class RegistryLock {
public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    // ERROR_SUCCESS, or why the database could not be opened.
    LONG Status() const { return status_; }
    // Changes whenever a different database is opened; handles carry it so
    // that a handle of an earlier device root is refused.
    uint64_t Generation() const;

private:
    LONG status_;
};

// A transaction: a write takes the database's write lock at once (waiting
// for another process if needed). Nested inside an enclosing transaction it
// becomes a savepoint of it. Rolled back unless committed.
class RegistryTransaction {
public:
    enum Mode { Read, Write };
    RegistryTransaction(const RegistryLock& lock, Mode mode);
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    LONG Status() const { return status_; }
    LONG Commit();

private:
    LONG status_;
    bool nested_;
    bool open_;
};

// The reads of one registry operation in one snapshot of the database: one
// read lock of the store instead of one per statement, taken only when the
// store is read. Begun in no transaction, the operation may be answered from
// what this process read before, as long as no process has begun a write of
// the store since (a counter shared by all of them tells).
class RegistryReadScope {
public:
    // `oneStatement`: the operation reads at most one statement, which has a
    // snapshot of its own.
    explicit RegistryReadScope(const RegistryLock& lock, bool oneStatement = false);
    ~RegistryReadScope();
    RegistryReadScope(const RegistryReadScope&) = delete;
    RegistryReadScope& operator=(const RegistryReadScope&) = delete;

private:
    bool open_;
};

// A mark of the store's whole content for keeping what was read from it:
// two equal marks (with the same generation) taken outside any transaction
// or snapshot of this process tell that no process wrote the store in
// between, committed or rolled back. False when no such mark can be had now.
bool RegistryChangeMark(const RegistryLock& lock, uint64_t* generation, uint64_t* mark);

// The root key of a predefined hive, 0 for any other handle value.
RegistryKeyId RegistryHiveRoot(HKEY hive);
// The documented name of a predefined hive ("HKEY_LOCAL_MACHINE"), or null.
const char16_t* RegistryHiveName(HKEY hive);
// The predefined hive of that name (any letter case), or null.
HKEY RegistryHiveByName(const std::u16string& name);

// Checks a relative key path: at most kRegistryMaxDepth components of 1 to
// kRegistryMaxKeyName characters without NUL, separated by single
// backslashes; one trailing backslash is allowed. Returns ERROR_BAD_PATHNAME
// or ERROR_INVALID_PARAMETER otherwise.
LONG RegistrySplitPath(std::u16string_view path, std::vector<std::u16string>* components);
// ERROR_INVALID_PARAMETER for a value name the registry cannot hold.
LONG RegistryCheckValueName(std::u16string_view name);

// ERROR_SUCCESS when the key exists, ERROR_KEY_DELETED when it does not.
LONG RegistryKeyExists(const RegistryLock& lock, RegistryKeyId key);
// Finds the key at `path` below `parent` (an empty path is `parent` itself);
// ERROR_FILE_NOT_FOUND when some component is missing.
LONG RegistryFindKey(const RegistryLock& lock, RegistryKeyId parent, std::u16string_view path, RegistryKeyId* key);
// The same for a `parent` that may have been deleted since it was opened: then
// ERROR_KEY_DELETED, whatever the path. Its existence is checked in the same
// statement as the path's first component.
LONG RegistryFindKeyBelowOpenKey(const RegistryLock& lock, RegistryKeyId parent, std::u16string_view path,
                                 RegistryKeyId* key);
// Finds or makes the key and every missing key on the way to it. *created
// tells whether the last one is new; a key deeper than kRegistryMaxDepth
// below its hive is refused with ERROR_INVALID_PARAMETER. Needs a write
// transaction.
LONG RegistryCreateKey(const RegistryLock& lock, RegistryKeyId parent, std::u16string_view path,
                       RegistryKeyId* key, bool* created);
// Removes a key with all its subkeys and values. Needs a write transaction.
LONG RegistryDeleteTree(const RegistryLock& lock, RegistryKeyId key);

// A value's data handed out as RegQueryValueExW does, in one statement: a
// size query when `buffer` is null, ERROR_MORE_DATA with the needed size in
// *size when *size is too small, else the data copied; *type is set whenever
// the value exists. ERROR_FILE_NOT_FOUND when the key has no value of that
// name; with `keyMayBeGone`, ERROR_KEY_DELETED for a key deleted since it
// was opened.
LONG RegistryQueryValue(const RegistryLock& lock, RegistryKeyId key, bool keyMayBeGone, std::u16string_view name,
                        DWORD* type, BYTE* buffer, DWORD* size);
// Needs a write transaction.
LONG RegistrySetValue(const RegistryLock& lock, RegistryKeyId key, std::u16string_view name, DWORD type,
                      const BYTE* data, DWORD size);
// ERROR_FILE_NOT_FOUND when there is no such value. Needs a write transaction.
LONG RegistryDeleteValue(const RegistryLock& lock, RegistryKeyId key, std::u16string_view name);

// Subkeys in the order of their names ignoring case; values in the order in
// which they were first set. ERROR_NO_MORE_ITEMS past the last one.
LONG RegistryEnumSubkey(const RegistryLock& lock, RegistryKeyId key, DWORD index, RegistrySubkeyRecord* subkey);
LONG RegistryEnumValue(const RegistryLock& lock, RegistryKeyId key, DWORD index, RegistryValueRecord* value);
LONG RegistryListSubkeys(const RegistryLock& lock, RegistryKeyId key, std::vector<RegistrySubkeyRecord>* subkeys);
LONG RegistryListValues(const RegistryLock& lock, RegistryKeyId key, std::vector<RegistryValueRecord>* values);

// The database's own integrity check: ERROR_SUCCESS or ERROR_REGISTRY_CORRUPT.
LONG RegistryCheckIntegrity(const RegistryLock& lock);

// A write transaction that outlives single calls, for a caller whose
// several registry calls must be one unit against other processes: every
// registry call of this process until it ends becomes part of it.
LONG RegistryBeginHeld();
LONG RegistryEndHeld(bool commit);

// Reads that outlive single calls in one snapshot, for a caller whose
// several reads must agree with each other against other processes' writes:
// every read of this process until the end sees the store as the first of
// them found it. The first write ends it. Inside a held write it is that
// write's own.
// The last full disk (ERROR_DISK_FULL) or damage (ERROR_REGISTRY_CORRUPT)
// a registry call of this thread met since the last ask; ERROR_SUCCESS when
// none.
LONG RegistryTakeStoreFault();

LONG RegistryBeginSnapshot();
LONG RegistryEndSnapshot();

// Ends the use of the database in this process: the connection is closed,
// which checkpoints the write-ahead log (and removes it when no other
// process has the database open). The next use opens it again.
void RegistryCloseStore();

// The stored spelling of a key's own name (empty for a hive's root).
LONG RegistryKeyName(const RegistryLock& lock, RegistryKeyId key, std::u16string* name);

// Puts the device's factory image on a new device root: the EAP methods the
// device comes with, as files below \Windows and their registrations. Runs
// once, when the registry database is made.
void NbkInstallDeviceImage(const RegistryLock& lock);
