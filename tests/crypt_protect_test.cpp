// Data protection of the stand-in: what one device root protects only it
// opens again, with the same entropy, and a changed byte never opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/win32.h"
#include "support/crypt_test_handles.h"
#include "support/stored_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// Returns false with sealed left as it was when the call fails. On success the bytes are copied
// out before LocalFree releases the buffer the API allocated. Null entropy is passed on as a null
// pointer, not as an empty blob.
bool Protect(const Bytes& plain, const Bytes* entropy, Bytes* sealed) {
    DATA_BLOB in = {(DWORD)plain.size(), (BYTE*)plain.data()};
    DATA_BLOB extra = entropy ? DATA_BLOB{(DWORD)entropy->size(), (BYTE*)entropy->data()} : DATA_BLOB{};
    DATA_BLOB out = {};
    if (!CryptProtectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    sealed->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return true;
}

// Returns 0 on success and otherwise the error code, so tests can compare it with NTE_BAD_DATA. A
// failure leaves plain untouched, so its old contents survive.
DWORD Unprotect(const Bytes& sealed, const Bytes* entropy, Bytes* plain) {
    DATA_BLOB in = {(DWORD)sealed.size(), (BYTE*)sealed.data()};
    DATA_BLOB extra = entropy ? DATA_BLOB{(DWORD)entropy->size(), (BYTE*)entropy->data()} : DATA_BLOB{};
    DATA_BLOB out = {};
    if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, 0, &out)) return GetLastError();
    plain->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return 0;
}

// An empty needle matches at the start of a non-empty haystack, so the check only means something
// for a needle with bytes in it.
bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

using CryptProtectTest = nbk_test::CryptTest;

TEST_F(CryptProtectTest, ProtectedDataOpensOnlyAsItWasProtected) {
    const Bytes secret = {'h', 0, 'u', 0, 'n', 0, 't', 0, 'e', 0, 'r', 0, '2', 0};
    const Bytes entropy = {1, 2, 3};
    Bytes sealed;
    ASSERT_TRUE(Protect(secret, &entropy, &sealed));
    EXPECT_FALSE(Contains(sealed, secret));
    Bytes again;
    ASSERT_TRUE(Protect(secret, &entropy, &again));
    EXPECT_NE(sealed, again);  // a fresh nonce each time

    Bytes plain;
    EXPECT_EQ(0u, Unprotect(sealed, &entropy, &plain));
    EXPECT_EQ(secret, plain);
    // Differs from the right entropy in the last byte alone, 4 instead of 3.
    const Bytes other = {1, 2, 4};
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(sealed, &other, &plain));
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(sealed, nullptr, &plain));
    // Flips the lowest bit of one byte at a time, so every position in the blob is covered. Any
    // nonzero error counts here, not just NTE_BAD_DATA.
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes changed = sealed;
        changed[i] ^= 0x01;
        EXPECT_NE(0u, Unprotect(changed, &entropy, &plain)) << "byte " << i;
    }
    Bytes shortened(sealed.begin(), sealed.begin() + 20);
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(shortened, &entropy, &plain));
    Bytes empty;
    // Zero bytes are valid input. plain still holds the secret from the first successful open, so
    // finding it empty afterwards shows that this call replaced it.
    ASSERT_TRUE(Protect(empty, nullptr, &sealed));
    EXPECT_EQ(0u, Unprotect(sealed, nullptr, &plain));
    EXPECT_TRUE(plain.empty());
}

TEST_F(CryptProtectTest, AnotherDeviceCannotOpenIt) {
    const Bytes secret = {9, 8, 7, 6};
    Bytes sealed;
    ASSERT_TRUE(Protect(secret, nullptr, &sealed));
    std::string first = NbkGetDeviceRoot();
    // A sibling path of the first root, which is kept in its own string so that it can be restored
    // below.
    std::string second = first + "-other";
    NbkSetDeviceRoot(second.c_str());
    Bytes plain;
    // EXPECT rather than ASSERT: a mismatch does not leave the test before the first root is put
    // back.
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(sealed, nullptr, &plain));
    NbkSetDeviceRoot(first.c_str());
    // The same blob opens once the root is back, so the failure above came from the root and not
    // from a damaged blob.
    EXPECT_EQ(0u, Unprotect(sealed, nullptr, &plain));
    EXPECT_EQ(secret, plain);
    std::error_code ignored;
    std::filesystem::remove_all(second, ignored);
}

using nbk_test::FromHex;

// Blobs sealed by an earlier build under a device key of 0xa0..0xbf: stored
// files keep them, so every later build opens them.
TEST_F(CryptProtectTest, DataSealedByAnEarlierBuildStillOpens) {
    const std::string keyPath = std::string(NbkGetDeviceRoot()) + "/device-protection.key";
    BYTE key[32];
    // Runs from 0xa0 + 0 to 0xa0 + 31 = 0xbf.
    for (int i = 0; i < 32; ++i) key[i] = (BYTE)(0xa0 + i);
    FILE* file = std::fopen(keyPath.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(sizeof(key), std::fwrite(key, 1, sizeof(key), file));
    // Closing flushes the buffered key to disk before the first call below needs it.
    std::fclose(file);
    const char text[] = "sealed by an earlier build, kept in a file";
    // Leaves out the terminating zero, so the secret is the 42 characters of the text.
    const Bytes secret(text, text + sizeof(text) - 1);
    const Bytes entropy = {'e', 'n', 't', 'r', 'o', 'p', 'y'};
    struct Case {
        const char* what;
        const char* sealed;
        // Points at the local entropy above, or is null when the blob was sealed without any.
        const Bytes* entropy;
        Bytes expected;
    } cases[] = {
        {"with entropy",
         "4e424b5001c6f6bb0dab2e739c71645ffc72f30def0b3ea6b6a15bf546b48ca5db62d28af3d8bebd119eb11266d1c27ccab405"
         "9248823d38e37b8890b40b8f97fa6fe1296f1a8c914a9d",
         &entropy, secret},
        {"without entropy",
         "4e424b50c35758bcb7b57a237da99ab223e7e327adde64bd21c9d763250268ed3f559331520de4ee70cab4646262dda41283a1"
         "094eb1652b752a21874d4270fbb7c80a569436f76008e1",
         nullptr, secret},
        {"nothing sealed", "4e424b50feee1b99c5aab141fb8b3c1c1fa291045ebe959908714bd85e550244", nullptr, Bytes()},
    };
    for (const Case& c : cases) {
        // Starts non-empty so that the "nothing sealed" case passes only if the call really
        // cleared it.
        Bytes plain = {1};
        EXPECT_EQ(0u, Unprotect(FromHex(c.sealed), c.entropy, &plain)) << c.what;
        EXPECT_EQ(c.expected, plain) << c.what;
        // What this build seals opens again under the same key.
        Bytes sealed, again;
        ASSERT_TRUE(Protect(c.expected, c.entropy, &sealed)) << c.what;
        // Only the lengths can be compared, because sealing the same data twice gives different
        // bytes. For empty data the stored 64 hex digits mean 32 bytes.
        EXPECT_EQ(FromHex(c.sealed).size(), sealed.size()) << c.what;
        EXPECT_EQ(0u, Unprotect(sealed, c.entropy, &again)) << c.what;
        EXPECT_EQ(c.expected, again) << c.what;
    }
}

}  // namespace
