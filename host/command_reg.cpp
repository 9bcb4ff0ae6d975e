// nimbrook reg: import and export of the device registry as .reg files.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/commands.h"
#include "host/store_fault.h"
#include "host/wide_text.h"
#include "platform/reg_file.h"
#include "platform/win32.h"

namespace {

// Moves registry keys to and from .reg files for the command line and turns each outcome into a
// message and an exit status. RunReg reads the action and its operands, then hands the work to
// NbkRegImportFile or NbkRegExportFile. An export first has SplitKey break the key text into a
// hive and a subkey, and a target of "-" goes through ExportToStandardOutput. Registry calls
// report a DWORD code, zero for success, which RunReg sorts into cases because the same code can
// mean different things for import and export.
constexpr uint64_t MAX_REG_FILE = 16u << 20;

// "HKEY_LOCAL_MACHINE\path" (or HKLM\path, HKEY_CURRENT_USER, HKCU) into a hive and a subkey.
bool SplitKey(const std::string& text, HKEY* hive, std::u16string* subKey) {
    struct Hive {
        const char* Name;
        HKEY Handle;
    };
    // Names match exactly, including case, so "hklm" is not accepted.
    const Hive hives[] = {{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKLM", HKEY_LOCAL_MACHINE},
                          {"HKEY_CURRENT_USER", HKEY_CURRENT_USER}, {"HKCU", HKEY_CURRENT_USER}};
    for (const Hive& candidate : hives) {
        std::string prefix = candidate.Name;
        // Either the bare hive name or the name followed by a backslash matches, so "HKLMX" fails.
        // For "HKLM\SOFTWARE" the first 5 characters are compared and the subkey is "SOFTWARE";
        // "HKLM" and "HKLM\" both give an empty subkey.
        if (text == prefix || text.compare(0, prefix.size() + 1, prefix + "\\") == 0) {
            *hive = candidate.Handle;
            *subKey = text.size() > prefix.size() ? Utf8ToWide(text.substr(prefix.size() + 1)) : std::u16string();
            return true;
        }
    }
    // The outputs are left untouched when no hive matches.
    return false;
}

// "-" is standard output: the export goes to a private file of its own,
// outside the device root, and is copied out.
DWORD ExportToStandardOutput(HKEY hive, const std::u16string& subKey, WCHAR* refused, DWORD refusedChars) {
    const char* base = std::getenv("TMPDIR");
    std::string directory = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/nimbrook-export.XXXXXX";
    if (mkdtemp(directory.data()) == nullptr) return ERROR_CANTOPEN;
    std::string path = directory + "/export.reg";
    DWORD result =
        NbkRegExportFileNamingRefusal(path.c_str(), hive, subKey.empty() ? nullptr : subKey.c_str(), refused, refusedChars);
    if (result == 0) {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) result = ERROR_CANTOPEN;
        char buffer[8192];
        size_t n;
        while (file != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) std::fwrite(buffer, 1, n, stdout);
        if (file != nullptr) std::fclose(file);
        std::fflush(stdout);
    }
    unlink(path.c_str());
    rmdir(directory.c_str());
    return result;
}

}  // namespace

void PrintRegHelp() {
    std::printf(
        "usage: nimbrook reg import FILE        apply a .reg file (all of it or nothing)\n"
        "       nimbrook reg export FILE KEY    write KEY and its subkeys to FILE\n"
        "                                       ('-': standard output)\n"
        "\n"
        "KEY is HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER (or HKLM, HKCU), optionally\n"
        "followed by \\ and a path, for example\n"
        "  'HKLM\\SOFTWARE\\Tarvenholt\\Nimbrook Client\\3.0.0\\Profiles'\n"
        "\n"
        "example: nimbrook reg export - 'HKLM\\SOFTWARE\\Tarvenholt\\Nimbrook Client\\3.0.0\\Profiles'\n");
}

