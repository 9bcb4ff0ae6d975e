// Small guards and helpers for tests that call the CryptoAPI directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/hooks.h"
#include "platform/win32.h"

namespace nbk_test {

// A CRYPT_VERIFYCONTEXT context, released at scope exit.
struct VerifyContext {
    HCRYPTPROV Handle = 0;
    explicit VerifyContext(LPCWSTR name = MS_ENHANCED_PROV_W, DWORD type = PROV_RSA_FULL) {
        EXPECT_TRUE(CryptAcquireContextW(&Handle, nullptr, name, type, CRYPT_VERIFYCONTEXT)) << std::hex
                                                                                            << GetLastError();
    }
    ~VerifyContext() {
        if (Handle) CryptReleaseContext(Handle, 0);
    }
    VerifyContext(const VerifyContext&) = delete;
    VerifyContext& operator=(const VerifyContext&) = delete;
};

struct TestKey {
    HCRYPTKEY Handle = 0;
    TestKey() = default;
    ~TestKey() {
        if (Handle) CryptDestroyKey(Handle);
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
};

// Makes an existing container of the Enhanced provider unreadable the way
// the stand-in keeps containers: its version marker goes.
inline void DamageContainer(const char16_t* container) {
    std::u16string path =
        u"Software\\Microsoft\\Cryptography\\UserKeys\\Microsoft Enhanced Cryptographic Provider v1.0\\";
    path += container;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(key, u"KeySetVersion"));
    RegCloseKey(key);
}

// Every test starts and ends with no fault armed.
class CryptTest : public ::testing::Test {
protected:
    void SetUp() override { NbkClearFaults(); }
    void TearDown() override { NbkClearFaults(); }
};

}  // namespace nbk_test
