// The registry's SQLite storage. Names are kept as UTF-16 in big-endian byte
// order, so that a name survives any content and byte order sorts as the
// code units do; lookups go through the case-folded copy of each name.
#include "registry_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel_internal.h"
#include "platform/device.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 15000;
// Small logs on a small device: checkpoint after about 256 KB of changes and
// cut the log back to that size once it is checkpointed.
constexpr int kCheckpointPages = 64;
constexpr int kLogSizeLimit = 256 * 1024;

struct Connection {
    sqlite3* Db = nullptr;
    std::string Root;
    pid_t Owner = 0;
    uint64_t OwnerForks = 0;
    uint64_t Generation = 0;
    std::string LastRoot;
    int Depth = 0;
    bool Held = false;
    // A read snapshot held across calls (RegistryBeginSnapshot): counted in
    // Depth, ended by the first write.
    bool HeldRead = false;
    bool ReadOnly = false;
    // The database was made by this connection: the device image goes in.
    bool Fresh = false;
    std::unordered_map<const char*, sqlite3_stmt*> Statements;
    // The store's write counter, shared by every process through a small
    // file beside the database (see BeginWrite). Null when it could not be
    // mapped: then nothing is cached. A store that can be written but whose
    // counter cannot refuses writes with WriteRefusal, since other processes'
    // caches would miss them.
    uint64_t* Counter = nullptr;
    LONG WriteRefusal = ERROR_SUCCESS;
    // This connection moved the counter to odd and owes the move to even.
    uint64_t WriteMark = 0;
    bool Writing = false;
    // The read operation under way began in no transaction, with the counter
    // even: what it finds is kept under that counter value.
    bool Caching = false;
    // A read snapshot is owed to the operation under way; begun before its
    // first statement.
    bool SnapshotPending = false;
    bool SnapshotOpen = false;
    // Results of reads, valid while the counter holds CacheMark: key lookups
    // (an empty path asks whether the key exists) and values.
    struct CachedKey {
        RegistryKeyId Parent;
        bool ParentMayBeGone;
        std::u16string Folded;
        LONG Result;
        RegistryKeyId Key;
    };
    struct CachedValue {
        RegistryKeyId Key;
        bool KeyMayBeGone;
        std::u16string Folded;
        LONG Result;
        DWORD Type;
        std::vector<BYTE> Data;
    };
    uint64_t CacheMark = 1;
    std::vector<CachedKey> Keys;
    std::vector<CachedValue> Values;
    size_t ValueBytes = 0;
    std::u16string Folded;
};

// Never destroyed: other libraries' static destructors may still reach the
// registry while the process ends.
std::mutex& Mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

Connection& Conn() {
    static Connection* connection = new Connection;
    return *connection;
}

thread_local LONG t_storeFault = ERROR_SUCCESS;

LONG MapError(int rc, LONG fallback) {
    switch (rc & 0xFF) {
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return t_storeFault = ERROR_REGISTRY_CORRUPT;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_FULL:
            return t_storeFault = ERROR_DISK_FULL;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        default:
            return fallback;
    }
}

std::vector<BYTE> EncodeName(std::u16string_view name, bool fold) {
    std::vector<BYTE> bytes;
    bytes.reserve(name.size() * 2);
    for (char16_t c : name) {
        char16_t unit = fold ? NbkFoldCase(c) : c;
        bytes.push_back((BYTE)(unit >> 8));
        bytes.push_back((BYTE)unit);
    }
    return bytes;
}

std::u16string DecodeName(const void* blob, int size) {
    std::u16string name;
    const BYTE* bytes = (const BYTE*)blob;
    for (int i = 0; bytes != nullptr && i + 1 < size; i += 2) name.push_back((char16_t)((bytes[i] << 8) | bytes[i + 1]));
    return name;
}

int64_t Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

FILETIME ToFileTime(int64_t value) {
    FILETIME time;
    time.dwLowDateTime = (DWORD)(uint64_t)value;
    time.dwHighDateTime = (DWORD)((uint64_t)value >> 32);
    return time;
}

void BeginSnapshot(Connection& c);

