// The registry of the stand-in, against its real SQLite store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/hooks.h"
#include "platform/reg_file.h"
#include "platform/win32.h"
#include "process_helper.h"

namespace {

// Several tests and the helper roles spell this path out again as a literal with a longer tail,
// and the depth test counts its two components in its 510 and 511. A change here has to be carried
// into those places too.
const WCHAR kRoot[] = u"Software\\RegistryTest";

// Owns one open handle and closes it when the scope ends. Two objects holding the same handle
// would close it twice, so helpers take a Key by pointer and fill its Handle in place. Filling a
// Key that already holds a handle loses the earlier one without closing it.
struct Key {
    HKEY Handle = nullptr;
    ~Key() {
        if (Handle != nullptr) RegCloseKey(Handle);
    }
};

// Gives each test an empty key below the machine hive and no pending fault. The key is recreated
// rather than trusted to be clean, so what an earlier test, or a crashed run on the same device
// root, left there cannot affect the next one.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first: a fault still pending from elsewhere could otherwise strike the
        // deletes or the create below.
        NbkClearFaults();
        // The results of both deletes are ignored because on a fresh store there is nothing to
        // delete. Deleting takes the subkeys along, so one call per hive is enough.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
        RegDeleteKeyW(HKEY_CURRENT_USER, kRoot);
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use
        // root.Handle without checking it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root.Handle,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    // The fixture object, and with it root, is destroyed after TearDown. Clearing here therefore
    // also keeps a leftover fault away from the RegCloseKey in root's destructor.
    void TearDown() override { NbkClearFaults(); }
    Key root;
};

// Opens the key if it exists and makes it otherwise, missing parents included; the disposition
// tells which happened. The error code is returned instead of asserted, so the same call serves
// for paths that must be refused.
LONG Create(HKEY parent, LPCWSTR path, Key* key, DWORD* disposition = nullptr) {
    return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key->Handle,
                           disposition);
}

// An empty vector may hand over a null pointer together with size 0, and the store has to take
// that as a value without bytes. A null pointer with a size above 0 is a different case, tested
// separately as an invalid parameter.
LONG SetBytes(HKEY key, LPCWSTR name, DWORD type, const std::vector<BYTE>& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), (DWORD)data.size());
}

