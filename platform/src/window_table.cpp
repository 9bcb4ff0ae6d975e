// The window table: classes, handles, creation and destruction.
#include <algorithm>
#include <map>

#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// What a new window inherits: CreateWindowExW copies the name, kind and procedure into the
// window's record. An Atom of 0 marks a built-in class that can be named only by text.
struct WindowClass {
    std::u16string Name;
    WNDPROC Proc = nullptr;
    HINSTANCE Instance = nullptr;
    ControlKind Kind = ControlKind::Custom;
    ATOM Atom = 0;
};

// Handles are small even numbers, so they fit the 4-byte slots the device's
// records keep them in.
constexpr ULONG_PTR kFirstHandle = 0x00010010;
// Moves up by 4 for each window, giving 0x10010, 0x10014 and so on; destroying a window does not
// give its number back.
ULONG_PTR g_nextHandle = kFirstHandle;
// Registered classes count up from 0xC000, above the atoms of the built-in ones. UnregisterClassW
// relies on this split.
ATOM g_nextAtom = 0xC000;

// Hold NbkWindowLock while using the map. The shared pointers let a caller keep a record after its
// entry has been erased.
std::map<HWND, std::shared_ptr<Window>>& Table() {
    static auto* table = new std::map<HWND, std::shared_ptr<Window>>();
    return *table;
}

// Windows without WS_CHILD, in order of creation; owned windows are listed here as well.
std::vector<HWND>& TopLevelOrder() {
    static auto* order = new std::vector<HWND>();
    return *order;
}

std::vector<WindowClass>& Classes() {
    static auto* classes = [] {
        auto* list = new std::vector<WindowClass>();
        list->push_back({u"Button", NbkButtonProc, nullptr, ControlKind::Button, 0x80});
        list->push_back({u"Edit", NbkEditProc, nullptr, ControlKind::Edit, 0x81});
        list->push_back({u"Static", NbkStaticProc, nullptr, ControlKind::Static, 0x82});
        list->push_back({u"ListBox", NbkListBoxProc, nullptr, ControlKind::ListBox, 0x83});
        list->push_back({u"ComboBox", NbkComboBoxProc, nullptr, ControlKind::ComboBox, 0x85});
        list->push_back({u"SysTabControl32", NbkTabControlProc, nullptr, ControlKind::Tab, 0});
        list->push_back({u"SysTreeView32", NbkTreeViewProc, nullptr, ControlKind::Tree, 0});
        list->push_back({u"Dialog", NbkDialogClassProc, nullptr, ControlKind::Custom, 0});
        return list;
    }();
    return *classes;
}

// The pointer leads into the class vector, so it holds only until a class is added or removed.
// Keep the lock for as long as it is used.
const WindowClass* FindClass(const std::u16string& name) {
    for (const WindowClass& entry : Classes())
        if (NbkTextEqualsIgnoreCase(entry.Name, name)) return &entry;
    return nullptr;
}

// Accepts a text or an atom: atom 0x81 gives "Edit". An unknown atom gives an empty name, which
// matches no class because RegisterClassW refuses empty names.
std::u16string ClassNameFrom(LPCWSTR name) {
    if (name == nullptr) return std::u16string();
    if (IS_INTRESOURCE(name)) {
        ATOM atom = (ATOM)(ULONG_PTR)name;
        for (const WindowClass& entry : Classes())
            if (entry.Atom == atom) return entry.Name;
        return std::u16string();
    }
    return NbkWideOrEmpty(name);
}

}  // namespace

// Recursive because functions that hold it call others that take it again, as DestroyWindow does
// with NbkWithdrawTopLevel.
std::recursive_mutex& NbkWindowLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

// The returned pointer keeps the record alive, but the lock is released on return. Another thread
// may still destroy the window, which then shows in its Destroyed flag.
std::shared_ptr<Window> NbkFindWindowRecord(HWND handle) {
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    auto it = Table().find(handle);
    if (it == Table().end() || it->second->Destroyed) return nullptr;
    return it->second;
}

// Returns a copy, so the caller can walk it while windows are being destroyed.
std::vector<HWND> NbkChildWindows(HWND parent) {
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    auto it = Table().find(parent);
    if (it == Table().end()) return {};
    return it->second->Children;
}

std::vector<HWND> NbkTopLevelWindows() {
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    return TopLevelOrder();
}

bool NbkTextEqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && lstrcmpiW((LPCWSTR)a.c_str(), (LPCWSTR)b.c_str()) == 0;
}

// Compares only as much of the text as the prefix is long: "Button1" starts with "button". An
// empty prefix matches every text.
bool NbkTextStartsWithIgnoreCase(const std::u16string& text, const std::u16string& prefix) {
    if (prefix.size() > text.size()) return false;
    std::u16string head = text.substr(0, prefix.size());
    return lstrcmpiW((LPCWSTR)head.c_str(), (LPCWSTR)prefix.c_str()) == 0;
}

std::u16string NbkWideOrEmpty(LPCWSTR text) {
    if (text == nullptr) return std::u16string();
    return std::u16string((const char16_t*)text);
}

// The capacity includes the terminator, the result does not: "Button" into 5 characters stores
// "Butt" and returns 4. A capacity of 1 writes just the terminator.
int NbkCopyText(const std::u16string& text, LPWSTR buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return 0;
    int n = (int)std::min<size_t>(text.size(), (size_t)capacity - 1);
    for (int i = 0; i < n; ++i) buffer[i] = text[i];
    buffer[n] = 0;
    return n;
}

