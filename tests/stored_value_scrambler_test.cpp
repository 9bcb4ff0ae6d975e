// The stored-value scrambling: the build's key, the key positions and the
// failure results.
#include <gtest/gtest.h>

#include <vector>

#include "platform/hooks.h"
#include "profile/stored_value_scrambler.h"

namespace {

// Key position of data byte i, written from the stored format's rule rather
// than from the routine's loop.
DWORD KeyPosition(DWORD i) { return i <= 257 ? i : 1 + (i - 258) % 257; }

std::vector<BYTE> Scramble(const std::vector<BYTE>& input, const BYTE* key) {
    BYTE* output = nullptr;
    BYTE none = 0;  // an empty vector has no data pointer
    const BYTE* data = input.empty() ? &none : input.data();
    EXPECT_EQ(ScrambleBytes(data, (DWORD)input.size(), key, STORED_VALUE_KEY_LENGTH, &output), 0u);
    std::vector<BYTE> result(output, output + input.size());
    LocalFree(output);
    return result;
}

TEST(StoredValueKey, Is256UpperCaseHexadecimalCharacters) {
    const BYTE* key = StoredValueKey();
    for (DWORD i = 0; i < STORED_VALUE_KEY_LENGTH; ++i) {
        bool hex = (key[i] >= '0' && key[i] <= '9') || (key[i] >= 'A' && key[i] <= 'F');
        EXPECT_TRUE(hex) << "character " << i;
    }
    EXPECT_EQ(key[STORED_VALUE_KEY_LENGTH], 0);
}

TEST(ScrambleBytes, EveryByteUsesTheKeyPositionOfTheStoredFormat) {
    // A key whose neighbouring bytes differ, so a position off by one shows.
    BYTE key[STORED_VALUE_KEY_LENGTH];
    for (DWORD i = 0; i < STORED_VALUE_KEY_LENGTH; ++i) key[i] = (BYTE)(1 + (i * 7) % 255);
    std::vector<BYTE> zeros(1200, 0);
    std::vector<BYTE> scrambled = Scramble(zeros, key);
    for (DWORD i = 0; i < zeros.size(); ++i) {
        DWORD p = KeyPosition(i);
        BYTE expected = p < STORED_VALUE_KEY_LENGTH ? key[p] : 0;
        ASSERT_EQ(scrambled[i], expected) << "byte " << i;
    }
    // The positions that fall on the two zero entries store the byte as it is.
    std::vector<BYTE> ones(1200, 0x5A);
    std::vector<BYTE> out = Scramble(ones, StoredValueKey());
    for (DWORD i : {256u, 257u, 513u, 514u, 770u, 771u, 1027u, 1028u}) EXPECT_EQ(out[i], 0x5A) << "byte " << i;
    EXPECT_EQ(out[258], (BYTE)(0x5A ^ StoredValueKey()[1]));
    EXPECT_EQ(out[0], (BYTE)(0x5A ^ StoredValueKey()[0]));
}

// The same rule for a key of any length: K[0] for byte 0, then rounds of
// K[1] to K[n - 1] and the two zero entries.
TEST(ScrambleBytes, KeysOfOtherLengthsFollowTheSameRule) {
    BYTE key[20];
    for (DWORD i = 0; i < sizeof(key); ++i) key[i] = (BYTE)(0x11 * (i + 1));
    for (DWORD keyLength : {0u, 1u, 2u, 3u, 5u, 9u, 10u, 20u}) {
        std::vector<BYTE> input(70);
        for (DWORD i = 0; i < input.size(); ++i) input[i] = (BYTE)(0x80 + i);
        BYTE* output = nullptr;
        ASSERT_EQ(ScrambleBytes(input.data(), (DWORD)input.size(), keyLength == 0 ? nullptr : key, keyLength, &output),
                  0u);
        for (DWORD i = 0; i < input.size(); ++i) {
            DWORD p = i <= keyLength + 1 ? i : 1 + (i - keyLength - 2) % (keyLength + 1);
            BYTE expected = (BYTE)(input[i] ^ (p < keyLength ? key[p] : 0));
            EXPECT_EQ(output[i], expected) << "key length " << keyLength << ", byte " << i;
        }
        LocalFree(output);
    }
}

TEST(ScrambleBytes, IsItsOwnInverseForEveryLength) {
    for (DWORD length : {0u, 1u, 19u, 20u, 255u, 256u, 257u, 258u, 259u, 512u, 514u, 515u, 4052u}) {
        std::vector<BYTE> input(length);
        for (DWORD i = 0; i < length; ++i) input[i] = (BYTE)(i * 31 + 7);
        std::vector<BYTE> once = Scramble(input, StoredValueKey());
        if (length > 0) {
            EXPECT_NE(once, input) << "length " << length;
        }
        EXPECT_EQ(Scramble(once, StoredValueKey()), input) << "length " << length;
    }
}

TEST(ScrambleBytes, EmptyNullAndOutOfMemory) {
    BYTE byte = 1;
    BYTE* output = nullptr;
    ASSERT_EQ(ScrambleBytes(&byte, 0, StoredValueKey(), STORED_VALUE_KEY_LENGTH, &output), 0u);
    EXPECT_NE(output, nullptr);  // an empty buffer, still handed out
    LocalFree(output);

    output = (BYTE*)&byte;
    EXPECT_EQ(ScrambleBytes(nullptr, 4, StoredValueKey(), STORED_VALUE_KEY_LENGTH, &output),
              (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(output, nullptr);

    output = (BYTE*)&byte;
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(ScrambleBytes(&byte, 1, StoredValueKey(), STORED_VALUE_KEY_LENGTH, &output),
              (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(output, nullptr);
    NbkClearFaults();
}

}  // namespace
