// .reg text import and export against the real registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/device.h"
#include "platform/reg_file.h"
#include "platform/win32.h"
#include "process_helper.h"

namespace {

// Every test keeps its keys below this path, in one or both hives, so that deleting it gives a
// clean start.
const WCHAR kRoot[] = u"Software\\RegFileTest";

// Closes its handle at the end of the scope. Tests put it in an inner block when the keys are to
// be deleted or exported afterwards. Do not copy one: both copies would close the same handle.
struct Key {
    HKEY Handle = nullptr;
    ~Key() {
        if (Handle != nullptr) RegCloseKey(Handle);
    }
};

struct Value {
    std::u16string Name;
    DWORD Type;
    std::vector<BYTE> Data;
    // Compares the raw bytes, so a string with its terminating zero and one without it are
    // different values.
    bool operator==(const Value& other) const {
        return Name == other.Name && Type == other.Type && Data == other.Data;
    }
};

// Every key below `path` with its values, depth first, as "relative path".
struct Snapshot {
    // Runs parallel to Values: entry k of one belongs to entry k of the other. The key a snapshot
    // starts from has the empty path.
    std::vector<std::u16string> Keys;
    std::vector<std::vector<Value>> Values;
    // Order counts as well, so two snapshots are equal only if keys and values are also enumerated
    // in the same order.
    bool operator==(const Snapshot& other) const { return Keys == other.Keys && Values == other.Values; }
};

// Adds a key's path and its values before going down to its subkeys. That keeps the two lists in
// step and gives each parent before its children.
void Collect(HKEY key, const std::u16string& path, Snapshot* snapshot) {
    snapshot->Keys.push_back(path);
    std::vector<Value> values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256, type = 0, size = 0;
        // This first call passes no data buffer and only asks for the type and size; the second
        // one reads the data.
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size);
        // The first call has replaced the buffer's capacity with the length of the name, so it
        // must be set again before the name is read a second time.
        length = 256;
        RegEnumValueW(key, i, name, &length, nullptr, &type, data.data(), &size);
        values.push_back(Value{std::u16string(name, length), type, data});
    }
    snapshot->Values.push_back(values);
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // Closed at the end of each round, after the recursion, so at any moment one handle is
        // open for each level of the path.
        Key child;
        RegOpenKeyExW(key, name, 0, 0, &child.Handle);
        Collect(child.Handle, path + u"\\" + std::u16string(name, length), snapshot);
    }
}

// A key that cannot be opened gives a snapshot with no keys, which is how the tests check for
// absence. A key that exists without values still gives one entry.
Snapshot Take(HKEY hive, LPCWSTR path) {
    Snapshot snapshot;
    Key key;
    if (RegOpenKeyExW(hive, path, 0, 0, &key.Handle) == ERROR_SUCCESS) Collect(key.Handle, u"", &snapshot);
    return snapshot;
}

// The bytes of a registry string: UTF-16, low byte first, with a terminating zero. u"md5" becomes
// 6d 00 64 00 35 00 00 00.
std::vector<BYTE> Wide(const std::u16string& text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) bytes.insert(bytes.end(), {(BYTE)c, (BYTE)(c >> 8)});
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

std::string HostFile(const char* name) { return std::string(NbkGetDeviceRoot()) + "/" + name; }

std::string ReadFile(const std::string& path) {
    // Binary mode, so that line ends reach the comparisons exactly as they were written.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

DWORD Import(const std::string& text, DWORD* line = nullptr) {
    DWORD ignored = 0;
    // Passes the length along, so texts with a NUL inside arrive whole. Callers that do not care
    // about the line get a throwaway variable.
    return NbkRegImportBuffer((const BYTE*)text.data(), (DWORD)text.size(), line ? line : &ignored);
}

// Makes a UTF-16 file with byte-order mark, low byte first. It copies single code units without
// checking them, which lets the tests write lone surrogates.
std::string Utf16File(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) bytes += {(char)(c & 0xFF), (char)(c >> 8)};
    return bytes;
}

