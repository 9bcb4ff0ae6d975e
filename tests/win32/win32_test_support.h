// What the Win32 test programs share: where the build's binaries are, the
// method module loaded as the framework loads it, folders of their own.
#pragma once

#include <windows.h>

#include <string>

// The folder of the running program, with a trailing backslash; the build
// puts the method module, the resource module and AYGSHELL beside it.
std::wstring ProgramFolder();

// A new empty folder under the temporary folder, with a trailing backslash.
std::wstring MakeTemporaryFolder(const wchar_t* stem);
// Removes a folder made by MakeTemporaryFolder and everything in it.
void RemoveFolder(const std::wstring& folder);

// The file name of a loaded module.
std::wstring ModulePath(HMODULE module);

std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::wstring& path);

// The names of the DLLs a loaded module imports, upper-cased.
std::string ImportedDllNames(HMODULE module);

// An export of `module` as the function type the caller names.
template <typename Function>
Function ExportOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
