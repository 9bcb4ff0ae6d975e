// What the framework keeps per connection between authentications: its
// ConnectionData block and how the last authentication ended; and, only when
// someone asked for it, the module's UserData block (credentials, TLS session
// and master secret) with the outer identity, sealed with CryptProtectData
// under the device's key. Kept below the device root, readable by the owner
// only.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

enum ConnectionStoreStatus {
    CONNECTION_STORE_OK = 0,
    CONNECTION_STORE_BAD_NAME,  // empty, too long, or characters outside [A-Za-z0-9._-]
    CONNECTION_STORE_NOT_FOUND,
    CONNECTION_STORE_IO_FAILED,
    CONNECTION_STORE_CORRUPT,  // a kept file of an impossible size or content, or one that does not unseal
    CONNECTION_STORE_DISK_FULL,  // a kept file did not fit on the device (ERROR_DISK_FULL)
};

const char* ConnectionStoreStatusText(ConnectionStoreStatus status);
// What a person is told about connection `name`: for CORRUPT the damaged
// file (`damaged`, from LoadConnection) with the code 1015 and what to do,
// else the status's text.
std::string ConnectionStoreProblem(const std::string& name, ConnectionStoreStatus status, const std::string& damaged);

struct KeptConnection {
    std::vector<uint8_t> UserData;        // empty when none is kept
    std::string Identity;                 // the outer identity that goes with UserData
    std::vector<uint8_t> ConnectionData;  // empty when none is kept
    bool LastSucceeded = false;
    // The user data holds credentials unsealed: wiped whenever a record goes.
    ~KeptConnection();
};

// One kept file as this process last read or wrote it. It is held open, so
// its device and inode cannot pass to another file meanwhile: a file put in
// its place (as every save here does) shows by another inode, one changed
// where it is by its size or times, as fine as the file system keeps them.
struct KnownKeptFile {
    int Descriptor = -1;  // -1: not known
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{}, Changed{};
    bool Unsynced = false;  // written by this process without waiting for the disk
};

// What this process last read or wrote of one connection's kept files, for
// a series of loads and saves: a file that is still the one known is taken
// from memory, neither read nor unsealed again; any other is read as
// without it. Only the files known hold their part of Content.
struct KnownConnection {
    std::string Name;
    KnownKeptFile Files[3];  // user data, connection data, state
    KeptConnection Content;
    KnownConnection() = default;
    KnownConnection(const KnownConnection&) = delete;
    KnownConnection& operator=(const KnownConnection&) = delete;
    ~KnownConnection();
};

// Closes the files and wipes the content; the record knows nothing after.
void ForgetKnownConnection(KnownConnection* known);

// Host directory of the kept connections (created 0700 on first save).
std::string ConnectionStoreDirectory();

// `known`, when given, is what this process knows of the connection's files
// from its earlier loads and saves, and is brought up to date.
// CORRUPT names the damaged file in *damaged when that is given.
ConnectionStoreStatus LoadConnection(const std::string& name, KeptConnection* kept, KnownConnection* known = nullptr,
                                     std::string* damaged = nullptr);
// Saving with an empty UserData leaves a kept one as it is. Files that already
// hold what is to be kept are not written again. Not `synced`, for a save
// that another soon follows: what is written is in place for every reader at
// once but reaches the disk when the system writes it.
ConnectionStoreStatus SaveConnection(const std::string& name, const KeptConnection& kept, bool synced = true,
                                     KnownConnection* known = nullptr);
ConnectionStoreStatus ForgetConnection(const std::string& name);
// The names of the connections something is kept for, sorted.
ConnectionStoreStatus ListConnections(std::vector<std::string>* names);
