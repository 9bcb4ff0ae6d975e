// Rules of the source tree that no compiler checks: what the product and the
// framework stand-in may include, which text functions the product may call,
// and words no file may carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path SourceRoot() {
#ifdef NBK_SOURCE_ROOT
    return fs::path(NBK_SOURCE_ROOT);
#else
    // This file sits in tests/ of the tree.
    return fs::path(__FILE__).parent_path().parent_path();
#endif
}

const char* const kProductFolders[] = {"base", "method", "tls", "tunnel", "trust", "profile", "ui", "resources"};

// Standard headers without I/O that the product may use.
const std::set<std::string> kAllowedStandardHeaders = {
    "algorithm", "array",   "atomic",    "bit",      "cassert",  "cstddef",          "cstdint",
    "cstring",   "climits", "initializer_list", "iterator", "limits", "new", "optional",
    "span",      "string_view", "type_traits", "utility",
};

bool IsSourceFile(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".cpp" || ext == ".h" || ext == ".hpp" || ext == ".cc";
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> FilesUnder(const char* folder, bool sourcesOnly) {
    std::vector<fs::path> files;
    const fs::path root = SourceRoot() / folder;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (sourcesOnly && !IsSourceFile(entry.path())) continue;
        files.push_back(entry.path());
    }
    return files;
}

std::vector<fs::path> ProductSources() {
    std::vector<fs::path> files;
    for (const char* folder : kProductFolders)
        for (const fs::path& file : FilesUnder(folder, true)) files.push_back(file);
    return files;
}

std::string Where(const fs::path& file, size_t line) {
    return fs::relative(file, SourceRoot()).string() + ":" + std::to_string(line);
}

// Each line of a file with its number, from 1.
template <typename Visit>
void ForEachLine(const fs::path& file, Visit visit) {
    std::istringstream text(ReadFile(file));
    std::string line;
    for (size_t number = 1; std::getline(text, line); ++number) visit(line, number);
}

bool IsProductHeader(const std::string& name) {
    for (const char* folder : kProductFolders)
        if (name.rfind(std::string(folder) + "/", 0) == 0) return fs::exists(SourceRoot() / name);
    return false;
}

// The verdict on one #include line of the product: empty when allowed.
std::string JudgeInclude(const std::string& line) {
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::smatch match;
    if (!std::regex_search(line, match, include)) return "";
    const std::string name = match[2];
    if (match[1] == "<") return kAllowedStandardHeaders.count(name) ? "" : "standard header <" + name + ">";
    if (name == "platform/win32.h") return "";
    return IsProductHeader(name) ? "" : "header \"" + name + "\"";
}

TEST(HouseRules, SourceTreeIsFound) {
    ASSERT_TRUE(fs::exists(SourceRoot() / "method" / "eap_session.h")) << SourceRoot();
    EXPECT_FALSE(ProductSources().empty());
}