// Builds the bytes of a string value: each UTF-16 unit low byte first, then a two-byte terminator
// that counts towards the size. The euro sign U+20AC becomes AC 20, and u"default" with its 7
// units gives 16 bytes.
std::vector<BYTE> Wide(const std::u16string& text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) bytes.insert(bytes.end(), {(BYTE)c, (BYTE)(c >> 8)});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Asks for index 0, 1, 2 and so on until a call fails. Any error ends the list, not just the end
// of the items, so a broken enumeration shows up as a list that is too short when the caller
// compares it.
std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Set again in each round because the call replaces it with the length of the name it
        // returned. 256 is room for the longest key name of 255 characters and its terminator.
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// Works as SubkeyNames does, for values. Value names may be far longer than key names, up to
// 16,383 characters, and one that does not fit this buffer would end the list early, so use it
// only on keys whose value names stay below 256 characters.
std::vector<std::u16string> ValueNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// Numbered(u"V", 7) gives V7. The prefix, the digits and the terminator must fit in 64 characters;
// the longest prefix used here, the one for profiles, takes 32.
std::u16string Numbered(const char16_t* prefix, int n) {
    WCHAR text[64];
    wsprintfW(text, u"%s%d", prefix, n);
    return text;
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    Key created, again, opened;
    DWORD disposition = 0;
    // The two calls differ in the case of each component, including the non-ASCII pair U+00C4 and
    // U+00E4, and the second path ends in a backslash. Both have to reach one key, so the second
    // disposition must say that it was opened.
    ASSERT_EQ(Create(root.Handle, u"Tarvenholt\\Nimbrook Client\\\u00C4rger", &created, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    ASSERT_EQ(Create(root.Handle, u"TARVENHOLT\\nimbrook client\\\u00E4RGER\\", &again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\registrytest\\tarvenHOLT", 0, KEY_READ, &opened.Handle),
              ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(root.Handle), std::vector<std::u16string>{u"Tarvenholt"});

    DWORD one = 1, two = 2;
    // Written through one handle and spelling, overwritten through another and read with a third:
    // the number must be the second one, 2, while the listed name stays as it was first written.
    ASSERT_EQ(RegSetValueExW(created.Handle, u"PromptUser", 0, REG_DWORD, (BYTE*)&one, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(again.Handle, u"PROMPTUSER", 0, REG_DWORD, (BYTE*)&two, 4), ERROR_SUCCESS);
    DWORD read = 0, size = 4;
    ASSERT_EQ(RegQueryValueExW(created.Handle, u"promptuser", nullptr, nullptr, (BYTE*)&read, &size), ERROR_SUCCESS);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(ValueNames(created.Handle), std::vector<std::u16string>{u"PromptUser"});

    // The hives are separate trees.
    Key user;
    // SetUp deleted the key of this name in the user hive and made only the one in the machine
    // hive, so finding it here would mean that the hives share their keys.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\RegistryTest", 0, KEY_READ, &user.Handle),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytesAndAnswerSizeQueries) {
    // Multiplying by 13, an odd number, gives a pattern that repeats only after 256 bytes: index
    // 20 gives 260, stored as 4. A copy shifted by fewer than 256 bytes therefore does not compare
    // equal.
    std::vector<BYTE> large(100000);
    for (size_t i = 0; i < large.size(); ++i) large[i] = (BYTE)(i * 13);
    // The rows cover what a store might be tempted to interpret: a type number without a name, a
    // multi-string with its inner terminators, the default value with an empty name, a value of no
    // bytes and one far larger than a database page. Each must come back byte for byte with its
    // type.
    struct Case {
        const char16_t* Name;
        DWORD Type;
        std::vector<BYTE> Data;
    } cases[] = {
        {u"Text", REG_SZ, Wide(u"Nimbrook \u20AC")},
        {u"Expand", REG_EXPAND_SZ, Wide(u"%WINDIR%\\x.dll")},
        {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {u"Binary", REG_BINARY, {0, 1, 2, 0xFF}},
        {u"Number", REG_DWORD, {10, 0, 0, 0}},
        {u"Odd", 0x12345678, {9}},
        {u"", REG_SZ, Wide(u"default")},
        {u"Empty", REG_NONE, {}},
        {u"Large", REG_BINARY, large},
    };
    // The whole table is written before the first read, so a value that overwrote or disturbed
    // another one shows up in the second loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
        ASSERT_EQ(SetBytes(root.Handle, c.Name, c.Type, c.Data), ERROR_SUCCESS);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
        DWORD type = 0, size = 0;
        // A null data pointer asks only for the type and size and succeeds, whatever the incoming
        // size says.
        ASSERT_EQ(RegQueryValueExW(root.Handle, c.Name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.Type);
        ASSERT_EQ(size, c.Data.size());
        // One byte more than the value needs, filled with a marker. The last byte must still be
        // 0xEE after the full read, which shows that the call stayed within the value's own
        // length.
        std::vector<BYTE> buffer(size + 1, 0xEE);
        // A value of no bytes has no smaller buffer to try, and size - 1 would wrap around to
        // 4294967295.
        if (size > 0) {
            DWORD small = size - 1;
            EXPECT_EQ(RegQueryValueExW(root.Handle, c.Name, nullptr, nullptr, buffer.data(), &small), ERROR_MORE_DATA);
            // The size goes both ways: in comes the room, out comes the size needed. After
            // ERROR_MORE_DATA the caller can thus allocate and ask again without a separate size
            // query.
            EXPECT_EQ(small, size);
        }
        DWORD room = size + 1;
        ASSERT_EQ(RegQueryValueExW(root.Handle, c.Name, nullptr, &type, buffer.data(), &room), ERROR_SUCCESS);
        EXPECT_EQ(room, size);
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + size), c.Data);
        EXPECT_EQ(buffer[size], 0xEE);  // nothing written past the value
    }
    // A null name is the default value.
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(root.Handle, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, Wide(u"default").size());
    BYTE buffer[4];
    // With a buffer but no size the call cannot know how much room there is, so it must refuse
    // instead of writing.
    EXPECT_EQ(RegQueryValueExW(root.Handle, u"Text", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(root.Handle, u"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueExW(root.Handle, u"Text", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    // Deleting matches names without regard to case as well, so the second call, in the original
    // spelling, finds nothing left.
    EXPECT_EQ(RegDeleteValueW(root.Handle, u"TEXT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(root.Handle, u"Text"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, RefusesBadHandlesAndPaths) {
    Key key;
    // A number that no create or open call returned to this process.
    HKEY never = (HKEY)(ULONG_PTR)0x1234;
    DWORD size = 0;
    struct Case {
        const char* What;
        LONG Result;
        LONG Expected;
    };
    // The handle stays open while its key is deleted through the parent. Calls through it must
    // then answer ERROR_KEY_DELETED, which differs both from a handle that was closed and from a
    // key that never existed.
    Key gone;
    ASSERT_EQ(Create(root.Handle, u"Gone", &gone), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(root.Handle, u"Gone"), ERROR_SUCCESS);
    // Held as a plain HKEY because the test closes it by hand and needs the dead value afterwards;
    // a Key would close it once more at the end of the scope.
    HKEY closed = nullptr;
    // A null path opens the key itself under a handle of its own, so closing this one leaves
    // root.Handle usable for the table below.
    ASSERT_EQ(RegOpenKeyExW(root.Handle, nullptr, 0, 0, &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // The calls run while the table is initialised, from top to bottom, and the loop only compares
    // the results. The rows also fix which error wins: below a deleted key even a malformed path
    // answers ERROR_KEY_DELETED, while the same kind of path below a live key answers
    // ERROR_BAD_PATHNAME.
    Case cases[] = {
        {"missing key", RegOpenKeyExW(root.Handle, u"Missing\\Key", 0, 0, &key.Handle), ERROR_FILE_NOT_FOUND},
        {"leading backslash", Create(root.Handle, u"\\Lead", &key), ERROR_BAD_PATHNAME},
        {"doubled backslash", Create(root.Handle, u"a\\\\b", &key), ERROR_BAD_PATHNAME},
        {"256-character name", Create(root.Handle, std::u16string(256, u'n').c_str(), &key), ERROR_INVALID_PARAMETER},
        {"value of a deleted key", RegQueryValueExW(gone.Handle, u"x", nullptr, nullptr, nullptr, &size),
         ERROR_KEY_DELETED},
        {"subkey of a deleted key", RegOpenKeyExW(gone.Handle, u"x\\y", 0, 0, &key.Handle), ERROR_KEY_DELETED},
        {"a deleted key itself", RegOpenKeyExW(gone.Handle, u"", 0, 0, &key.Handle), ERROR_KEY_DELETED},
        {"bad path below a deleted key", RegOpenKeyExW(gone.Handle, u"\\x", 0, 0, &key.Handle), ERROR_KEY_DELETED},
        {"bad path below an open key", RegOpenKeyExW(root.Handle, u"x\\\\y", 0, 0, &key.Handle), ERROR_BAD_PATHNAME},
        {"missing subkey of an open key", RegOpenKeyExW(root.Handle, u"Missing", 0, 0, &key.Handle),
         ERROR_FILE_NOT_FOUND},
        {"missing value of an open key", RegQueryValueExW(root.Handle, u"x", nullptr, nullptr, nullptr, &size),
         ERROR_FILE_NOT_FOUND},
        {"missing value of a hive", RegQueryValueExW(HKEY_LOCAL_MACHINE, u"NoSuchValue", nullptr, nullptr, nullptr, &size),
         ERROR_FILE_NOT_FOUND},
        {"set on a deleted key", RegSetValueExW(gone.Handle, u"x", 0, REG_BINARY, nullptr, 0), ERROR_KEY_DELETED},
        {"closed handle", RegQueryValueExW(closed, u"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE},
        {"closed twice", RegCloseKey(closed), ERROR_INVALID_HANDLE},
        {"never a handle", RegOpenKeyExW(never, u"x", 0, 0, &key.Handle), ERROR_INVALID_HANDLE},
        {"null handle", RegCreateKeyExW(nullptr, u"x", 0, nullptr, 0, 0, nullptr, &key.Handle, nullptr),
         ERROR_INVALID_HANDLE},
        {"no result pointer", RegOpenKeyExW(root.Handle, u"", 0, 0, nullptr), ERROR_INVALID_PARAMETER},
        {"delete with no name", RegDeleteKeyW(root.Handle, u""), ERROR_INVALID_PARAMETER},
        {"delete missing", RegDeleteKeyW(root.Handle, u"Missing"), ERROR_FILE_NOT_FOUND},
        {"close a hive", RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.Result, c.Expected) << c.What;
    // The failing calls share this one Key, so a single check shows that none of them left a
    // handle behind in its output.
    EXPECT_EQ(key.Handle, nullptr);
    // The other side of the limit: 255 characters are accepted where 256 were refused above.
    Key longest;
    EXPECT_EQ(Create(root.Handle, std::u16string(255, u'n').c_str(), &longest), ERROR_SUCCESS);
}

// Levels(3) gives k\k\k. There is no leading or trailing backslash, so the count of names is
// exactly the depth added below the starting key.
std::u16string Levels(size_t count) {
    std::u16string path;
    for (size_t i = 0; i < count; ++i) path += i == 0 ? u"k" : u"\\k";
    return path;
}

// A tree at most 512 levels below its hive, however the levels are reached,
// and value names of at most 16,383 characters, as on the real registry.
TEST_F(RegistryTest, KeepsTheRealRegistrysDepthAndNameLimits) {
    // kRoot is two levels deep.
    Key deepest, tooDeep, viaHandle, byHive;
    // 2 levels of kRoot and 510 more make 512, the deepest allowed. The next calls go beyond it in
    // different ways: one level from the deepest handle, 2 + 511 in one call from root, and 513 or
    // 20,000 directly from the hive.
    ASSERT_EQ(Create(root.Handle, Levels(510).c_str(), &deepest), ERROR_SUCCESS);
    EXPECT_EQ(Create(deepest.Handle, u"one-more", &tooDeep), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Create(root.Handle, Levels(511).c_str(), &viaHandle), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, Levels(513).c_str(), &byHive), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, Levels(20000).c_str(), &byHive), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tooDeep.Handle, nullptr);
    Key level;
    // Opening creates nothing, so a path beyond the limit is simply a key that does not exist, not
    // an invalid parameter.
    EXPECT_EQ(RegOpenKeyExW(root.Handle, Levels(511).c_str(), 0, 0, &level.Handle), ERROR_FILE_NOT_FOUND);

    // The limit counts characters without the terminator: 16,383 pass and can be read back, one
    // more is refused.
    std::u16string longest(16383, u'v'), tooLong(16384, u'v');
    EXPECT_EQ(SetBytes(root.Handle, longest.c_str(), REG_BINARY, {1}), ERROR_SUCCESS);
    EXPECT_EQ(SetBytes(root.Handle, tooLong.c_str(), REG_BINARY, {1}), ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(root.Handle, longest.c_str(), nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1u);
}

TEST_F(RegistryTest, DeletingAKeyRemovesItsWholeTreeOnly) {
    Key deep, sibling;
    ASSERT_EQ(Create(root.Handle, u"Profile\\RootCACert\\Inner", &deep), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(deep.Handle, u"Deep", REG_BINARY, {1}), ERROR_SUCCESS);
    // Its name begins with the name of the key to be deleted, without being below it. A delete
    // that matched paths by their leading text would take this key along.
    ASSERT_EQ(Create(root.Handle, u"Profile2", &sibling), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(sibling.Handle, u"Kept", REG_BINARY, {2}), ERROR_SUCCESS);
    {
        Key profile;
        ASSERT_EQ(Create(root.Handle, u"Profile", &profile), ERROR_SUCCESS);
        // Gives the top of the tree a value too, so the tree holds values at its first and its
        // last level when it is deleted.
        ASSERT_EQ(SetBytes(profile.Handle, u"Data", REG_BINARY, {3}), ERROR_SUCCESS);
    }

    // Spelled in another case than the key was created with, and carried out while a handle to the
    // innermost key is still open: neither may stop the delete.
    ASSERT_EQ(RegDeleteKeyW(root.Handle, u"PROFILE"), ERROR_SUCCESS);

    Key probe;
    EXPECT_EQ(RegOpenKeyExW(root.Handle, u"Profile\\RootCACert\\Inner", 0, 0, &probe.Handle), ERROR_FILE_NOT_FOUND);
    Key recreated;
    DWORD disposition = 0;
    // Making the same path again must create it from nothing. The disposition shows that the
    // innermost key was gone, and the empty list shows that its old value is not attached to the
    // new key.
    ASSERT_EQ(Create(root.Handle, u"Profile\\RootCACert\\Inner", &recreated, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    EXPECT_TRUE(ValueNames(recreated.Handle).empty());
    EXPECT_EQ(ValueNames(sibling.Handle), std::vector<std::u16string>{u"Kept"});
    EXPECT_EQ(SubkeyNames(root.Handle), (std::vector<std::u16string>{u"Profile", u"Profile2"}));
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
    for (const char16_t* name : {u"delta", u"Alpha", u"charlie", u"Bravo"}) {
        Key key;
        ASSERT_EQ(Create(root.Handle, name, &key), ERROR_SUCCESS);
    }
    // Subkeys by name ignoring case, whatever the order they were made in.
    EXPECT_EQ(SubkeyNames(root.Handle), (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie", u"delta"}));

    // Values in the order first set; setting one again keeps its place.
    for (const char16_t* name : {u"Zulu", u"Data", u"Mike"}) ASSERT_EQ(SetBytes(root.Handle, name, REG_BINARY, {1}), 0);
    // Changes the type, the size and the spelling in one call. The value must still be listed
    // first and as Zulu, so it has to be replaced in place and not deleted and added.
    ASSERT_EQ(SetBytes(root.Handle, u"ZULU", REG_DWORD, {1, 2, 3, 4}), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(root.Handle), (std::vector<std::u16string>{u"Zulu", u"Data", u"Mike"}));
    ASSERT_EQ(RegDeleteValueW(root.Handle, u"Data"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(root.Handle), (std::vector<std::u16string>{u"Zulu", u"Mike"}));

    // Buffers that are too small, and the end of the list.
    WCHAR name[4];
    // The length counts characters with the terminator on the way in and without it on the way
    // out. Alpha needs 6: with 4 the call answers ERROR_MORE_DATA, with 6 it succeeds and returns
    // 5.
    DWORD length = 4;
    EXPECT_EQ(RegEnumKeyExW(root.Handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    length = 6;
    WCHAR exact[6];
    FILETIME written{};
    ASSERT_EQ(RegEnumKeyExW(root.Handle, 0, exact, &length, nullptr, nullptr, nullptr, &written), ERROR_SUCCESS);
    EXPECT_EQ(length, 5u);
    // A FILETIME counts 100-nanosecond steps since 1601, so for a present-day time the high half
    // cannot be zero. Zero would mean that no time was filled in.
    EXPECT_NE(written.dwHighDateTime, 0u);
    length = 6;
    // The four subkeys have the indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(RegEnumKeyExW(root.Handle, 4, exact, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // Here the name has enough room and only the data is short: 2 bytes for a value of 4. The type
    // and the needed size must be filled in even though the call fails.
    DWORD type = 0, size = 2;
    BYTE data[2];
    length = 6;
    EXPECT_EQ(RegEnumValueW(root.Handle, 0, exact, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    length = 6;
    EXPECT_EQ(RegEnumValueW(root.Handle, 2, exact, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, EveryOperationReportsAnInjectedFailure) {
    Key key;
    ASSERT_EQ(Create(root.Handle, u"Sub", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key.Handle, u"Value", REG_BINARY, {1}), ERROR_SUCCESS);
    // An error that none of these calls would give for its arguments, so seeing it proves that the
    // injected fault was used. RegDeleteKeyW on a missing key, for one, would otherwise answer
    // ERROR_FILE_NOT_FOUND.
    const LONG injected = ERROR_CANTWRITE;
    WCHAR name[64];
    DWORD length = 64, size = 0;
    HKEY result = nullptr;
    // The lambdas capture nothing and so convert to one plain function pointer type; the shared
    // parameter list holds what any of them may need, and each leaves the rest unnamed. The close
    // is aimed at a hive, which keeps the key usable for the checks after the loop.
    struct Case {
        const char* Operation;
        LONG (*Call)(HKEY, WCHAR*, DWORD*, DWORD*, HKEY*);
    } cases[] = {
        {"RegCreateKeyExW", [](HKEY k, WCHAR*, DWORD*, DWORD*, HKEY* r) { return RegCreateKeyExW(k, u"New", 0, nullptr, 0, 0, nullptr, r, nullptr); }},
        {"RegOpenKeyExW", [](HKEY k, WCHAR*, DWORD*, DWORD*, HKEY* r) { return RegOpenKeyExW(k, u"", 0, 0, r); }},
        {"RegQueryValueExW", [](HKEY k, WCHAR*, DWORD*, DWORD* s, HKEY*) { return RegQueryValueExW(k, u"Value", nullptr, nullptr, nullptr, s); }},
        {"RegSetValueExW", [](HKEY k, WCHAR*, DWORD*, DWORD*, HKEY*) { return RegSetValueExW(k, u"Value", 0, REG_BINARY, nullptr, 0); }},
        {"RegDeleteValueW", [](HKEY k, WCHAR*, DWORD*, DWORD*, HKEY*) { return RegDeleteValueW(k, u"Value"); }},
        {"RegDeleteKeyW", [](HKEY k, WCHAR*, DWORD*, DWORD*, HKEY*) { return RegDeleteKeyW(k, u"Missing"); }},
        {"RegEnumKeyExW", [](HKEY k, WCHAR* n, DWORD* l, DWORD*, HKEY*) { return RegEnumKeyExW(k, 0, n, l, nullptr, nullptr, nullptr, nullptr); }},
        {"RegEnumValueW", [](HKEY k, WCHAR* n, DWORD* l, DWORD*, HKEY*) { return RegEnumValueW(k, 0, n, l, nullptr, nullptr, nullptr, nullptr); }},
        {"RegCloseKey", [](HKEY, WCHAR*, DWORD*, DWORD*, HKEY*) { return RegCloseKey(HKEY_LOCAL_MACHINE); }},
    };
    for (const Case& c : cases) {
        // The last argument is the number of calls to let through first, so 0 strikes the very
        // next one. Another test passes 4 and sees the fifth call fail.
        NbkFailNext(c.Operation, injected, 0);
        EXPECT_EQ(c.Call(key.Handle, name, &length, &size, &result), injected) << c.Operation;
        EXPECT_EQ(result, nullptr) << c.Operation;
    }
    // The value survived the injected delete, and nothing was created.
    EXPECT_EQ(ValueNames(key.Handle), std::vector<std::u16string>{u"Value"});
    EXPECT_TRUE(SubkeyNames(key.Handle).empty());
}

// Must match the suite and test name of the helper test below, which is where a second process
// begins its role.
constexpr char kHelper[] = "RegistryHelper.Run";
constexpr int kWriters = 3;
// The test that starts the writers spells out the last name V149 and the offset 149, so changing
// this number means changing those as well.
constexpr int kValuesPerWriter = 150;

// Writes its own values and reads those of the next writer as they appear.
void WriteAndRead(int writer) {
    // All writers run at once against one store file, so each set below competes with the others
    // for the right to write. A lock conflict must be waited out inside the call: any error that
    // reaches this function fails the helper.
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, Numbered(u"Software\\RegistryTest\\Writer", writer).c_str(), &key), 0);
    for (int i = 0; i < kValuesPerWriter; ++i) {
        // Numbers of different writers never overlap, since i stays below 150: writer 2 writes
        // 2000 to 2149. A value that landed under the wrong key would be noticed.
        DWORD value = (DWORD)(writer * 1000 + i);
        ASSERT_EQ(RegSetValueExW(key.Handle, Numbered(u"V", i).c_str(), 0, REG_DWORD, (BYTE*)&value, 4), 0);
        Key other;
        // The writers watch each other in a ring: 0 looks at 1, 1 at 2 and 2 at 0.
        std::u16string otherPath = Numbered(u"Software\\RegistryTest\\Writer", (writer + 1) % kWriters);
        LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, otherPath.c_str(), 0, 0, &other.Handle);
        // The neighbour may not have made its key yet, and further down it may have the key but
        // not yet V0, so not found is a valid answer in both places. Anything else, such as a busy
        // store, is a failure.
        ASSERT_TRUE(opened == ERROR_SUCCESS || opened == ERROR_FILE_NOT_FOUND) << opened;
        if (opened != ERROR_SUCCESS) continue;
        DWORD read = 0, size = 4;
        LONG queried = RegQueryValueExW(other.Handle, u"V0", nullptr, nullptr, (BYTE*)&read, &size);
        ASSERT_TRUE(queried == ERROR_SUCCESS || queried == ERROR_FILE_NOT_FOUND) << queried;
    }
}

// Writes ever larger values until it is killed; tells the parent through the
// pipe after each completed write.
void WriteUntilKilled(int pipeWrite) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Crash", &key), 0);
    for (int i = 0;; ++i) {
        // Length and content both follow from the index, so the parent can check a surviving value
        // without being told what was written: V3 has 20,291 bytes, each of them 3.
        std::vector<BYTE> data(20000 + (size_t)i * 97, (BYTE)i);
        ASSERT_EQ(SetBytes(key.Handle, Numbered(u"V", i).c_str(), REG_BINARY, data), 0);
        // Sent only after the set has returned. The number of bytes the parent has received is
        // thus a lower bound for the values that must survive the kill.
        char done = 1;
        ASSERT_EQ(write(pipeWrite, &done, 1), 1);
    }
}

// Writes `count` profile-sized records, each in its own transactions, as
// `nimbrook profile create` does.
void SaveProfiles(int count) {
    std::vector<BYTE> record(4052, 0x5A);
    // One profile takes 11 calls and about 8 KB: a record of 4,052 bytes and 8 values of 512. A
    // later run starts at P0 again, so it opens the existing keys and overwrites their values
    // before it adds new ones.
    for (int p = 0; p < count; ++p) {
        Key key, credentials;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, Numbered(u"Software\\RegistryTest\\Profiles\\P", p).c_str(), &key), 0);
        ASSERT_EQ(SetBytes(key.Handle, u"Data", REG_BINARY, record), 0);
        ASSERT_EQ(Create(key.Handle, u"Credentials", &credentials), 0);
        for (int v = 0; v < 8; ++v) {
            ASSERT_EQ(SetBytes(credentials.Handle, Numbered(u"V", v).c_str(), REG_BINARY, std::vector<BYTE>(512)), 0);
        }
    }
}

// An exit status that stands for missing privileges, so that the parent can skip the test instead
// of reporting a failure.
constexpr int kNoPrivateMount = 77;

// In a mount namespace of its own, on a 1 MB file system: writes until the
// disk is full, first in one unit, then value by value; the full disk must be
// reported as such and leave the store sound.
void FillDisk() {
    std::string device = std::string(NbkGetDeviceRoot()) + "/small-disk";
    // The result is ignored because the folder may remain from an earlier run; if it is really
    // missing, the mount below fails.
    mkdir(device.c_str(), 0700);
    // The order matters. The process first gets a mount namespace of its own, then marks the
    // mounts as private so that nothing spreads back to the system, and only then mounts the small
    // disk. The mount disappears with the process, which leaves nothing to unmount.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", device.c_str(), "tmpfs", 0, "size=1m") != 0) {
        _exit(kNoPrivateMount);
    }
    // Only after the mount, so that the store is opened on the small disk and not in the folder
    // beneath it.
    NbkSetDeviceRoot(device.c_str());
    // A unit of writes the full disk stops, as `nimbrook profile create` is
    // one: it ends with the full disk and leaves nothing of itself.
    ASSERT_EQ(NbkRegBeginTransaction(), (DWORD)ERROR_SUCCESS);
    Key half;
    LONG step = Create(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Half", &half);
    // 100 values of 64 KB come to 6.25 MB, far more than the 1 MB disk holds, so the unit cannot
    // succeed as a whole.
    for (int i = 0; step == ERROR_SUCCESS && i < 100; ++i) {
        step = SetBytes(half.Handle, Numbered(u"V", i).c_str(), REG_BINARY, std::vector<BYTE>(64 * 1024, 2));
    }
    // Commits only if each step succeeded and rolls back otherwise. The full disk may show in one
    // of the sets or not before the commit, depending on when the data is written out, so the
    // check accepts either place.
    DWORD ended = NbkRegEndTransaction(step == ERROR_SUCCESS ? TRUE : FALSE);
    EXPECT_TRUE(step == ERROR_DISK_FULL || ended == (DWORD)ERROR_DISK_FULL) << step << " " << ended;
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Half", 0, 0, &gone.Handle),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(NbkRegCheckStore(), (DWORD)ERROR_SUCCESS);

    Key key;
    // Works only if the rolled-back unit gave its space back, because the disk is still the same 1
    // MB one.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kRoot, &key), 0);
    LONG result = ERROR_SUCCESS;
    int written = 0;
    for (; written < 100 && result == ERROR_SUCCESS; ++written) {
        result = SetBytes(key.Handle, Numbered(u"V", written).c_str(), REG_BINARY, std::vector<BYTE>(64 * 1024, 1));
    }
    EXPECT_EQ(result, ERROR_DISK_FULL) << "after " << written << " values";
    EXPECT_EQ(NbkRegCheckStore(), (DWORD)ERROR_SUCCESS);
    DWORD size = 0;
    // A full disk stops writes but not reads: the first value must still be there in its full
    // length, even though a later one was refused.
    EXPECT_EQ(RegQueryValueExW(key.Handle, u"V0", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 64u * 1024);
}

// Writes V in a unit of writes and rolls it back; or, given a pipe, tells
// the parent through it and waits to be killed.
void WriteInUnit(int pipeWrite) {
    // The key must already exist, so the replace-key role has to have run before this one.
    ASSERT_EQ(NbkRegBeginTransaction(), (DWORD)ERROR_SUCCESS);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Seen", 0, 0, &key.Handle), 0);
    // A number that no test expects to read, so a write that leaked out of the unfinished unit
    // would be noticed.
    DWORD number = 999;
    ASSERT_EQ(RegSetValueExW(key.Handle, u"V", 0, REG_DWORD, (BYTE*)&number, 4), 0);
    if (pipeWrite < 0) {
        ASSERT_EQ(NbkRegEndTransaction(FALSE), (DWORD)ERROR_SUCCESS);
        return;
    }
    char done = 1;
    // Tells the parent that the write is made but not committed. The process then stays inside the
    // open unit, so the kill is certain to fall between the two.
    ASSERT_EQ(write(pipeWrite, &done, 1), 1);
    for (;;) pause();
}

// Pads to the eight digits that a dword has in the import text: 10 gives 0000000a.
std::string Hex(long number) {
    char text[32];
    snprintf(text, sizeof(text), "%08lx", number);
    return text;
}

// The entry point of the second processes. It is a plain TEST and not a RegistryTest because SetUp
// would delete the very keys the parent is working with. What the argument means depends on the
// role: a writer's number, a pipe to write to, a count, or the number to store. A failed assertion
// makes the process exit with a status other than 0, which the parent checks.
TEST(RegistryHelper, Run) {
    long argument = 0;
    std::string role = HelperRole(&argument);
    if (role.empty()) GTEST_SKIP() << "runs only as a second process";
    if (role == "write-and-read") {
        WriteAndRead((int)argument);
    } else if (role == "write-until-killed") {
        WriteUntilKilled((int)argument);
    } else if (role == "save-profiles") {
        SaveProfiles((int)argument);
    } else if (role == "fill-disk") {
        FillDisk();
    } else if (role == "replace-key") {
        // The key goes with its subkey and comes again holding the new number.
        LONG deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Seen");
        // Not found is normal on first use. Later runs delete a live key, which makes the handles
        // of other processes to it stale.
        ASSERT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << deleted;
        Key key, sub;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Seen", &key), 0);
        ASSERT_EQ(Create(key.Handle, u"Sub", &sub), 0);
        DWORD number = (DWORD)argument;
        ASSERT_EQ(RegSetValueExW(key.Handle, u"V", 0, REG_DWORD, (BYTE*)&number, 4), 0);
        ASSERT_EQ(RegSetValueExW(sub.Handle, u"V", 0, REG_DWORD, (BYTE*)&number, 4), 0);
    } else if (role == "set-value") {
        Key key;
        // Opens and never creates, so the key stays the same one and handles to it in other
        // processes remain valid.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Seen", 0, 0, &key.Handle), 0);
        DWORD number = (DWORD)argument;
        ASSERT_EQ(RegSetValueExW(key.Handle, u"V", 0, REG_DWORD, (BYTE*)&number, 4), 0);
        // Fails if W is absent, so the parent has to set W before each run of this role. The
        // import role has no such condition: it also runs on a key without W.
        ASSERT_EQ(RegDeleteValueW(key.Handle, u"W"), 0);
    } else if (role == "hold-write-until-killed") {
        WriteInUnit((int)argument);
    } else if (role == "roll-back") {
        WriteInUnit(-1);
    } else if (role == "import") {
        // The same change as set-value but through an import: V gets the number, and the minus
        // sign is the .reg notation for deleting W.
        std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\RegistryTest\\Seen]\r\n\"V\"=dword:" +
                           Hex(argument) + "\r\n\"W\"=-\r\n";
        DWORD line = 0;
        ASSERT_EQ(NbkRegImportBuffer((const BYTE*)text.data(), (DWORD)text.size(), &line), (DWORD)ERROR_SUCCESS) << line;
    } else if (role == "count-values") {
        Key key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRoot, 0, 0, &key.Handle), 0);
        EXPECT_EQ(ValueNames(key.Handle).size(), (size_t)argument);
    } else {
        // A misspelled role must not pass as a helper that had nothing to do.
        FAIL() << "unknown role " << role;
    }
}

TEST_F(RegistryTest, SeveralProcessesWriteAndReadAtOnce) {
    pid_t children[kWriters];
    // All helpers are started before the first one is waited for; waiting inside this loop would
    // run them one after another and test nothing about sharing.
    for (int w = 0; w < kWriters; ++w) children[w] = StartHelper(kHelper, "write-and-read", w);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(WaitHelper(children[w]), 0) << "writer " << w;
    for (int w = 0; w < kWriters; ++w) {
        Key key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Numbered(u"Software\\RegistryTest\\Writer", w).c_str(), 0, 0,
                                &key.Handle),
                  ERROR_SUCCESS);
        std::vector<std::u16string> names = ValueNames(key.Handle);
        ASSERT_EQ(names.size(), (size_t)kValuesPerWriter);
        DWORD last = 0, size = 4;
        ASSERT_EQ(RegQueryValueExW(key.Handle, u"V149", nullptr, nullptr, (BYTE*)&last, &size), ERROR_SUCCESS);
        // The last value of writer 2, for example, is 2 * 1000 + 149 = 2149. Together with the
        // count above it shows that no write was lost and none ended up under another writer's
        // key.
        EXPECT_EQ(last, (DWORD)(w * 1000 + 149));
    }
}

// The number is 0 when the value cannot be read, so a caller that must tell a stored 0 from a
// failure has to look at *result. That is also why some callers drop the returned number and check
// only the code.
DWORD NumberAt(HKEY key, LPCWSTR name, LONG* result) {
    DWORD number = 0, size = sizeof(number);
    *result = RegQueryValueExW(key, name, nullptr, nullptr, (BYTE*)&number, &size);
    return number;
}

// Inside a snapshot, reads agree with each other whatever another process
// commits meanwhile (and that process is not held up); this process's own
// write ends the snapshot, so it never writes over what it did not see.
TEST_F(RegistryTest, ASnapshotKeepsItsReadsTogetherUntilTheFirstWrite) {
    const WCHAR path[] = u"Software\\RegistryTest\\Seen";
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "replace-key", 1)), 0);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key.Handle), 0);
    LONG read = 0;
    DWORD w = 0;
    ASSERT_EQ(RegSetValueExW(key.Handle, u"W", 0, REG_DWORD, (BYTE*)&w, 4), 0);  // the helper removes it
    ASSERT_EQ(NbkRegBeginSnapshot(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(NbkRegBeginSnapshot(), (DWORD)ERROR_INVALID_FUNCTION);  // not nested
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 1u);
    // The helper finishing at all shows that an open snapshot does not hold up a writer. Its
    // commit makes V 2 in the store while this process must go on reading 1, through the old
    // handle as well as through one opened afterwards.
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "set-value", 2)), 0);
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 1u);
    Key again;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &again.Handle), 0);
    EXPECT_EQ(NumberAt(again.Handle, u"V", &read), 1u);
    w = 7;
    ASSERT_EQ(RegSetValueExW(key.Handle, u"W", 0, REG_DWORD, (BYTE*)&w, 4), 0);
    // The write above ended the snapshot, so the helper's 2 appears now. W reads 7 although the
    // helper had deleted it, because this process's write came after that delete.
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 2u);
    EXPECT_EQ(NumberAt(key.Handle, u"W", &read), 7u);
    // The snapshot is already over, and ending it again, even twice, still succeeds. Callers can
    // therefore end it without keeping track of whether they wrote in between.
    EXPECT_EQ(NbkRegEndSnapshot(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(NbkRegEndSnapshot(), (DWORD)ERROR_SUCCESS);

    // Ended without a write: the next read sees the store as it is.
    ASSERT_EQ(NbkRegBeginSnapshot(), (DWORD)ERROR_SUCCESS);
    // The helper changes V from 2 to 3 while the snapshot is open. Until the end this process
    // keeps reading 2, and the first read after it gives 3.
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 2u);
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "set-value", 3)), 0);
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 2u);
    EXPECT_EQ(NbkRegEndSnapshot(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 3u);

    // What was read before a snapshot does not answer in it once another
    // process has written since.
    w = 9;
    ASSERT_EQ(RegSetValueExW(key.Handle, u"W", 0, REG_DWORD, (BYTE*)&w, 4), 0);
    // This read gives the process a 3 that it could keep. The helper then stores 4 before the
    // snapshot begins, so the snapshot has to start from the store and not from the 3.
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 3u);
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "set-value", 4)), 0);
    ASSERT_EQ(NbkRegBeginSnapshot(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(NumberAt(key.Handle, u"V", &read), 4u);
    EXPECT_EQ(NbkRegEndSnapshot(), (DWORD)ERROR_SUCCESS);

    // Inside a held write the snapshot is the write's own.
    ASSERT_EQ(NbkRegBeginTransaction(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(NbkRegBeginSnapshot(), (DWORD)ERROR_SUCCESS);
    w = 8;
    // Unlike the lone snapshots above, this one is ended inside a write. Ending it must not end
    // the unit: the commit that follows still has to succeed and bring W to 8.
    EXPECT_EQ(RegSetValueExW(key.Handle, u"W", 0, REG_DWORD, (BYTE*)&w, 4), 0);
    EXPECT_EQ(NbkRegEndSnapshot(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(NbkRegEndTransaction(TRUE), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(NumberAt(key.Handle, u"W", &read), 8u);
}

// What another process writes is seen by this one's very next call: through
// keys it holds open, paths it opened before and values it has just read.
TEST_F(RegistryTest, WritesOfAnotherProcessAreSeenByTheNextCall) {
    const WCHAR path[] = u"Software\\RegistryTest\\Seen";
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "replace-key", 1)), 0);
    // Each round starts with V at round - 1, left by the replace-key of the round before or by the
    // one above the loop. In round 2 V reads 1, then 102 after the change in place, then 2 in the
    // new key.
    for (DWORD round = 2; round <= 4; ++round) {
        SCOPED_TRACE(round);
        Key before, beforeSub;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &before.Handle), 0);
        ASSERT_EQ(RegOpenKeyExW(before.Handle, u"Sub", 0, 0, &beforeSub.Handle), 0);
        LONG read = 0;
        EXPECT_EQ(NumberAt(before.Handle, u"V", &read), round - 1);
        EXPECT_EQ(read, ERROR_SUCCESS);
        DWORD w = 7;
        // The set-value helper deletes W and fails if there is none, so it is put back in each
        // round.
        ASSERT_EQ(RegSetValueExW(before.Handle, u"W", 0, REG_DWORD, (BYTE*)&w, 4), 0);

        // Changed in place.
        ASSERT_EQ(WaitHelper(StartHelper(kHelper, "set-value", 100 + round)), 0);
        EXPECT_EQ(NumberAt(before.Handle, u"V", &read), 100 + round);
        EXPECT_EQ(read, ERROR_SUCCESS);
        NumberAt(before.Handle, u"W", &read);
        EXPECT_EQ(read, ERROR_FILE_NOT_FOUND);
        Key reopened;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &reopened.Handle), 0);
        EXPECT_EQ(NumberAt(reopened.Handle, u"V", &read), 100 + round);

        // Deleted and made again: the handles of the old key know it is gone,
        // the same paths reach the new one.
        ASSERT_EQ(WaitHelper(StartHelper(kHelper, "replace-key", round)), 0);
        struct Case {
            const char* What;
            LONG Result;
            LONG Expected;
        };
        Key stale;
        // The rows run in order and share the variable read. The comma expression first makes the
        // call and then copies its code into the row, before the next row overwrites it.
        Case cases[] = {
            {"value of the old key", (NumberAt(before.Handle, u"V", &read), read), ERROR_KEY_DELETED},
            {"value of the old subkey", (NumberAt(beforeSub.Handle, u"V", &read), read), ERROR_KEY_DELETED},
            {"subkey of the old key", RegOpenKeyExW(before.Handle, u"Sub", 0, 0, &stale.Handle), ERROR_KEY_DELETED},
        };
        for (const Case& c : cases) EXPECT_EQ(c.Result, c.Expected) << c.What;
        Key after, afterSub;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &after.Handle), 0);
        ASSERT_EQ(RegOpenKeyExW(after.Handle, u"Sub", 0, 0, &afterSub.Handle), 0);
        // The new key and its subkey both hold the round's number, so a path that still led to the
        // old key, or to the old subkey below the new key, would fail here.
        EXPECT_EQ(NumberAt(after.Handle, u"V", &read), round);
        EXPECT_EQ(NumberAt(afterSub.Handle, u"V", &read), round);
        EXPECT_EQ(read, ERROR_SUCCESS);
    }
}