// Levels(2) is "\\k\\k": each level starts with its own backslash, so the result can be put
// straight behind a hive or key name.
std::string Levels(size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "\\k";
    return path;
}

class RegFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests count on RegDeleteKeyW taking all subkeys along, here and wherever they clear
        // the root between export and import. The result is not checked, since the key need not
        // exist yet.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
        RegDeleteKeyW(HKEY_CURRENT_USER, kRoot);
    }
};

TEST_F(RegFileTest, ExportThenImportGivesBackEveryKeyAndValue) {
    // 300 bytes are too many for one line of hex, so the export has to continue the value over
    // several lines and the import has to join them again.
    std::vector<BYTE> binary(300);
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = (BYTE)(i * 7);
    // Besides the ordinary types these include values that the simple forms cannot express: a
    // REG_DWORD of two bytes where dword: stands for four, a string without its terminating zero,
    // and a string with a line break. Type and bytes must still come back exactly.
    const Value values[] = {
        {u"", REG_SZ, Wide(u"the default")},
        {u"Quoted \"name\" \\ here", REG_SZ, Wide(u"C:\\Path \"in quotes\" \u00E9\u20AC")},
        {u"Expand", REG_EXPAND_SZ, Wide(u"%WINDIR%\\tv_nbk_res.dll")},
        {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {u"Binary", REG_BINARY, binary},
        {u"EmptyBinary", REG_BINARY, {}},
        {u"Number", REG_DWORD, {0x0A, 0, 0, 0x80}},
        {u"ShortDword", REG_DWORD, {1, 2}},
        {u"Unterminated", REG_SZ, {'x', 0}},
        {u"LineBreak", REG_SZ, Wide(u"two\nlines")},
        {u"Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    {
        // The inner block closes these handles before the tree is exported and deleted.
        Key profile, deeper, empty;
        // Creates Profiles along the way, which therefore exists without values and must appear in
        // the export too.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\Profiles\\Office", 0, nullptr, 0, 0,
                                  nullptr, &profile.Handle, nullptr),
                  0);
        for (const Value& v : values) {
            ASSERT_EQ(RegSetValueExW(profile.Handle, v.Name.c_str(), 0, v.Type, v.Data.data(), (DWORD)v.Data.size()), 0);
        }
        ASSERT_EQ(RegCreateKeyExW(profile.Handle, u"RootCACert", 0, nullptr, 0, 0, nullptr, &deeper.Handle, nullptr), 0);
        ASSERT_EQ(RegSetValueExW(deeper.Handle, u"Certificate.0", 0, REG_BINARY, binary.data(), 20), 0);
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\Empty", 0, nullptr, 0, 0, nullptr,
                                  &empty.Handle, nullptr),
                  0);
    }
    Snapshot before = Take(HKEY_LOCAL_MACHINE, kRoot);
    ASSERT_EQ(before.Keys.size(), 5u);  // the root, Empty, Profiles, Office, RootCACert

    std::string file = HostFile("export.reg");
    // Asks in other letter case and with a trailing backslash. The section names checked below
    // must still have the spelling the keys were created with.
    ASSERT_EQ(NbkRegExportFile(file.c_str(), HKEY_LOCAL_MACHINE, u"SOFTWARE\\regfiletest\\"), 0u);
    std::string text = ReadFile(file);
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Profiles\\Office\\RootCACert]"), std::string::npos);
    // The bytes 0A 00 00 80 are stored low byte first, and the text form gives the number:
    // 8000000a.
    EXPECT_NE(text.find("\"Number\"=dword:8000000a"), std::string::npos);
    // Expandable strings are written as UTF-16 bytes: 25,00 is the percent sign and 57,00 the W
    // after it.
    EXPECT_NE(text.find("\"Expand\"=hex(2):25,00,57,00"), std::string::npos);
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // Only the owner may read or write the exported file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot), 0);
    // Starts at a value no success should leave, so the check for 0 shows that the import sets it.
    DWORD line = 99;
    ASSERT_EQ(NbkRegImportFile(file.c_str(), &line), 0u);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(Take(HKEY_LOCAL_MACHINE, kRoot), before);

    // Exporting what was imported writes the same text.
    ASSERT_EQ(NbkRegExportFile(file.c_str(), HKEY_LOCAL_MACHINE, kRoot), 0u);
    EXPECT_EQ(ReadFile(file), text);
}