int RunReg(Arguments* args) {
    std::string action, file, key;
    if (!NextPositional(args, &action) || action == "--help" || action == "-h") {
        PrintRegHelp();
        return action.empty() ? EXIT_USAGE : EXIT_OK;
    }
    if (action == "import") {
        if (!NextPositional(args, &file) || !AtEnd(*args))
            return std::fprintf(stderr, "nimbrook reg import: expected FILE\n"), EXIT_USAGE;
        std::string problem;
        if (!UsableInputFile(file, MAX_REG_FILE, "a .reg file", &problem))
            return std::fprintf(stderr, "nimbrook reg import: %s; nothing imported\n", problem.c_str()), EXIT_USAGE;
        DWORD line = 0;
        DWORD result = NbkRegImportFile(file.c_str(), &line);
        if (result == ERROR_INVALID_DATA) {
            std::fprintf(stderr, "nimbrook reg import: %s: malformed at line %u; nothing imported\n", file.c_str(), line);
            return EXIT_USAGE;
        }
        if (result == ERROR_FILE_NOT_FOUND || result == ERROR_CANTOPEN) {
            std::fprintf(stderr, "nimbrook reg import: %s: cannot read the file (code %u)\n", file.c_str(), result);
            return EXIT_FAILED;
        }
        if (result != 0) {
            std::fprintf(stderr, "nimbrook reg import: %s\n", StoreFaultText((LONG)result).c_str());
            return EXIT_FAILED;
        }
        return EXIT_OK;
    }
    if (action == "export") {
        HKEY hive = nullptr;
        std::u16string subKey;
        if (!NextPositional(args, &file) || !NextPositional(args, &key) || !AtEnd(*args) || !SplitKey(key, &hive, &subKey))
            return std::fprintf(stderr, "nimbrook reg export: expected FILE KEY (KEY starting with HKLM or HKCU)\n"),
                   EXIT_USAGE;
        constexpr DWORD REFUSED_CHARS = 4096;
        std::u16string refused(REFUSED_CHARS, u'\0');
        DWORD result = file == "-" ? ExportToStandardOutput(hive, subKey, refused.data(), REFUSED_CHARS)
                                   : NbkRegExportFileNamingRefusal(file.c_str(), hive,
                                                                   subKey.empty() ? nullptr : subKey.c_str(),
                                                                   refused.data(), REFUSED_CHARS);
        if (result == ERROR_FILE_NOT_FOUND) return std::fprintf(stderr, "nimbrook reg export: no key %s\n", key.c_str()), EXIT_FAILED;
        if (result == ERROR_INVALID_DATA) {
            refused.resize(refused.find(u'\0'));
            // The name is shown, not written back: what cannot be shown is a '?'.
            for (char16_t& c : refused) {
                if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) c = u'?';
            }
            return std::fprintf(stderr,
                                "nimbrook reg export: %s: the key's name or one of its value names holds a line "
                                "break, a NUL or a lone UTF-16 surrogate, which a .reg file cannot give back "
                                "exactly; nothing written\n",
                                WideToUtf8(refused.c_str()).c_str()),
                   EXIT_FAILED;
        }
        if (result == ERROR_DISK_FULL)
            return std::fprintf(stderr, "nimbrook reg export: cannot write %s: the device is full (112); nothing written\n",
                                file.c_str()),
                   EXIT_FAILED;
        if (result == ERROR_CANTWRITE)
            return std::fprintf(stderr, "nimbrook reg export: cannot write %s (code %u)\n", file.c_str(), result),
                   EXIT_FAILED;
        if (result != 0) return std::fprintf(stderr, "nimbrook reg export: %s\n", StoreFaultText((LONG)result).c_str()), EXIT_FAILED;
        return EXIT_OK;
    }
    std::fprintf(stderr, "nimbrook reg: unknown action '%s' (import, export)\n", action.c_str());
    return EXIT_USAGE;
}
