// The profile store against the real SQLite-backed registry.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/hooks.h"
#include "platform/reg_file.h"
#include "process_helper.h"
#include "support/stored_fixture.h"
#include "profile/profile_store.h"
#include "profile/stored_value_scrambler.h"

namespace {

// Profiles are saved, damaged, loaded and deleted through the store's own calls, and the outcome
// is checked both through those calls and by reading the registry directly. A typical test builds
// a record with Filled, saves it, changes stored values with the raw helpers, and compares what
// Loaded returns byte for byte with an expected record. The registry and the injected faults are
// shared state, so the fixture resets both before its tests. Some tests also start a second
// process, which runs the helper test named here and finds the store as its parent left it.
constexpr char kHelper[] = "ProfileStoreHelper.Run";

// The same tail serves both hives: the record, CA list and inner method data sit under
// HKEY_LOCAL_MACHINE, the credentials under HKEY_CURRENT_USER.
std::u16string Path(const std::u16string& tail) { return std::u16string(PROFILES_KEY_PATH) + u"\\" + tail; }

// The whole field is zeroed first because records are compared as raw bytes, including what
// follows the end of a text. The last character stays zero, so a longer text is cut: 300
// characters in a 256-character field leave 255.
void SetText(WCHAR* field, const std::u16string& text) {
    std::memset(field, 0, TEXT_FIELD_CHARS * sizeof(WCHAR));
    for (size_t i = 0; i < text.size() && i < TEXT_FIELD_CHARS - 1; ++i) field[i] = text[i];
}

// A record with every field set to something other than its default.
ProfileData Filled(DWORD caCount = MAX_TRUSTED_CAS) {
    ProfileData record;
    // Padding between fields must hold known bytes too, or Same could report a difference that no
    // field shows.
    std::memset(&record, 0, sizeof(record));
    record.Version = PROFILE_VERSION;
    SetText(record.UserName, u"alice.\u00E9\u20AC");
    // With 255 characters the password fills the field up to its terminator, and the search for
    // clear text in the save test relies on this exact content.
    SetText(record.UserPassword, std::u16string(255, u'p'));
    SetText(record.UserDomain, u"EXAMPLE");
    SetText(record.InnerMethod, u"EAP");
    // The flags get different numbers, none of them the default 1, so a lost flag or two swapped
    // ones change the comparison.
    record.UseAlternateIdentity = 2;
    record.UseAnonymousIdentity = 3;
    SetText(record.AlternateIdentity, u"outer@example.com");
    record.VerifyServerCertificate = 4;
    record.VerifyServerName = 5;
    record.VerifyInstalledServerCertificate = 6;
    SetText(record.ServerName, u"radius.example.com");
    // The default is 1, so 0 is the value that shows whether the stored one was used.
    record.PromptUser = 0;
    record.AllowSessionResumption = 7;
    record.VerifyServerKeyUsage = 8;
    record.PromptUnknownServer = 9;
    for (DWORD i = 0; i < PROFILE_PAGE_SLOTS; ++i) record.PageWindows[i] = 0x1000 + i;
    record.InnerEapType = 4;
    // A load replaces this with the name it was asked for, so the text must not come back from
    // LoadProfile. The stored record does keep it.
    SetText(record.ProfileName, u"stale name");
    // The count must not exceed MAX_TRUSTED_CAS, since the loop below writes that many rows of a
    // fixed array.
    record.TrustedCaCount = caCount;
    for (DWORD i = 0; i < caCount; ++i) {
        // Each hash gets its own bytes, so a moved or repeated entry is noticed: entry 0 holds 1
        // to 20, entry 1 holds 21 to 40, and later ones wrap at 256.
        for (DWORD b = 0; b < TRUSTED_CA_HASH_SIZE; ++b) record.TrustedCaHashes[i][b] = (BYTE)(i * 20 + b + 1);
    }
    return record;
}

// The 0xCC fill exposes bytes that LoadProfile leaves unwritten. Success is expected even for
// missing or damaged profiles, because those load as defaults. EXPECT is used since ASSERT cannot
// appear in a function that returns a value.
ProfileData Loaded(LPCWSTR name) {
    ProfileData record;
    std::memset(&record, 0xCC, sizeof(record));
    EXPECT_EQ(LoadProfile(name, nullptr, &record), 0u);
    return record;
}

// A load that falls back to the defaults still carries the name asked for, so it is added here.
ProfileData Defaults(const std::u16string& name) {
    ProfileData record;
    SetProfileDefaults(&record);
    SetText(record.ProfileName, name);
    return record;
}

// This compares padding and the space behind each text as well, so both records must have been
// filled completely before their fields were set.
bool Same(const ProfileData& a, const ProfileData& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Closes the handle at the end of the scope, and a null handle means that nothing was opened.
// Copying a Key would close the handle twice, and opening a second time into the same Key would
// lose the first handle.
struct Key {
    HKEY Handle = nullptr;
    ~Key() {
        if (Handle != nullptr) RegCloseKey(Handle);
    }
};

// Creates the key when it is absent. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void SetRaw(HKEY hive, const std::u16string& path, LPCWSTR name, DWORD type, const std::vector<BYTE>& data) {
    Key key;
    ASSERT_EQ(RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, 0, nullptr, &key.Handle, nullptr), 0);
    ASSERT_EQ(RegSetValueExW(key.Handle, name, 0, type, data.data(), (DWORD)data.size()), 0);
}

