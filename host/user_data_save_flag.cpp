#include "host/user_data_save_flag.h"

#include <cstddef>

namespace {

// The module's layout: a 4196-byte block with the choice as a 32-bit
// little-endian value after the three 256-character text fields and a
// reserved kilobyte.
constexpr size_t USER_DATA_SIZE = 4196;
constexpr size_t SAVE_CREDENTIALS_OFFSET = 2560;

}  // namespace

bool UserDataAsksToSaveCredentials(const std::vector<uint8_t>& block) {
    if (block.size() != USER_DATA_SIZE) return false;
    const uint8_t* flag = block.data() + SAVE_CREDENTIALS_OFFSET;
    return (flag[0] | flag[1] | flag[2] | flag[3]) != 0;
}