// A name that a .reg line cannot carry exactly: a line break, or a lone
// surrogate, which has no UTF-8 form (written as U+FFFD, two names that
// differ only there would read back as one). The export names the key and
// leaves no file, rather than one its import refuses or reads otherwise.
TEST_F(RegFileTest, ExportRefusesNamesItCannotWriteBackExactly) {
    struct Case {
        const char* What;
        // The path below the hive, which the refusal is expected to report with the hive's name in
        // front.
        std::u16string Key;
        std::u16string ValueName;
    } cases[] = {
        {"key name", u"Software\\RegFileTest\\Two\nLines", u"v"},
        {"value name", u"Software\\RegFileTest\\Plain", u"two\nlines"},
        {"value name ending in a break", u"Software\\RegFileTest\\Plain", u"end\r\n"},
        {"lone high surrogate in a key name", u"Software\\RegFileTest\\A\xD800", u"v"},
        {"lone low surrogate in a value name", u"Software\\RegFileTest\\B", u"\xDC01x"},
        {"high surrogate ending a value name", u"Software\\RegFileTest\\C", u"x\xDBFF"},
        {"pair the wrong way round", u"Software\\RegFileTest\\D", u"\xDC00\xD800"},
    };
    for (const Case& c : cases) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
        {
            Key key;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.Key.c_str(), 0, nullptr, 0, 0, nullptr, &key.Handle, nullptr),
                      0)
                << c.What;
            // Four bytes, the number 1. The value itself is plain in every case, so a refusal can
            // only be due to a name.
            ASSERT_EQ(RegSetValueExW(key.Handle, c.ValueName.c_str(), 0, REG_DWORD, (const BYTE*)"\1\0\0\0", 4), 0)
                << c.What;
        }
        std::string file = HostFile("broken.reg");
        // Filled beforehand, so the comparison below passes only if the call wrote the name. For a
        // bad value name it is the key holding the value that is reported.
        WCHAR refused[64] = u"unchanged";
        EXPECT_EQ(NbkRegExportFileNamingRefusal(file.c_str(), HKEY_LOCAL_MACHINE, kRoot, refused, 64),
                  (DWORD)ERROR_INVALID_DATA)
            << c.What;
        EXPECT_EQ(std::u16string(refused), u"HKEY_LOCAL_MACHINE\\" + c.Key) << c.What;
        struct stat info;
        // stat has to fail: a refused export must not leave even the part written before the bad
        // name.
        EXPECT_NE(stat(file.c_str(), &info), 0) << c.What;
    }
    // A carriage return alone is carried inside the quotes, and a whole
    // surrogate pair as UTF-8; both read back.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
    {
        Key key, pair;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\Cr\rKey", 0, nullptr, 0, 0, nullptr,
                                  &key.Handle, nullptr),
                  0);
        ASSERT_EQ(RegSetValueExW(key.Handle, u"cr\r", 0, REG_DWORD, (const BYTE*)"\1\0\0\0", 4), 0);
        // The two code units are one character, U+1F600, so this name has a UTF-8 form, unlike the
        // lone halves above.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\\xD83D\xDE00", 0, nullptr, 0, 0,
                                  nullptr, &pair.Handle, nullptr),
                  0);
        // Six bytes: the surrogate pair takes four and the terminating zero two.
        ASSERT_EQ(RegSetValueExW(pair.Handle, u"\xD83D\xDE01", 0, REG_SZ, Wide(u"\xD83D\xDE02").data(), 6), 0);
    }
    Snapshot before = Take(HKEY_LOCAL_MACHINE, kRoot);
    std::string file = HostFile("exact.reg");
    ASSERT_EQ(NbkRegExportFile(file.c_str(), HKEY_LOCAL_MACHINE, kRoot), 0u);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
    ASSERT_EQ(NbkRegImportFile(file.c_str(), nullptr), 0u);
    EXPECT_EQ(Take(HKEY_LOCAL_MACHINE, kRoot), before);
}

