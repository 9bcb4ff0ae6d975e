// Data protection of the stand-in: what one device root protects only it
// opens again, with the same entropy, and a changed byte never opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/win32.h"
#include "support/crypt_test_handles.h"

namespace {

using Bytes = std::vector<BYTE>;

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

DWORD Unprotect(const Bytes& sealed, const Bytes* entropy, Bytes* plain) {
    DATA_BLOB in = {(DWORD)sealed.size(), (BYTE*)sealed.data()};
    DATA_BLOB extra = entropy ? DATA_BLOB{(DWORD)entropy->size(), (BYTE*)entropy->data()} : DATA_BLOB{};
    DATA_BLOB out = {};
    if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, 0, &out)) return GetLastError();
    plain->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return 0;
}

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
    const Bytes other = {1, 2, 4};
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(sealed, &other, &plain));
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(sealed, nullptr, &plain));
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes changed = sealed;
        changed[i] ^= 0x01;
        EXPECT_NE(0u, Unprotect(changed, &entropy, &plain)) << "byte " << i;
    }
    Bytes shortened(sealed.begin(), sealed.begin() + 20);
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(shortened, &entropy, &plain));
    Bytes empty;
    ASSERT_TRUE(Protect(empty, nullptr, &sealed));
    EXPECT_EQ(0u, Unprotect(sealed, nullptr, &plain));
    EXPECT_TRUE(plain.empty());
}

TEST_F(CryptProtectTest, AnotherDeviceCannotOpenIt) {
    const Bytes secret = {9, 8, 7, 6};
    Bytes sealed;
    ASSERT_TRUE(Protect(secret, nullptr, &sealed));
    std::string first = NbkGetDeviceRoot();
    std::string second = first + "-other";
    NbkSetDeviceRoot(second.c_str());
    Bytes plain;
    EXPECT_EQ((DWORD)NTE_BAD_DATA, Unprotect(sealed, nullptr, &plain));
    NbkSetDeviceRoot(first.c_str());
    EXPECT_EQ(0u, Unprotect(sealed, nullptr, &plain));
    EXPECT_EQ(secret, plain);
    std::error_code ignored;
    std::filesystem::remove_all(second, ignored);
}

}  // namespace
