#include "profile/stored_value_scrambler.h"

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
    DWORD position = 0;
    for (DWORD i = 0; i < length; ++i) {
        BYTE keyByte = position < keyLength ? key[position] : 0;
        output[i] = (BYTE)(input[i] ^ keyByte);
        position = position > keyLength ? 1 : position + 1;
    }
    *result = output;
    return ERROR_SUCCESS;
}