// The first query asks for the size alone, the second fetches the data. A missing key, a missing
// value and an empty value all give an empty vector, so callers cannot tell them apart.
std::vector<BYTE> GetRaw(HKEY hive, const std::u16string& path, LPCWSTR name) {
    Key key;
    DWORD size = 0;
    if (RegOpenKeyExW(hive, path.c_str(), 0, 0, &key.Handle) != 0) return {};
    if (RegQueryValueExW(key.Handle, name, nullptr, nullptr, nullptr, &size) != 0) return {};
    std::vector<BYTE> data(size);
    RegQueryValueExW(key.Handle, name, nullptr, nullptr, data.data(), &size);
    return data;
}

// The key and the value must exist. A misspelled name then fails the test instead of leaving the
// profile undamaged.
void DeleteRaw(HKEY hive, const std::u16string& path, LPCWSTR name) {
    Key key;
    ASSERT_EQ(RegOpenKeyExW(hive, path.c_str(), 0, 0, &key.Handle), 0);
    ASSERT_EQ(RegDeleteValueW(key.Handle, name), 0);
}

// Scrambling keeps the size and undoes itself under the same key, so this helper both produces
// stored data and reads it back. ScrambleBytes allocates the buffer, which is copied and then
// released with LocalFree.
std::vector<BYTE> Scrambled(const void* data, DWORD size) {
    BYTE* out = nullptr;
    EXPECT_EQ(ScrambleBytes((const BYTE*)data, size, StoredValueKey(), STORED_VALUE_KEY_LENGTH, &out), 0u);
    std::vector<BYTE> result(out, out + size);
    LocalFree(out);
    return result;
}

std::vector<std::u16string> ValueNames(HKEY hive, const std::u16string& path) {
    std::vector<std::u16string> names;
    Key key;
    if (RegOpenKeyExW(hive, path.c_str(), 0, 0, &key.Handle) != 0) return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // The length goes in as the buffer's capacity and comes back as the name's length without
        // the terminator, so it has to be set again for each value.
        DWORD length = 256;
        if (RegEnumValueW(key.Handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
        names.emplace_back(name, length);
    }
    return names;
}

// A file that cannot be opened gives an empty string, in which no search finds anything.
std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class ProfileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Faults are cleared before the deletions, since one still armed could hit them. The
        // results of the deletions are ignored because the keys may not exist.
        NbkClearFaults();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, EAP_EXTENSION_KEY_PATH);
    }
    // A fault that was armed but never reached would otherwise fail a call in some later test.
    void TearDown() override { NbkClearFaults(); }
};

TEST_F(ProfileStoreTest, DefaultsSetTheNamedFieldsAndZeroEverythingElse) {
    ProfileData record;
    // The fill makes sure that the zeros expected below were really written and not just found
    // there.
    std::memset(&record, 0xAA, sizeof(record));
    SetProfileDefaults(&record);
    ProfileData expected;
    std::memset(&expected, 0, sizeof(expected));
    // The literal number, rather than PROFILE_VERSION, makes a change of the default version show
    // up here.
    expected.Version = 7;
    SetText(expected.InnerMethod, u"PAP");
    expected.UseAlternateIdentity = 1;
    expected.UseAnonymousIdentity = 1;
    expected.VerifyServerCertificate = 1;
    expected.PromptUser = 1;
    EXPECT_TRUE(Same(record, expected));
}

TEST_F(ProfileStoreTest, SaveThenLoadGivesBackEveryFieldAndStoresNoSecretInTheClear) {
    ProfileData saved = Filled();
    ASSERT_EQ(SaveProfile(u"Office", nullptr, &saved), 0u);
    // The copy is taken after the save, so a SaveProfile that wiped the secrets from the caller's
    // own record would fail the comparison.
    ProfileData expected = saved;
    SetText(expected.ProfileName, u"Office");
    EXPECT_TRUE(Same(Loaded(u"Office"), expected));
    // The profile name is found ignoring case, and becomes the name asked for.
    SetText(expected.ProfileName, u"OFFICE");
    EXPECT_TRUE(Same(Loaded(u"OFFICE"), expected));

    // The stored record carries neither the credentials nor the CA list.
    std::vector<BYTE> data = GetRaw(HKEY_LOCAL_MACHINE, Path(u"Office"), u"Data");
    ASSERT_EQ(data.size(), sizeof(ProfileData));
    // Scrambling the stored bytes a second time gives back the clear record.
    std::vector<BYTE> clear = Scrambled(data.data(), (DWORD)data.size());
    ProfileData stored;
    std::memcpy(&stored, clear.data(), sizeof(stored));
    // The saved record with the credentials and the CA list zeroed is what "Data" should hold. Its
    // profile name is still "stale name", because the save stores that field as it was passed.
    ProfileData withoutSecrets = saved;
    std::memset(withoutSecrets.UserName, 0, sizeof(withoutSecrets.UserName));
    std::memset(withoutSecrets.UserPassword, 0, sizeof(withoutSecrets.UserPassword));
    std::memset(withoutSecrets.UserDomain, 0, sizeof(withoutSecrets.UserDomain));
    withoutSecrets.TrustedCaCount = 0;
    std::memset(withoutSecrets.TrustedCaHashes, 0, sizeof(withoutSecrets.TrustedCaHashes));
    EXPECT_TRUE(Same(stored, withoutSecrets));
    // The whole field is stored, 256 characters of 2 bytes, and not just the 8 characters of the
    // name.
    EXPECT_EQ(GetRaw(HKEY_CURRENT_USER, Path(u"Office\\Credentials"), u"UserName").size(), 512u);
    EXPECT_EQ(GetRaw(HKEY_CURRENT_USER, Path(u"Office\\Credentials"), u"PromptUser"), std::vector<BYTE>{0});

    // Nowhere in the database files does the password appear in the clear.
    std::string password(510, '\0');
    // This is the password as UTF-16 in little-endian order: 255 times 'p' followed by a zero
    // byte, 510 bytes in all.
    for (size_t i = 0; i < password.size(); i += 2) password[i] = 'p';
    std::string root = NbkGetDeviceRoot();
    // Recent writes may still be only in the write-ahead log, so searching the main database file
    // alone would not be enough.
    for (const char* file : {"/registry.db", "/registry.db-wal"}) {
        EXPECT_EQ(ReadHostFile(root + file).find(password), std::string::npos) << file;
    }

    // Another process reads the same profile.
    EXPECT_EQ(WaitHelper(StartHelper(kHelper, "load-office", 0)), 0);
}