TEST(HouseRules, IncludeJudgement) {
    struct Case {
        const char* line;
        bool allowed;
    };
    const Case cases[] = {
        {"#include \"platform/win32.h\"", true},
        {"  #  include \"method/eap_session.h\"", true},
        {"#include <cstring>", true},
        {"#include <cstdio>", false},
        {"#include <iostream>", false},
        {"#include <cwchar>", false},
        {"#include <openssl/evp.h>", false},
        {"#include <sqlite3.h>", false},
        {"#include <unistd.h>", false},
        {"#include \"platform/sdk/kernel.h\"", false},
        {"#include \"platform/win32_shim.h\"", false},
        {"#include \"method/no_such_header.h\"", false},
        {"#include \"../platform/src/kernel_internal.h\"", false},
        {"// #include is only a word here", true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.allowed, JudgeInclude(c.line).empty()) << c.line;
}

TEST(HouseRules, ProductIncludesOnlyThePlatformDoorAndItsOwnHeaders) {
    for (const fs::path& file : ProductSources())
        ForEachLine(file, [&](const std::string& line, size_t number) {
            const std::string verdict = JudgeInclude(line);
            EXPECT_TRUE(verdict.empty()) << Where(file, number) << ": " << verdict;
        });
}

// The folder of every product header a file includes.
std::set<std::string> IncludedFolders(const fs::path& file) {
    static const std::regex include(R"(^\s*#\s*include\s*"([a-z_]+)/[^"]+")");
    std::set<std::string> folders;
    ForEachLine(file, [&](const std::string& line, size_t) {
        std::smatch match;
        if (std::regex_search(line, match, include)) folders.insert(match[1]);
    });
    return folders;
}

TEST(HouseRules, LowerLayersIncludeNothingAboveThem) {
    struct Rule {
        const char* folder;
        std::set<std::string> forbidden;
    };
    const Rule rules[] = {
        {"base", {"method", "tls", "tunnel", "trust", "profile", "ui", "resources", "host", "inner"}},
        // The profile store stands on base/ alone: the command line links it
        // without the rest of the module.
        {"profile", {"method", "tls", "tunnel", "trust", "ui", "resources", "host", "inner"}},
        {"trust", {"tunnel", "ui", "host", "inner"}},
        {"tls", {"tunnel", "ui", "host", "inner"}},
    };
    for (const Rule& rule : rules)
        for (const fs::path& file : FilesUnder(rule.folder, true))
            for (const std::string& folder : IncludedFolders(file))
                EXPECT_EQ(0u, rule.forbidden.count(folder))
                    << fs::relative(file, SourceRoot()).string() << " includes from " << folder << "/";
}

// The device's inner methods are the device's: they reach the platform
// through its door alone, share nothing with the product's folders, and
// nothing of the product reaches into them.
TEST(HouseRules, InnerMethodsAndTheProductStayApart) {
    static const std::regex include(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
    for (const fs::path& file : FilesUnder("inner", true))
        ForEachLine(file, [&](const std::string& line, size_t number) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) return;
            const std::string name = match[2];
            bool allowed = match[1] == "<" ? kAllowedStandardHeaders.count(name) > 0
                                           : name == "platform/win32.h" ||
                                                 (name.rfind("inner/", 0) == 0 && fs::exists(SourceRoot() / name));
            EXPECT_TRUE(allowed) << Where(file, number) << ": " << line;
        });
    for (const fs::path& file : ProductSources())
        EXPECT_EQ(0u, IncludedFolders(file).count("inner")) << fs::relative(file, SourceRoot()).string();
}

// The framework stand-in drives the module through its exports alone. Beside
// its own headers and the platform's, it may include the leaves of base/, the
// headers of the profile store and of the server-name rule the command line
// links (its verdict must judge names as the module does), and the resource
// header that numbers the controls of the dialogs it drives.
TEST(HouseRules, HostIncludesOnlyTheProfileStoreOfTheModule) {
    static const std::regex include(R"re(^\s*#\s*include\s*"(([a-z_]+)/[^"]+)")re");
    const std::set<std::string> folders = {"host", "platform", "base"};
    const std::set<std::string> storeHeaders = {"profile/profile_store.h", "profile/profile_data.h",
                                                "trust/server_name_check.h", "resources/resource.h"};
    for (const fs::path& file : FilesUnder("host", true))
        ForEachLine(file, [&](const std::string& line, size_t number) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) return;
            EXPECT_TRUE(folders.count(match[2]) || storeHeaders.count(match[1])) << Where(file, number) << ": " << line;
        });
}

// The wire values the host shares with the tests' server are plain data.
TEST(HouseRules, HostWireValuesIncludeNothingOfTheProduct) {
    const fs::path file = SourceRoot() / "host" / "eap_wire.h";
    ASSERT_TRUE(fs::exists(file));
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    ForEachLine(file, [&](const std::string& line, size_t number) {
        std::smatch match;
        if (!std::regex_search(line, match, include)) return;
        EXPECT_EQ("<", match[1]) << Where(file, number) << ": " << line;
        EXPECT_TRUE(kAllowedStandardHeaders.count(match[2])) << Where(file, number) << ": " << line;
    });
}

// Every place in `text` where `pattern` matches, as "file:line: match".
std::vector<std::string> Matches(const fs::path& file, const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        const size_t line = 1 + std::count(text.begin(), text.begin() + it->position(), '\n');
        found.push_back(Where(file, line) + ": " + it->str());
    }
    return found;
}