// The store's write counter, as every process maps it.
uint64_t WriteCounter() {
    // Stays at all ones if the file is missing or too short. That number is odd, so the checks for
    // an even counter fail instead of passing on a counter that was never read.
    uint64_t counter = ~0ull;
    int fd = open((std::string(NbkGetDeviceRoot()) + "/registry.db-writes").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && pread(fd, &counter, sizeof(counter), 0) != (ssize_t)sizeof(counter)) counter = ~0ull;
    if (fd >= 0) close(fd);
    return counter;
}

void SetWriteCounter(uint64_t counter) {
    // Opened without O_CREAT: the file must already exist, so a wrong path fails here and does not
    // leave a new file that nobody reads.
    int fd = open((std::string(NbkGetDeviceRoot()) + "/registry.db-writes").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, &counter, sizeof(counter), 0), (ssize_t)sizeof(counter));
    close(fd);
}

// What this process read before (and may keep) against every kind of write
// of another process: each is seen by the very next call.
TEST_F(RegistryTest, WhatWasReadBeforeNeverHidesAnotherProcesssWrite) {
    const WCHAR path[] = u"Software\\RegistryTest\\Seen";
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "replace-key", 1)), 0);
    struct stat info;
    ASSERT_EQ(stat((std::string(NbkGetDeviceRoot()) + "/registry.db-writes").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The order of the rows matters: the rolled-back row expects the 7 that the row before it
    // stored. There W also survives and the old handle stays good, because nothing of the helper's
    // unit was kept.
    struct Case {
        const char* What;
        const char* Role;
        long Argument;
        DWORD V;         // what V reads afterwards
        LONG W;          // what reading W gives afterwards
        LONG OldHandle;  // what reading V through the handle opened before gives
    } cases[] = {
        {"set value, delete value", "set-value", 5, 5, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
        {"import", "import", 6, 6, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
        {"delete key and make it again", "replace-key", 7, 7, ERROR_FILE_NOT_FOUND, ERROR_KEY_DELETED},
        {"rolled back", "roll-back", 0, 7, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Key before;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &before.Handle), 0);
        DWORD w = 1;
        // Gives the helpers a W to delete and marks the state before their write. Only after the
        // roll-back may it still be found.
        ASSERT_EQ(RegSetValueExW(before.Handle, u"W", 0, REG_DWORD, (BYTE*)&w, 4), 0);
        // Read twice each, so that whatever may be kept is kept.
        LONG read = 0;
        for (int twice = 0; twice < 2; ++twice) {
            Key again;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &again.Handle), 0);
            NumberAt(before.Handle, u"V", &read);
            NumberAt(again.Handle, u"V", &read);
            EXPECT_EQ(NumberAt(before.Handle, u"W", &read), 1u);
        }
        // An even counter means that no write is under way. After the helper it must be higher and
        // even again, also when the helper rolled back: the counter tells that a write took place,
        // not that it changed something.
        uint64_t counter = WriteCounter();
        EXPECT_EQ(counter % 2, 0u);
        ASSERT_EQ(WaitHelper(StartHelper(kHelper, c.Role, c.Argument)), 0);
        EXPECT_GT(WriteCounter(), counter);
        EXPECT_EQ(WriteCounter() % 2, 0u);
        NumberAt(before.Handle, u"V", &read);
        EXPECT_EQ(read, c.OldHandle);
        Key after;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &after.Handle), 0);
        EXPECT_EQ(NumberAt(after.Handle, u"V", &read), c.V);
        EXPECT_EQ(read, ERROR_SUCCESS);
        NumberAt(after.Handle, u"W", &read);
        EXPECT_EQ(read, c.W);
    }
}

