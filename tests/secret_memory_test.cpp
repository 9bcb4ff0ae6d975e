// Clearing of secret memory: every byte of the range, none outside it,
// whatever the start's alignment and the length.
#include <gtest/gtest.h>

#include <vector>

#include "base/secret_memory.h"

namespace {

TEST(SecretMemoryTest, WipeClearsExactlyTheRangeAtAnyAlignment) {
    for (SIZE_T offset = 0; offset < 2 * sizeof(ULONG_PTR); ++offset) {
        for (SIZE_T size : {(SIZE_T)0, (SIZE_T)1, (SIZE_T)7, (SIZE_T)8, (SIZE_T)9, (SIZE_T)31, (SIZE_T)4099}) {
            std::vector<BYTE> buffer(size + 4 * sizeof(ULONG_PTR), 0xA5);
            WipeMemory(buffer.data() + offset, size);
            for (SIZE_T i = 0; i < buffer.size(); ++i) {
                const bool inside = i >= offset && i < offset + size;
                ASSERT_EQ(inside ? 0 : 0xA5, buffer[i]) << "offset " << offset << " size " << size << " at " << i;
            }
        }
    }
    WipeMemory(nullptr, 16);  // accepted, nothing happens
}

}  // namespace