// A cached prepared statement of the open connection, reset when it goes out
// of scope. Parameters are always bound, never written into the text.
class Statement {
public:
    explicit Statement(const char* sql) {
        Connection& c = Conn();
        if (c.SnapshotPending) BeginSnapshot(c);
        auto found = c.Statements.find(sql);
        if (found != c.Statements.end()) {
            stmt_ = found->second;
            return;
        }
        rc_ = sqlite3_prepare_v3(c.Db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
        if (rc_ != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            return;
        }
        c.Statements.emplace(sql, stmt_);
    }
    ~Statement() {
        if (stmt_ == nullptr) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void BindInt(int index, int64_t value) {
        if (stmt_) Keep(sqlite3_bind_int64(stmt_, index, value));
    }
    void BindBlob(int index, const void* data, size_t size) {
        if (stmt_ == nullptr) return;
        // A null pointer would bind SQL NULL rather than an empty blob.
        if (size == 0) Keep(sqlite3_bind_zeroblob(stmt_, index, 0));
        else Keep(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    }
    // Up to two names a statement, encoded into the statement's own storage
    // and bound without a copy: it lives until the bindings are cleared.
    void BindName(int index, std::u16string_view name, bool fold) {
        if (stmt_ == nullptr) return;
        if (names_ == 2) {
            Keep(SQLITE_MISUSE);
            return;
        }
        BYTE* bytes = short_[names_];
        if (name.size() > kShortName) {
            long_[names_].resize(name.size() * 2);
            bytes = long_[names_].data();
        }
        ++names_;
        for (size_t i = 0; i < name.size(); ++i) {
            char16_t unit = fold ? NbkFoldCase(name[i]) : name[i];
            bytes[2 * i] = (BYTE)(unit >> 8);
            bytes[2 * i + 1] = (BYTE)unit;
        }
        if (name.empty()) Keep(sqlite3_bind_zeroblob(stmt_, index, 0));
        else Keep(sqlite3_bind_blob64(stmt_, index, bytes, name.size() * 2, SQLITE_STATIC));
    }
    int Step() {
        if (stmt_ == nullptr || rc_ != SQLITE_OK) return rc_ == SQLITE_OK ? SQLITE_MISUSE : rc_;
        return sqlite3_step(stmt_);
    }
    sqlite3_stmt* Get() const { return stmt_; }
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::u16string Name(int column) const {
        const void* blob = sqlite3_column_blob(stmt_, column);
        return DecodeName(blob, sqlite3_column_bytes(stmt_, column));
    }
    std::vector<BYTE> Blob(int column) const {
        const BYTE* blob = (const BYTE*)sqlite3_column_blob(stmt_, column);
        int size = sqlite3_column_bytes(stmt_, column);
        if (blob == nullptr || size <= 0) return std::vector<BYTE>();
        return std::vector<BYTE>(blob, blob + size);
    }

private:
    // Key names all fit; only long value names need the heap.
    static constexpr size_t kShortName = kRegistryMaxKeyName;
    void Keep(int rc) {
        if (rc_ == SQLITE_OK) rc_ = rc;
    }
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
    int names_ = 0;
    BYTE short_[2][2 * kShortName];
    std::vector<BYTE> long_[2];
};

int Exec(const char* sql) { return sqlite3_exec(Conn().Db, sql, nullptr, nullptr, nullptr); }

// One statement of transaction control, prepared once: these run around
// every registry operation. `sql` is a literal (it keys the cache).
int Control(const char* sql) {
    Statement statement(sql);
    int rc = statement.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

void BeginSnapshot(Connection& c) {
    c.SnapshotPending = false;
    // Should it not begin, each statement takes its own snapshot as before.
    c.SnapshotOpen = Control("BEGIN") == SQLITE_OK;
}

// Value data may be a scrambled secret: wiped before it is let go.
void DropValues(Connection& c) {
    for (Connection::CachedValue& value : c.Values) {
        if (!value.Data.empty()) OPENSSL_cleanse(value.Data.data(), value.Data.size());
    }
    c.Values.clear();
    c.ValueBytes = 0;
}

void DropCache(Connection& c) {
    c.Keys.clear();
    DropValues(c);
    c.CacheMark = 1;
}

constexpr char kCounterFile[] = "/registry.db-writes";
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "the counter is shared between processes");

// The write counter protocol. Every write transaction of any process moves
// the counter to a new odd value before its first write and on to the next
// even value once it has committed or rolled back; the counter only grows. A
// reader that finds the same even value before two reads knows that no write
// began in between, so what the first one read still holds. A writer that
// died on the way leaves it odd, and nothing is cached until the next write.
// The move to even comes after the write lock is let go, so the next writer
// may have moved the counter on already: then the move is that one's.
void BeginWrite(Connection& c) {
    c.Caching = false;
    DropCache(c);
    if (c.Writing || c.WriteRefusal != ERROR_SUCCESS || c.Counter == nullptr || c.ReadOnly) return;
    std::atomic_ref<uint64_t> counter(*c.Counter);
    uint64_t value = counter.load(std::memory_order_relaxed);
    uint64_t mark;
    do {
        mark = value + 1 + (value & 1);
    } while (!counter.compare_exchange_weak(value, mark, std::memory_order_seq_cst));
    c.WriteMark = mark;
    c.Writing = true;
}

void EndWrite(Connection& c) {
    if (!c.Writing) return;
    c.Writing = false;
    DropCache(c);
    uint64_t expected = c.WriteMark;
    std::atomic_ref<uint64_t>(*c.Counter).compare_exchange_strong(expected, expected + 1, std::memory_order_seq_cst);
}

// The end of a transaction or a read snapshot.
void Leave(Connection& c) {
    if (--c.Depth == 0) EndWrite(c);
}

// A read operation that begins in no transaction may use what was read
// under the counter value it finds now, before its own snapshot.
void StartCaching(Connection& c) {
    if (c.Counter == nullptr) return;
    uint64_t mark = std::atomic_ref<uint64_t>(*c.Counter).load(std::memory_order_acquire);
    if (mark != c.CacheMark) DropCache(c);
    if (mark & 1) return;
    c.CacheMark = mark;
    c.Caching = true;
}

void UnmapCounter(Connection& c) {
    if (c.Counter != nullptr) munmap(c.Counter, sizeof(uint64_t));
    c.Counter = nullptr;
    c.WriteRefusal = ERROR_SUCCESS;
    c.Writing = false;
}

LONG OpenError(int error);

// The counter is made with the store, owner only, and mapped shared. A store
// that can be written but whose counter cannot refuses writes: other
// processes' caches would miss them.
void MapCounter(Connection& c, const std::string& root, bool readOnly) {
    std::string path = root + kCounterFile;
    int fd = readOnly ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int error = fd < 0 ? errno : 0;
    bool writable = fd >= 0;
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    void* mapped = MAP_FAILED;
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        bool fits = (size_t)info.st_size >= sizeof(uint64_t);
        if (!fits && writable) fits = ftruncate(fd, sizeof(uint64_t)) == 0;
        if (!fits && error == 0) error = writable ? errno : EINVAL;
        if (fits) {
            mapped = mmap(nullptr, sizeof(uint64_t), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED && error == 0) error = errno;
        }
    } else if (fd >= 0 && error == 0) {
        error = EINVAL;
    }
    if (fd >= 0) close(fd);
    if (mapped != MAP_FAILED) c.Counter = (uint64_t*)mapped;
    if (!readOnly && (mapped == MAP_FAILED || !writable)) c.WriteRefusal = OpenError(error);
}

void CloseConnection(Connection& c) {
    DropCache(c);
    for (auto& entry : c.Statements) sqlite3_finalize(entry.second);
    c.Statements.clear();
    sqlite3_close_v2(c.Db);
    c.Db = nullptr;
    c.Depth = 0;
    c.Held = false;
    c.HeldRead = false;
    c.Caching = false;
    c.SnapshotPending = false;
    c.SnapshotOpen = false;
    // Closing rolled back a transaction left open.
    EndWrite(c);
    UnmapCounter(c);
}

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS registry_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " written INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS registry_values("
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, folded));";

const char kInsertHive[] = "INSERT OR IGNORE INTO registry_keys(id, parent, name, folded) VALUES(?1, 0, ?2, ?2)";

struct HiveEntry {
    HKEY Hive;
    const char16_t* Name;
};

const HiveEntry kHives[] = {
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
    {HKEY_USERS, u"HKEY_USERS"},
};

LONG ReadSchemaVersion(int* version) {
    Statement query("PRAGMA user_version");
    int rc = query.Step();
    if (rc != SQLITE_ROW) return MapError(rc, ERROR_CANTOPEN);
    *version = (int)query.Int(0);
    return *version > kSchemaVersion ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
}

