// Arbitrary bytes as a .reg file into the registry's importer. Beyond not
// crashing: a refused import leaves the store as it was, and what an import
// accepted exports, imports and exports again to the same text, and the
// registry that import gives is the one the first import gave, key by key
// and value by value (type and bytes), not only as text.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device_root.h"
#include "platform/reg_file.h"
#include "platform/win32.h"

namespace {

const HKEY kHives[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS};

std::string g_exportPath;

// Each hive's export text; false when a hive cannot be exported (a name no
// .reg line can carry).
bool ExportAll(std::vector<std::string>* texts) {
    texts->clear();
    for (HKEY hive : kHives) {
        if (NbkRegExportFile(g_exportPath.c_str(), hive, nullptr) != ERROR_SUCCESS) return false;
        std::ifstream in(g_exportPath, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        texts->push_back(content.str());
    }
    return true;
}

// Every key of every hive with its values, in enumeration order.
void Collect(HKEY key, const std::u16string& path, std::vector<std::u16string>* listing) {
    listing->push_back(u"[" + path + u"]");
    for (DWORD i = 0;; ++i) {
        WCHAR name[16384];
        DWORD length = 16384, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size);
        length = 16384;
        if (RegEnumValueW(key, i, name, &length, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) abort();
        std::u16string entry = std::u16string(name, length) + u"=" + (char16_t)type + u":";
        for (BYTE b : data) entry.push_back((char16_t)b);
        listing->push_back(entry);
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) abort();
        Collect(child, path + u"\\" + std::u16string(name, length), listing);
        RegCloseKey(child);
    }
}

std::vector<std::u16string> Listing() {
    std::vector<std::u16string> listing;
    for (HKEY hive : kHives) Collect(hive, u"", &listing);
    return listing;
}

void EmptyHives() {
    for (HKEY hive : kHives) {
        WCHAR name[256];
        DWORD length = 256;
        while (RegEnumKeyExW(hive, 0, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            if (RegDeleteKeyW(hive, name) != ERROR_SUCCESS) abort();
            length = 256;
        }
    }
}

// One key the inputs find in place, so that deleting sections and values
// have something to change.
const char kBaseline[] =
    "Windows Registry Editor Version 5.00\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvenholt\\Nimbrook Client\\3.0.0\\Profiles\\DEFAULT]\n"
    "\"Data\"=hex:01,02,03\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\Tarvenholt\\Nimbrook Client\\3.0.0\\Profiles\\DEFAULT\\Credentials]\n"
    "\"UserName\"=hex(2):61,00,00,00\n";

void Reset() {
    EmptyHives();
    if (NbkRegImportBuffer((const BYTE*)kBaseline, sizeof(kBaseline) - 1, nullptr) != ERROR_SUCCESS) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!nbk_test::UsePrivateDeviceRoot("fuzz")) abort();
    g_exportPath = nbk_test::PrivateDeviceRoot() + "/export.reg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reset();
    std::vector<std::string> before;
    if (!ExportAll(&before)) abort();
    DWORD line = 0;
    DWORD result = NbkRegImportBuffer(data, (DWORD)size, &line);
    std::vector<std::string> after;
    bool exported = ExportAll(&after);
    if (result != ERROR_SUCCESS) {
        // Refused: nothing of it applied.
        if (!exported || after != before) abort();
        if (result != ERROR_INVALID_DATA && result != ERROR_NOT_ENOUGH_MEMORY) abort();
        return 0;
    }
    if (line != 0) abort();
    if (!exported) return 0;  // a name no .reg line carries exactly: the export refuses it, as it must
    std::vector<std::u16string> imported = Listing();
    EmptyHives();
    for (const std::string& text : after) {
        if (NbkRegImportBuffer((const BYTE*)text.data(), (DWORD)text.size(), &line) != ERROR_SUCCESS) abort();
    }
    if (Listing() != imported) abort();
    std::vector<std::string> again;
    if (!ExportAll(&again) || again != after) abort();
    return 0;
}