// A writer that died on the way leaves the counter odd: nothing read before
// is trusted until the next write ends, even what a writer committed just
// before it died. The sqlite3 program stands for that writer.
TEST_F(RegistryTest, AWriterThatDiedOnTheWayLeavesNothingTrusted) {
    const WCHAR path[] = u"Software\\RegistryTest\\Seen";
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "replace-key", 1)), 0);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key.Handle), 0);
    LONG got = 0;
    // The second read may be answered from what the first one left in this process, and it is such
    // a kept 1 that must not come back later.
    for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(NumberAt(key.Handle, u"V", &got), 1u);

    // Killed between its first write and its commit.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = StartHelper(kHelper, "hold-write-until-killed", fds[1]);
    // Closes this process's own copy of the write end. Otherwise the read below would wait for
    // ever if the helper died before sending its byte, instead of returning 0.
    close(fds[1]);
    char done = 0;
    EXPECT_EQ(read(fds[0], &done, 1), 1);
    close(fds[0]);
    kill(child, SIGKILL);
    WaitHelper(child);
    // The killed writer had raised the counter to an odd number and never got to its end. Its
    // uncommitted 999 must not be visible, so V is still 1.
    uint64_t left = WriteCounter();
    EXPECT_EQ(left % 2, 1u);
    EXPECT_EQ(NumberAt(key.Handle, u"V", &got), 1u);
    EXPECT_EQ(got, ERROR_SUCCESS);

    // Committed, then died before its end.
    if (system("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "no sqlite3 program";
    // x'2a000000' is 42 with the low byte first, and x'0056' is the name V with the high byte
    // first. The statement has no condition on the key, so it changes V in the subkey as well. It
    // does not touch the counter, which stays odd.
    std::string command = "sqlite3 -cmd '.timeout 5000' '" + std::string(NbkGetDeviceRoot()) +
                          "/registry.db' \"UPDATE registry_values SET data = x'2a000000' WHERE name = x'0056'\"";
    ASSERT_EQ(system(command.c_str()), 0);
    // Kept values would still say 1. Reading 42 shows that they are passed over while the counter
    // is odd, and the second read shows that the first was not kept in their place without need
    // for the store.
    for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(NumberAt(key.Handle, u"V", &got), 42u);
    Key sub;
    EXPECT_EQ(RegOpenKeyExW(key.Handle, u"Sub", 0, 0, &sub.Handle), 0);
    EXPECT_EQ(NumberAt(sub.Handle, u"V", &got), 42u);

    // The next write ends at a new even value; what is read from then on may be kept.
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "import", 8)), 0);
    // Ending a write must lift the counter beyond the odd number the dead writer left, not back to
    // an earlier even one, which could make older kept values look current.
    EXPECT_EQ(WriteCounter() % 2, 0u);
    EXPECT_GT(WriteCounter(), left);
    for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(NumberAt(key.Handle, u"V", &got), 8u);
    // One more write from outside: whatever was kept after the counter became even again must give
    // way to it.
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "import", 9)), 0);
    EXPECT_EQ(NumberAt(key.Handle, u"V", &got), 9u);

    // The same when the counter is set odd by hand and the store changed behind it.
    SetWriteCounter(WriteCounter() + 1);
    command = "sqlite3 -cmd '.timeout 5000' '" + std::string(NbkGetDeviceRoot()) +
              "/registry.db' \"DELETE FROM registry_values WHERE name = x'0056'\"";
    ASSERT_EQ(system(command.c_str()), 0);
    // The row was deleted behind the registry's back with the counter odd, so the kept 9 must not
    // hide that it is gone.
    NumberAt(key.Handle, u"V", &got);
    EXPECT_EQ(got, ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(WaitHelper(StartHelper(kHelper, "import", 10)), 0);
    EXPECT_EQ(NumberAt(key.Handle, u"V", &got), 10u);
}