// The exchange's dispatch owns its state: a step elsewhere that moved it would
// be a transition no reader of the dispatch table sees.
TEST(HouseRules, OnlyTheDispatchChangesTheExchangeState) {
    const std::regex assignment(R"((->|\.)State\s*(=[^=]|\+\+|--|[-+|&^]=))");
    const fs::path owner = SourceRoot() / "method" / "make_message.cpp";
    size_t ownerAssignments = 0;
    for (const fs::path& file : ProductSources()) {
        std::vector<std::string> found = Matches(file, ReadFile(file), assignment);
        if (file == owner) {
            ownerAssignments = found.size();
            continue;
        }
        for (const std::string& where : found) ADD_FAILURE() << where;
    }
    EXPECT_EQ(1u, ownerAssignments) << "one SetState in the dispatch";
}

std::string Lowered(std::string text) {
    for (char& c : text) c = (char)std::tolower((unsigned char)c);
    return text;
}

TEST(HouseRules, ProductUsesNoWideCharacterFunctionsOfTheCLibrary) {
    static const std::regex wide(
        R"(\b(wcs\w*|_wcs\w*|wmem\w*|[fsv]?w(printf|scanf)|vsw\w*|tow(upper|lower)|isw\w+|mbs\w+|mbr?towc|wc(r?tomb|stombs)|[fp]?[gp]etw(c|s|char))\s*\(|\bwchar_t\b)");
    for (const fs::path& file : ProductSources())
        for (const std::string& place : Matches(file, ReadFile(file), wide)) ADD_FAILURE() << place;
}

TEST(HouseRules, NoFileNamesTheRequirementsDocument) {
    // Matched against the lowered text. The pattern is put together from
    // pieces so that this file does not contain the words it looks for.
    static const std::string doc = std::string("spe") + "c";
    static const std::regex words("\\b" + doc + "ification|\\b(the|per|see|in|by) " + doc + "\\b|\\b" + doc +
                                  "\\.md\\b|\\bpar" + "t\\s+\\d+\\.\\d+");
    const char* const folders[] = {"base", "method", "tls",   "tunnel", "trust",   "profile", "ui",   "resources",
                                   "platform", "host", "inner", "tests", "bench", "fuzz", "scripts", "cmake"};
    for (const char* folder : folders)
        for (const fs::path& file : FilesUnder(folder, false)) {
            EXPECT_EQ(std::string::npos, Lowered(file.filename().string()).find("spec"))
                << fs::relative(file, SourceRoot()).string();
            // This file names the words it looks for; binary files hold no text.
            if (fs::equivalent(file, fs::path(__FILE__))) continue;
            const std::string text = ReadFile(file);
            if (text.find('\0') != std::string::npos) continue;
            const std::string lowered = Lowered(text);
            if (lowered.find("spec") == std::string::npos && lowered.find("part") == std::string::npos) continue;
            for (const std::string& place : Matches(file, lowered, words)) ADD_FAILURE() << place;
        }
}

}  // namespace

// The Win32 module exports exactly what method/TV_NBK_CE.def lists; an entry
// point marked for export but missing there would be absent on the desktop.
TEST(HouseRules, EveryExportIsListedInTheModuleDefinitionFile) {
    static const std::regex exported(R"(NBK_EXPORT\s+[\w\s\*]*?\b(\w+)\s*\()");
    std::set<std::string> marked;
    for (const fs::path& file : ProductSources()) {
        const std::string text = ReadFile(file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), exported); it != std::sregex_iterator(); ++it)
            marked.insert((*it)[1]);
    }
    // The stand-in's loader finds DllMain by name; the Win32 loader by the entry point.
    marked.erase("DllMain");
    ASSERT_FALSE(marked.empty());

    std::set<std::string> listed;
    bool inExports = false;
    ForEachLine(SourceRoot() / "method" / "TV_NBK_CE.def", [&](const std::string& line, size_t) {
        static const std::regex name(R"(^\s*([A-Za-z_]\w*)\s*$)");
        std::smatch match;
        if (line.rfind("EXPORTS", 0) == 0) inExports = true;
        else if (inExports && std::regex_match(line, match, name)) listed.insert(match[1]);
    });
    EXPECT_EQ(marked, listed);
}
