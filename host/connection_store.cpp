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

// Written beside the target under a name of its own and renamed over it, so
// a reader never sees half a block and two writers never share a file;
// created 0600 from the start. `synced` waits until the bytes are on the
// disk. The file written is what `file` knows from then on.
bool WriteWhole(const std::string& path, const uint8_t* bytes, size_t length, bool synced, KnownKeptFile* file) {
    Release(file);
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    bool ok = done == length && (!synced || fsync(fd) == 0);
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    // Known by what it is after the rename, which changes its times.
    struct stat info;
    if (fstat(fd, &info) == 0) Record(file, fd, info);
    else close(fd);
    return true;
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
    std::vector<uint8_t> plain;
    uint32_t length = (uint32_t)kept.Identity.size();
    for (int i = 0; i < 4; ++i) plain.push_back((uint8_t)(length >> (8 * i)));
    plain.insert(plain.end(), kept.Identity.begin(), kept.Identity.end());
    plain.insert(plain.end(), kept.UserData.begin(), kept.UserData.end());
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

// Keeps one file's part of `kept`: a file that already holds it is left as
// it is; one that holds anything else or cannot be read is written.
bool KeepKeptFile(const std::string& name, const std::string& base, int kind, const KeptConnection& kept, bool synced,
                  KnownConnection* known) {
    KeptConnection& content = known->Content;
    bool found = RefreshKeptFile(name, base, kind, known) == CONNECTION_STORE_OK;
    bool same = false;
    std::vector<uint8_t> sealed;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (kind == USER_DATA_FILE) {
        same = found && content.Identity == kept.Identity && content.UserData == kept.UserData;
        if (!same && !SealUserData(name, kept, &sealed)) return false;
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
    KnownKeptFile* file = &known->Files[kind];
    // A synced save still waits until a file left as it is is on the disk,
    // which costs next to nothing when nobody wrote it since it last was.
    if (same) return !synced || fsync(file->Descriptor) == 0;
    bool written = WriteWhole(base + KEPT_FILE_SUFFIX[kind], bytes, length, synced, file);
    if (!written || file->Descriptor < 0) {
        ForgetKeptFile(known, kind);
        return written;
    }
    if (kind == USER_DATA_FILE) {
        content.UserData = kept.UserData;
        content.Identity = kept.Identity;
    } else if (kind == CONNECTION_DATA_FILE) {
        content.ConnectionData = kept.ConnectionData;
    } else {
        content.LastSucceeded = kept.LastSucceeded;
    }
    return true;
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

// True when a kept file of the connection is there (or cannot be looked at).
bool AnyKeptFile(const std::string& base) {
    for (const char* suffix : KEPT_FILE_SUFFIX) {
        struct stat info;
        if (lstat((base + suffix).c_str(), &info) == 0 || errno != ENOENT) return true;
    }
    return false;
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
    }
    return "unknown connection store status";
}

std::string ConnectionStoreDirectory() { return std::string(NbkGetDeviceRoot()) + "/host/connections"; }

KeptConnection::~KeptConnection() { Cleanse(&UserData); }

KnownConnection::~KnownConnection() { ForgetKnownConnection(this); }

void ForgetKnownConnection(KnownConnection* known) {
    for (int kind = 0; kind < KEPT_FILE_KINDS; ++kind) ForgetKeptFile(known, kind);
    known->Name.clear();
}

ConnectionStoreStatus LoadConnection(const std::string& name, KeptConnection* kept, KnownConnection* given) {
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
    for (int kind = 0; kind < KEPT_FILE_KINDS; ++kind) {
        ConnectionStoreStatus status = RefreshKeptFile(name, base, kind, known);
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
    if ((!kept.UserData.empty() && !KeepKeptFile(name, base, USER_DATA_FILE, kept, synced, known)) ||
        (!kept.ConnectionData.empty() && !KeepKeptFile(name, base, CONNECTION_DATA_FILE, kept, synced, known)) ||
        !KeepKeptFile(name, base, STATE_FILE, kept, synced, known))
        return CONNECTION_STORE_IO_FAILED;
    return CONNECTION_STORE_OK;
}

ConnectionStoreStatus ForgetConnection(const std::string& name) {
    if (!ValidName(name)) return CONNECTION_STORE_BAD_NAME;
    std::string base = BasePath(name);
    ConnectionLock lock(base, true, false);
    if (!lock.Held()) return lock.NothingKept() ? CONNECTION_STORE_NOT_FOUND : CONNECTION_STORE_IO_FAILED;
    bool any = false;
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