// Creates the tables and the hives' root keys on first use; refuses a
// database written by a newer schema. A store in use is only read here, so
// that a read-only one opens.
LONG PrepareSchema(bool readOnly) {
    int version = 0;
    LONG result = ReadSchemaVersion(&version);
    if (result != ERROR_SUCCESS || version == kSchemaVersion) return result;
    // An empty read-only store reads as an empty registry.
    if (readOnly) return ERROR_SUCCESS;
    Connection& c = Conn();
    if (c.WriteRefusal != ERROR_SUCCESS) return c.WriteRefusal;
    int rc = Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return MapError(rc, ERROR_CANTOPEN);
    BeginWrite(c);
    result = ReadSchemaVersion(&version);  // another process may have made it meanwhile
    if (result == ERROR_SUCCESS && version < kSchemaVersion) {
        Conn().Fresh = version == 0;
        rc = Exec(kSchema);
        for (size_t i = 0; rc == SQLITE_OK && i < sizeof(kHives) / sizeof(kHives[0]); ++i) {
            Statement insert(kInsertHive);
            insert.BindInt(1, RegistryHiveRoot(kHives[i].Hive));
            insert.BindName(2, kHives[i].Name, true);
            rc = insert.Step();
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        if (rc == SQLITE_OK) rc = Exec("PRAGMA user_version = 1");
        if (rc != SQLITE_OK) result = MapError(rc, ERROR_CANTOPEN);
    }
    if (result == ERROR_SUCCESS) {
        rc = Exec("COMMIT");
        if (rc != SQLITE_OK) result = MapError(rc, ERROR_CANTOPEN);
    }
    if (result != ERROR_SUCCESS) Exec("ROLLBACK");
    EndWrite(c);
    return result;
}

LONG OpenError(int error) {
    switch (error) {
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_CANTOPEN;
    }
}

// SQLite's own settings, made once before its first connection. Its page
// cache then takes memory page by page as the store is read, instead of
// setting aside room for twenty pages at the first read: the whole store of
// a device is often smaller than that.
void ConfigureSqlite() {
    static const bool configured = [] {
        return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    }();
    (void)configured;
}

sqlite3* OpenDatabase(const std::string& path, int flags, int* rc) {
    ConfigureSqlite();
    sqlite3* db = nullptr;
    *rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (*rc == SQLITE_OK) return db;
    sqlite3_close_v2(db);
    return nullptr;
}

// A store this process may not write is opened for reading: through the
// shared log when its files can be used, else as a file nobody changes.
sqlite3* OpenReadOnly(const std::string& path, int* rc) {
    sqlite3* db = OpenDatabase(path, SQLITE_OPEN_READONLY, rc);
    if (db != nullptr) {
        *rc = sqlite3_exec(db, "PRAGMA user_version", nullptr, nullptr, nullptr);
        if (*rc == SQLITE_OK) return db;
        sqlite3_close_v2(db);
    }
    std::string uri = "file:" + path + "?immutable=1";
    return OpenDatabase(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, rc);
}

uint32_t ReadWord(const BYTE* p, bool bigEndian) {
    return bigEndian ? ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]
                     : ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

// The write-ahead log's running checksum over `length` bytes (a multiple of 8).
void LogChecksum(const BYTE* data, size_t length, bool bigEndian, uint32_t* s0, uint32_t* s1) {
    for (size_t i = 0; i + 8 <= length; i += 8) {
        *s0 += ReadWord(data + i, bigEndian) + *s1;
        *s1 += ReadWord(data + i + 4, bigEndian) + *s0;
    }
}

// Whether a log whose header does not check out holds a committed
// transaction all the same: frames that check out, chained from the
// header's stored checksum or from the checksum of the header as it reads,
// up to a commit, for either byte order and any page size (the damage may be
// in the very fields that tell them). A log never begun holds none.
bool LogFramesBehindABadHeader(const std::string& log) {
    constexpr size_t kHeader = 32, kFrameHeader = 24;
    const BYTE* bytes = (const BYTE*)log.data();
    for (uint32_t pageSize = 512; pageSize <= 65536; pageSize *= 2) {
        for (bool bigEndian : {false, true}) {
            uint32_t computed0 = 0, computed1 = 0;
            LogChecksum(bytes, 24, bigEndian, &computed0, &computed1);
            const uint32_t seeds[2][2] = {{ReadWord(bytes + 24, true), ReadWord(bytes + 28, true)},
                                          {computed0, computed1}};
            for (const uint32_t* seed : seeds) {
                uint32_t s0 = seed[0], s1 = seed[1];
                for (size_t at = kHeader; at + kFrameHeader + pageSize <= log.size(); at += kFrameHeader + pageSize) {
                    const BYTE* frame = bytes + at;
                    LogChecksum(frame, 8, bigEndian, &s0, &s1);
                    LogChecksum(frame + kFrameHeader, pageSize, bigEndian, &s0, &s1);
                    if (s0 != ReadWord(frame + 16, true) || s1 != ReadWord(frame + 20, true)) break;
                    if (ReadWord(frame + 4, true) != 0) return true;
                }
            }
        }
    }
    return false;
}

// True when the log holds a committed transaction that opening the store
// would silently drop: a damaged frame with a later commit of the same log
// generation behind it. Opening the store would replay the log only up to
// the damage and throw the rest away.
bool LogLosesCommits(const std::string& path) {
    constexpr size_t kHeader = 32, kFrameHeader = 24;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string log;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) log.append(chunk, (size_t)n);
    close(fd);
    const BYTE* bytes = (const BYTE*)log.data();
    if (log.size() < kHeader) return false;
    uint32_t magic = ReadWord(bytes, true);
    bool bigEndian = (magic & 1) != 0;
    uint32_t pageSize = ReadWord(bytes + 8, true);
    uint32_t s0 = 0, s1 = 0;
    LogChecksum(bytes, 24, bigEndian, &s0, &s1);
    if ((magic & 0xFFFFFFFE) != 0x377F0682 || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 ||
        s0 != ReadWord(bytes + 24, true) || s1 != ReadWord(bytes + 28, true)) {
        // A log never begun, or a header damaged in front of frames that
        // SQLite would then throw away with every commit in them.
        return LogFramesBehindABadHeader(log);
    }
    const BYTE* salts = bytes + 16;
    bool damaged = false;
    for (size_t at = kHeader; at + kFrameHeader + pageSize <= log.size(); at += kFrameHeader + pageSize) {
        const BYTE* frame = bytes + at;
        if (std::memcmp(frame + 8, salts, 8) != 0) break;  // an older generation's frames
        bool commit = ReadWord(frame + 4, true) != 0;
        if (damaged) {
            if (commit) return true;
            continue;
        }
        LogChecksum(frame, 8, bigEndian, &s0, &s1);
        LogChecksum(frame + kFrameHeader, pageSize, bigEndian, &s0, &s1);
        damaged = s0 != ReadWord(frame + 16, true) || s1 != ReadWord(frame + 20, true);
    }
    return false;
}

