#include "host/connection_data_for_profile.h"

#include <cstring>

#include "host/wide_text.h"

namespace {

// The module's layout: two DWORDs it keeps for itself, then the profile name
// in a fixed field of 256 UTF-16 characters with its terminator.
constexpr size_t CONNECTION_DATA_SIZE = 520;
constexpr size_t PROFILE_NAME_OFFSET = 8;
constexpr size_t PROFILE_NAME_CHARS = 256;

}  // namespace

bool ConnectionDataForProfile(const std::string& profileName, std::vector<uint8_t>* block) {
    block->clear();
    std::u16string name = Utf8ToWide(profileName);
    if (name.empty() || name.size() >= PROFILE_NAME_CHARS) return false;
    block->assign(CONNECTION_DATA_SIZE, 0);
    std::memcpy(block->data() + PROFILE_NAME_OFFSET, name.data(), name.size() * sizeof(char16_t));
    return true;
}