TEST_F(ProfileStoreTest, MalformedStoredValuesLoadAsDocumented) {
    const std::u16string data = Path(u"Bad");
    const std::u16string credentials = Path(u"Bad\\Credentials");
    const std::u16string cas = Path(u"Bad\\RootCACert");
    // The record as it loads undamaged. Most expected results start from it and change just what
    // the damage affects.
    auto stored = [] {
        ProfileData record = Filled(4);
        SetText(record.ProfileName, u"Bad");
        return record;
    };
    auto defaults = [] { return Defaults(u"Bad"); };
    // Certificate.1 left out, the others moved up.
    auto secondCaSkipped = [&] {
        // A value of the wrong length is passed over and the reading goes on. Of entries 0, 1, 2
        // and 3, the last two move to places 1 and 2, the count drops to 3, and the freed fourth
        // place must be zero.
        ProfileData record = stored();
        record.TrustedCaCount = 3;
        std::memmove(record.TrustedCaHashes[1], record.TrustedCaHashes[2], 2 * TRUSTED_CA_HASH_SIZE);
        std::memset(record.TrustedCaHashes[3], 0, TRUSTED_CA_HASH_SIZE);
        return record;
    };
    // Both steps are functions so that they run inside the loop, after the profile has been saved
    // afresh.
    struct Case {
        const char* What;
        std::function<void()> Damage;
        std::function<ProfileData()> Expected;
    } cases[] = {
        {"no Data value", [&] { DeleteRaw(HKEY_LOCAL_MACHINE, data, u"Data"); }, defaults},
        {"Data one byte short",
         [&] {
             // The other bytes stay valid, so the length alone causes the fallback. The
             // credentials and CA values are still stored, yet the defaults are expected without
             // them.
             std::vector<BYTE> record = GetRaw(HKEY_LOCAL_MACHINE, data, u"Data");
             record.pop_back();
             SetRaw(HKEY_LOCAL_MACHINE, data, u"Data", REG_BINARY, record);
         },
         defaults},
        {"Data one byte long",
         [&] {
             std::vector<BYTE> record = GetRaw(HKEY_LOCAL_MACHINE, data, u"Data");
             record.push_back(0);
             SetRaw(HKEY_LOCAL_MACHINE, data, u"Data", REG_BINARY, record);
         },
         defaults},
        {"Data of version 6",
         [&] {
             // Size and key are right here, which leaves the version as the only reason to refuse
             // the record.
             ProfileData old = Filled(0);
             old.Version = 6;
             SetRaw(HKEY_LOCAL_MACHINE, data, u"Data", REG_BINARY, Scrambled(&old, sizeof(old)));
         },
         defaults},
        {"Data written under another key",
         [&] {
             // Unscrambled bytes of the right size play the record from another key: the load
             // turns them into noise and has to fall back.
             ProfileData record = Filled(0);
             SetRaw(HKEY_LOCAL_MACHINE, data, u"Data", REG_BINARY,
                    std::vector<BYTE>((BYTE*)&record, (BYTE*)&record + sizeof(record)));
         },
         defaults},
        {"Data with a text that never ends",
         [&] {
             // All 256 characters are set, leaving no room for a terminator. The load must end the
             // text itself, which keeps 255 of them.
             ProfileData record = Filled(0);
             for (WCHAR& c : record.ServerName) c = u's';
             SetRaw(HKEY_LOCAL_MACHINE, data, u"Data", REG_BINARY, Scrambled(&record, sizeof(record)));
         },
         [&] {
             // Four CAs are expected although the damaged record was built with none, since the
             // list comes from the RootCACert values, which are untouched.
             ProfileData record = stored();
             SetText(record.ServerName, std::u16string(255, u's'));
             return record;
         }},
        {"PromptUser of 4 bytes",
         [&] { SetRaw(HKEY_CURRENT_USER, credentials, u"PromptUser", REG_DWORD, {0, 0, 0, 0}); },
         [&] {
             // The save writes this value as a single byte. Four bytes are refused even though all
             // are zero, and the default 1 applies.
             ProfileData record = stored();
             record.PromptUser = 1;
             return record;
         }},
        {"UserName of 514 bytes",
         [&] { SetRaw(HKEY_CURRENT_USER, credentials, u"UserName", REG_EXPAND_SZ, std::vector<BYTE>(514, 'n')); },
         [&] {
             // 514 bytes are one character more than the field holds. Such a value loads as empty
             // text, not as a shortened one, and the other credentials are kept.
             ProfileData record = stored();
             SetText(record.UserName, u"");
             return record;
         }},
        {"UserName of 512 bytes without an end",
         [&] { SetRaw(HKEY_CURRENT_USER, credentials, u"UserName", REG_BINARY, std::vector<BYTE>(512, 'n')); },
         [&] {
             ProfileData record = stored();
             // Two 'n' bytes form the one character 0x6E6E. The value fits the field exactly, so
             // it is accepted, but its last character gives way to the terminator.
             SetText(record.UserName, std::u16string(255, (char16_t)0x6E6E));
             return record;
         }},
        {"UserPassword of 514 bytes",
         [&] { SetRaw(HKEY_CURRENT_USER, credentials, u"UserPassword", REG_BINARY, std::vector<BYTE>(514, 1)); },
         [&] {
             ProfileData record = stored();
             SetText(record.UserPassword, u"");
             return record;
         }},
        {"no Credentials key",
         [&] { ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, credentials.c_str()), 0); },
         [&] {
             // Without the key only the credential fields fall back, while the rest still comes
             // from the record and the CA list.
             ProfileData record = stored();
             record.PromptUser = 1;
             SetText(record.UserName, u"");
             SetText(record.UserPassword, u"");
             SetText(record.UserDomain, u"");
             return record;
         }},
        {"CA values numbered 0, 1 and 3", [&] { DeleteRaw(HKEY_LOCAL_MACHINE, cas, u"Certificate.2"); },
         [&] {
             ProfileData record = stored();
             // Reading stops at the first missing number: Certificate.3 still exists but is not
             // reached, so 2 entries remain. A value of the wrong length, by contrast, does not
             // end the list.
             record.TrustedCaCount = 2;
             std::memset(record.TrustedCaHashes[2], 0, 2 * TRUSTED_CA_HASH_SIZE);
             return record;
         }},
        {"a CA value of 19 bytes",
         [&] { SetRaw(HKEY_LOCAL_MACHINE, cas, u"Certificate.1", REG_BINARY, std::vector<BYTE>(19, 1)); },
         secondCaSkipped},
        {"a CA value of 21 bytes",
         [&] { SetRaw(HKEY_LOCAL_MACHINE, cas, u"Certificate.1", REG_BINARY, std::vector<BYTE>(21, 1)); },
         secondCaSkipped},
        {"25 CA values",
         [&] {
             ProfileData many = Filled();
             ASSERT_EQ(SaveTrustedCaList(u"Bad", &many), 0u);
             // These five have the valid length of 20 bytes, so only the limit of 20 entries keeps
             // them out of the loaded list.
             for (DWORD n = 20; n < 25; ++n) {
                 WCHAR name[32];
                 wsprintfW(name, u"Certificate.%ld", (LONG)n);
                 SetRaw(HKEY_LOCAL_MACHINE, cas, name, REG_BINARY, std::vector<BYTE>(20, 0xEE));
             }
         },
         [&] {
             ProfileData record = Filled();
             SetText(record.ProfileName, u"Bad");
             return record;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case starts from an empty store, or the damage of the case before would carry over.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
        ProfileData record = Filled(4);
        ASSERT_EQ(SaveProfile(u"Bad", nullptr, &record), 0u);
        c.Damage();
        EXPECT_TRUE(Same(Loaded(u"Bad"), c.Expected()));
    }
}

