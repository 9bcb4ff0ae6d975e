// The method module as the desktop loader sees it: exports by plain name,
// the entry table pointing into the module, the DLLs it imports, and the
// resource module found beside the module's own file.
#include <gtest/gtest.h>
#include <windows.h>
#include <raseapif.h>

#include "win32_test_support.h"

namespace {

typedef DWORD(APIENTRY* GetInfoProc)(DWORD, PPP_EAP_INFO*);

bool InsideModule(HMODULE module, const void* address) {
    MEMORY_BASIC_INFORMATION region = {};
    return VirtualQuery(address, &region, sizeof(region)) != 0 && region.AllocationBase == (void*)module;
}

struct MethodModuleTest : testing::Test {
    void SetUp() override {
        module = LoadLibraryW((ProgramFolder() + L"TV_NBK_CE.dll").c_str());
        ASSERT_NE(nullptr, module) << GetLastError();
    }
    void TearDown() override {
        if (module != nullptr) FreeLibrary(module);
    }
    HMODULE module = nullptr;
};

TEST_F(MethodModuleTest, ExportsThePlainNamesOnly) {
    const char* const exported[] = {"RasEapGetInfo", "RasEapGetIdentity", "RasEapInvokeConfigUI",
                                    "RasEapInvokeInteractiveUI", "RasEapFreeMemory"};
    for (const char* name : exported) {
        FARPROC entry = GetProcAddress(module, name);
        EXPECT_NE(nullptr, entry) << name;
        EXPECT_TRUE(InsideModule(module, (const void*)entry)) << name;
    }
    const char* const absent[] = {"RasEapGetInfo@8", "_RasEapGetInfo@8", "DllMain", "RasEapBegin"};
    for (const char* name : absent) EXPECT_EQ(nullptr, GetProcAddress(module, name)) << name;
}

TEST_F(MethodModuleTest, GetInfoFillsTheEntryTableForTtlsOnly) {
    auto getInfo = ExportOf<GetInfoProc>(module, "RasEapGetInfo");
    ASSERT_NE(nullptr, getInfo);

    PPP_EAP_INFO untouched;
    memset(&untouched, 0x5A, sizeof(untouched));
    PPP_EAP_INFO info = untouched;
    EXPECT_EQ(50u, getInfo(25, &info));
    EXPECT_EQ(0, memcmp(&untouched, &info, sizeof(info)));

    ASSERT_EQ(0u, getInfo(21, &info));
    EXPECT_EQ(sizeof(PPP_EAP_INFO), info.dwSizeInBytes);
    EXPECT_EQ(21u, info.dwEapTypeId);
    EXPECT_EQ(nullptr, (void*)info.RasEapInitialize);
    for (const void* operation : {(const void*)info.RasEapBegin, (const void*)info.RasEapEnd,
                                  (const void*)info.RasEapMakeMessage}) {
        ASSERT_NE(nullptr, operation);
        EXPECT_TRUE(InsideModule(module, operation));
    }
    EXPECT_NE((void*)info.RasEapBegin, (void*)info.RasEapEnd);
    EXPECT_NE((void*)info.RasEapEnd, (void*)info.RasEapMakeMessage);
}

// Only the platform's own DLLs and AYGSHELL: no MinGW runtime DLL. The
// desktop keeps image lists in COMCTL32 and ShellExecuteEx in SHELL32.
TEST_F(MethodModuleTest, ImportsOnlyThePlatformDlls) {
    const std::string allowed =
        " KERNEL32.DLL ADVAPI32.DLL CRYPT32.DLL USER32.DLL COMCTL32.DLL SHELL32.DLL MSVCRT.DLL AYGSHELL.DLL ";
    std::string imports = ImportedDllNames(module);
    ASSERT_FALSE(imports.empty());
    size_t start = 0;
    while (start < imports.size()) {
        size_t end = imports.find(' ', start);
        if (end == std::string::npos) end = imports.size();
        std::string name = imports.substr(start, end - start);
        EXPECT_NE(std::string::npos, allowed.find(" " + name + " ")) << name << " in " << imports;
        start = end + 1;
    }
}

// The module in a folder of its own, away from the program and from the
// resource module that sits beside the program: it must take the one beside
// itself.
TEST(ResourceModuleTest, IsLoadedFromTheMethodModulesFolder) {
    std::wstring folder = MakeTemporaryFolder(L"nbk-module");
    ASSERT_FALSE(folder.empty());
    for (const wchar_t* name : {L"TV_NBK_CE.dll", L"tv_nbk_res.dll"})
        ASSERT_TRUE(CopyFileW((ProgramFolder() + name).c_str(), (folder + name).c_str(), FALSE)) << Narrow(name);

    HMODULE module = LoadLibraryW((folder + L"TV_NBK_CE.dll").c_str());
    ASSERT_NE(nullptr, module) << GetLastError();
    EXPECT_NE(nullptr, GetModuleHandleW((folder + L"tv_nbk_res.dll").c_str()));
    EXPECT_EQ(nullptr, GetModuleHandleW((ProgramFolder() + L"tv_nbk_res.dll").c_str()));
    FreeLibrary(module);
    EXPECT_EQ(nullptr, GetModuleHandleW((folder + L"tv_nbk_res.dll").c_str()));
    RemoveFolder(folder);
}

}  // namespace
