// Whether a UserData block the module offered carries the user's "Save my
// credentials" choice. The framework keeps the block as bytes; this is the
// one place in the host that knows where the module keeps that choice, so
// that a block the user asked to save is kept between runs and no other is.
#pragma once

#include <cstdint>
#include <vector>

// False for a block of any other size than the module's.
bool UserDataAsksToSaveCredentials(const std::vector<uint8_t>& block);