NBK_PLATFORM_API ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
    DWORD error = 0;
    if (NbkShouldFail("RegisterClassW", &error)) {
        SetLastError(error);
        return 0;
    }
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || lpWndClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    std::u16string name = ClassNameFrom(lpWndClass->lpszClassName);
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Built-in names are in the same list, so they cannot be registered again, in whatever case
    // they are written.
    if (FindClass(name) != nullptr) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ATOM atom = g_nextAtom++;
    Classes().push_back({name, lpWndClass->lpfnWndProc, lpWndClass->hInstance, ControlKind::Custom, atom});
    return atom;
}

NBK_PLATFORM_API BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    std::u16string name = ClassNameFrom(lpClassName);
    auto& classes = Classes();
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        // The atom test keeps built-in classes in place. Windows already created hold their own
        // copy of the procedure and do not need the class entry.
        if (it->Atom >= 0xC000 && NbkTextEqualsIgnoreCase(it->Name, name)) {
            classes.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

// Works in two stages: the record is built and entered in the table under the lock, then the
// messages are sent without it, because a window procedure may run any code, including calls back
// into this table.
NBK_PLATFORM_API HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                                             DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                             HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    DWORD error = 0;
    if (NbkShouldFail("CreateWindowExW", &error)) {
        SetLastError(error);
        return nullptr;
    }
    // Declared outside the locked block so that the record stays valid below even if the window is
    // destroyed while handling a message.
    auto window = std::make_shared<Window>();
    {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        const WindowClass* windowClass = FindClass(ClassNameFrom(lpClassName));
        if (windowClass == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        std::shared_ptr<Window> parent;
        if (hWndParent != nullptr) {
            auto it = Table().find(hWndParent);
            if (it == Table().end() || it->second->Destroyed) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            parent = it->second;
        }
        bool child = (dwStyle & WS_CHILD) != 0;
        // A child needs a parent to live in; other windows may do without one.
        if (child && parent == nullptr) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        window->Handle = (HWND)g_nextHandle;
        g_nextHandle += 4;
        window->ClassName = windowClass->Name;
        window->Kind = windowClass->Kind;
        window->Proc = windowClass->Proc;
        window->Text = NbkWideOrEmpty(lpWindowName);
        window->Style = dwStyle;
        window->ExStyle = dwExStyle;
        window->Instance = hInstance;
        // Turns position and size into edges: X 10, Y 20, width 100 and height 50 give {10, 20,
        // 110, 70}.
        window->Rect = {X, Y, X + nWidth, Y + nHeight};
        if (child) {
            window->Parent = hWndParent;
            // For a child window the menu argument carries the control's id.
            window->Id = (int)(INT_PTR)hMenu;
            parent->Children.push_back(window->Handle);
        } else {
            // Without WS_CHILD, the window passed as parent becomes the owner. The new window is
            // then destroyed with it but is not among its children.
            window->Owner = hWndParent;
            TopLevelOrder().push_back(window->Handle);
        }
        // Must come before WM_CREATE is sent, so that the procedure can already look the window up
        // by its handle.
        Table()[window->Handle] = window;
    }
    HWND handle = window->Handle;
    CREATESTRUCTW create = {lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X,
                            (LONG)dwStyle, lpWindowName, lpClassName, dwExStyle};
    // A result of -1 refuses the creation. The error is set after DestroyWindow so that nothing
    // done during the teardown replaces it.
    if (SendMessageW(handle, WM_CREATE, 0, (LPARAM)&create) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Published only once WM_CREATE has been accepted, so other processes do not find a refused
    // window.
    if (window->Parent == nullptr) NbkPublishTopLevel(handle, window->ClassName, window->Text);
    if ((dwStyle & WS_VISIBLE) != 0 && !window->IsDialog) SendMessageW(handle, WM_SHOWWINDOW, TRUE, 0);
    return handle;
}

NBK_PLATFORM_API BOOL WINAPI DestroyWindow(HWND hWnd) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The window hears of its end before its children, as on the device.
    SendMessageW(hWnd, WM_DESTROY, 0, 0);
    // Walks a copy, because each child removes itself from the parent's list as it goes.
    for (HWND child : NbkChildWindows(hWnd)) DestroyWindow(child);
    // Windows it owns go with it.
    for (HWND top : NbkTopLevelWindows()) {
        // The list is a snapshot, and destroying one window may have taken later ones along.
        // Looking each up again skips those already gone.
        std::shared_ptr<Window> owned = NbkFindWindowRecord(top);
        if (owned != nullptr && owned->Owner == hWnd) DestroyWindow(top);
    }
    // Taken only now, after the messages and the nested calls. Until this point the window can
    // still be found by its handle.
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    // Tells code that still holds a pointer to the record that the window is gone.
    window->Destroyed = true;
    if (window->Parent != nullptr) {
        auto it = Table().find(window->Parent);
        if (it != Table().end()) {
            auto& siblings = it->second->Children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), hWnd), siblings.end());
        }
    } else {
        auto& order = TopLevelOrder();
        order.erase(std::remove(order.begin(), order.end(), hWnd), order.end());
        // Does nothing for a window that was never published, such as one refused in WM_CREATE.
        NbkWithdrawTopLevel(hWnd);
    }
    Table().erase(hWnd);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI IsWindow(HWND hWnd) {
    return NbkFindWindowRecord(hWnd) != nullptr ? TRUE : FALSE;
}

NBK_PLATFORM_API HWND WINAPI GetParent(HWND hWnd) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Null is also the answer for a window with neither parent nor owner; only the failure above
    // sets the last error.
    return window->Parent != nullptr ? window->Parent : window->Owner;
}

NBK_PLATFORM_API int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    // Gives the spelling used at registration: a window created as "BUTTON" reports "Button".
    return NbkCopyText(window->ClassName, lpClassName, nMaxCount);
}
