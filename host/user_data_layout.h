// What the host reads in a UserData block the module offered. The framework
// keeps the block as bytes; this is the one place in the host that knows
// where the module keeps the user's "Save my credentials" choice (so that a
// block the user asked to save is kept between runs and no other is) and the
// TLS master secret (which the debug view opens the tunnel with).
#pragma once

#include <cstdint>
#include <vector>

// False for a block of any other size than the module's.
bool UserDataAsksToSaveCredentials(const std::vector<uint8_t>& block);

// The block's 48-byte TLS master secret (inside the block); null for a block
// of any other size than the module's.
const uint8_t* UserDataMasterSecret(const std::vector<uint8_t>& block);
