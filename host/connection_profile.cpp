#include "host/connection_profile.h"

#include "host/wide_text.h"

namespace {

// The module's layout: two DWORDs it keeps for itself, then the profile name
// in a fixed field of 256 UTF-16LE characters with its terminator.
constexpr size_t CONNECTION_DATA_SIZE = 520;
constexpr size_t PROFILE_NAME_OFFSET = 8;
constexpr size_t PROFILE_NAME_CHARS = 256;

}  // namespace

bool ConnectionDataForProfile(const std::string& profileName, std::vector<uint8_t>* block) {
    block->clear();
    std::u16string name = Utf8ToWide(profileName);
    if (name.empty() || name.size() >= PROFILE_NAME_CHARS) return false;
    block->assign(CONNECTION_DATA_SIZE, 0);
    for (size_t i = 0; i < name.size(); ++i) {
        (*block)[PROFILE_NAME_OFFSET + 2 * i] = (uint8_t)name[i];
        (*block)[PROFILE_NAME_OFFSET + 2 * i + 1] = (uint8_t)(name[i] >> 8);
    }
    return true;
}

std::string ProfileOfConnectionData(const std::vector<uint8_t>& block) {
    if (block.size() != CONNECTION_DATA_SIZE) return "";
    WCHAR name[PROFILE_NAME_CHARS] = {};
    for (size_t i = 0; i + 1 < PROFILE_NAME_CHARS; ++i) {
        name[i] = (WCHAR)(block[PROFILE_NAME_OFFSET + 2 * i] | (block[PROFILE_NAME_OFFSET + 2 * i + 1] << 8));
        if (name[i] == 0) break;
    }
    return WideToUtf8(name);
}
