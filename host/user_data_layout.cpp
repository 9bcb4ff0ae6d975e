#include "host/user_data_layout.h"

#include <cstddef>

namespace {

// The module's layout: a 4196-byte block with the save choice as a 32-bit
// little-endian value after the three 256-character text fields and a
// reserved kilobyte, and the master secret after the session id.
constexpr size_t USER_DATA_SIZE = 4196;
constexpr size_t SAVE_CREDENTIALS_OFFSET = 2560;
constexpr size_t MASTER_SECRET_OFFSET = 2604;

}  // namespace

bool UserDataAsksToSaveCredentials(const std::vector<uint8_t>& block) {
    if (block.size() != USER_DATA_SIZE) return false;
    const uint8_t* flag = block.data() + SAVE_CREDENTIALS_OFFSET;
    return (flag[0] | flag[1] | flag[2] | flag[3]) != 0;
}

const uint8_t* UserDataMasterSecret(const std::vector<uint8_t>& block) {
    return block.size() == USER_DATA_SIZE ? block.data() + MASTER_SECRET_OFFSET : nullptr;
}
