// What the framework keeps per connection between authentications: its
// ConnectionData block and how the last authentication ended; and, only when
// someone asked for it, the module's UserData block (credentials, TLS session
// and master secret) with the outer identity, sealed with CryptProtectData
// under the device's key. Kept below the device root, readable by the owner
// only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum ConnectionStoreStatus {
    CONNECTION_STORE_OK = 0,
    CONNECTION_STORE_BAD_NAME,  // empty, too long, or characters outside [A-Za-z0-9._-]
    CONNECTION_STORE_NOT_FOUND,
    CONNECTION_STORE_IO_FAILED,
    CONNECTION_STORE_CORRUPT,  // a kept file of an impossible size or content, or one that does not unseal
};

const char* ConnectionStoreStatusText(ConnectionStoreStatus status);

struct KeptConnection {
    std::vector<uint8_t> UserData;        // empty when none is kept
    std::string Identity;                 // the outer identity that goes with UserData
    std::vector<uint8_t> ConnectionData;  // empty when none is kept
    bool LastSucceeded;
    // The user data holds credentials unsealed: wiped whenever a record goes.
    ~KeptConnection();
};

// Host directory of the kept connections (created 0700 on first save).
std::string ConnectionStoreDirectory();

ConnectionStoreStatus LoadConnection(const std::string& name, KeptConnection* kept);
// Saving with an empty UserData leaves a kept one as it is. Files that already
// hold what is to be kept are not written again. Not `synced`, for a save
// that another soon follows: what is written is in place for every reader at
// once but reaches the disk when the system writes it.
ConnectionStoreStatus SaveConnection(const std::string& name, const KeptConnection& kept, bool synced = true);
ConnectionStoreStatus ForgetConnection(const std::string& name);
// The names of the connections something is kept for, sorted.
ConnectionStoreStatus ListConnections(std::vector<std::string>* names);