// Whether other connections use the store at this moment. Every SQLite
// connection in WAL mode holds a read lock on byte 128 of the -shm file while
// it uses the store, and the first one to arrive takes it exclusively to
// rebuild the log's index. Held exclusively here, it also keeps any other
// process from starting to write while the log is read.
class StoreUseCheck {
public:
    explicit StoreUseCheck(const std::string& path) {
        std::string index = path + "-shm";
        fd_ = open(index.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0 && errno == ENOENT) fd_ = CreateLike(index, path);
        bool readOnly = false;
        if (fd_ < 0) {
            fd_ = open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            readOnly = true;
        }
        if (fd_ < 0) return;  // cannot tell: checked as if alone
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kDeadManSwitch;
        lock.l_len = 1;
        if (readOnly) {
            inUse_ = fcntl(fd_, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        } else if (fcntl(fd_, F_SETLK, &lock) != 0) {
            inUse_ = errno == EAGAIN || errno == EACCES;
        }
    }
    // Closing the descriptor ends the lock. No SQLite connection of this
    // process is open on the store yet, so no lock of its own goes with it.
    ~StoreUseCheck() {
        if (fd_ >= 0) close(fd_);
    }
    StoreUseCheck(const StoreUseCheck&) = delete;
    StoreUseCheck& operator=(const StoreUseCheck&) = delete;
    bool InUse() const { return inUse_; }

private:
    static constexpr off_t kDeadManSwitch = 128;

    // As SQLite makes it: the database's mode and, made by root, its owner.
    static int CreateLike(const std::string& index, const std::string& path) {
        struct stat database;
        if (stat(path.c_str(), &database) != 0) return -1;
        int fd = open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, database.st_mode & 0777);
        if (fd >= 0 && geteuid() == 0) {
            int owned = fchown(fd, database.st_uid, database.st_gid);
            (void)owned;  // failing, the file stays root's, as SQLite's own would
        }
        return fd;
    }

    int fd_ = -1;
    bool inUse_ = false;
};

// A new store, owner only, with its first page written, put in place by a
// link that never replaces one another process made meanwhile.
LONG MakeStoreFile(const std::string& path) {
    std::string temporary = path + ".new-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return OpenError(errno);
    close(fd);
    int rc = SQLITE_OK;
    sqlite3* db = OpenDatabase(temporary, SQLITE_OPEN_READWRITE, &rc);
    // Setting the log mode writes the header page; closing puts it in the file.
    if (db != nullptr) rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (db != nullptr) sqlite3_close_v2(db);
    struct stat made;
    LONG result = rc != SQLITE_OK ? MapError(rc, ERROR_CANTOPEN)
                  : stat(temporary.c_str(), &made) != 0 || made.st_size == 0 ? ERROR_CANTOPEN
                  : link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST ? OpenError(errno)
                                                                                  : ERROR_SUCCESS;
    unlink(temporary.c_str());
    for (const char* suffix : {"-wal", "-shm"}) unlink((temporary + suffix).c_str());
    return result;
}

// SQLite's own check of every page: damage anywhere is named when the
// store is opened, not read as values that are missing.
LONG CheckPages() {
    Statement check("PRAGMA quick_check(1)");
    int rc = check.Step();
    if (rc != SQLITE_ROW) return MapError(rc, ERROR_CANTOPEN);
    const unsigned char* verdict = sqlite3_column_text(check.Get(), 0);
    return verdict != nullptr && std::strcmp((const char*)verdict, "ok") == 0 ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

LONG OpenConnection(Connection& c, const std::string& root) {
    if (root != c.LastRoot) {
        ++c.Generation;
        c.LastRoot = root;
    }
    std::string path = root + "/registry.db";
    // Damage to the log is reported before SQLite would quietly cut it off,
    // which only the first connection to arrive does. While others use the
    // store its log is being written, and a frame read half written is no
    // damage.
    {
        StoreUseCheck use(path);
        if (!use.InUse() && LogLosesCommits(path + "-wal")) return ERROR_REGISTRY_CORRUPT;
    }
    // A store is made whole beside its place and put there, so a store file
    // that is there but empty was emptied: it is damage, not a new device
    // (unless its log holds what was written).
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0) {
        struct stat log;
        bool logged = stat((path + "-wal").c_str(), &log) == 0 && log.st_size > 32;
        if (S_ISREG(existing.st_mode) && existing.st_size == 0 && !logged) return ERROR_REGISTRY_CORRUPT;
    } else if (errno == ENOENT) {
        LONG made = MakeStoreFile(path);
        if (made != ERROR_SUCCESS) return made;
    }
    // The database holds credentials (scrambled): owner only. SQLite gives its
    // journal files the same mode.
    bool readOnly = false;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return OpenError(error == ENOENT ? errno : error);
        readOnly = true;
    }
    close(fd);
    int rc = SQLITE_OK;
    sqlite3* db = readOnly ? OpenReadOnly(path, &rc)
                           : OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &rc);
    if (db == nullptr) return MapError(rc, ERROR_CANTOPEN);
    MapCounter(c, root, readOnly);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    c.Db = db;
    c.Root = root;
    c.Owner = getpid();
    NbkForkCount(&c.OwnerForks);  // from here on every fork is counted
    c.Depth = 0;
    c.ReadOnly = readOnly;
    if (!readOnly) {
        rc = Exec("PRAGMA journal_mode = WAL");
        if (rc == SQLITE_OK) rc = Exec("PRAGMA synchronous = NORMAL");
        if (rc == SQLITE_OK) sqlite3_wal_autocheckpoint(db, kCheckpointPages);
        if (rc == SQLITE_OK) {
            std::string limit = "PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit);
            rc = Exec(limit.c_str());
        }
        // The log and its index outlive the last connection, the log emptied
        // (the size limit above): every process otherwise made both files
        // anew and deleted them at exit.
        int persist = 1;
        if (rc == SQLITE_OK) rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    LONG result = rc == SQLITE_OK ? PrepareSchema(readOnly) : MapError(rc, ERROR_CANTOPEN);
    // The check sorts what it reads; in memory, since a framework's user may
    // have no temporary folder it can write.
    if (result == ERROR_SUCCESS && Exec("PRAGMA temp_store = MEMORY") != SQLITE_OK) result = ERROR_CANTOPEN;
    if (result == ERROR_SUCCESS) result = CheckPages();
    if (result != ERROR_SUCCESS) CloseConnection(c);
    return result;
}

// A connection made before this process was forked belongs to the parent.
bool Inherited(const Connection& c) {
    uint64_t forks = 0;
    if (NbkForkCount(&forks)) return c.OwnerForks != forks;
    return c.Owner != getpid();
}