TEST_F(ProfileStoreTest, ProfilesWithoutARecordLoadAsTheDefaults) {
    // A just-created key has no "Data": defaults, even with credentials stored.
    ASSERT_EQ(CreateProfileKey(u"Fresh"), 0u);
    // The default is 1, so the stored 0 would show if the load used credentials without a record.
    SetRaw(HKEY_CURRENT_USER, Path(u"Fresh\\Credentials"), u"PromptUser", REG_BINARY, {0});
    EXPECT_TRUE(Same(Loaded(u"Fresh"), Defaults(u"Fresh")));
    EXPECT_TRUE(Same(Loaded(u"Nowhere"), Defaults(u"Nowhere")));
    // No name is the profile "DEFAULT".
    ProfileData record = Filled(2);
    // The explicit constant and the null name in the load below must lead to the same profile.
    ASSERT_EQ(SaveProfile(DEFAULT_PROFILE_NAME, nullptr, &record), 0u);
    SetText(record.ProfileName, u"DEFAULT");
    EXPECT_TRUE(Same(Loaded(nullptr), record));
    // A name too long for the record's field never reaches the registry.
    std::u16string tooLong(300, u'x');
    EXPECT_TRUE(Same(Loaded(tooLong.c_str()), Defaults(std::u16string(255, u'x'))));
    // Loading accepts a null name, but saving needs one and refuses it.
    EXPECT_EQ(SaveProfile(nullptr, nullptr, &record), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(ProfileStoreTest, CreateAndDeleteProfileKeys) {
    EXPECT_EQ(CreateProfileKey(u"Office"), 0u);
    ProfileData record = Filled(3);
    ASSERT_EQ(SaveProfile(u"Office", nullptr, &record), 0u);
    InnerEapConfig config{};
    config.ConfigDataSize = 3;
    // This gives the profile a subkey for method 4, so that the deletion below has more than the
    // CA list to remove.
    SaveInnerEapConfigData(4, u"Office", &config);
    // Names differing only in case are the same profile. The refused creation must also leave the
    // stored content alone, which the load below checks.
    EXPECT_EQ(CreateProfileKey(u"office"), (DWORD)ERROR_ALREADY_EXISTS);
    SetText(record.ProfileName, u"Office");
    EXPECT_TRUE(Same(Loaded(u"Office"), record));

    EXPECT_EQ(DeleteProfile(u"OFFICE"), 0u);
    // One Key can serve all these opens because each is expected to fail and leave nothing to
    // close.
    Key probe;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path(u"Office\\RootCACert").c_str(), 0, 0, &probe.Handle),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path(u"Office\\4").c_str(), 0, 0, &probe.Handle),
              ERROR_FILE_NOT_FOUND);
    // The user's credentials go with the profile.
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, Path(u"Office\\Credentials")).size(), 0u);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Path(u"Office").c_str(), 0, 0, &probe.Handle), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteProfile(u"Office"), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteProfile(nullptr), (DWORD)ERROR_INVALID_PARAMETER);
    // The fault hits the very next call, as no calls are skipped. The store reports its own
    // ERROR_CANTOPEN and not the registry's error.
    NbkFailNext("RegCreateKeyExW", ERROR_CANTWRITE, 0);
    EXPECT_EQ(CreateProfileKey(u"Office"), (DWORD)ERROR_CANTOPEN);
}