// Names at the registry's limits go out and come back whole; the deepest
// tree is written without the export's own depth mattering.
TEST_F(RegFileTest, NamesAtTheLimitsGoOutAndComeBack) {
    // Software and RegFileTest are two levels, and 510 more make 512, the deepest path the import
    // takes. The test of malformed input has 513 refused.
    std::string deepest = "[HKEY_LOCAL_MACHINE\\Software\\RegFileTest" + Levels(510) + "]\n";
    // The value name of 16,383 characters and the key name of 255 are the longest accepted; one
    // character more of either is refused in the test of malformed input.
    std::string text = "Windows Registry Editor Version 5.00\n" + deepest + "\"" + std::string(16383, 'v') +
                       "\"=dword:00000001\n[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\" + std::string(255, 'n') +
                       "]\n";
    DWORD line = 0;
    ASSERT_EQ(Import(text, &line), 0u) << "line " << line;
    Snapshot before = Take(HKEY_LOCAL_MACHINE, kRoot);
    // The root, 510 nested keys and the key with the long name. That this equals the greatest
    // depth is a coincidence.
    ASSERT_EQ(before.Keys.size(), 512u);
    std::string file = HostFile("limits.reg");
    ASSERT_EQ(NbkRegExportFile(file.c_str(), HKEY_LOCAL_MACHINE, kRoot), 0u);
    std::string exported = ReadFile(file);
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot), 0);
    ASSERT_EQ(NbkRegImportFile(file.c_str(), &line), 0u) << "line " << line;
    EXPECT_EQ(Take(HKEY_LOCAL_MACHINE, kRoot), before);
    ASSERT_EQ(NbkRegExportFile(file.c_str(), HKEY_LOCAL_MACHINE, kRoot), 0u);
    // Compares the complete text as well, so each name has to be written the second time exactly
    // as it was the first.
    EXPECT_EQ(ReadFile(file), exported);
}

// A store written before names were checked may hold a NUL in a name: the
// export refuses it rather than write a file cut short at that name.
TEST_F(RegFileTest, AnExportNeverSucceedsWithLessThanItWasAskedFor) {
    Key key;
    // Created under a harmless name of three characters, since the API would not take one with a
    // NUL; the name is then changed directly in the database.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\a-b", 0, nullptr, 0, 0, nullptr,
                              &key.Handle, nullptr),
              0);
    // 12 bytes: five characters and the terminating zero, two bytes each.
    ASSERT_EQ(RegSetValueExW(key.Handle, u"v", 0, REG_SZ, Wide(u"after").data(), 12), 0);
    // Another process, as the older writer was: the stand-in keeps its own
    // SQLite, and two in one process would not see each other's locks.
    std::string store = HostFile("registry.db");
    ASSERT_TRUE(InAnotherProcess([&store] {
        sqlite3* db = nullptr;
        bool renamed = sqlite3_open(store.c_str(), &db) == SQLITE_OK;
        // Waits up to five seconds for a lock held by the process running the test instead of
        // failing at once.
        sqlite3_busy_timeout(db, 5000);
        // Names are stored as big-endian UTF-16: "a-b" becomes "a\0b".
        const char rename[] = "UPDATE registry_keys SET name = x'006100000062' WHERE name = x'0061002d0062'";
        // Success requires exactly one changed row. If the way names are stored ever changes, the
        // update matches nothing and the test stops here rather than passing without a NUL in
        // place.
        renamed = renamed && sqlite3_exec(db, rename, nullptr, nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_changes(db) == 1;
        sqlite3_close(db);
        return renamed;
    }));
    std::string file = HostFile("cut.reg");
    // No path means the whole hive, so the export has to come across the damaged name on its way.
    // It must refuse the file as a whole.
    EXPECT_EQ(NbkRegExportFile(file.c_str(), HKEY_LOCAL_MACHINE, nullptr), (DWORD)ERROR_INVALID_DATA);
    struct stat info;
    EXPECT_NE(stat(file.c_str(), &info), 0);
}

