#include "host/connection_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/device.h"
#include "platform/win32.h"

namespace {

constexpr size_t MAX_NAME_LENGTH = 128;
constexpr size_t MAX_KEPT_FILE = 65536;
constexpr size_t CONNECTION_DATA_SIZE = 520;
constexpr char STATE_SUCCEEDED[] = "last=success\n";
constexpr char STATE_FAILED[] = "last=failure\n";

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME_LENGTH || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool EnsurePrivateDirectory(const std::string& path) {
    static const uid_t owner = geteuid();  // nimbrook never changes its user
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
        (info.st_mode & 077) == 0)
        return true;
    std::string partial;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        start = slash + 1;
    }
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner) return false;
    // An existing directory keeps its owner's data: tighten it, never widen.
    return (info.st_mode & 077) == 0 || chmod(path.c_str(), 0700) == 0;
}

// The rest of an open kept file, of the size it was found to have.
ConnectionStoreStatus ReadOpen(int fd, size_t size, std::vector<uint8_t>* bytes) {
    bytes->resize(size);
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            OPENSSL_cleanse(bytes->data(), bytes->size());
            bytes->clear();
            return CONNECTION_STORE_IO_FAILED;
        }
        done += (size_t)n;
    }
    return CONNECTION_STORE_OK;
}

void Release(KnownKeptFile* file) {
    if (file->Descriptor >= 0) close(file->Descriptor);
    *file = KnownKeptFile();
}

void Record(KnownKeptFile* file, int fd, const struct stat& info) {
    Release(file);
    file->Descriptor = fd;
    file->Device = info.st_dev;
    file->Inode = info.st_ino;
    file->Size = info.st_size;
    file->Modified = info.st_mtim;
    file->Changed = info.st_ctim;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool StillKnown(const KnownKeptFile& file, const struct stat& info) {
    return file.Descriptor >= 0 && file.Device == info.st_dev && file.Inode == info.st_ino &&
           file.Size == info.st_size && SameTime(file.Modified, info.st_mtim) && SameTime(file.Changed, info.st_ctim);
}

ConnectionStoreStatus WriteFailure(int error) {
    return error == ENOSPC || error == EDQUOT ? CONNECTION_STORE_DISK_FULL : CONNECTION_STORE_IO_FAILED;
}

// A file written beside its target under a name of its own ("PATH.XXXXXX",
// created 0600 from the start), not yet in place.
struct TemporaryFile {
    std::string Path;
    int Descriptor = -1;
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&& other) noexcept : Path(std::move(other.Path)), Descriptor(other.Descriptor) {
        other.Descriptor = -1;
        other.Path.clear();
    }
    // One never put in place goes.
    ~TemporaryFile() {
        if (Descriptor >= 0) close(Descriptor);
        if (!Path.empty()) unlink(Path.c_str());
    }
};

// `synced` waits until the bytes are on the disk.
ConnectionStoreStatus WriteTemporary(const std::string& path, const uint8_t* bytes, size_t length, bool synced,
                                     TemporaryFile* file) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return WriteFailure(errno);
    file->Path = temporary;
    file->Descriptor = fd;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return WriteFailure(n < 0 ? errno : ENOSPC);
        done += (size_t)n;
    }
    if (synced && fsync(fd) != 0) return WriteFailure(errno);
    return CONNECTION_STORE_OK;
}

// Renamed over the target, so a reader never sees half a block and two
// writers never share a file. The file is what `known` knows from then on.
ConnectionStoreStatus Install(TemporaryFile* file, const std::string& path, KnownKeptFile* known) {
    if (rename(file->Path.c_str(), path.c_str()) != 0) return WriteFailure(errno);
    file->Path.clear();
    // Known by what it is after the rename, which changes its times.
    struct stat info;
    if (known != nullptr && fstat(file->Descriptor, &info) == 0) {
        Record(known, file->Descriptor, info);
        file->Descriptor = -1;
    }
    return CONNECTION_STORE_OK;
}