// Many values, small and large, read again and again: each answer whole,
// sizes and short buffers as ever, and another process's change seen.
TEST_F(RegistryTest, ManyValuesReadAgainAnswerAsTheStoreHoldsThem) {
    std::vector<size_t> sizes;
    // Each third value has 4,052 bytes and the others as many as their index, so V1 has 1 byte, V2
    // has 2 and V3 has 4,052. With the 100 KB value after the loop there are 41 values and none is
    // empty.
    for (int i = 0; i < 40; ++i) sizes.push_back(i % 3 == 0 ? 4052 : (size_t)i);
    sizes.push_back(100 * 1024);
    for (size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(SetBytes(root.Handle, Numbered(u"V", (int)i).c_str(), REG_BINARY, std::vector<BYTE>(sizes[i], (BYTE)i)), 0);
    }
    // The first round may read from the store and the later ones from what was kept. The answers
    // must be the same for the size query, the short buffer and the full read.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE(i);
            std::u16string name = Numbered(u"V", (int)i);
            DWORD type = 0, size = 0;
            ASSERT_EQ(RegQueryValueExW(root.Handle, name.c_str(), nullptr, &type, nullptr, &size), 0);
            EXPECT_EQ(type, (DWORD)REG_BINARY);
            EXPECT_EQ(size, sizes[i]);
            std::vector<BYTE> data(sizes[i] + 1, 0xEE);
            if (sizes[i] > 0) {
                size = (DWORD)sizes[i] - 1;
                EXPECT_EQ(RegQueryValueExW(root.Handle, name.c_str(), nullptr, nullptr, data.data(), &size),
                          ERROR_MORE_DATA);
                EXPECT_EQ(size, sizes[i]);
            }
            size = (DWORD)data.size();
            ASSERT_EQ(RegQueryValueExW(root.Handle, name.c_str(), nullptr, nullptr, data.data(), &size), 0);
            ASSERT_EQ(size, sizes[i]);
            EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + size), std::vector<BYTE>(size, (BYTE)i));
        }
    }
    // A new process has kept nothing, so its count of 41 comes from the store itself.
    EXPECT_EQ(WaitHelper(StartHelper(kHelper, "count-values", (long)sizes.size())), 0);
}