LONG EnsureOpen() {
    Connection& c = Conn();
    // Compared in place, not copied: this runs at every registry call.
    const char* root = NbkGetDeviceRoot();
    if (c.Db != nullptr && Inherited(c)) {
        // Inherited through fork: the connection belongs to the parent and must
        // not be used or closed here. Abandon it and open our own. (SQLite
        // still shares some lock bookkeeping with the parent's copy, so a
        // child that lives on should exec before using the registry.)
        c.Db = nullptr;
        c.Statements.clear();
        c.Depth = 0;
        c.Held = false;
        c.HeldRead = false;
        c.Caching = false;
        c.SnapshotPending = false;
        c.SnapshotOpen = false;
        DropCache(c);
        // A write under way is the parent's to end; the mapping is this
        // process's copy.
        UnmapCounter(c);
    }
    if (c.Db != nullptr && c.Root != root) CloseConnection(c);
    if (c.Db != nullptr) return ERROR_SUCCESS;
    return OpenConnection(c, root);
}

}  // namespace

void RegistryCloseStore() {
    std::lock_guard<std::mutex> guard(Mutex());
    Connection& c = Conn();
    // A connection inherited through fork is the parent's to close.
    if (c.Db != nullptr && !Inherited(c) && c.Depth == 0) CloseConnection(c);
}

namespace {

// The library's unloading, at process exit or FreeLibrary, closes the
// store: otherwise no process ever checkpoints the log for good.
__attribute__((destructor)) void CloseStoreOnUnload() { RegistryCloseStore(); }

}  // namespace

// A held read snapshot gives way to a write: the reads before it were one
// snapshot, the write and what follows see the store as it is now. Writing
// from a stale snapshot would fail, or lose another process's write.
void EndHeldRead(Connection& c) {
    if (!c.HeldRead) return;
    c.HeldRead = false;
    if (Control("COMMIT") != SQLITE_OK) Control("ROLLBACK");  // nothing was written
    Leave(c);
}

LONG RegistryTakeStoreFault() {
    LONG fault = t_storeFault;
    t_storeFault = ERROR_SUCCESS;
    return fault;
}

LONG RegistryBeginSnapshot() {
    RegistryLock lock;
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    Connection& c = Conn();
    if (c.HeldRead || c.Depth != 0) return c.Held ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION;
    // Deferred: the snapshot is taken by the first read, not here.
    int rc = Control("BEGIN");
    if (rc != SQLITE_OK) return MapError(rc, ERROR_CANTREAD);
    c.HeldRead = true;
    ++c.Depth;
    DropCache(c);
    return ERROR_SUCCESS;
}

LONG RegistryEndSnapshot() {
    RegistryLock lock;
    Connection& c = Conn();
    if (lock.Status() == ERROR_SUCCESS) EndHeldRead(c);
    return ERROR_SUCCESS;
}

LONG RegistryBeginHeld() {
    RegistryLock lock;
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    Connection& c = Conn();
    EndHeldRead(c);
    if (c.Held || c.Depth != 0) return ERROR_INVALID_FUNCTION;
    if (c.ReadOnly) return ERROR_ACCESS_DENIED;  // a unit of writes that could not write
    if (c.WriteRefusal != ERROR_SUCCESS) return c.WriteRefusal;
    int rc = Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return MapError(rc, ERROR_CANTWRITE);
    c.Held = true;
    ++c.Depth;
    BeginWrite(c);
    return ERROR_SUCCESS;
}

LONG RegistryEndHeld(bool commit) {
    RegistryLock lock;
    Connection& c = Conn();
    // The store may have been closed meanwhile (another device root): its
    // transaction ended with it, unwritten.
    if (!c.Held) return lock.Status() != ERROR_SUCCESS ? lock.Status() : ERROR_INVALID_FUNCTION;
    int rc = Exec(commit ? "COMMIT" : "ROLLBACK");
    if (rc != SQLITE_OK) Exec("ROLLBACK");
    c.Held = false;
    Leave(c);
    return rc == SQLITE_OK ? ERROR_SUCCESS : MapError(rc, ERROR_CANTWRITE);
}

RegistryLock::RegistryLock() {
    Mutex().lock();
    status_ = EnsureOpen();
    if (status_ == ERROR_SUCCESS && Conn().Fresh) {
        Conn().Fresh = false;
        NbkInstallDeviceImage(*this);
    }
}

RegistryLock::~RegistryLock() { Mutex().unlock(); }

uint64_t RegistryLock::Generation() const { return Conn().Generation; }

bool RegistryChangeMark(const RegistryLock& lock, uint64_t* generation, uint64_t* mark) {
    if (lock.Status() != ERROR_SUCCESS) return false;
    Connection& c = Conn();
    // Inside a transaction or a snapshot a read may not be what the store
    // holds under the counter's present value.
    if (c.Counter == nullptr || c.Depth > 0) return false;
    uint64_t value = std::atomic_ref<uint64_t>(*c.Counter).load(std::memory_order_acquire);
    if (value & 1) return false;
    *generation = c.Generation;
    *mark = value;
    return true;
}

RegistryTransaction::RegistryTransaction(const RegistryLock& lock, Mode mode)
    : status_(lock.Status()), nested_(false), open_(false) {
    if (status_ != ERROR_SUCCESS) return;
    Connection& c = Conn();
    if (mode == Write) EndHeldRead(c);
    nested_ = c.Depth > 0;
    if (mode == Write && c.WriteRefusal != ERROR_SUCCESS) {
        status_ = c.WriteRefusal;
        return;
    }
    // Writes inside a read transaction would take the write lock only at
    // their first statement, after moving the counter: another writer could
    // then be under way at the same time and end the counter's odd spell
    // before this one commits. Nothing does that; it is refused.
    if (mode == Write && nested_ && !c.Writing && !c.ReadOnly) {
        status_ = ERROR_INVALID_FUNCTION;
        return;
    }
    int rc = Control(nested_ ? "SAVEPOINT nested" : (mode == Write ? "BEGIN IMMEDIATE" : "BEGIN"));
    if (rc != SQLITE_OK) {
        status_ = MapError(rc, mode == Write ? ERROR_CANTWRITE : ERROR_CANTREAD);
        return;
    }
    open_ = true;
    ++c.Depth;
    if (mode == Write) BeginWrite(c);
}

RegistryTransaction::~RegistryTransaction() {
    if (!open_) return;
    if (nested_) {
        Control("ROLLBACK TO nested");
        Control("RELEASE nested");
    } else {
        Control("ROLLBACK");
    }
    Leave(Conn());
}

RegistryReadScope::RegistryReadScope(const RegistryLock& lock, bool oneStatement) : open_(false) {
    Connection& c = Conn();
    // Inside a transaction the reads share its snapshot already.
    if (lock.Status() != ERROR_SUCCESS || c.Depth > 0) return;
    open_ = true;
    ++c.Depth;
    StartCaching(c);
    // Begun only if something is read from the store after all.
    c.SnapshotPending = !oneStatement;
}