// Written whole and put in place.
ConnectionStoreStatus WriteWhole(const std::string& path, const uint8_t* bytes, size_t length, bool synced,
                                 KnownKeptFile* known) {
    TemporaryFile file;
    ConnectionStoreStatus status = WriteTemporary(path, bytes, length, synced, &file);
    return status == CONNECTION_STORE_OK ? Install(&file, path, known) : status;
}

// The temporary files a save left when it was killed before its rename
// ("NAME.userdata.XXXXXX": sealed credentials and a TLS master secret among
// them; "NAME.journal.XXXXXX", a journal never put in place). The caller
// holds the connection's lock alone, so no save of this connection is under
// way and every such file is an orphan. Returns how many went (how many
// there are, not `remove`); -1 when the folder cannot be read or one cannot
// be removed.
int RemoveOrphans(const std::string& directory, const std::string& name, bool remove = true) {
    DIR* folder = opendir(directory.c_str());
    if (folder == nullptr) return errno == ENOENT ? 0 : -1;
    int removed = 0;
    while (dirent* entry = readdir(folder)) {
        std::string file = entry->d_name;
        for (const char* suffix : {".userdata.", ".conndata.", ".state.", ".journal."}) {
            std::string prefix = name + suffix;
            if (file.size() != prefix.size() + 6 || file.compare(0, prefix.size(), prefix) != 0) continue;
            if (!remove || unlink((directory + "/" + file).c_str()) == 0) ++removed;
            else if (errno != ENOENT) removed = -1;
            break;
        }
        if (removed < 0) break;
    }
    closedir(folder);
    return removed;
}

std::string BasePath(const std::string& name) { return ConnectionStoreDirectory() + "/" + name; }

void Cleanse(std::vector<uint8_t>* bytes) {
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
}

// The sealed block is bound to its connection's name, so a file copied to
// another connection does not unseal there.
std::string SealContext(const std::string& name) { return "nimbrook connection " + name; }

// Plain form: the identity's length (4 bytes, little-endian), the identity,
// then the module's block.
bool SealUserData(const std::string& name, const KeptConnection& kept, std::vector<uint8_t>* sealed) {
    uint32_t length = (uint32_t)kept.Identity.size();
    std::vector<uint8_t> plain(4 + kept.Identity.size() + kept.UserData.size());
    for (int i = 0; i < 4; ++i) plain[i] = (uint8_t)(length >> (8 * i));
    if (!kept.Identity.empty()) std::memcpy(plain.data() + 4, kept.Identity.data(), kept.Identity.size());
    if (!kept.UserData.empty())
        std::memcpy(plain.data() + 4 + kept.Identity.size(), kept.UserData.data(), kept.UserData.size());
    std::string context = SealContext(name);
    DATA_BLOB in = {(DWORD)plain.size(), plain.data()};
    DATA_BLOB entropy = {(DWORD)context.size(), reinterpret_cast<BYTE*>(context.data())};
    DATA_BLOB out = {0, nullptr};
    BOOL done = CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    Cleanse(&plain);
    if (!done) return false;
    sealed->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return true;
}