TEST_F(ProfileStoreTest, SavingTheCaListLeavesExactlyTheNewEntries) {
    const std::u16string cas = Path(u"Office\\RootCACert");
    auto names = [](DWORD count) {
        std::vector<std::u16string> expected;
        // The number is built as one digit, so the lambda works for up to ten entries.
        for (DWORD n = 0; n < count; ++n) expected.push_back(u"Certificate." + std::u16string(1, (char16_t)(u'0' + n)));
        return expected;
    };
    ProfileData five = Filled(5), three = Filled(3);
    ASSERT_EQ(SaveTrustedCaList(u"Office", &five), 0u);
    // Going from five entries to three must remove Certificate.3 and Certificate.4, not just
    // overwrite the first three.
    ASSERT_EQ(SaveTrustedCaList(u"Office", &three), 0u);
    EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, cas), names(3));
    ProfileData loaded;
    ASSERT_EQ(LoadTrustedCaList(u"Office", &loaded), 0u);
    ASSERT_EQ(loaded.TrustedCaCount, 3u);
    // Just the first three hashes are compared, because the record was not cleared before the
    // load.
    EXPECT_EQ(std::memcmp(loaded.TrustedCaHashes, three.TrustedCaHashes, 3 * TRUSTED_CA_HASH_SIZE), 0);

    // Deletions that stop early leave old values behind; they never come back
    // as part of the list.
    ASSERT_EQ(SaveTrustedCaList(u"Office", &five), 0u);
    // One deletion succeeds and the second fails, yet the save still reports success. The loader
    // stops at the first missing number, so a value left behind a gap is not read.
    NbkFailNext("RegDeleteValueW", ERROR_CANTWRITE, 1);
    EXPECT_EQ(SaveTrustedCaList(u"Office", &three), 0u);
    ASSERT_EQ(LoadTrustedCaList(u"Office", &loaded), 0u);
    EXPECT_EQ(loaded.TrustedCaCount, 3u);

    // A failed entry is reported even when the ones after it were written.
    NbkFailNext("RegSetValueExW", ERROR_CANTWRITE, 1);
    EXPECT_EQ(SaveTrustedCaList(u"Office", &three), (DWORD)ERROR_CANTOPEN);
    // Running out of memory keeps its own code and is not turned into ERROR_CANTOPEN. The fault is
    // used up by this one save, so the next can succeed without clearing it.
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(SaveTrustedCaList(u"Office", &three), (DWORD)ERROR_NOT_ENOUGH_MEMORY);

    // A count past the record's capacity writes the twenty entries there are.
    ProfileData overfull = Filled();
    // The array has room for 20 hashes, so a save that trusted the count would read beyond it.
    overfull.TrustedCaCount = 25;
    EXPECT_EQ(SaveTrustedCaList(u"Office", &overfull), 0u);
    EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, cas).size(), 20u);
    NbkFailNext("RegCreateKeyExW", ERROR_CANTWRITE, 0);
    EXPECT_EQ(SaveTrustedCaList(u"Office", &three), (DWORD)ERROR_CANTOPEN);
}

TEST_F(ProfileStoreTest, AFailureInTheMiddleOfSavingLeavesAStoreThatLoads) {
    // Each call SaveProfile makes of these operations, failed in turn: the
    // profile key, the CA list key and the credentials key; the record, 20 CA
    // values and four credentials; 22 scrambles.
    struct Case {
        const char* Operation;
        // The number of calls in one complete save, and so also the first skip count that the
        // fault no longer reaches. The 22 scrambles are the record, the 20 CA values and the
        // password.
        DWORD Calls;
        DWORD Expected;
    } cases[] = {
        {"RegCreateKeyExW", 3, ERROR_CANTOPEN},
        {"RegSetValueExW", 25, ERROR_CANTOPEN},
        {"LocalAlloc", 22, ERROR_NOT_ENOUGH_MEMORY},
    };
    // The two records differ in the length of the CA list and in other fields, so a half-done save
    // really mixes old and new values.
    ProfileData first = Filled(3), second = Filled();
    SetText(second.UserName, u"bob");
    second.AllowSessionResumption = 1;
    SetText(second.ProfileName, u"Office");
    for (const Case& c : cases) {
        // The extra last pass proves the count exact: for RegCreateKeyExW, skipping 0, 1 or 2
        // calls must fail the save, and skipping 3 must let it through.
        for (DWORD skip = 0; skip <= c.Calls; ++skip) {
            SCOPED_TRACE(std::string(c.Operation) + " after " + std::to_string(skip));
            ASSERT_EQ(SaveProfile(u"Office", nullptr, &first), 0u);
            NbkFailNext(c.Operation, c.Expected == ERROR_CANTOPEN ? ERROR_CANTWRITE : ERROR_NOT_ENOUGH_MEMORY, skip);
            EXPECT_EQ(SaveProfile(u"Office", nullptr, &second), skip < c.Calls ? c.Expected : 0u);
            // In the last pass the fault is still armed and could otherwise strike the load below.
            NbkClearFaults();
            ASSERT_EQ(NbkRegCheckStore(), 0u);
            // After a failure the record may combine both saves, so only its version and the range
            // of its count are checked. Full equality is required just for the save that went
            // through.
            ProfileData loaded = Loaded(u"Office");
            EXPECT_EQ(loaded.Version, PROFILE_VERSION);
            EXPECT_LE(loaded.TrustedCaCount, MAX_TRUSTED_CAS);
            if (skip == c.Calls) {
                EXPECT_TRUE(Same(loaded, second));
            }
        }
    }
    // After the last failure, a second process still opens and loads the store.
    ProfileData office = Filled();
    // Ten writes succeed and the eleventh of 25 fails, which leaves a partly saved profile for the
    // helper process.
    NbkFailNext("RegSetValueExW", ERROR_CANTWRITE, 10);
    EXPECT_NE(SaveProfile(u"Office", nullptr, &office), 0u);
    NbkClearFaults();
    EXPECT_EQ(WaitHelper(StartHelper(kHelper, "load-anything", 0)), 0);
}