TEST_F(RegFileTest, ImportsHandWrittenFiles) {
    // One text with the liberties a hand-written file may take: UTF-8 mark, CRLF, blank and
    // comment lines, an indented continuation, @ for the default value and a hive name in lower
    // case. Deleting a value or key that does not exist is no error.
    std::string file =
        "\xEF\xBB\xBF"
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; an inner method registration\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Extension\\4]\r\n"
        "\"FriendlyName\"=\"MD5-Challenge\"\r\n"
        "\"Path\"=hex(2):6d,00,64,00,\\\r\n"
        "  35,00,00,00\r\n"
        "\"InvokePasswordDialog\"=dword:00000001\r\n"
        "@=\"default\"\r\n"
        "\"Gone\"=\"soon\"\r\n"
        "\"Gone\"=-\r\n"
        "\"Missing\"=-\r\n"
        "[hkey_current_user\\Software\\RegFileTest\\Credentials]\r\n"
        "\"PromptUser\"=hex:00\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\NotThere]\r\n";
    DWORD line = 0;
    ASSERT_EQ(Import(file, &line), 0u) << "line " << line;
    Snapshot machine = Take(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\Extension\\4");
    ASSERT_EQ(machine.Values.size(), 1u);
    // In the order of the file, since the comparison below is by position. Gone is missing because
    // the file deletes it again right after setting it.
    std::vector<Value> expected = {
        {u"FriendlyName", REG_SZ, Wide(u"MD5-Challenge")},
        {u"Path", REG_EXPAND_SZ, Wide(u"md5")},
        {u"InvokePasswordDialog", REG_DWORD, {1, 0, 0, 0}},
        {u"", REG_SZ, Wide(u"default")},
    };
    EXPECT_EQ(machine.Values[0], expected);
    Snapshot user = Take(HKEY_CURRENT_USER, u"Software\\RegFileTest\\Credentials");
    ASSERT_EQ(user.Values.size(), 1u);
    EXPECT_EQ(user.Values[0], (std::vector<Value>{{u"PromptUser", REG_BINARY, {0}}}));

    // A deleting section takes the whole key; REGEDIT4 keeps hex(2) in ANSI.
    std::string older =
        "REGEDIT4\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Extension]\n"
        "[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Old]\n"
        "\"Path\"=hex(2):6d,64,35,00\n";
    // Under the REGEDIT4 header the bytes of hex(2) are single characters: 6d,64,35,00 has to be
    // stored as the UTF-16 string that the file above spelled out in eight bytes.
    ASSERT_EQ(Import(older), 0u);
    // The section named only Extension; its subkey 4 has to be gone with it.
    EXPECT_TRUE(Take(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\Extension").Keys.empty());
    EXPECT_EQ(Take(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\Old").Values[0],
              (std::vector<Value>{{u"Path", REG_EXPAND_SZ, Wide(u"md5")}}));

    // UTF-16LE with its byte-order mark, as the desktop editor writes.
    std::u16string wide = u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\W]\r\n"
                          u"\"N\"=\"\u00E9\"\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : wide) bytes += {(char)(c & 0xFF), (char)(c >> 8)};
    ASSERT_EQ(Import(bytes), 0u);
    EXPECT_EQ(Take(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\W").Values[0],
              (std::vector<Value>{{u"N", REG_SZ, Wide(u"\u00E9")}}));
}

TEST_F(RegFileTest, MalformedInputNamesTheLineAndChangesNothing) {
    const std::string header = "Windows Registry Editor Version 5.00\n";
    const std::string section = "[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Partial]\n\"First\"=\"kept?\"\n";
    // Built by count because a NUL inside a literal would end the string when it is converted.
    const std::string nul(1, '\0');
    struct Case {
        const char* What;
        std::string Text;
        DWORD Line;
    } cases[] = {
        {"no header", "[HKEY_LOCAL_MACHINE\\Software\\RegFileTest]\n", 1},
        {"empty file", "", 1},
        {"unknown hive", header + section + "[HKEY_NOWHERE\\x]\n", 4},
        {"value outside a section", header + "\"a\"=\"b\"\n", 2},
        {"value after a deleting section", header + "[-HKEY_LOCAL_MACHINE\\Software\\X]\n\"a\"=\"b\"\n", 3},
        {"deleting a hive", header + "[-HKEY_LOCAL_MACHINE]\n", 2},
        {"section without bracket", header + "[HKEY_LOCAL_MACHINE\\Software\n", 2},
        {"doubled backslash in a key", header + "[HKEY_LOCAL_MACHINE\\Software\\\\x]\n", 2},
        {"nine-digit dword", header + section + "\"n\"=dword:000000001\n", 4},
        {"dword not hexadecimal", header + section + "\"n\"=dword:0000000g\n", 4},
        {"unterminated string", header + section + "\"n\"=\"open\n", 4},
        {"unknown escape", header + section + "\"n\"=\"C:\\Windows\"\n", 4},
        {"text after a string", header + section + "\"n\"=\"a\" b\n", 4},
        {"bad hex byte", header + section + "\"n\"=hex:00,1g\n", 4},
        {"three-digit hex byte", header + section + "\"n\"=hex:100\n", 4},
        {"empty hex item", header + section + "\"n\"=hex:00,,01\n", 4},
        {"hex type unclosed", header + section + "\"n\"=hex(2:00\n", 4},
        {"continuation at the end", header + section + "\"n\"=hex:00,\\\n", 4},
        {"missing equals", header + section + "\"n\" \"v\"\n", 4},
        {"unknown value form", header + section + "\"n\"=qword:1\n", 4},
        {"stray line", header + section + "garbage\n", 4},
        // Names the registry cannot hold, nor its API open or delete.
        {"NUL in a key name",
         "REGEDIT4\n" + section + "[HKEY_LOCAL_MACHINE\\a" + nul + "]\n[HKEY_LOCAL_MACHINE\\b]\n\"v\"=\"after\"\n", 4},
        {"NUL in a value name", header + section + "\"a" + nul + "b\"=\"v\"\n", 4},
        {"256-character key name", header + section + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 4},
        {"513 levels", header + section + "[HKEY_LOCAL_MACHINE" + Levels(513) + "]\n", 4},
        {"20,000 levels", header + section + "[HKEY_LOCAL_MACHINE" + Levels(20000) + "]\n", 4},
        {"16,384-character value name", header + section + "\"" + std::string(16384, 'v') + "\"=\"x\"\n", 4},
        // Text that is not exactly text: read with U+FFFD in its place, two
        // names differing only there would become one.
        {"invalid UTF-8 in a value name", header + section + "\"a\xFF\"=\"v\"\n", 4},
        {"overlong UTF-8", header + section + "\"\xC0\xAF\"=\"v\"\n", 4},
        {"a surrogate encoded in UTF-8", header + section + "\"\xED\xA0\x80\"=\"v\"\n", 4},
        {"UTF-8 sequence cut in a key name", header + section + "[HKEY_LOCAL_MACHINE\\\xE2\x82]\n", 4},
        {"UTF-16 lone high surrogate", Utf16File(u"Windows Registry Editor Version 5.00\n"
                                                 u"[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Partial]\n"
                                                 u"\"a\xD800\"=\"v\"\n"), 3},
        {"UTF-16 lone low surrogate", Utf16File(u"Windows Registry Editor Version 5.00\n"
                                                u"[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Partial]\n"
                                                u"\"v\"=\"\xDC00\"\n"), 3},
        // Cut short: each would otherwise import as a shorter value.
        {"dword of two digits", header + section + "\"n\"=dword:00\n", 4},
        {"hex byte of one digit", header + section + "\"n\"=hex:01,0\n", 4},
        {"hex list ending in a comma", header + section + "\"n\"=hex:01,\n", 4},
        {"continuation onto an empty line", header + section + "\"n\"=hex:01,\\\n\n", 4},
        {"last line without its line break", header + section + "\"n\"=dword:00000001", 4},
    };
    for (const Case& c : cases) {
        DWORD line = 0;
        // The same error for every kind of fault, so the line number is what tells the user where
        // to look.
        EXPECT_EQ(Import(c.Text, &line), (DWORD)ERROR_INVALID_DATA) << c.What;
        EXPECT_EQ(line, c.Line) << c.What;
        // The section is absent although it stood before the fault: an import stores either all of
        // its text or nothing.
        EXPECT_TRUE(Take(HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\Partial").Keys.empty()) << c.What;
    }
    DWORD line = 5;
    EXPECT_EQ(NbkRegImportFile(HostFile("missing.reg").c_str(), &line), (DWORD)ERROR_FILE_NOT_FOUND);
    // The 5 from before must be replaced by 0, as a file that cannot be opened has no line to
    // blame.
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(NbkRegExportFile(HostFile("x.reg").c_str(), HKEY_LOCAL_MACHINE, u"Software\\RegFileTest\\None"),
              (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(NbkRegExportFile(HostFile("x.reg").c_str(), (HKEY)(ULONG_PTR)0x1234, nullptr),
              (DWORD)ERROR_INVALID_HANDLE);
    struct stat info;
    // Neither of the two failed exports may have created the file they were given.
    EXPECT_NE(stat(HostFile("x.reg").c_str(), &info), 0);
}

// One entry per key and per value of a snapshot, in the order an export
// writes them: a cut export that imports must give exactly a prefix of them.
std::vector<std::u16string> Entries(const Snapshot& snapshot) {
    std::vector<std::u16string> entries;
    for (size_t k = 0; k < snapshot.Keys.size(); ++k) {
        // Keys are entries of their own, so a cut right after a section line counts as having
        // imported that key and none of its values.
        entries.push_back(u"[" + snapshot.Keys[k] + u"]");
        for (const Value& v : snapshot.Values[k]) {
            // Path, name, type and then every byte of data. A value that came back shorter or with
            // another type is therefore another entry and breaks the prefix.
            std::u16string entry = snapshot.Keys[k] + u"|" + v.Name + u"|" + (char16_t)v.Type + u"|";
            for (BYTE b : v.Data) entry.push_back((char16_t)b);
            entries.push_back(entry);
        }
    }
    return entries;
}

// An export cut anywhere either imports exactly a prefix of its whole keys
// and values, or nothing at all; never a value shorter or other than the
// one exported ("dword:00" from "dword:00000001", a hex list cut at a byte).
TEST_F(RegFileTest, AnExportCutAnywhereImportsAPrefixOfWholeValuesOrNothing) {
    std::vector<BYTE> binary(90);
    // Starts with 1 and 14, written as 01,0e, which the cuts below look for. 90 bytes are also
    // enough to make the export continue the list on a second line.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = (BYTE)(i * 13 + 1);
    const Value values[] = {
        {u"One", REG_DWORD, {1, 0, 0, 0}},
        {u"Text \"quoted\" \u00E9\u20AC", REG_SZ, Wide(u"caf\u00E9 \\ \"x\"")},
        {u"Binary", REG_BINARY, binary},
        {u"Expand", REG_EXPAND_SZ, Wide(u"%WINDIR%")},
        {u"", REG_SZ, Wide(u"default")},
        {u"Small", REG_BINARY, {0x10}},
    };
    // B is created only as the parent of C and has no values, so there is a section whose own line
    // is all there is to it.
    for (const char16_t* path : {u"Software\\RegFileTest\\Cut\\A", u"Software\\RegFileTest\\Cut\\B\\C"}) {
        Key key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key.Handle, nullptr), 0);
        for (const Value& v : values) {
            ASSERT_EQ(RegSetValueExW(key.Handle, v.Name.c_str(), 0, v.Type, v.Data.data(), (DWORD)v.Data.size()), 0);
        }
    }
    // Taken before the export, as the measure for all cuts: five keys, from the root to C, and six
    // values in each of A and C.
    std::vector<std::u16string> whole = Entries(Take(HKEY_LOCAL_MACHINE, kRoot));
    std::string file = HostFile("whole.reg");
    ASSERT_EQ(NbkRegExportFile(file.c_str(), HKEY_LOCAL_MACHINE, kRoot), 0u);
    std::string text = ReadFile(file);

    // Cuts where a shorter value would look whole, each with its outcome.
    struct Cut {
        const char* What;
        // Written as the export writes it, including its escapes. Both A and C hold the same
        // values, so the first occurrence of a value lies in A.
        std::string After;  // the cut falls right after the first occurrence
        bool Imports;
    } cuts[] = {
        {"inside a dword", "\"One\"=dword:00", false},
        {"after a dword, before its line break", "\"One\"=dword:00000001", false},
        {"after a dword's line break", "\"One\"=dword:00000001\n", true},
        {"inside a hex byte", "\"Binary\"=hex:01,0", false},
        {"after a hex byte", "\"Binary\"=hex:01,0e", false},
        {"after a comma", "\"Binary\"=hex:01,", false},
        {"after a continuation", ",\\\n", false},
        {"inside a string", "\"Expand\"=hex(2):25,00,57,00", false},
        {"before a string's closing quote", "=\"caf\u00E9 \\\\ \\\"x\\\"", false},
        {"inside a UTF-8 character", "caf\xC3", false},
        {"inside a section", "[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Cut\\B", false},
        {"after a section's line break", "[HKEY_LOCAL_MACHINE\\Software\\RegFileTest\\Cut\\B]\n", true},
        {"after the header", "Windows Registry Editor Version 5.00\n", true},
    };
    for (const Cut& c : cuts) {
        size_t at = text.find(c.After);
        // If the export's format changes, the text is no longer found and the test fails here,
        // instead of cutting at a meaningless place.
        ASSERT_NE(at, std::string::npos) << c.What;
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
        DWORD line = 0;
        // The cut keeps the searched text itself. A value counts as complete only with its line
        // break: "dword:00000001" at the very end is refused, because the importer cannot know
        // that nothing was to follow.
        EXPECT_EQ(Import(text.substr(0, at + c.After.size()), &line), c.Imports ? 0u : (DWORD)ERROR_INVALID_DATA)
            << c.What;
        if (!c.Imports) {
            EXPECT_TRUE(Take(HKEY_LOCAL_MACHINE, kRoot).Keys.empty()) << c.What;
            // A refusal has to name a line, and lines count from 1.
            EXPECT_GT(line, 0u) << c.What;
        }
    }

    // And every other cut of the same export.
    for (size_t length = 0; length <= text.size(); ++length) {
        // Cleared before each cut, as otherwise the keys of a longer import would be mistaken for
        // the result of this one.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
        DWORD result = Import(text.substr(0, length));
        std::vector<std::u16string> got = Entries(Take(HKEY_LOCAL_MACHINE, kRoot));
        // A refused cut must leave nothing at all, not even the whole values before it. The
        // shortest cut, the empty text, is among these.
        if (result != ERROR_SUCCESS) {
            ASSERT_EQ(result, (DWORD)ERROR_INVALID_DATA) << "cut at " << length;
            ASSERT_TRUE(got.empty()) << "cut at " << length;
            continue;
        }
        // Has to come first: the next line takes this many entries from the complete list and
        // would run past its end if there were more.
        ASSERT_LE(got.size(), whole.size()) << "cut at " << length;
        // Equal to the first entries of the export in the same order, so a missing entry in the
        // middle fails as surely as a changed one.
        ASSERT_EQ(got, std::vector<std::u16string>(whole.begin(), whole.begin() + (long)got.size())) << "cut at " << length;
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRoot);
    // The loop would also be content with too few entries from the complete text, so the uncut
    // export is imported once more and has to give all of them.
    ASSERT_EQ(Import(text), 0u);
    EXPECT_EQ(Entries(Take(HKEY_LOCAL_MACHINE, kRoot)), whole);
}

}  // namespace