// A forked child reads nothing its parent kept; the parent sees the child's write.
TEST_F(RegistryTest, AForkedChildAndItsParentSeeEachOthersWrites) {
    DWORD number = 1;
    ASSERT_EQ(RegSetValueExW(root.Handle, u"N", 0, REG_DWORD, (BYTE*)&number, 4), 0);
    LONG got = 0;
    for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(NumberAt(root.Handle, u"N", &got), 1u);
    // The pipes fix the order: the child reads 1 and reports ready, the parent then writes 2 and
    // releases it, the child must read 2 and finally writes 3.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    // The child reports by exit status and leaves through _exit. A googletest assertion would only
    // count in the child's copy, and returning would make it run the remaining tests and the
    // destructors of the parent's objects.
    if (child == 0) {
        close(toChild[1]);
        close(toParent[0]);
        char go = 0;
        LONG result = 0;
        // The status names the step that failed: 2 for the first read, 3 for the pipes, 4 for
        // missing the parent's write and 5 for the child's own write.
        int step = NumberAt(root.Handle, u"N", &result) == 1 && result == ERROR_SUCCESS ? 0 : 2;
        if (step == 0 && (write(toParent[1], "r", 1) != 1 || read(toChild[0], &go, 1) != 1)) step = 3;
        if (step == 0 && (NumberAt(root.Handle, u"N", &result) != 2 || result != ERROR_SUCCESS)) step = 4;
        DWORD mine = 3;
        if (step == 0 && RegSetValueExW(root.Handle, u"N", 0, REG_DWORD, (BYTE*)&mine, 4) != ERROR_SUCCESS) step = 5;
        _exit(step);
    }
    ASSERT_GT(child, 0);
    close(toChild[0]);
    close(toParent[1]);
    char ready = 0;
    // Only an EXPECT, so that after a failure the parent still closes the pipes and waits for the
    // child instead of leaving it behind.
    EXPECT_EQ(read(toParent[0], &ready, 1), 1);
    close(toParent[0]);
    number = 2;
    EXPECT_EQ(RegSetValueExW(root.Handle, u"N", 0, REG_DWORD, (BYTE*)&number, 4), 0);
    EXPECT_EQ(write(toChild[1], "g", 1), 1);
    close(toChild[1]);
    EXPECT_EQ(WaitHelper(child), 0);
    EXPECT_EQ(NumberAt(root.Handle, u"N", &got), 3u);
    EXPECT_EQ(got, ERROR_SUCCESS);
}

// Paths opened before lead to what this process's own writes left there: a
// key deleted and made again, and nothing of a unit of writes rolled back,
// even where a later key takes the place the rolled-back one had.
TEST_F(RegistryTest, PathsOpenedBeforeFollowThisProcesssOwnWrites) {
    const WCHAR path[] = u"Software\\RegistryTest\\Again\\Deep";
    for (DWORD round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Finds nothing in the first round. In the later ones it removes the key whose path was
        // opened just before, so that path has to lead to the new key and its number.
        RegDeleteKeyW(root.Handle, u"Again");
        Key made;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, path, &made), 0);
        ASSERT_EQ(RegSetValueExW(made.Handle, u"V", 0, REG_DWORD, (BYTE*)&round, 4), 0);
        for (int twice = 0; twice < 2; ++twice) {
            Key opened;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &opened.Handle), 0);
            LONG read = 0;
            EXPECT_EQ(NumberAt(opened.Handle, u"V", &read), round);
            EXPECT_EQ(read, ERROR_SUCCESS);
        }
    }
    const WCHAR undone[] = u"Software\\RegistryTest\\Undone\\Deep";
    ASSERT_EQ(NbkRegBeginTransaction(), (DWORD)ERROR_SUCCESS);
    Key inside;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, undone, &inside), 0);
    Key seenInside;
    // Opens the path inside the unit, so the process has a way to it that might be kept. The
    // roll-back must discard that as well, or the open at the end would reach a key that never
    // came to be.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, undone, 0, 0, &seenInside.Handle), 0);
    ASSERT_EQ(NbkRegEndTransaction(FALSE), (DWORD)ERROR_SUCCESS);
    Key later;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\RegistryTest\\Later\\Deep", &later), 0);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, undone, 0, 0, &gone.Handle), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(gone.Handle, nullptr);
}

// A child forked without exec leaves the parent's connection alone and uses
// one of its own; each sees the other's writes at once.
TEST_F(RegistryTest, AForkedChildUsesAConnectionOfItsOwn) {
    DWORD parent = 1;
    ASSERT_EQ(RegSetValueExW(root.Handle, u"Parent", 0, REG_DWORD, (BYTE*)&parent, 4), 0);
    pid_t child = fork();
    if (child == 0) {
        Key key;
        LONG read = 0;
        DWORD mine = 2;
        // The conditions run from left to right and stop at the first failure, so the child writes
        // only after it has opened the key and read the parent's number.
        bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRoot, 0, 0, &key.Handle) == ERROR_SUCCESS &&
                  NumberAt(key.Handle, u"Parent", &read) == 1 && read == ERROR_SUCCESS &&
                  RegSetValueExW(key.Handle, u"Child", 0, REG_DWORD, (BYTE*)&mine, 4) == ERROR_SUCCESS;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitHelper(child), 0);
    LONG read = 0;
    EXPECT_EQ(NumberAt(root.Handle, u"Child", &read), 2u);
    EXPECT_EQ(read, ERROR_SUCCESS);
    // Writes once more after the child has ended, to show that its use and exit did not disturb
    // the connection or the locks of the parent.
    parent = 3;
    ASSERT_EQ(RegSetValueExW(root.Handle, u"Parent", 0, REG_DWORD, (BYTE*)&parent, 4), 0);
    EXPECT_EQ(NumberAt(root.Handle, u"Parent", &read), 3u);
    EXPECT_EQ(NbkRegCheckStore(), (DWORD)ERROR_SUCCESS);
}