// Builds the text of a registry file that registers EAP method 4. The caller's lines follow the
// key's header directly, so they belong to that key.
std::string Registration(const std::string& values) {
    return "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Comm\\EAP\\Extension\\4]\n" + values;
}

TEST_F(ProfileStoreTest, InnerMethodRegistrationsReadAsDocumented) {
    const std::string full =
        "\"FriendlyName\"=\"MD5-Challenge\"\n\"ConfigUiPath\"=\"cfg.dll\"\n\"IdentityPath\"=\"id.dll\"\n"
        "\"InteractiveUIPath\"=\"ui.dll\"\n\"Path\"=\"md5.dll\"\n\"InvokeUsernameDialog\"=dword:00000001\n"
        "\"InvokePasswordDialog\"=dword:00000002\n";
    std::string name253(253, 'f'), name254(254, 'f');
    struct Case {
        const char* What;
        std::string Values;
        DWORD Expected;
        const char16_t* FriendlyName;
        const char16_t* IdentityPath;
        const char16_t* InteractiveUIPath;
        const char16_t* Path;
        DWORD InvokePassword;
    } cases[] = {
        {"a full registration", full, 0, u"MD5-Challenge", u"id.dll", u"ui.dll", u"md5.dll", 2},
        {"an empty FriendlyName", "\"FriendlyName\"=\"\"\n\"Path\"=\"md5.dll\"\n", ERROR_NOT_ENOUGH_MEMORY, u"", u"",
         u"", u"", 0},
        {"a FriendlyName of 254 characters", "\"FriendlyName\"=\"" + name254 + "\"\n\"Path\"=\"md5.dll\"\n",
         ERROR_NOT_ENOUGH_MEMORY, u"", u"", u"", u"", 0},
        {"no InteractiveUIPath", "\"FriendlyName\"=\"F\"\n\"IdentityPath\"=\"id.dll\"\n\"Path\"=\"m.dll\"\n", 0, u"F",
         u"id.dll", u"", u"m.dll", 0},
        {"no Path", "\"FriendlyName\"=\"F\"\n\"IdentityPath\"=\"id.dll\"\n\"InvokePasswordDialog\"=dword:00000001\n",
         ERROR_CANTOPEN, u"F", u"id.dll", u"", u"", 1},
        {"an empty IdentityPath", "\"FriendlyName\"=\"F\"\n\"IdentityPath\"=\"\"\n\"Path\"=\"m.dll\"\n",
         ERROR_NOT_ENOUGH_MEMORY, u"F", u"", u"", u"", 0},
        {"a Path without its terminator", "\"FriendlyName\"=\"F\"\n\"Path\"=hex:6d,00,2e,00\n", 0, u"F", u"", u"",
         u"m.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, EAP_EXTENSION_KEY_PATH);
        ASSERT_EQ(NbkRegImportBuffer((const BYTE*)Registration(c.Values).data(),
                                     (DWORD)Registration(c.Values).size(), nullptr),
                  0u);
        InnerEapConfig config;
        std::memset(&config, 0xCC, sizeof(config));
        EXPECT_EQ(ReadInnerEapConfig(4, u"Office", &config), c.Expected);
        EXPECT_EQ(config.EapType, 4u);
        EXPECT_EQ(std::u16string(config.FriendlyName), c.FriendlyName);
        EXPECT_EQ(std::u16string(config.IdentityPath), c.IdentityPath);
        EXPECT_EQ(std::u16string(config.InteractiveUIPath), c.InteractiveUIPath);
        EXPECT_EQ(std::u16string(config.Path), c.Path);
        EXPECT_EQ(config.InvokePasswordDialog, c.InvokePassword);
        EXPECT_EQ(config.ConfigDataSize, 0u);
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, EAP_EXTENSION_KEY_PATH);
    ASSERT_EQ(NbkRegImportBuffer((const BYTE*)Registration("\"FriendlyName\"=\"" + name253 + "\"\n\"Path\"=\"p\"\n").data(),
                                 (DWORD)Registration("\"FriendlyName\"=\"" + name253 + "\"\n\"Path\"=\"p\"\n").size(),
                                 nullptr),
              0u);
    InnerEapConfig config;
    EXPECT_EQ(ReadInnerEapConfig(4, u"Office", &config), 0u);
    EXPECT_EQ(lstrlenW(config.FriendlyName), 253);
    EXPECT_EQ(ReadInnerEapConfig(25, u"Office", &config), (DWORD)ERROR_CANTOPEN);
    EXPECT_EQ(config.EapType, 25u);
}

TEST_F(ProfileStoreTest, InnerMethodConfigurationIsKeptPerProfile) {
    const std::string registration = Registration("\"FriendlyName\"=\"MD5\"\n\"Path\"=\"md5.dll\"\n");
    ASSERT_EQ(NbkRegImportBuffer((const BYTE*)registration.data(), (DWORD)registration.size(), nullptr), 0u);
    InnerEapConfig config;
    // The first read creates the profile's key for the method, empty.
    ASSERT_EQ(ReadInnerEapConfig(4, u"Office", &config), 0u);
    EXPECT_EQ(config.ConfigDataSize, 0u);
    Key created;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path(u"Office\\4").c_str(), 0, 0, &created.Handle), 0);

    for (DWORD i = 0; i < 10; ++i) config.ConfigData[i] = (BYTE)(0xA0 + i);
    config.ConfigDataSize = 10;
    SaveInnerEapConfigData(4, u"Office", &config);
    InnerEapConfig reread;
    ASSERT_EQ(ReadInnerEapConfig(4, u"Office", &reread), 0u);
    ASSERT_EQ(reread.ConfigDataSize, 10u);
    EXPECT_EQ(std::memcmp(reread.ConfigData, config.ConfigData, 10), 0);
    // The registration of the method is shared by the profiles, but its configuration is not, so
    // "Home" must not see the ten bytes saved for "Office".
    ASSERT_EQ(ReadInnerEapConfig(4, u"Home", &reread), 0u);
    EXPECT_EQ(reread.ConfigDataSize, 0u);

    // 1025 bytes read as an empty configuration; a size past the record's
    // buffer is never written.
    SetRaw(HKEY_LOCAL_MACHINE, Path(u"Office\\4"), u"ConfigData", REG_BINARY, std::vector<BYTE>(1025, 7));
    ASSERT_EQ(ReadInnerEapConfig(4, u"Office", &reread), 0u);
    EXPECT_EQ(reread.ConfigDataSize, 0u);
    config.ConfigDataSize = INNER_CONFIG_DATA_CAPACITY + 1;
    SaveInnerEapConfigData(4, u"Office", &config);
    // The 1025 bytes put there earlier are still in place, which shows that the oversized save
    // wrote nothing.
    EXPECT_EQ(GetRaw(HKEY_LOCAL_MACHINE, Path(u"Office\\4"), u"ConfigData").size(), 1025u);
}

