#include "win32_test_support.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

std::wstring ProgramFolder() {
    std::wstring path = ModulePath(nullptr);
    // The +1 keeps the backslash: C:\t\a.exe gives C:\t\. Without a backslash, npos + 1 wraps to 0
    // and the result is empty.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

HWND WaitForDialog(const std::wstring& caption) {
    const DWORD start = GetTickCount();
    // The unsigned difference stays right when the tick count wraps past zero.
    while (GetTickCount() - start < kDialogWaitMilliseconds) {
        HWND found = FindWindowW(nullptr, caption.c_str());
        if (found != nullptr && IsWindowVisible(found)) return found;
        Sleep(10);
    }
    return nullptr;
}

namespace {

struct ControlSearch {
    int Id;
    HWND Found;
};

BOOL CALLBACK FindVisibleChild(HWND child, LPARAM lParam) {
    auto* search = (ControlSearch*)lParam;
    if (GetDlgCtrlID(child) != search->Id || !IsWindowVisible(child)) return TRUE;
    search->Found = child;
    return FALSE;
}

}  // namespace

HWND VisibleControl(HWND dialog, int id) {
    ControlSearch search = {id, nullptr};
    EnumChildWindows(dialog, FindVisibleChild, (LPARAM)&search);
    return search.Found;
}

bool WaitUntilClosed(const std::wstring& caption) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < kDialogWaitMilliseconds) {
        if (FindWindowW(nullptr, caption.c_str()) == nullptr) return true;
        Sleep(10);
    }
    return false;
}

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

std::wstring MakeTemporaryFolder(const wchar_t* stem) {
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    // Only a name already taken moves on to the next number; another error ends the loop with an
    // empty string.
    for (unsigned attempt = 0;; ++attempt) {
        std::wstring folder = std::wstring(base) + stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(attempt);
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder + L"\\";
        if (GetLastError() != ERROR_ALREADY_EXISTS) return L"";
    }
}

void RemoveFolder(const std::wstring& folder) {
    WIN32_FIND_DATAW entry = {};
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = entry.cFileName;
            // Following these two entries would recurse into the same folder or climb into its
            // parent.
            if (name == L"." || name == L"..") continue;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveFolder(folder + name + L"\\");
            else DeleteFileW((folder + name).c_str());
        } while (FindNextFileW(search, &entry));
        // Closed before the removal below, since an open search handle can keep the folder in
        // place.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

std::string Narrow(const std::wstring& text) {
    // Passing the length instead of -1 leaves the terminator out of the count, so the string gets
    // no stray null at its end.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring Widen(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), out.data(), size);
    return out;
}

std::string ReadWholeFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string content;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) content.append(chunk, read);
    CloseHandle(file);
    return content;
}

std::string ImportedDllNames(HMODULE module) {
    auto* base = (const BYTE*)module;
    auto* dos = (const IMAGE_DOS_HEADER*)base;
    auto* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::string names;
    if (directory.VirtualAddress == 0) return names;
    // Name is an offset from the image base, and the table ends at a descriptor whose Name is
    // zero.
    for (auto* entry = (const IMAGE_IMPORT_DESCRIPTOR*)(base + directory.VirtualAddress); entry->Name != 0; ++entry) {
        std::string name = (const char*)(base + entry->Name);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return (char)std::toupper(c); });
        names += (names.empty() ? "" : " ") + name;
    }
    return names;
}