ConnectionStoreStatus UnsealUserData(const std::string& name, std::vector<uint8_t>* sealed, KeptConnection* kept) {
    std::string context = SealContext(name);
    DATA_BLOB in = {(DWORD)sealed->size(), sealed->data()};
    DATA_BLOB entropy = {(DWORD)context.size(), reinterpret_cast<BYTE*>(context.data())};
    DATA_BLOB out = {0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return CONNECTION_STORE_CORRUPT;
    ConnectionStoreStatus status = CONNECTION_STORE_CORRUPT;
    if (out.cbData >= 4) {
        uint32_t length = (uint32_t)out.pbData[0] | (uint32_t)out.pbData[1] << 8 | (uint32_t)out.pbData[2] << 16 |
                          (uint32_t)out.pbData[3] << 24;
        if (length <= out.cbData - 4) {
            kept->Identity.assign(reinterpret_cast<const char*>(out.pbData) + 4, length);
            kept->UserData.assign(out.pbData + 4 + length, out.pbData + out.cbData);
            status = CONNECTION_STORE_OK;
        }
    }
    OPENSSL_cleanse(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return status;
}

enum KeptFileKind { USER_DATA_FILE, CONNECTION_DATA_FILE, STATE_FILE, KEPT_FILE_KINDS };
constexpr const char* KEPT_FILE_SUFFIX[KEPT_FILE_KINDS] = {".userdata", ".conndata", ".state"};

void ForgetKeptFile(KnownConnection* known, int kind) {
    Release(&known->Files[kind]);
    KeptConnection& content = known->Content;
    if (kind == USER_DATA_FILE) {
        Cleanse(&content.UserData);
        content.Identity.clear();
    } else if (kind == CONNECTION_DATA_FILE) {
        content.ConnectionData.clear();
    } else {
        content.LastSucceeded = false;
    }
}

// A kept file's bytes as the part of the record they stand for.
ConnectionStoreStatus TakeKeptFile(const std::string& name, int kind, std::vector<uint8_t>* bytes,
                                   KeptConnection* content) {
    if (kind == USER_DATA_FILE) return UnsealUserData(name, bytes, content);
    if (kind == CONNECTION_DATA_FILE) {
        // The framework's block has one size; a file of another was cut or
        // is not one, and would name no profile (the module then takes DEFAULT).
        if (bytes->size() != CONNECTION_DATA_SIZE) return CONNECTION_STORE_CORRUPT;
        content->ConnectionData.swap(*bytes);
        return CONNECTION_STORE_OK;
    }
    std::string text(bytes->begin(), bytes->end());
    if (text == STATE_SUCCEEDED) content->LastSucceeded = true;
    else if (text != STATE_FAILED) return CONNECTION_STORE_CORRUPT;
    return CONNECTION_STORE_OK;
}

// Brings what `known` holds of one kept file up to what is there now (the
// caller holds the connection's lock): a look at the file, and a read only
// when it is not the one last read or written here. NOT_FOUND: there is none.
ConnectionStoreStatus RefreshKeptFile(const std::string& name, const std::string& base, int kind,
                                      KnownConnection* known) {
    KnownKeptFile& file = known->Files[kind];
    std::string path = base + KEPT_FILE_SUFFIX[kind];
    struct stat info;
    if (file.Descriptor >= 0 && lstat(path.c_str(), &info) == 0 && StillKnown(file, info)) return CONNECTION_STORE_OK;
    ForgetKeptFile(known, kind);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? CONNECTION_STORE_NOT_FOUND : CONNECTION_STORE_IO_FAILED;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (size_t)info.st_size > MAX_KEPT_FILE) {
        close(fd);
        return CONNECTION_STORE_CORRUPT;
    }
    std::vector<uint8_t> bytes;
    ConnectionStoreStatus status = ReadOpen(fd, (size_t)info.st_size, &bytes);
    if (status == CONNECTION_STORE_OK) status = TakeKeptFile(name, kind, &bytes, &known->Content);
    Cleanse(&bytes);
    if (status != CONNECTION_STORE_OK) {
        ForgetKeptFile(known, kind);
        close(fd);
        return status;
    }
    Record(&file, fd, info);
    return CONNECTION_STORE_OK;
}

// One kept file's part of `kept`, written beside the file but not yet in
// place; none (an empty Path) when the file already holds it, and is left
// as it is. *flushed: a file left as it is went to the disk now.
ConnectionStoreStatus PrepareKeptFile(const std::string& name, const std::string& base, int kind,
                                      const KeptConnection& kept, bool synced, KnownConnection* known,
                                      TemporaryFile* written, bool* flushed) {
    KeptConnection& content = known->Content;
    bool found = RefreshKeptFile(name, base, kind, known) == CONNECTION_STORE_OK;
    bool same = false;
    std::vector<uint8_t> sealed;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (kind == USER_DATA_FILE) {
        same = found && content.Identity == kept.Identity && content.UserData == kept.UserData;
        if (!same && !SealUserData(name, kept, &sealed)) return CONNECTION_STORE_IO_FAILED;
        bytes = sealed.data();
        length = sealed.size();
    } else if (kind == CONNECTION_DATA_FILE) {
        same = found && content.ConnectionData == kept.ConnectionData;
        bytes = kept.ConnectionData.data();
        length = kept.ConnectionData.size();
    } else {
        same = found && content.LastSucceeded == kept.LastSucceeded;
        const char* state = kept.LastSucceeded ? STATE_SUCCEEDED : STATE_FAILED;
        bytes = reinterpret_cast<const uint8_t*>(state);
        length = std::strlen(state);
    }
    // A file left as it is waits for the disk only when an earlier save of
    // this process wrote it without waiting; one it only read was synced by
    // whoever wrote it.
    if (same) {
        KnownKeptFile& file = known->Files[kind];
        if (!synced || !file.Unsynced) return CONNECTION_STORE_OK;
        if (fsync(file.Descriptor) != 0) return WriteFailure(errno);
        file.Unsynced = false;
        *flushed = true;
        return CONNECTION_STORE_OK;
    }
    return WriteTemporary(base + KEPT_FILE_SUFFIX[kind], bytes, length, synced, written);
}

// What `known` holds of a kept file once its new form is in place.
void TakeKept(int kind, const KeptConnection& kept, KnownConnection* known) {
    KeptConnection& content = known->Content;
    if (known->Files[kind].Descriptor < 0) {
        ForgetKeptFile(known, kind);
    } else if (kind == USER_DATA_FILE) {
        content.UserData = kept.UserData;
        content.Identity = kept.Identity;
    } else if (kind == CONNECTION_DATA_FILE) {
        content.ConnectionData = kept.ConnectionData;
    } else {
        content.LastSucceeded = kept.LastSucceeded;
    }
}

// The files of a save that changes more than one are put in place through a
// journal, "NAME.journal": every new file is written whole beside its target
// first, then the journal names them (itself written whole and renamed into
// place), then they are renamed over their targets and the journal goes. A
// save killed before the journal is in place leaves only temporary files
// (removed as orphans), one killed after it is finished by whoever comes
// next: the files change together or not at all.
constexpr char JOURNAL_SUFFIX[] = ".journal";
constexpr size_t MAX_JOURNAL = 4096;

// A journal line: a temporary file of this connection, "NAME.KIND.XXXXXX".
bool JournalEntry(const std::string& name, const std::string& line, std::string* target) {
    for (const char* suffix : KEPT_FILE_SUFFIX) {
        std::string prefix = name + suffix + ".";
        if (line.size() != prefix.size() + 6 || line.compare(0, prefix.size(), prefix) != 0) continue;
        for (size_t i = prefix.size(); i < line.size(); ++i) {
            char c = line[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
        }
        *target = name + suffix;
        return true;
    }
    return false;
}

void SyncDirectory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Finishes the save a journal stands for, if one is there. Safe for several
// at once (each rename is done by one of them, the others find it done):
// the caller holds the connection's lock, shared or alone, so no save is
// under way. CORRUPT, with the journal's path in *damaged, for a journal
// that names anything else than this connection's temporary files.
ConnectionStoreStatus FinishJournal(const std::string& directory, const std::string& name, std::string* damaged) {
    std::string path = directory + "/" + name + JOURNAL_SUFFIX;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? CONNECTION_STORE_OK : CONNECTION_STORE_IO_FAILED;
    struct stat info;
    std::vector<uint8_t> bytes;
    ConnectionStoreStatus status = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (size_t)info.st_size <= MAX_JOURNAL
                                       ? ReadOpen(fd, (size_t)info.st_size, &bytes)
                                       : CONNECTION_STORE_CORRUPT;
    close(fd);
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::pair<std::string, std::string>> renames;
    for (size_t start = 0; status == CONNECTION_STORE_OK && start < text.size();) {
        size_t end = text.find('\n', start);
        std::string target;
        if (end == std::string::npos || !JournalEntry(name, text.substr(start, end - start), &target)) {
            status = CONNECTION_STORE_CORRUPT;
            break;
        }
        renames.emplace_back(text.substr(start, end - start), target);
        start = end + 1;
    }
    if (status == CONNECTION_STORE_OK && renames.empty()) status = CONNECTION_STORE_CORRUPT;
    if (status != CONNECTION_STORE_OK) {
        if (status == CONNECTION_STORE_CORRUPT && damaged != nullptr) *damaged = path;
        return status;
    }
    for (const auto& rename_ : renames) {
        // Gone: put in place before, by an earlier finish.
        if (rename((directory + "/" + rename_.first).c_str(), (directory + "/" + rename_.second).c_str()) != 0 &&
            errno != ENOENT)
            return WriteFailure(errno);
    }
    SyncDirectory(directory);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return CONNECTION_STORE_IO_FAILED;
    return CONNECTION_STORE_OK;
}

// Puts the prepared files in place: one alone by its rename, several
// through the journal.
ConnectionStoreStatus InstallKeptFiles(const std::string& directory, const std::string& name, bool synced,
                                       bool flushed, TemporaryFile* files, KnownConnection* known) {
    std::string base = directory + "/" + name;
    int count = 0;
    std::string journal;
    for (int kind = 0; kind < KEPT_FILE_KINDS; ++kind) {
        if (files[kind].Path.empty()) continue;
        ++count;
        journal += files[kind].Path.substr(directory.size() + 1) + "\n";
    }
    if (count > 1) {
        ConnectionStoreStatus status = WriteWhole(base + JOURNAL_SUFFIX, reinterpret_cast<const uint8_t*>(journal.data()),
                                                  journal.size(), synced, nullptr);
        if (status != CONNECTION_STORE_OK) return status;
        if (synced) SyncDirectory(directory);
    }
    for (int kind = 0; kind < KEPT_FILE_KINDS; ++kind) {
        if (files[kind].Path.empty()) continue;
        Release(&known->Files[kind]);
        ConnectionStoreStatus status = Install(&files[kind], base + KEPT_FILE_SUFFIX[kind], &known->Files[kind]);
        // The journal, in place, finishes what is left at the next use.
        if (status != CONNECTION_STORE_OK) return status;
        known->Files[kind].Unsynced = !synced;
    }
    if (count > 1 && unlink((base + JOURNAL_SUFFIX).c_str()) != 0 && errno != ENOENT) return CONNECTION_STORE_IO_FAILED;
    // A file flushed now may have been renamed into place unsynced.
    if (synced && (count > 0 || flushed)) SyncDirectory(directory);
    return CONNECTION_STORE_OK;
}

// The record a load or save works with: the caller's, or one of its own
// for this call; one that knew another connection starts over.
KnownConnection* UseKnown(const std::string& name, KnownConnection* given, KnownConnection* own) {
    KnownConnection* known = given != nullptr ? given : own;
    if (known->Name != name) {
        ForgetKnownConnection(known);
        known->Name = name;
    }
    return known;
}

// True when a kept file of the connection is there (or cannot be looked at),
// a journal or a save's temporary file among them.
bool AnyKeptFile(const std::string& base) {
    for (const char* suffix : KEPT_FILE_SUFFIX) {
        struct stat info;
        if (lstat((base + suffix).c_str(), &info) == 0 || errno != ENOENT) return true;
    }
    struct stat info;
    if (lstat((base + JOURNAL_SUFFIX).c_str(), &info) == 0 || errno != ENOENT) return true;
    size_t slash = base.rfind('/');
    return RemoveOrphans(base.substr(0, slash), base.substr(slash + 1), false) != 0;
}

// The kept files of one connection are read and written as one set: a
// save holds the connection's lock alone, loads share it, across processes.
// Only a save makes the lock file; loads and forgets of a connection that
// keeps nothing leave the directory as it was. A forget removes the lock
// file while it holds it, so a lock is held only on the file in place.
class ConnectionLock {
public:
    // `base`: the connection's path without a suffix.
    ConnectionLock(const std::string& base, bool exclusive, bool create) {
        std::string path = base + ".lock";
        for (;;) {
            fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
            if (fd_ < 0 && errno == ENOENT && !create && AnyKeptFile(base)) {
                create = true;  // kept before its lock file was
                continue;
            }
            if (fd_ < 0) {
                nothingKept_ = errno == ENOENT;
                return;
            }
            int rc;
            do rc = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
            while (rc != 0 && errno == EINTR);
            struct stat held, named;
            bool looked = rc == 0 && fstat(fd_, &held) == 0;
            bool found = looked && lstat(path.c_str(), &named) == 0;
            if (found && held.st_dev == named.st_dev && held.st_ino == named.st_ino) return;
            bool removed = looked && (found || errno == ENOENT);
            close(fd_);
            fd_ = -1;
            if (!removed) return;
            // Removed by a forget while we waited: look again.
        }
    }
    ~ConnectionLock() {
        if (fd_ >= 0) close(fd_);
    }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    // Not held because nothing is kept: no lock file and no kept file.
    bool NothingKept() const { return nothingKept_; }

private:
    int fd_ = -1;
    bool nothingKept_ = false;
};

}  // namespace

const char* ConnectionStoreStatusText(ConnectionStoreStatus status) {
    switch (status) {
        case CONNECTION_STORE_OK: return "ok";
        case CONNECTION_STORE_BAD_NAME: return "connection names use only letters, digits, '.', '_' and '-'";
        case CONNECTION_STORE_NOT_FOUND: return "nothing kept for this connection";
        case CONNECTION_STORE_IO_FAILED: return "cannot read or write the kept connection data";
        case CONNECTION_STORE_CORRUPT:
            return "kept connection data is damaged or was not sealed on this device "
                   "(remove it with 'nimbrook connection forget NAME')";
        case CONNECTION_STORE_DISK_FULL:
            return "the device is full (112): free some space and try again";
    }
    return "unknown connection store status";
}

std::string ConnectionStoreProblem(const std::string& name, ConnectionStoreStatus status, const std::string& damaged) {
    if (status != CONNECTION_STORE_CORRUPT) return ConnectionStoreStatusText(status);
    std::string file = damaged.empty() ? BasePath(name) + ".*" : damaged;
    return "the kept file " + file + " is damaged or was not sealed on this device (1015): remove what is kept "
           "with 'nimbrook connection forget " + name + "' and connect again";
}

std::string ConnectionStoreDirectory() { return std::string(NbkGetDeviceRoot()) + "/host/connections"; }

KeptConnection::~KeptConnection() { Cleanse(&UserData); }

KnownConnection::~KnownConnection() { ForgetKnownConnection(this); }

void ForgetKnownConnection(KnownConnection* known) {
    for (int kind = 0; kind < KEPT_FILE_KINDS; ++kind) ForgetKeptFile(known, kind);
    known->Name.clear();
}

ConnectionStoreStatus LoadConnection(const std::string& name, KeptConnection* kept, KnownConnection* given,
                                     std::string* damaged) {
    if (damaged != nullptr) damaged->clear();
    Cleanse(&kept->UserData);
    kept->Identity.clear();
    kept->ConnectionData.clear();
    kept->LastSucceeded = false;
    if (!ValidName(name)) return CONNECTION_STORE_BAD_NAME;
    std::string base = BasePath(name);
    KnownConnection own;
    KnownConnection* known = UseKnown(name, given, &own);
    ConnectionLock lock(base, false, false);
    if (!lock.Held()) return lock.NothingKept() ? CONNECTION_STORE_NOT_FOUND : CONNECTION_STORE_IO_FAILED;
    ConnectionStoreStatus finished = FinishJournal(ConnectionStoreDirectory(), name, damaged);
    if (finished != CONNECTION_STORE_OK) return finished;
    for (int kind = 0; kind < KEPT_FILE_KINDS; ++kind) {
        ConnectionStoreStatus status = RefreshKeptFile(name, base, kind, known);
        if (status == CONNECTION_STORE_CORRUPT && damaged != nullptr) *damaged = base + KEPT_FILE_SUFFIX[kind];
        if (status != CONNECTION_STORE_OK && status != CONNECTION_STORE_NOT_FOUND) return status;
    }
    const KeptConnection& content = known->Content;
    if (content.UserData.empty() && content.ConnectionData.empty()) return CONNECTION_STORE_NOT_FOUND;
    kept->UserData = content.UserData;
    kept->Identity = content.Identity;
    kept->ConnectionData = content.ConnectionData;
    kept->LastSucceeded = content.LastSucceeded;
    return CONNECTION_STORE_OK;
}

ConnectionStoreStatus SaveConnection(const std::string& name, const KeptConnection& kept, bool synced,
                                     KnownConnection* given) {
    if (!ValidName(name)) return CONNECTION_STORE_BAD_NAME;
    std::string directory = ConnectionStoreDirectory();
    if (!EnsurePrivateDirectory(directory)) return CONNECTION_STORE_IO_FAILED;
    std::string base = directory + "/" + name;
    KnownConnection own;
    KnownConnection* known = UseKnown(name, given, &own);
    ConnectionLock lock(base, true, true);
    if (!lock.Held()) return CONNECTION_STORE_IO_FAILED;
    // A damaged journal is no save of this connection's: what a new save
    // writes replaces all it could stand for.
    ConnectionStoreStatus status = FinishJournal(directory, name, nullptr);
    if (status == CONNECTION_STORE_CORRUPT && unlink((base + JOURNAL_SUFFIX).c_str()) == 0) status = CONNECTION_STORE_OK;
    if (status != CONNECTION_STORE_OK) return status;
    if (RemoveOrphans(directory, name) < 0) return CONNECTION_STORE_IO_FAILED;
    TemporaryFile files[KEPT_FILE_KINDS];
    bool wanted[KEPT_FILE_KINDS] = {!kept.UserData.empty(), !kept.ConnectionData.empty(), true};
    bool flushed = false;
    for (int kind = 0; status == CONNECTION_STORE_OK && kind < KEPT_FILE_KINDS; ++kind) {
        if (wanted[kind]) status = PrepareKeptFile(name, base, kind, kept, synced, known, &files[kind], &flushed);
    }
    if (status == CONNECTION_STORE_OK) status = InstallKeptFiles(directory, name, synced, flushed, files, known);
    for (int kind = 0; kind < KEPT_FILE_KINDS; ++kind) {
        if (!wanted[kind]) continue;
        // After a failure the files are read again next time, whatever they hold.
        if (status == CONNECTION_STORE_OK) TakeKept(kind, kept, known);
        else ForgetKeptFile(known, kind);
    }
    return status;
}

ConnectionStoreStatus ForgetConnection(const std::string& name) {
    if (!ValidName(name)) return CONNECTION_STORE_BAD_NAME;
    std::string base = BasePath(name);
    ConnectionLock lock(base, true, false);
    if (!lock.Held()) return lock.NothingKept() ? CONNECTION_STORE_NOT_FOUND : CONNECTION_STORE_IO_FAILED;
    // A journal's temporary files go with the connection, unfinished.
    bool journal = unlink((base + JOURNAL_SUFFIX).c_str()) == 0;
    if (!journal && errno != ENOENT) return CONNECTION_STORE_IO_FAILED;
    int orphans = RemoveOrphans(ConnectionStoreDirectory(), name);
    if (orphans < 0) return CONNECTION_STORE_IO_FAILED;
    bool any = journal || orphans > 0;
    for (const char* suffix : KEPT_FILE_SUFFIX) {
        if (unlink((base + suffix).c_str()) == 0) any = true;
        else if (errno != ENOENT) return CONNECTION_STORE_IO_FAILED;
    }
    if (unlink((base + ".lock").c_str()) != 0 && errno != ENOENT) return CONNECTION_STORE_IO_FAILED;
    return any ? CONNECTION_STORE_OK : CONNECTION_STORE_NOT_FOUND;
}

ConnectionStoreStatus ListConnections(std::vector<std::string>* names) {
    names->clear();
    DIR* directory = opendir(ConnectionStoreDirectory().c_str());
    if (directory == nullptr) return errno == ENOENT ? CONNECTION_STORE_OK : CONNECTION_STORE_IO_FAILED;
    while (dirent* entry = readdir(directory)) {
        std::string file = entry->d_name;
        size_t dot = file.rfind('.');
        if (dot == std::string::npos) continue;
        std::string suffix = file.substr(dot);
        std::string name = file.substr(0, dot);
        if ((suffix == ".userdata" || suffix == ".conndata" || suffix == ".state") && ValidName(name) &&
            std::find(names->begin(), names->end(), name) == names->end())
            names->push_back(name);
    }
    closedir(directory);
    std::sort(names->begin(), names->end());
    return CONNECTION_STORE_OK;
}