RegistryReadScope::~RegistryReadScope() {
    if (!open_) return;
    Connection& c = Conn();
    c.Caching = false;
    c.SnapshotPending = false;
    if (c.SnapshotOpen) {
        c.SnapshotOpen = false;
        // Nothing was written: ending the snapshot cannot lose anything.
        if (Control("COMMIT") != SQLITE_OK) Control("ROLLBACK");
    }
    Leave(c);
}

LONG RegistryTransaction::Commit() {
    if (!open_) return status_ != ERROR_SUCCESS ? status_ : ERROR_INVALID_FUNCTION;
    int rc = Control(nested_ ? "RELEASE nested" : "COMMIT");
    if (rc != SQLITE_OK) return MapError(rc, ERROR_CANTWRITE);  // the destructor rolls back
    open_ = false;
    Leave(Conn());
    return ERROR_SUCCESS;
}

RegistryKeyId RegistryHiveRoot(HKEY hive) {
    for (size_t i = 0; i < sizeof(kHives) / sizeof(kHives[0]); ++i) {
        if (kHives[i].Hive == hive) return (RegistryKeyId)(i + 1);
    }
    return 0;
}

const char16_t* RegistryHiveName(HKEY hive) {
    RegistryKeyId root = RegistryHiveRoot(hive);
    return root == 0 ? nullptr : kHives[root - 1].Name;
}

HKEY RegistryHiveByName(const std::u16string& name) {
    for (const HiveEntry& entry : kHives) {
        if (EncodeName(name, true) == EncodeName(entry.Name, true)) return entry.Hive;
    }
    return nullptr;
}

namespace {

// The component of `path` that begins at `start`.
std::u16string_view ComponentAt(std::u16string_view path, size_t start) {
    size_t separator = path.find(u'\\', start);
    return path.substr(start, separator == std::u16string_view::npos ? path.size() - start : separator - start);
}

// Checks a path as RegistrySplitPath does, without making its components.
LONG CheckPath(std::u16string_view path, size_t* count) {
    *count = 0;
    if (path.find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
    for (size_t start = 0; start < path.size();) {
        size_t length = ComponentAt(path, start).size();
        if (length == 0) return ERROR_BAD_PATHNAME;
        if (length > kRegistryMaxKeyName || *count == kRegistryMaxDepth) return ERROR_INVALID_PARAMETER;
        ++*count;
        start += length + 1;
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegistrySplitPath(std::u16string_view path, std::vector<std::u16string>* components) {
    components->clear();
    size_t count = 0;
    LONG result = CheckPath(path, &count);
    if (result != ERROR_SUCCESS) return result;
    components->reserve(count);
    for (size_t start = 0; start < path.size();) {
        std::u16string_view component = ComponentAt(path, start);
        components->emplace_back(component);
        start += component.size() + 1;
    }
    return ERROR_SUCCESS;
}

LONG RegistryCheckValueName(std::u16string_view name) {
    bool fits = name.size() <= kRegistryMaxValueName && name.find(u'\0') == std::u16string_view::npos;
    return fits ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

namespace {

// A few dozen of each, small ones only: enough for the reads of one
// authentication.
constexpr size_t kCachedKeys = 32;
constexpr size_t kCachedValues = 32;
constexpr size_t kCachedPathLength = 1024;
constexpr size_t kCachedValueName = kRegistryMaxKeyName;
constexpr size_t kCachedValueBytes = 64 * 1024;

void Fold(Connection& c, std::u16string_view text) {
    c.Folded.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) c.Folded[i] = NbkFoldCase(text[i]);
}

// Outcomes that describe the store; failures to read it are never kept.
bool Settled(LONG result) {
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND || result == ERROR_KEY_DELETED;
}

// A key lookup of this operation's counter value (c.Folded holds the folded path).
const Connection::CachedKey* FindCachedKey(const Connection& c, RegistryKeyId parent, bool parentMayBeGone) {
    for (const Connection::CachedKey& found : c.Keys) {
        if (found.Parent == parent && found.ParentMayBeGone == parentMayBeGone && found.Folded == c.Folded) return &found;
    }
    return nullptr;
}

void KeepKey(Connection& c, RegistryKeyId parent, bool parentMayBeGone, LONG result, RegistryKeyId key) {
    if (!c.Caching || !Settled(result) || c.Folded.size() > kCachedPathLength) return;
    if (c.Keys.size() == kCachedKeys) c.Keys.clear();
    c.Keys.push_back(Connection::CachedKey{parent, parentMayBeGone, c.Folded, result, key});
}

// `alone`: the answer is the whole operation's, so it may come from the
// cache; one that goes on to read the store must see the same snapshot.
LONG KeyExists(RegistryKeyId key, bool alone) {
    Connection& c = Conn();
    bool caching = c.Caching && alone;
    if (caching) {
        c.Folded.clear();
        if (const Connection::CachedKey* found = FindCachedKey(c, key, true)) return found->Result;
    }
    Statement query("SELECT 1 FROM registry_keys WHERE id = ?1");
    query.BindInt(1, key);
    int rc = query.Step();
    LONG result = rc == SQLITE_ROW ? ERROR_SUCCESS : rc == SQLITE_DONE ? ERROR_KEY_DELETED : MapError(rc, ERROR_CANTREAD);
    if (caching) {
        c.Folded.clear();
        KeepKey(c, key, true, result, key);
    }
    return result;
}

}  // namespace

LONG RegistryKeyExists(const RegistryLock& lock, RegistryKeyId key) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    return KeyExists(key, false);
}

namespace {

const char kFindChild[] = "SELECT id FROM registry_keys WHERE parent = ?1 AND folded = ?2";
// A row whenever the parent exists; its id is null when the child does not.
const char kFindChildOfOpenKey[] =
    "SELECT c.id FROM registry_keys AS p LEFT JOIN registry_keys AS c ON c.parent = p.id AND c.folded = ?2"
    " WHERE p.id = ?1";

LONG FindChild(RegistryKeyId parent, std::u16string_view name, bool parentMayBeGone, RegistryKeyId* child) {
    Statement query(parentMayBeGone ? kFindChildOfOpenKey : kFindChild);
    query.BindInt(1, parent);
    query.BindName(2, name, true);
    int rc = query.Step();
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(query.Get(), 0) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;
        *child = query.Int(0);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return MapError(rc, ERROR_CANTREAD);
    return parentMayBeGone ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
}

// Walks `path` (checked already) from `parent`, one statement a component.
LONG WalkPath(RegistryKeyId parent, std::u16string_view path, bool parentMayBeGone, RegistryKeyId* key) {
    RegistryKeyId current = parent;
    for (size_t start = 0; start < path.size();) {
        std::u16string_view component = ComponentAt(path, start);
        LONG result = FindChild(current, component, parentMayBeGone && start == 0, &current);
        if (result != ERROR_SUCCESS) return result;
        start += component.size() + 1;
    }
    *key = current;
    return ERROR_SUCCESS;
}

// Levels below the hive's root, walked up one parent at a time.
LONG KeyDepth(RegistryKeyId key, size_t* depth) {
    *depth = 0;
    for (;;) {
        Statement query("SELECT parent FROM registry_keys WHERE id = ?1");
        query.BindInt(1, key);
        int rc = query.Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return MapError(rc, ERROR_CANTREAD);
        key = query.Int(0);
        if (key == 0) return ERROR_SUCCESS;
        // Deep enough to refuse any child; no need to walk further.
        if (++*depth > kRegistryMaxDepth) return ERROR_SUCCESS;
    }
}

LONG TouchKey(RegistryKeyId key) {
    Statement update("UPDATE registry_keys SET written = ?2 WHERE id = ?1");
    update.BindInt(1, key);
    update.BindInt(2, Now());
    int rc = update.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapError(rc, ERROR_CANTWRITE);
}

}  // namespace

namespace {

// Walked once while the store's counter stays where it was.
LONG FindPath(RegistryKeyId parent, std::u16string_view path, bool parentMayBeGone, RegistryKeyId* key) {
    Connection& c = Conn();
    if (!c.Caching) return WalkPath(parent, path, parentMayBeGone, key);
    Fold(c, path);
    if (const Connection::CachedKey* found = FindCachedKey(c, parent, parentMayBeGone)) {
        if (found->Result == ERROR_SUCCESS) *key = found->Key;
        return found->Result;
    }
    RegistryKeyId walked = 0;
    LONG result = WalkPath(parent, path, parentMayBeGone, &walked);
    KeepKey(c, parent, parentMayBeGone, result, walked);
    if (result == ERROR_SUCCESS) *key = walked;
    return result;
}

}  // namespace

LONG RegistryFindKey(const RegistryLock& lock, RegistryKeyId parent, std::u16string_view path, RegistryKeyId* key) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    size_t count = 0;
    LONG result = CheckPath(path, &count);
    return result == ERROR_SUCCESS ? FindPath(parent, path, false, key) : result;
}

LONG RegistryFindKeyBelowOpenKey(const RegistryLock& lock, RegistryKeyId parent, std::u16string_view path,
                                 RegistryKeyId* key) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    size_t count = 0;
    LONG result = CheckPath(path, &count);
    // A deleted key is reported before anything about the path.
    if (result != ERROR_SUCCESS || count == 0) {
        LONG exists = KeyExists(parent, true);
        if (exists != ERROR_SUCCESS) return exists;
        if (result == ERROR_SUCCESS) *key = parent;
        return result;
    }
    return FindPath(parent, path, true, key);
}

LONG RegistryCreateKey(const RegistryLock& lock, RegistryKeyId parent, std::u16string_view path, RegistryKeyId* key,
                       bool* created) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    size_t count = 0;
    LONG result = CheckPath(path, &count);
    if (result != ERROR_SUCCESS) return result;
    size_t depth = 0;
    result = KeyDepth(parent, &depth);
    if (result != ERROR_SUCCESS) return result;
    if (depth + count > kRegistryMaxDepth) return ERROR_INVALID_PARAMETER;
    RegistryKeyId current = parent;
    bool madeLast = false;
    for (size_t start = 0; start < path.size(); start += ComponentAt(path, start).size() + 1) {
        std::u16string_view component = ComponentAt(path, start);
        RegistryKeyId child = 0;
        result = FindChild(current, component, false, &child);
        madeLast = result == ERROR_FILE_NOT_FOUND;
        if (madeLast) {
            Statement insert("INSERT INTO registry_keys(parent, name, folded, written) VALUES(?1, ?2, ?3, ?4)");
            insert.BindInt(1, current);
            insert.BindName(2, component, false);
            insert.BindName(3, component, true);
            insert.BindInt(4, Now());
            int rc = insert.Step();
            if (rc != SQLITE_DONE) return MapError(rc, ERROR_CANTWRITE);
            child = sqlite3_last_insert_rowid(Conn().Db);
        } else if (result != ERROR_SUCCESS) {
            return result;
        }
        current = child;
    }
    *key = current;
    *created = madeLast;
    return ERROR_SUCCESS;
}