TEST_F(ProfileStoreTest, RegistryAccessOperationsReportTheirFailures) {
    SetRaw(HKEY_LOCAL_MACHINE, Path(u"Raw"), u"Short", REG_BINARY, {0x34, 0x12});
    SetRaw(HKEY_LOCAL_MACHINE, Path(u"Raw"), u"Long", REG_BINARY, std::vector<BYTE>(8, 1));
    SetRaw(HKEY_LOCAL_MACHINE, Path(u"Raw"), u"Empty", REG_BINARY, {});
    Key key;
    // 9 is neither of the two results the call can report, so the check below proves that it was
    // written.
    DWORD disposition = 9;
    ASSERT_EQ(OpenOrCreateKey(HKEY_LOCAL_MACHINE, Path(u"Raw").c_str(), &key.Handle, &disposition), 0u);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);

    DWORD value = 99;
    EXPECT_EQ(ReadDwordValue(key.Handle, u"Short", &value), 0u);
    // The bytes 34 12 are little-endian, and the two missing upper bytes must read as zero instead
    // of keeping part of the old 99.
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(ReadDwordValue(key.Handle, u"Long", &value), (DWORD)ERROR_CANTOPEN);
    EXPECT_EQ(ReadDwordValue(key.Handle, u"Missing", &value), (DWORD)ERROR_CANTOPEN);
    // The failed reads must not leave the earlier 0x1234 behind.
    EXPECT_EQ(value, 0u);

    // The pointer starts out non-null to show that a failed read resets it. A caller that frees it
    // afterwards would otherwise free memory it does not own.
    BYTE* buffer = (BYTE*)&value;
    DWORD size = 5;
    EXPECT_EQ(ReadRegistryValue(key.Handle, u"Missing", &buffer, &size), (DWORD)ERROR_CANTOPEN);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(ReadRegistryValue(key.Handle, u"Empty", &buffer, &size), 0u);
    // An empty value is a success with a real buffer of size 0, which the caller still has to
    // free.
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    LocalFree(buffer);
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(ReadRegistryValue(key.Handle, u"Long", &buffer, &size), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    // The first query, for the size, passes and the second, for the data, fails. No buffer may be
    // handed out then.
    NbkFailNext("RegQueryValueExW", ERROR_CANTREAD, 1);
    EXPECT_EQ(ReadRegistryValue(key.Handle, u"Long", &buffer, &size), (DWORD)ERROR_CANTOPEN);
    EXPECT_EQ(buffer, nullptr);

    HKEY failed = (HKEY)&value;
    NbkFailNext("RegCreateKeyExW", ERROR_CANTWRITE, 0);
    EXPECT_EQ(OpenOrCreateKey(HKEY_LOCAL_MACHINE, Path(u"New").c_str(), &failed, &disposition), (DWORD)ERROR_CANTOPEN);
    EXPECT_EQ(failed, nullptr);
    Key fresh;
    ASSERT_EQ(OpenOrCreateKey(HKEY_LOCAL_MACHINE, Path(u"New").c_str(), &fresh.Handle, &disposition), 0u);
    // The key counts as new, so the failed attempt before it created nothing.
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
}

std::vector<BYTE> TextBytes(const std::u16string& text) {
    WCHAR field[TEXT_FIELD_CHARS];
    SetText(field, text);
    return std::vector<BYTE>((const BYTE*)field, (const BYTE*)field + sizeof(field));
}

std::u16string Text(const WCHAR* field) { return std::u16string(field); }