TEST_F(RegistryTest, ThreadsOfOneProcessShareTheRegistrySafely) {
    std::vector<std::thread> threads;
    // One slot for each thread, so the counts need no lock. The threads count instead of
    // asserting, because an ASSERT inside a lambda would leave only that lambda.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value because t changes while the threads run. The vector is
        // captured by reference and outlives them, since they are joined before it is read.
        threads.emplace_back([t, &failures] {
            Key key;
            if (Create(HKEY_LOCAL_MACHINE, Numbered(u"Software\\RegistryTest\\Thread", t).c_str(), &key) != 0) {
                ++failures[t];
                return;
            }
            for (int i = 0; i < 100; ++i) {
                DWORD value = (DWORD)i, read = 0, size = 4;
                if (RegSetValueExW(key.Handle, Numbered(u"V", i).c_str(), 0, REG_DWORD, (BYTE*)&value, 4) != 0 ||
                    RegQueryValueExW(key.Handle, Numbered(u"V", i).c_str(), nullptr, nullptr, (BYTE*)&read, &size) !=
                        0 ||
                    read != value) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_EQ(SubkeyNames(root.Handle).size(), 4u);
}

TEST_F(RegistryTest, AProcessKilledWhileWritingLeavesEveryValueWholeOrAbsent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = StartHelper(kHelper, "write-until-killed", fds[1]);
    close(fds[1]);
    char done;
    // 25 bytes mean that V0 to V24 were completely written before the kill. The writer does not
    // wait for the parent, so it may be in the middle of a later value at that moment.
    for (int i = 0; i < 25; ++i) ASSERT_EQ(read(fds[0], &done, 1), 1);
    kill(child, SIGKILL);
    WaitHelper(child);
    close(fds[0]);

    EXPECT_EQ(NbkRegCheckStore(), (DWORD)ERROR_SUCCESS);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(root.Handle, u"Crash", 0, 0, &key.Handle), ERROR_SUCCESS);
    std::vector<std::u16string> names = ValueNames(key.Handle);
    // More than 25 are possible, as the writer may have finished values whose bytes were not read
    // here. Fewer would mean that a completed write was lost.
    ASSERT_GE(names.size(), 25u);
    for (size_t i = 0; i < names.size(); ++i) {
        // Values are listed in the order first set, so position i must be V followed by i. A gap
        // or a leftover of the interrupted write would break the sequence.
        ASSERT_EQ(names[i], Numbered(u"V", (int)i));
        // One byte of extra room, so a value that is a byte too long shows as a wrong size and not
        // as an error of the call.
        std::vector<BYTE> data(20000 + i * 97 + 1);
        DWORD size = (DWORD)data.size();
        ASSERT_EQ(RegQueryValueExW(key.Handle, names[i].c_str(), nullptr, nullptr, data.data(), &size), 0);
        ASSERT_EQ(size, 20000 + i * 97);
        for (DWORD b = 0; b < size; ++b) ASSERT_EQ(data[b], (BYTE)i) << "value " << i;
    }
}

TEST_F(RegistryTest, AFailureInTheMiddleOfASequenceKeepsTheOtherWrites) {
    // Lets four sets through and fails the fifth, the one for V4. The fault is used up by that, so
    // V5 to V7 succeed and 7 of the 8 values remain.
    NbkFailNext("RegSetValueExW", ERROR_CANTWRITE, 4);
    std::vector<LONG> results;
    for (int i = 0; i < 8; ++i) results.push_back(SetBytes(root.Handle, Numbered(u"V", i).c_str(), REG_BINARY, {1}));
    EXPECT_EQ(results, (std::vector<LONG>{0, 0, 0, 0, ERROR_CANTWRITE, 0, 0, 0}));
    EXPECT_EQ(NbkRegCheckStore(), (DWORD)ERROR_SUCCESS);
    // A fresh process opens the database and sees the writes that succeeded.
    EXPECT_EQ(WaitHelper(StartHelper(kHelper, "count-values", 7)), 0);
}

TEST_F(RegistryTest, TheDatabaseFollowsTheDeviceRootAndIsPrivate) {
    std::string original = NbkGetDeviceRoot();
    struct stat info;
    ASSERT_EQ(stat((original + "/registry.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(SetBytes(root.Handle, u"Here", REG_BINARY, {1}), ERROR_SUCCESS);

    std::string other = original + "/other-device";
    NbkSetDeviceRoot(other.c_str());
    Key elsewhere;
    // Nothing here makes the new folder or its store; this first call after the switch has to do
    // so, as the later check for the file shows. The new store starts without the key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRoot, 0, 0, &elsewhere.Handle), ERROR_FILE_NOT_FOUND);
    // A handle of the first device means nothing on the second.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(root.Handle, u"Here", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(stat((other + "/registry.db").c_str(), &info), 0);

    NbkSetDeviceRoot(original.c_str());
    Key back;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRoot, 0, 0, &back.Handle), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(back.Handle, u"Here", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(root.Handle), ERROR_SUCCESS);  // stale handles still close
    // Closed by hand just above, so the fixture's Key must not close it a second time.
    root.Handle = nullptr;
}

// A missing file counts as 0 bytes, so an absent log and an empty one look the same to the checks
// that use this.
off_t FileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// A device root of its own for one test, removed afterwards; the test's
// process switches to it and back.
struct SeparateDevice {
    // Taken at construction, so the object has to be made before the test switches the root. The
    // constructor itself only makes the folder; switching to it is left to the user of the object.
    std::string Original = NbkGetDeviceRoot();
    std::string Path;
    SeparateDevice() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and pattern
        // holds the real name afterwards. Path stays empty on failure.
        std::string pattern = "/tmp/nbk-registry-XXXXXX";
        Path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~SeparateDevice() {
        // The switch takes effect with the next registry call, so the root is set back and such a
        // call made before the folder is deleted. Otherwise the store would still be open while
        // its files are removed.
        NbkSetDeviceRoot(Original.c_str());
        RegCloseKey(HKEY_LOCAL_MACHINE);  // any registry call moves the store back
        // Tests take the write permission from the folder, and without giving it back an ordinary
        // user could not delete what is inside.
        std::string command = "chmod -R u+rwx '" + Path + "' && rm -rf '" + Path + "'";
        if (!Path.empty() && std::system(command.c_str()) != 0) ADD_FAILURE() << "left " << Path;
    }
    std::string File(const char* name) const { return Path + "/" + name; }
};

void WriteStoreWithOneValue(const SeparateDevice& device) {
    NbkSetDeviceRoot(device.Path.c_str());
    {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kRoot, &key), 0);
        ASSERT_EQ(SetBytes(key.Handle, u"Kept", REG_BINARY, {7}), 0);
    }
    // Leaving the device closes its store, as the last process to leave does.
    NbkSetDeviceRoot(device.Original.c_str());
    // Setting the root alone does not close the store; this call, which opens the hive of the
    // original device, does. SQLite then moves the log into the main file, so the callers can
    // damage or protect registry.db knowing that it holds the value.
    Key back;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, 0, &back.Handle), 0);
}

// Holds registry error codes, with two numbers of its own: -1 when the child sent no result, and
// -2 in Read when the value was found but did not hold the 7 that was stored.
struct StoreOutcome {
    LONG Read;
    LONG Write;
};

// Reads and writes the store of `device` from a forked process without the
// power to override file permissions, as a device's unprivileged framework.
StoreOutcome UseStoreUnprivileged(const SeparateDevice& device) {
    int fds[2];
    if (pipe(fds) != 0) return StoreOutcome{-1, -1};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The group goes first, because after giving up the root user the process may no longer
        // change it. A process that does not run as root is already bound by the file permissions
        // and stays as it is.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
        // Set only in the child, so the device root of the test's own process does not change.
        NbkSetDeviceRoot(device.Path.c_str());
        StoreOutcome outcome{};
        Key key;
        outcome.Read = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRoot, 0, 0, &key.Handle);
        BYTE data = 0;
        DWORD size = 1;
        if (outcome.Read == ERROR_SUCCESS) {
            outcome.Read = RegQueryValueExW(key.Handle, u"Kept", nullptr, nullptr, &data, &size);
            if (outcome.Read == ERROR_SUCCESS && data != 7) outcome.Read = -2;
        }
        Key created;
        // Tried whatever the read gave, since a store may allow one and refuse the other.
        outcome.Write = Create(HKEY_LOCAL_MACHINE, u"Software\\New", &created);
        ssize_t sent = write(fds[1], &outcome, sizeof(outcome));
        _exit(sent == (ssize_t)sizeof(outcome) ? 0 : 1);
    }
    // Without this the read below would not end if the child died before writing its result.
    close(fds[1]);
    StoreOutcome outcome{-1, -1};
    if (read(fds[0], &outcome, sizeof(outcome)) != (ssize_t)sizeof(outcome)) outcome = StoreOutcome{-1, -1};
    close(fds[0]);
    WaitHelper(child);
    return outcome;
}