LONG RegistryDeleteTree(const RegistryLock& lock, RegistryKeyId key) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    static const char kDeleteValues[] =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM registry_keys AS k JOIN tree ON k.parent = tree.id)"
        " DELETE FROM registry_values WHERE key IN tree";
    static const char kDeleteKeys[] =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT k.id FROM registry_keys AS k JOIN tree ON k.parent = tree.id)"
        " DELETE FROM registry_keys WHERE id IN tree";
    for (const char* sql : {kDeleteValues, kDeleteKeys}) {
        Statement remove(sql);
        remove.BindInt(1, key);
        int rc = remove.Step();
        if (rc != SQLITE_DONE) return MapError(rc, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
}

namespace {

const char kQueryValue[] = "SELECT type, data FROM registry_values WHERE key = ?1 AND folded = ?2";
// A row whenever the key exists; its type is null when the value does not.
const char kQueryValueOfOpenKey[] =
    "SELECT v.type, v.data FROM registry_keys AS k LEFT JOIN registry_values AS v ON v.key = k.id AND v.folded = ?2"
    " WHERE k.id = ?1";

}  // namespace

namespace {

// Hands out a value found (or not) as RegQueryValueExW does.
LONG HandOutValue(LONG result, DWORD storedType, const BYTE* data, DWORD stored, DWORD* type, BYTE* buffer,
                  DWORD* size) {
    if (result != ERROR_SUCCESS) return result;
    if (type != nullptr) *type = storedType;
    if (buffer == nullptr) {
        if (size != nullptr) *size = stored;
        return ERROR_SUCCESS;
    }
    if (*size < stored) {
        *size = stored;
        return ERROR_MORE_DATA;
    }
    if (stored > 0) std::memcpy(buffer, data, stored);
    *size = stored;
    return ERROR_SUCCESS;
}

void KeepValue(Connection& c, RegistryKeyId key, bool keyMayBeGone, LONG result, DWORD type, const BYTE* data,
               DWORD stored) {
    if (!c.Caching || !Settled(result) || c.Folded.size() > kCachedValueName || stored > kCachedValueBytes) return;
    if (c.Values.size() == kCachedValues || c.ValueBytes + stored > kCachedValueBytes) DropValues(c);
    Connection::CachedValue value{key, keyMayBeGone, c.Folded, result, type, std::vector<BYTE>()};
    if (stored > 0) value.Data.assign(data, data + stored);
    c.ValueBytes += stored;
    c.Values.push_back(std::move(value));
}

}  // namespace

LONG RegistryQueryValue(const RegistryLock& lock, RegistryKeyId key, bool keyMayBeGone, std::u16string_view name,
                        DWORD* type, BYTE* buffer, DWORD* size) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    Connection& c = Conn();
    if (c.Caching) {
        Fold(c, name);
        for (const Connection::CachedValue& found : c.Values) {
            if (found.Key == key && found.KeyMayBeGone == keyMayBeGone && found.Folded == c.Folded) {
                return HandOutValue(found.Result, found.Type, found.Data.data(), (DWORD)found.Data.size(), type,
                                    buffer, size);
            }
        }
    }
    Statement query(keyMayBeGone ? kQueryValueOfOpenKey : kQueryValue);
    query.BindInt(1, key);
    query.BindName(2, name, true);
    int rc = query.Step();
    LONG result = ERROR_SUCCESS;
    if (rc == SQLITE_DONE) result = keyMayBeGone ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    else if (rc != SQLITE_ROW) return MapError(rc, ERROR_CANTREAD);
    else if (sqlite3_column_type(query.Get(), 0) == SQLITE_NULL) result = ERROR_FILE_NOT_FOUND;
    const BYTE* data = nullptr;
    DWORD stored = 0;
    DWORD storedType = 0;
    if (result == ERROR_SUCCESS) {
        data = (const BYTE*)sqlite3_column_blob(query.Get(), 1);
        int length = sqlite3_column_bytes(query.Get(), 1);
        // A failed read of the data (out of memory) leaves no pointer to a blob.
        if (data == nullptr && length > 0) return MapError(sqlite3_errcode(Conn().Db), ERROR_CANTREAD);
        stored = length > 0 ? (DWORD)length : 0;
        storedType = (DWORD)query.Int(0);
    }
    KeepValue(c, key, keyMayBeGone, result, storedType, data, stored);
    return HandOutValue(result, storedType, data, stored, type, buffer, size);
}

