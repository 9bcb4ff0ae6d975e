// The headless window manager's own records, shared by its sources.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sdk/window.h"

enum class ControlKind {
    Custom,  // a registered class or a dialog
    Button,
    Edit,
    Static,
    ListBox,
    ComboBox,
    Tab,
    Tree,
};

struct ListItem {
    std::u16string Text;
    LPARAM Data = 0;
};

struct TabItem {
    std::u16string Text;
    int Image = -1;
    LPARAM Param = 0;
};

struct TreeItem {
    DWORD Id = 0;
    DWORD Parent = 0;  // 0: a top-level item
    std::u16string Text;
    int Image = 0;
    int SelectedImage = 0;
    LPARAM Param = 0;
    UINT State = 0;
    int Children = 0;
};

struct Window {
    HWND Handle = nullptr;
    std::u16string ClassName;
    std::u16string Text;
    HWND Parent = nullptr;  // children only
    HWND Owner = nullptr;   // top-level windows only
    std::vector<HWND> Children;  // creation (z) order
    HINSTANCE Instance = nullptr;
    DWORD Style = 0;
    DWORD ExStyle = 0;
    int Id = 0;
    RECT Rect = {0, 0, 0, 0};
    LONG_PTR UserData = 0;
    WNDPROC Proc = nullptr;  // the class procedure, or the subclass
    ControlKind Kind = ControlKind::Custom;
    bool Destroyed = false;

    // dialogs
    bool IsDialog = false;
    DLGPROC DialogProc = nullptr;
    LONG_PTR MessageResult = 0;
    LONG_PTR DialogUser = 0;
    bool Ended = false;
    INT_PTR EndResult = 0;
    bool Modal = false;

    // controls
    UINT CheckState = BST_UNCHECKED;     // buttons
    UINT TextLimit = 0;                  // edit boxes; 0: no limit beyond 32767
    bool Modified = false;               // edit boxes
    std::vector<ListItem> Items;         // list and combo boxes
    int Selection = -1;                  // list, combo, tab
    std::vector<TabItem> Tabs;           // tab control
    std::vector<TreeItem> TreeItems;     // tree view, in display order
    DWORD TreeCaret = 0;
    HIMAGELIST TreeImages = nullptr;
    HIMAGELIST TreeStateImages = nullptr;
    std::u16string TemplateLabel;        // label text from the template, for drivers
};

// One lock guards the table and every window's fields. It is never held while
// a window or dialog procedure runs.
std::recursive_mutex& NbkWindowLock();

// The live window for a handle, or null.
std::shared_ptr<Window> NbkFindWindowRecord(HWND handle);
// Children of a window in creation (z) order.
std::vector<HWND> NbkChildWindows(HWND parent);
// Every live top-level window of this process, in creation order.
std::vector<HWND> NbkTopLevelWindows();

// The procedures of the standard controls.
LRESULT CALLBACK NbkButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NbkEditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NbkStaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NbkListBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NbkComboBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NbkTabControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK NbkTreeViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The dialog class procedure: the dialog procedure first, then the defaults.
LRESULT CALLBACK NbkDialogClassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Sends WM_COMMAND(MAKEWPARAM(id, code), control) to a control's parent.
void NbkNotifyParent(HWND control, WORD code);
// Sends WM_NOTIFY with a bare NMHDR to a control's parent.
LRESULT NbkNotifyParentHeader(HWND control, UINT code);

// Case-insensitive comparison of UTF-16 text (ASCII and Latin-1 letters).
bool NbkTextEqualsIgnoreCase(const std::u16string& a, const std::u16string& b);
bool NbkTextStartsWithIgnoreCase(const std::u16string& text, const std::u16string& prefix);
std::u16string NbkWideOrEmpty(LPCWSTR text);

// Copies text into a caller's buffer of `capacity` characters, terminated;
// returns the characters copied.
int NbkCopyText(const std::u16string& text, LPWSTR buffer, int capacity);

// Top-level windows shared with other processes of the device.
void NbkPublishTopLevel(HWND handle, const std::u16string& className, const std::u16string& caption);
void NbkWithdrawTopLevel(HWND handle);
HWND NbkFindRemoteTopLevel(const std::u16string* className, const std::u16string* caption);

// Icons and image lists: a handle's resource identity.
bool NbkIsIcon(HICON icon);

// Dialog templates, parsed.
struct DialogItemTemplate {
    DWORD Style = 0;
    DWORD ExStyle = 0;
    short X = 0, Y = 0, Cx = 0, Cy = 0;
    DWORD Id = 0;
    std::u16string ClassName;
    std::u16string Title;
    WORD TitleOrdinal = 0;  // a resource number as title (icons of static controls)
};

struct DialogTemplate {
    DWORD Style = 0;
    DWORD ExStyle = 0;
    short X = 0, Y = 0, Cx = 0, Cy = 0;
    std::u16string ClassName;  // empty: the dialog class
    std::u16string Title;
    std::vector<DialogItemTemplate> Items;
};

// Reads a template in the resource compiler's binary layout (plain or
// extended). `limit` bounds the bytes that may be read.
bool NbkParseDialogTemplate(const BYTE* data, size_t limit, DialogTemplate* result);
// True when the pointer came from LoadResource; *extent is then the number
// of bytes readable from it (0 for an empty resource).
bool NbkLoadedResourceExtent(const void* data, size_t* extent);

// The modal loop's view of the drivers.
void NbkDriveModalDialog(HWND dialog);
int NbkDriveMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type);
// Shows what the device's certificate viewer displays (UTF-8 lines) to the
// person at the console; other drivers only record it.
void NbkDriveCertificateView(const std::string& text);
void NbkRecordCertificateView(LPCWSTR file, const std::string& text);
// The shell's handler for a file opened with ShellExecuteExW: FALSE with the
// last error set when there is none or the file cannot be read.
BOOL NbkShellOpenFile(LPCWSTR verb, LPCWSTR file);
