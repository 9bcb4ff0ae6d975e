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

// How long a helper thread waits for a dialog to open or close. The first
// window of a new prefix waits for Wine's desktop process, which on a loaded
// machine takes far longer than a dialog ever does; a helper that gave up too
// early would leave a modal dialog open and the test hanging.
constexpr DWORD kDialogWaitMilliseconds = 120000;

// The top-level window with `caption` once the modal loop shows it (it is
// found from its creation on, but ready for a user only after its
// WM_INITDIALOG); null when none appears in time.
HWND WaitForDialog(const std::wstring& caption);
// True once no window has `caption`; false when one is still open in time.
bool WaitUntilClosed(const std::wstring& caption);

// A visible control of the dialog, or of the page it shows, by number.
HWND VisibleControl(HWND dialog, int id);

// An export of `module` as the function type the caller names.
template <typename Function>
Function ExportOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