LONG RegistrySetValue(const RegistryLock& lock, RegistryKeyId key, std::u16string_view name, DWORD type,
                      const BYTE* data, DWORD size) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    // A value keeps its place in the enumeration and its first spelling when
    // it is set again.
    Statement upsert(
        "INSERT INTO registry_values(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.BindInt(1, key);
    upsert.BindName(2, name, false);
    upsert.BindName(3, name, true);
    upsert.BindInt(4, type);
    upsert.BindBlob(5, data, size);
    int rc = upsert.Step();
    if (rc != SQLITE_DONE) return MapError(rc, ERROR_CANTWRITE);
    return TouchKey(key);
}

LONG RegistryDeleteValue(const RegistryLock& lock, RegistryKeyId key, std::u16string_view name) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    Statement remove("DELETE FROM registry_values WHERE key = ?1 AND folded = ?2");
    remove.BindInt(1, key);
    remove.BindName(2, name, true);
    int rc = remove.Step();
    if (rc != SQLITE_DONE) return MapError(rc, ERROR_CANTWRITE);
    if (sqlite3_changes(Conn().Db) == 0) return ERROR_FILE_NOT_FOUND;
    return TouchKey(key);
}

namespace {

const char kSubkeys[] = "SELECT id, name, written FROM registry_keys WHERE parent = ?1 ORDER BY folded";
const char kSubkeyAt[] = "SELECT id, name, written FROM registry_keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2";
const char kValues[] = "SELECT name, type, data FROM registry_values WHERE key = ?1 ORDER BY rowid";
const char kValueAt[] = "SELECT name, type, data FROM registry_values WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2";

RegistrySubkeyRecord SubkeyRow(const Statement& row) {
    return RegistrySubkeyRecord{row.Int(0), row.Name(1), ToFileTime(row.Int(2))};
}

RegistryValueRecord ValueRow(const Statement& row) {
    return RegistryValueRecord{row.Name(0), (DWORD)row.Int(1), row.Blob(2)};
}

}  // namespace

namespace {

// The index-th row of a key's subkeys or values, in enumeration order.
template <typename Record>
LONG RowAt(const RegistryLock& lock, const char* sql, RegistryKeyId key, DWORD index,
           Record (*convert)(const Statement&), Record* record) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    Statement query(sql);
    query.BindInt(1, key);
    query.BindInt(2, index);
    int rc = query.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return MapError(rc, ERROR_CANTREAD);
    *record = convert(query);
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegistryEnumSubkey(const RegistryLock& lock, RegistryKeyId key, DWORD index, RegistrySubkeyRecord* subkey) {
    return RowAt(lock, kSubkeyAt, key, index, SubkeyRow, subkey);
}

LONG RegistryEnumValue(const RegistryLock& lock, RegistryKeyId key, DWORD index, RegistryValueRecord* value) {
    return RowAt(lock, kValueAt, key, index, ValueRow, value);
}

LONG RegistryListSubkeys(const RegistryLock& lock, RegistryKeyId key, std::vector<RegistrySubkeyRecord>* subkeys) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    subkeys->clear();
    Statement query(kSubkeys);
    query.BindInt(1, key);
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) subkeys->push_back(SubkeyRow(query));
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapError(rc, ERROR_CANTREAD);
}

LONG RegistryListValues(const RegistryLock& lock, RegistryKeyId key, std::vector<RegistryValueRecord>* values) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    values->clear();
    Statement query(kValues);
    query.BindInt(1, key);
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) values->push_back(ValueRow(query));
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapError(rc, ERROR_CANTREAD);
}

LONG RegistryCheckIntegrity(const RegistryLock& lock) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    Statement check("PRAGMA integrity_check");
    int rc = check.Step();
    if (rc != SQLITE_ROW) return MapError(rc, ERROR_CANTREAD);
    const unsigned char* verdict = sqlite3_column_text(check.Get(), 0);
    bool ok = verdict != nullptr && std::strcmp((const char*)verdict, "ok") == 0;
    return ok ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

LONG RegistryKeyName(const RegistryLock& lock, RegistryKeyId key, std::u16string* name) {
    if (lock.Status() != ERROR_SUCCESS) return lock.Status();
    Statement query("SELECT name, parent FROM registry_keys WHERE id = ?1");
    query.BindInt(1, key);
    int rc = query.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return MapError(rc, ERROR_CANTREAD);
    *name = query.Int(1) == 0 ? std::u16string() : query.Name(0);
    return ERROR_SUCCESS;
}
