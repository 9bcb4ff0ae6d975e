#include "profile/stored_value_scrambler.h"

#include <cstdint>
#include <cstring>

#ifndef NBK_STORED_VALUE_KEY
#error "NBK_STORED_VALUE_KEY must be set by the build"
#endif

namespace {
const char kStoredValueKey[] = NBK_STORED_VALUE_KEY;
static_assert(sizeof(kStoredValueKey) == STORED_VALUE_KEY_LENGTH + 1, "the key has 256 characters");
}  // namespace

const BYTE* StoredValueKey() { return (const BYTE*)kStoredValueKey; }

DWORD ScrambleBytes(const BYTE* input, DWORD length, const BYTE* key, DWORD keyLength, BYTE** result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (input == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (key == nullptr && keyLength != 0) return ERROR_INVALID_PARAMETER;
    BYTE* output = (BYTE*)LocalAlloc(LMEM_FIXED, length);
    if (output == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // The table behind the key has two zero entries past its end; both are
    // used before the positions start again at 1, so K[0] serves byte 0 only.
    // After byte 0 the bytes go in rounds: K[1] to K[keyLength - 1], then two
    // kept as they are (a key of 0 or 1 bytes leaves every later byte alone).
    DWORD i = 0;
    if (length > 0) {
        output[0] = (BYTE)(input[0] ^ (keyLength > 0 ? key[0] : 0));
        i = 1;
    }
    DWORD keyed = keyLength > 1 ? keyLength - 1 : 0;
    while (i < length) {
        DWORD run = length - i < keyed ? length - i : keyed;
        DWORD j = 0;
        // Eight bytes at a time through words, which any alignment allows.
        for (; j + 8 <= run; j += 8) {
            uint64_t data, mask;
            std::memcpy(&data, input + i + j, 8);
            std::memcpy(&mask, key + 1 + j, 8);
            data ^= mask;
            std::memcpy(output + i + j, &data, 8);
        }
        for (; j < run; ++j) output[i + j] = (BYTE)(input[i + j] ^ key[1 + j]);
        i += run;
        for (DWORD kept = 0; kept < 2 && i < length; ++kept, ++i) output[i] = input[i];
    }
    *result = output;
    return ERROR_SUCCESS;
}