// What an earlier build stored for the profile "Pinned", byte for byte: the
// scrambled record, the scrambled trusted CA hashes and the credentials with
// their scrambled password. A later build reads every field back as it was,
// and stores the same profile as the same bytes.
TEST_F(ProfileStoreTest, ValuesAnEarlierBuildStoredLoadFieldByField) {
    const std::vector<BYTE> data = nbk_test::StoredFixture("profile-record.hex");
    const std::vector<BYTE> password = nbk_test::StoredFixture("user-password.hex");
    ASSERT_EQ(sizeof(ProfileData), data.size());
    ASSERT_EQ(TEXT_FIELD_CHARS * sizeof(WCHAR), password.size());
    const std::vector<BYTE> cas[] = {nbk_test::FromHex("92e593e59ce1e4979bebec9ee99aea9981f2878b"),
                                     nbk_test::FromHex("2162080a6736c7a898fc97d1b23d590672155c44")};
    const std::u16string profile = Path(u"Pinned"), roots = Path(u"Pinned\\RootCACert"),
                         credentials = Path(u"Pinned\\Credentials");
    SetRaw(HKEY_LOCAL_MACHINE, profile, u"Data", REG_BINARY, data);
    SetRaw(HKEY_LOCAL_MACHINE, roots, u"Certificate.0", REG_BINARY, cas[0]);
    SetRaw(HKEY_LOCAL_MACHINE, roots, u"Certificate.1", REG_BINARY, cas[1]);
    SetRaw(HKEY_CURRENT_USER, credentials, u"PromptUser", REG_BINARY, {0});
    SetRaw(HKEY_CURRENT_USER, credentials, u"UserName", REG_EXPAND_SZ, TextBytes(u"b\u00F6b.builder"));
    SetRaw(HKEY_CURRENT_USER, credentials, u"UserPassword", REG_BINARY, password);
    SetRaw(HKEY_CURRENT_USER, credentials, u"UserDomain", REG_EXPAND_SZ, TextBytes(u"CORP"));

    const ProfileData loaded = Loaded(u"Pinned");
    EXPECT_EQ(PROFILE_VERSION, loaded.Version);
    EXPECT_EQ(u"b\u00F6b.builder", Text(loaded.UserName));
    EXPECT_EQ(u"Pa55-w\u00F6rd \u20AC kept", Text(loaded.UserPassword));
    EXPECT_EQ(u"CORP", Text(loaded.UserDomain));
    EXPECT_EQ(u"EAP", Text(loaded.InnerMethod));
    EXPECT_EQ(1u, loaded.UseAlternateIdentity);
    EXPECT_EQ(0u, loaded.UseAnonymousIdentity);
    EXPECT_EQ(u"anonymous@corp.example", Text(loaded.AlternateIdentity));
    EXPECT_EQ(1u, loaded.VerifyServerCertificate);
    EXPECT_EQ(1u, loaded.VerifyServerName);
    EXPECT_EQ(0u, loaded.VerifyInstalledServerCertificate);
    EXPECT_EQ(u"radius.corp.example", Text(loaded.ServerName));
    EXPECT_EQ(0u, loaded.PromptUser);
    EXPECT_EQ(1u, loaded.AllowSessionResumption);
    EXPECT_EQ(1u, loaded.VerifyServerKeyUsage);
    EXPECT_EQ(1u, loaded.PromptUnknownServer);
    for (DWORD i = 0; i < PROFILE_PAGE_SLOTS; ++i) EXPECT_EQ(0u, loaded.PageWindows[i]) << "page " << i;
    EXPECT_EQ(26u, loaded.InnerEapType);
    EXPECT_EQ(u"Pinned", Text(loaded.ProfileName));
    ASSERT_EQ(2u, loaded.TrustedCaCount);
    for (DWORD b = 0; b < TRUSTED_CA_HASH_SIZE; ++b) {
        EXPECT_EQ((BYTE)(0xA0 + b), loaded.TrustedCaHashes[0][b]) << "byte " << b;
        EXPECT_EQ((BYTE)(0x13 * (b + 1)), loaded.TrustedCaHashes[1][b]) << "byte " << b;
    }
    for (DWORD i = 2; i < MAX_TRUSTED_CAS; ++i) {
        EXPECT_EQ(std::vector<BYTE>(TRUSTED_CA_HASH_SIZE, 0),
                  std::vector<BYTE>(loaded.TrustedCaHashes[i], loaded.TrustedCaHashes[i] + TRUSTED_CA_HASH_SIZE));
    }

    RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
    RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
    ASSERT_EQ(0u, SaveProfile(u"Pinned", nullptr, &loaded));
    EXPECT_EQ(data, GetRaw(HKEY_LOCAL_MACHINE, profile, u"Data"));
    EXPECT_EQ(cas[0], GetRaw(HKEY_LOCAL_MACHINE, roots, u"Certificate.0"));
    EXPECT_EQ(cas[1], GetRaw(HKEY_LOCAL_MACHINE, roots, u"Certificate.1"));
    EXPECT_EQ(password, GetRaw(HKEY_CURRENT_USER, credentials, u"UserPassword"));
}

// This is a plain TEST because the fixture's SetUp would delete the profiles that the parent
// process has just saved. In an ordinary run there is no role, and the test is skipped.
TEST(ProfileStoreHelper, Run) {
    long argument = 0;
    std::string role = HelperRole(&argument);
    if (role.empty()) GTEST_SKIP() << "runs only as a second process";
    if (role == "load-office") {
        // The parent saved the same Filled record, so both sides have to keep using that function
        // with its default count.
        ProfileData expected = Filled();
        SetText(expected.ProfileName, u"Office");
        EXPECT_TRUE(Same(Loaded(u"Office"), expected));
    } else if (role == "load-anything") {
        EXPECT_EQ(NbkRegCheckStore(), 0u);
        EXPECT_EQ(Loaded(u"Office").Version, PROFILE_VERSION);
    } else {
        // A misspelled role must fail, or the parent would take an exit without checks for
        // success.
        FAIL() << "unknown role " << role;
    }
}

}  // namespace