// A store that cannot be written is still read; one that cannot be read or
// is damaged says so, never "not found".
TEST(RegistryStoreFaults, EachFaultIsReportedAsItself) {
    // Tells what is done to registry.db before the child uses it: nothing, its start overwritten,
    // its last page overwritten, or its length cut to 0.
    enum Damage { NONE, HEADER, LAST_PAGE, EMPTIED };
    struct Case {
        const char* What;
        mode_t FileMode;
        mode_t DirectoryMode;
        Damage Damaged;
        StoreOutcome Expected;
    } cases[] = {
        {"read-only file", 0444, 0777, NONE, {ERROR_SUCCESS, ERROR_ACCESS_DENIED}},
        {"read-only file and folder", 0444, 0555, NONE, {ERROR_SUCCESS, ERROR_ACCESS_DENIED}},
        {"unreadable file", 0000, 0777, NONE, {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}},
        {"damaged file", 0666, 0777, HEADER, {ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_CORRUPT}},
        // Read value by value these looked like missing values, or like no
        // store at all (and a write would have made a new one over it).
        {"last page garbage", 0666, 0777, LAST_PAGE, {ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_CORRUPT}},
        {"emptied file", 0666, 0777, EMPTIED, {ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_CORRUPT}},
    };
    for (const Case& c : cases) {
        SeparateDevice device;
        ASSERT_FALSE(device.Path.empty());
        WriteStoreWithOneValue(device);
        if (c.Damaged == HEADER) {
            std::fstream file(device.File("registry.db"), std::ios::in | std::ios::out | std::ios::binary);
            // Opening for both reading and writing keeps the rest of the file. Only the first 37
            // bytes change, among them the 16 by which SQLite recognises its files.
            file.write("not a registry, not a database at all", 37);
        } else if (c.Damaged == LAST_PAGE) {
            off_t size = FileSize(device.File("registry.db"));
            // With at least two pages the last one is not the first, so the header stays intact
            // and the file still looks like a database when it is opened.
            ASSERT_GE(size, 2 * 4096);
            std::fstream file(device.File("registry.db"), std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(size - 4096);
            std::string garbage(4096, '\0');
            for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = (char)(i * 131 + 17);
            file.write(garbage.data(), (std::streamsize)garbage.size());
        } else if (c.Damaged == EMPTIED) {
            ASSERT_EQ(truncate(device.File("registry.db").c_str(), 0), 0);
        }
        // The store's other files, for a user who may use the store at all.
        if (c.Damaged == LAST_PAGE || c.Damaged == EMPTIED) {
            for (const char* name : {"registry.db-wal", "registry.db-shm", "registry.db-writes"}) {
                // The results are ignored because some of these files may not exist once the store
                // has been closed.
                chmod(device.File(name).c_str(), 0666);
            }
        }
        // The permissions come after the damage, which the test could not do to a read-only file
        // without being root. The folder is opened up as well, because mkdtemp makes it accessible
        // to its owner only.
        ASSERT_EQ(chmod(device.File("registry.db").c_str(), c.FileMode), 0);
        ASSERT_EQ(chmod(device.Path.c_str(), c.DirectoryMode), 0);
        StoreOutcome outcome = UseStoreUnprivileged(device);
        EXPECT_EQ(outcome.Read, c.Expected.Read) << c.What;
        EXPECT_EQ(outcome.Write, c.Expected.Write) << c.What;
        if (c.Damaged == EMPTIED) {
            // A store cut to nothing must not be taken for a new one: if the write had set up a
            // fresh database there, the file would have grown.
            EXPECT_EQ(FileSize(device.File("registry.db")), 0) << "no new store over it";
        }
    }
}

// Eleven commits to the store of `device`, which this process keeps open:
// they are in its log only.
void CommitToTheLog(const SeparateDevice& device) {
    // Does not switch back, in contrast to WriteStoreWithOneValue. The store stays open until the
    // device object is destroyed, so a call that moves to another root before that would empty the
    // log the callers need.
    NbkSetDeviceRoot(device.Path.c_str());
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kRoot, &key), 0);
    ASSERT_EQ(SetBytes(key.Handle, u"Kept", REG_BINARY, {7}), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(SetBytes(key.Handle, Numbered(u"V", i).c_str(), REG_DWORD, {1, 0, 0, 0}), 0);
}

// Committed transactions that only the log holds, behind a damaged frame:
// the store says it is damaged instead of opening without them.
TEST(RegistryStoreFaults, DamageInTheLogIsReportedNotDropped) {
    SeparateDevice original;
    CommitToTheLog(original);
    // This process keeps the store open, so the commits are in the log only;
    // a copy of both files is what a machine that lost power leaves.
    ASSERT_GT(FileSize(original.File("registry.db-wal")), 32 + 3 * (24 + 4096));
    // Where the log is damaged: nowhere, in a frame, or in its header (which
    // SQLite takes for a log never begun, dropping every commit in it).
    struct Case {
        const char* What;
        // A log starts with a 32-byte header, and each frame is a 24-byte header and a page of
        // 4,096 bytes. Byte 100 of the second page is therefore at 32 + 4120 + 24 + 100 = 4276. In
        // the header the magic starts at 0, the page size at 8, the salts at 16 and the checksum
        // at 24.
        long Offset;  // -1: undamaged
        // The byte is combined with this by exclusive or, so a mask other than 0 is sure to change
        // it. At offset 10 a page size of 4096, 0x1000, becomes 0x1100, or 4352.
        char Mask;
    } cases[] = {
        {"whole", -1, 0},
        {"inside the second frame's page", 32 + (24 + 4096) + 24 + 100, 0x5A},
        {"a bit of the header's salt", 17, 0x01},
        {"a bit of the header's checksum", 29, 0x40},
        {"a bit of the header's page size", 10, 0x01},
        {"a bit of the header's magic", 3, 0x01},
    };
    for (const Case& c : cases) {
        bool damage = c.Offset >= 0;
        SeparateDevice copy;
        // Only the database and its log are copied, and no process has the copy open, so whoever
        // opens it has to recover from the log alone.
        for (const char* name : {"registry.db", "registry.db-wal"}) {
            std::string command = "cp '" + original.File(name) + "' '" + copy.File(name) + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
            ASSERT_EQ(chmod(copy.File(name).c_str(), 0666), 0);
        }
        ASSERT_EQ(chmod(copy.Path.c_str(), 0777), 0);
        if (damage) {
            std::fstream log(copy.File("registry.db-wal"), std::ios::in | std::ios::out | std::ios::binary);
            log.seekg(c.Offset);
            char byte = 0;
            log.get(byte);
            // Reading and writing share one position in the file stream, and a switch from one to
            // the other needs a seek in between. It also goes back to the byte that was just read.
            log.seekp(c.Offset);
            log.put((char)(byte ^ c.Mask));
        }
        StoreOutcome outcome = UseStoreUnprivileged(copy);
        // Success for the undamaged copy means that Kept was found with its 7, which only the log
        // can have supplied. That row shows that the others fail because of the one changed byte.
        EXPECT_EQ(outcome.Read, damage ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS) << c.What;
    }
}


// A log that other processes are writing is no damage: read while they
// append, a frame can be half written with a commit already behind it. Here
// a frame whose page a later frame replaces is damaged while this process
// keeps the store open, and another process must still use the store.
TEST(RegistryStoreFaults, ALogInUseIsNotTakenForDamage) {
    SeparateDevice device;
    CommitToTheLog(device);
    std::ifstream in(device.File("registry.db-wal"), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Numbers in the log are stored with the high byte first. Each byte is made unsigned before it
    // is shifted, since a negative char would fill the upper bits.
    auto word = [&log](size_t at) {
        return (uint32_t)(BYTE)log[at] << 24 | (uint32_t)(BYTE)log[at + 1] << 16 | (uint32_t)(BYTE)log[at + 2] << 8 |
               (uint32_t)(BYTE)log[at + 3];
    };
    ASSERT_GT(log.size(), 32u);
    // The page size is taken from the log's own header, at offset 8, and the division below counts
    // whole frames only.
    const size_t pageSize = word(8), frameSize = 24 + pageSize;
    const size_t frames = (log.size() - 32) / frameSize;
    size_t replaced = frames;  // a frame with a later frame of its page and a commit behind both
    // A frame header begins with its page number, followed by a word that is not 0 only in the
    // last frame of a commit. With pages 2, 3, 2 and the third frame a commit, the first frame is
    // chosen: its page comes again and a commit closes behind it. Damaging such a frame takes
    // nothing from the current state.
    for (size_t i = 0; i < frames && replaced == frames; ++i) {
        bool later = false;
        for (size_t j = i + 1; j < frames; ++j) {
            if (word(32 + j * frameSize) == word(32 + i * frameSize)) later = true;
            if (later && word(32 + j * frameSize + 4) != 0) {
                replaced = i;
                break;
            }
        }
    }
    // If replaced still equals frames, no frame qualified and the damage below would fall outside
    // the log.
    ASSERT_LT(replaced, frames);
    {
        std::fstream damaged(device.File("registry.db-wal"), std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp((std::streamoff)(32 + replaced * frameSize + 24 + 100));
        // The stream is closed at the end of this block, so the changed byte is in the file before
        // the child reads it.
        damaged.put((char)(log[32 + replaced * frameSize + 24 + 100] ^ 0x5A));
    }
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db-writes"})
        ASSERT_EQ(chmod(device.File(name).c_str(), 0666), 0) << name;
    // The child runs as another user but has to share the live store, so it needs the folder and
    // the four files, including the shared memory file through which SQLite processes coordinate.
    ASSERT_EQ(chmod(device.Path.c_str(), 0777), 0);
    StoreOutcome outcome = UseStoreUnprivileged(device);
    EXPECT_EQ(outcome.Read, ERROR_SUCCESS);
    EXPECT_EQ(outcome.Write, ERROR_SUCCESS);
}


// Every process that ends closes the store: the last one leaves no log, and
// while the store stays open the log is checkpointed and cut back.
TEST(RegistryStoreFaults, TheLogStaysSmallAndGoesWithTheLastProcess) {
    SeparateDevice device;
    NbkSetDeviceRoot(device.Path.c_str());
    for (int run = 0; run < 3; ++run) {
        // This process has set the root but makes no registry call until the loop is over. Such a
        // call would open the store here, and the helper would no longer be the last one to close
        // it.
        EXPECT_EQ(WaitHelper(StartHelper(kHelper, "save-profiles", 10)), 0);
        EXPECT_EQ(FileSize(device.File("registry.db-wal")), 0) << "after run " << run;
    }
    Key open;  // this process keeps the store open from now on
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRoot, 0, 0, &open.Handle), 0);
    EXPECT_EQ(WaitHelper(StartHelper(kHelper, "save-profiles", 30)), 0);
    // 30 profiles mean 270 value writes. If each left just one frame of 4,120 bytes, the log would
    // reach 1,112,400 bytes, more than the 1,048,576 allowed, so it must have been cut back on the
    // way.
    EXPECT_LT(FileSize(device.File("registry.db-wal")), 1024 * 1024);
    // The 30 records alone take 121,560 bytes. The main file must hold them while the store is
    // still open, which shows that the log was moved into it and not merely shortened.
    EXPECT_GT(FileSize(device.File("registry.db")), 30 * 4052);
}

TEST(RegistryStoreFaults, AFullDiskIsReportedAsAFullDisk) {
    // Runs in a helper because the private mount and the switched device root must not reach this
    // process or the tests after it.
    int status = WaitHelper(StartHelper(kHelper, "fill-disk", 0));
    if (status == kNoPrivateMount) GTEST_SKIP() << "needs a private mount namespace (root)";
    EXPECT_EQ(status, 0);
}

}  // namespace
