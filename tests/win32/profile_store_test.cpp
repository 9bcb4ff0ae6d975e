// The profile store against Wine's registry, which behaves as desktop
// Windows: RegDeleteKeyW leaves a key with subkeys in place, and an i686
// program under WOW64 writes the 32-bit view of HKEY_LOCAL_MACHINE\SOFTWARE.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "profile/profile_data.h"
#include "profile/profile_store.h"
#include "win32_test_support.h"

namespace {

// The view of HKEY_LOCAL_MACHINE\SOFTWARE this build writes, and the other.
#ifdef _WIN64
constexpr REGSAM kOwnView = KEY_WOW64_64KEY;
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kOwnView = KEY_WOW64_32KEY;
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

// Writes the whole field, zeros after the text, so that fields can be compared with memcmp. The
// text must be shorter than TEXT_FIELD_CHARS to keep a terminator.
void SetField(WCHAR* field, const std::wstring& text) {
    for (size_t i = 0; i < TEXT_FIELD_CHARS; ++i) field[i] = i < text.size() ? text[i] : 0;
}

// A view of 0 means the default view of this process. False covers every failure to open the key,
// such as denied access, not just a missing key.
bool KeyExists(HKEY hive, const std::wstring& path, REGSAM view = 0) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

struct WineProfileStoreTest : testing::Test {
    void SetUp() override {
        // The process id keeps test programs running at the same time away from each other's keys.
        name = L"wine-store-" + std::to_wstring(GetCurrentProcessId());
        path = std::wstring(PROFILES_KEY_PATH) + L"\\" + name;
        SetProfileDefaults(&record);
        SetField(record.UserName, L"alice");
        SetField(record.UserPassword, L"wonder land");
        SetField(record.UserDomain, L"example.org");
        SetField(record.ServerName, L".example.org");
        record.PromptUser = 0;
        record.VerifyServerName = 1;
        record.TrustedCaCount = 3;
        // The hashes start at 0, 40 and 80 and count upwards, so swapped or shifted entries show
        // in the comparison.
        for (DWORD ca = 0; ca < record.TrustedCaCount; ++ca)
            for (DWORD i = 0; i < TRUSTED_CA_HASH_SIZE; ++i) record.TrustedCaHashes[ca][i] = (BYTE)(ca * 40 + i);
    }
    // Runs after a failed assertion too, so no keys are left behind. The result is ignored because
    // a test may have deleted the profile already.
    void TearDown() override { DeleteProfile(name.c_str()); }

    std::wstring name, path;
    ProfileData record;
};

TEST_F(WineProfileStoreTest, SavedProfileLoadsBackWithItsCaListAndCredentials) {
    ASSERT_EQ(0u, CreateProfileKey(name.c_str()));
    ASSERT_EQ(0u, SaveProfile(name.c_str(), nullptr, &record));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, path + L"\\RootCACert", kOwnView));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, path + L"\\Credentials"));

    ProfileData loaded;
    ASSERT_EQ(0u, LoadProfile(name.c_str(), nullptr, &loaded));
    // Loading is expected to fill in the profile name, which the record lacked when saved, so it
    // is set before the comparison.
    SetField(record.ProfileName, name);
    // Stops before the hash array, of which the fixture sets only three entries; those are
    // compared separately.
    EXPECT_EQ(0, memcmp(&record, &loaded, offsetof(ProfileData, TrustedCaHashes)));
    EXPECT_EQ(0, memcmp(record.TrustedCaHashes, loaded.TrustedCaHashes, 3 * TRUSTED_CA_HASH_SIZE));

    ProfileData listOnly;
    SetProfileDefaults(&listOnly);
    ASSERT_EQ(0u, LoadTrustedCaList(name.c_str(), &listOnly));
    ASSERT_EQ(3u, listOnly.TrustedCaCount);
    EXPECT_EQ(0, memcmp(record.TrustedCaHashes, listOnly.TrustedCaHashes, 3 * TRUSTED_CA_HASH_SIZE));

    // A shorter list leaves exactly its own entries.
    record.TrustedCaCount = 1;
    // Saved over the list of three, so entries left from it would show up in the count.
    ASSERT_EQ(0u, SaveTrustedCaList(name.c_str(), &record));
    ASSERT_EQ(0u, LoadTrustedCaList(name.c_str(), &listOnly));
    EXPECT_EQ(1u, listOnly.TrustedCaCount);
}

TEST_F(WineProfileStoreTest, DeletingRemovesEveryKeyOfTheProfile) {
    ASSERT_EQ(0u, SaveProfile(name.c_str(), nullptr, &record));
    // Gives the profile a subkey named after EAP type 4. Since RegDeleteKeyW refuses a key with
    // subkeys, DeleteProfile has to remove this one before its parent.
    InnerEapConfig config = {};
    config.ConfigDataSize = 4;
    SaveInnerEapConfigData(4, name.c_str(), &config);
    ASSERT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, path + L"\\4"));

    EXPECT_EQ(0u, DeleteProfile(name.c_str()));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, path));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, DeleteProfile(name.c_str()));

    ProfileData loaded;
    // Loading a deleted profile must give the defaults. The saved record had PromptUser 0 and
    // three CAs, so leftover data would be noticed.
    LoadProfile(name.c_str(), nullptr, &loaded);
    EXPECT_EQ(1u, loaded.PromptUser);
    EXPECT_EQ(0u, loaded.TrustedCaCount);
    EXPECT_EQ(0, loaded.UserPassword[0]);
}

// Says which view the tests write: an i686 program under WOW64 keeps its
// profiles in the 32-bit view, where a 64-bit program does not look.
TEST_F(WineProfileStoreTest, WritesTheRegistryViewOfItsOwnArchitecture) {
    ASSERT_EQ(0u, SaveProfile(name.c_str(), nullptr, &record));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, path, kOwnView));
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    // Two separate views exist only on 64-bit Windows, for a 64-bit program or one under WOW64. On
    // a 32-bit system the other view would be the same key and the check would fail.
    if (wow64 || sizeof(void*) == 8) {
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path, kOtherView));
    }
}

}  // namespace
