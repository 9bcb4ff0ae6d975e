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
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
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
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
    // An existing directory keeps its owner's data: tighten it, never widen.
    return (info.st_mode & 077) == 0 || chmod(path.c_str(), 0700) == 0;
}

ConnectionStoreStatus ReadWhole(const std::string& path, std::vector<uint8_t>* bytes) {
    bytes->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? CONNECTION_STORE_NOT_FOUND : CONNECTION_STORE_IO_FAILED;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (size_t)info.st_size > MAX_KEPT_FILE) {
        close(fd);
        return CONNECTION_STORE_CORRUPT;
    }
    bytes->resize((size_t)info.st_size);
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            OPENSSL_cleanse(bytes->data(), bytes->size());
            bytes->clear();
            return CONNECTION_STORE_IO_FAILED;
        }
        done += (size_t)n;
    }
    close(fd);
    return CONNECTION_STORE_OK;
}

bool SameAsKept(const std::string& path, const uint8_t* bytes, size_t length) {
    std::vector<uint8_t> kept;
    bool same = ReadWhole(path, &kept) == CONNECTION_STORE_OK && kept.size() == length &&
                (length == 0 || std::memcmp(kept.data(), bytes, length) == 0);
    if (!kept.empty()) OPENSSL_cleanse(kept.data(), kept.size());
    return same;
}

// Written beside the target under a name of its own and renamed over it, so
// a reader never sees half a block and two writers never share a file;
// created 0600 from the start. `synced` waits until the bytes are on the
// disk.
bool WriteWhole(const std::string& path, const uint8_t* bytes, size_t length, bool synced) {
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
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

// A file that already holds what is to be kept is left as it is; a synced
// save still waits until it is on the disk, which costs next to nothing
// when nobody wrote it since it last was.
bool KeepWhole(const std::string& path, const uint8_t* bytes, size_t length, bool same, bool synced) {
    if (!same) return WriteWhole(path, bytes, length, synced);
    if (!synced) return true;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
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

// Whether the sealed file already holds this identity and user data: its
// bytes never repeat, so what it seals is compared.
bool SameUserDataAsKept(const std::string& name, const std::string& path, const KeptConnection& kept) {
    std::vector<uint8_t> sealed;
    KeptConnection held;
    return ReadWhole(path, &sealed) == CONNECTION_STORE_OK &&
           UnsealUserData(name, &sealed, &held) == CONNECTION_STORE_OK && held.Identity == kept.Identity &&
           held.UserData == kept.UserData;
}

// The kept files of one connection are read and written as one set: a
// save holds the connection's lock alone, loads share it, across processes.
class ConnectionLock {
public:
    ConnectionLock(const std::string& name, bool exclusive) {
        fd_ = open((BasePath(name) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        int rc;
        do rc = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ConnectionLock() {
        if (fd_ >= 0) close(fd_);
    }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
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

ConnectionStoreStatus LoadConnection(const std::string& name, KeptConnection* kept) {
    kept->UserData.clear();
    kept->Identity.clear();
    kept->ConnectionData.clear();
    kept->LastSucceeded = false;
    if (!ValidName(name)) return CONNECTION_STORE_BAD_NAME;
    std::string base = BasePath(name);
    struct stat info;
    if (stat(ConnectionStoreDirectory().c_str(), &info) != 0) return CONNECTION_STORE_NOT_FOUND;  // nothing saved yet
    ConnectionLock lock(name, false);
    if (!lock.Held()) return CONNECTION_STORE_IO_FAILED;
    std::vector<uint8_t> sealed;
    ConnectionStoreStatus status = ReadWhole(base + ".userdata", &sealed);
    if (status != CONNECTION_STORE_OK && status != CONNECTION_STORE_NOT_FOUND) return status;
    if (status == CONNECTION_STORE_OK) {
        status = UnsealUserData(name, &sealed, kept);
        if (status != CONNECTION_STORE_OK) return status;
    }
    status = ReadWhole(base + ".conndata", &kept->ConnectionData);
    if (status != CONNECTION_STORE_OK && status != CONNECTION_STORE_NOT_FOUND) return status;
    std::vector<uint8_t> state;
    status = ReadWhole(base + ".state", &state);
    if (status == CONNECTION_STORE_OK) {
        std::string text(state.begin(), state.end());
        if (text == STATE_SUCCEEDED) kept->LastSucceeded = true;
        else if (text != STATE_FAILED) return CONNECTION_STORE_CORRUPT;
    } else if (status != CONNECTION_STORE_NOT_FOUND) {
        return status;
    }
    if (kept->UserData.empty() && kept->ConnectionData.empty()) return CONNECTION_STORE_NOT_FOUND;
    return CONNECTION_STORE_OK;
}

ConnectionStoreStatus SaveConnection(const std::string& name, const KeptConnection& kept, bool synced) {
    if (!ValidName(name)) return CONNECTION_STORE_BAD_NAME;
    if (!EnsurePrivateDirectory(ConnectionStoreDirectory())) return CONNECTION_STORE_IO_FAILED;
    std::string base = BasePath(name);
    ConnectionLock lock(name, true);
    if (!lock.Held()) return CONNECTION_STORE_IO_FAILED;
    if (!kept.UserData.empty()) {
        std::string path = base + ".userdata";
        std::vector<uint8_t> sealed;
        bool same = SameUserDataAsKept(name, path, kept);
        if ((!same && !SealUserData(name, kept, &sealed)) ||
            !KeepWhole(path, sealed.data(), sealed.size(), same, synced))
            return CONNECTION_STORE_IO_FAILED;
    }
    auto keep = [&](const std::string& path, const uint8_t* bytes, size_t length) {
        return KeepWhole(path, bytes, length, SameAsKept(path, bytes, length), synced);
    };
    if (!kept.ConnectionData.empty() &&
        !keep(base + ".conndata", kept.ConnectionData.data(), kept.ConnectionData.size()))
        return CONNECTION_STORE_IO_FAILED;
    const char* state = kept.LastSucceeded ? STATE_SUCCEEDED : STATE_FAILED;
    if (!keep(base + ".state", reinterpret_cast<const uint8_t*>(state), std::strlen(state)))
        return CONNECTION_STORE_IO_FAILED;
    return CONNECTION_STORE_OK;
}

ConnectionStoreStatus ForgetConnection(const std::string& name) {
    if (!ValidName(name)) return CONNECTION_STORE_BAD_NAME;
    std::string base = BasePath(name);
    struct stat info;
    if (stat(ConnectionStoreDirectory().c_str(), &info) != 0) return CONNECTION_STORE_NOT_FOUND;
    ConnectionLock lock(name, true);
    if (!lock.Held()) return CONNECTION_STORE_IO_FAILED;
    bool any = false;
    for (const char* suffix : {".userdata", ".conndata", ".state"}) {
        if (unlink((base + suffix).c_str()) == 0) any = true;
        else if (errno != ENOENT) return CONNECTION_STORE_IO_FAILED;
    }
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
