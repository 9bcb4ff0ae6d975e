// Window properties: text, enabled and visible state, position, focus,
// window longs and FindWindowW.
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// Focus is kept per thread: SetFocus on one thread does not change what GetFocus returns on
// another. The handle can outlive its window, so it has to be checked before use.
thread_local HWND t_focus = nullptr;

// The shared_ptr keeps the record alive for the caller even if the window is destroyed meanwhile.
// It does not hold the lock, so callers take NbkWindowLock() before they touch the fields.
std::shared_ptr<Window> Lookup(HWND handle) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(handle);
    if (window == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return window;
}

// Changes the visible bit; tells the window when it changed.
BOOL SetVisible(HWND handle, bool visible, bool notify) {
    std::shared_ptr<Window> window = Lookup(handle);
    if (window == nullptr) return FALSE;
    bool was;
    {
        // The old state is read and the bit changed under one lock. The block ends before the
        // message below because no window procedure may run while the lock is held.
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        was = (window->Style & WS_VISIBLE) != 0;
        if (visible)
            window->Style |= WS_VISIBLE;
        else
            window->Style &= ~(DWORD)WS_VISIBLE;
    }
    if (notify && was != visible) SendMessageW(handle, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
    // This is the earlier visibility, not success: showing a hidden window returns FALSE, just as
    // an invalid handle does.
    return was ? TRUE : FALSE;
}

}  // namespace

NBK_PLATFORM_API int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    // Terminating the buffer first means the caller reads an empty string when the handle turns
    // out to be invalid.
    if (lpString != nullptr && nMaxCount > 0) lpString[0] = 0;
    if (Lookup(hWnd) == nullptr || lpString == nullptr || nMaxCount <= 0) return 0;
    // The text is asked for by message instead of read from the record, so a control or subclass
    // procedure can supply its own.
    return (int)SendMessageW(hWnd, WM_GETTEXT, (WPARAM)nMaxCount, (LPARAM)lpString);
}

NBK_PLATFORM_API int WINAPI GetWindowTextLengthW(HWND hWnd) {
    if (Lookup(hWnd) == nullptr) return 0;
    return (int)SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0);
}

NBK_PLATFORM_API BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (Lookup(hWnd) == nullptr) return FALSE;
    // A null text is sent as an empty string, so a window procedure handling WM_SETTEXT gets a
    // valid pointer from here.
    return SendMessageW(hWnd, WM_SETTEXT, 0, (LPARAM)(lpString != nullptr ? lpString : TEXT(""))) != 0 ? TRUE
                                                                                                    : FALSE;
}

NBK_PLATFORM_API BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    std::shared_ptr<Window> window = Lookup(hWnd);
    if (window == nullptr) return FALSE;
    bool wasDisabled;
    {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        wasDisabled = (window->Style & WS_DISABLED) != 0;
        if (bEnable)
            window->Style &= ~(DWORD)WS_DISABLED;
        else
            window->Style |= WS_DISABLED;
    }
    // True exactly when the state changed. Enabling a disabled window compares true with true,
    // disabling an enabled one false with false; a repeated call compares unequal and sends
    // nothing.
    if (wasDisabled == (bEnable != 0)) SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    // A disabled window cannot keep the focus. It is dropped here without WM_KILLFOCUS, and for
    // the calling thread alone.
    if (!bEnable && t_focus == hWnd) t_focus = nullptr;
    // Reports whether the window was disabled before the call, so FALSE is the normal answer for a
    // window that was enabled.
    return wasDisabled ? TRUE : FALSE;
}

// Looks at the window's own style bit; a disabled parent does not count, unlike in
// IsWindowVisible, which checks the ancestors.
NBK_PLATFORM_API BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    std::shared_ptr<Window> window = Lookup(hWnd);
    if (window == nullptr) return FALSE;
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    return (window->Style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

NBK_PLATFORM_API BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    // Minimizing counts as hiding here; every other show command sets the visible bit.
    bool visible = nCmdShow != SW_HIDE && nCmdShow != SW_MINIMIZE;
    return SetVisible(hWnd, visible, true);
}

NBK_PLATFORM_API BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    HWND current = hWnd;
    // A window is visible when it and all its ancestors have WS_VISIBLE, so a child of a hidden
    // dialog gives FALSE with its own bit set. The walk follows Parent, not Owner, and holds the
    // lock throughout so that the chain cannot change midway.
    while (current != nullptr) {
        std::shared_ptr<Window> window = NbkFindWindowRecord(current);
        if (window == nullptr || (window->Style & WS_VISIBLE) == 0) return FALSE;
        current = window->Parent;
    }
    // A null handle skips the loop, so it has to be turned into FALSE here.
    return hWnd != nullptr ? TRUE : FALSE;
}

NBK_PLATFORM_API BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                                          UINT uFlags) {
    std::shared_ptr<Window> window = Lookup(hWnd);
    if (window == nullptr) return FALSE;
    {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        RECT& rect = window->Rect;
        // The move keeps the size, and the resize below works from the new corner, so the order
        // matters. From {10, 10, 110, 60}, moving to 20, 30 gives {20, 30, 120, 80}; a size of 50
        // by 40 then gives {20, 30, 70, 70}.
        if ((uFlags & SWP_NOMOVE) == 0) {
            LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
            rect = {X, Y, X + width, Y + height};
        }
        if ((uFlags & SWP_NOSIZE) == 0) {
            rect.right = rect.left + cx;
            rect.bottom = rect.top + cy;
        }
    }
    // As on the device, SetWindowPos changes visibility without WM_SHOWWINDOW.
    if ((uFlags & SWP_SHOWWINDOW) != 0) SetVisible(hWnd, true, false);
    // Hiding comes last, so it wins when both flags are given.
    if ((uFlags & SWP_HIDEWINDOW) != 0) SetVisible(hWnd, false, false);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    std::shared_ptr<Window> window = Lookup(hWnd);
    if (window == nullptr || lpRect == nullptr) return FALSE;
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    *lpRect = window->Rect;
    return TRUE;
}

NBK_PLATFORM_API HWND WINAPI SetFocus(HWND hWnd) {
    HWND previous = t_focus;
    if (hWnd == nullptr) {
        t_focus = nullptr;
        return previous;
    }
    // Null here means refused, but it is also the answer when no window had the focus before. The
    // last error tells an invalid handle apart.
    if (Lookup(hWnd) == nullptr || !IsWindowEnabled(hWnd)) return nullptr;
    if (previous == hWnd) return previous;
    // The focus moves before either message is sent, so a handler that calls GetFocus already sees
    // the new window.
    t_focus = hWnd;
    // The previous window may have been destroyed while it was still recorded as focused, hence
    // the IsWindow test.
    if (previous != nullptr && IsWindow(previous)) SendMessageW(previous, WM_KILLFOCUS, (WPARAM)hWnd, 0);
    SendMessageW(hWnd, WM_SETFOCUS, (WPARAM)previous, 0);
    return previous;
}

NBK_PLATFORM_API HWND WINAPI GetFocus(void) {
    // A destroyed window's focus is cleared here, on the next query.
    if (t_focus != nullptr && !IsWindow(t_focus)) t_focus = nullptr;
    return t_focus;
}

NBK_PLATFORM_API LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::shared_ptr<Window> window = Lookup(hWnd);
    if (window == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    LONG_PTR previous = 0;
    // Cleared so that a result of 0 can be understood: a previous value of 0 leaves the last error
    // at 0, while an unknown index sets ERROR_INVALID_INDEX below.
    SetLastError(0);
    switch (nIndex) {
    case GWLP_USERDATA:
        previous = window->UserData;
        window->UserData = dwNewLong;
        return previous;
    case GWL_STYLE:
        // The cast through LONG sign-extends the 32-bit style: with WS_POPUP, 0x80000000, a 64-bit
        // caller gets a negative number. GetWindowLongPtrW does the same, so values from the two
        // compare equal.
        previous = (LONG_PTR)(LONG)window->Style;
        // Writes the bits alone. Changing WS_VISIBLE or WS_DISABLED this way sends neither
        // WM_SHOWWINDOW nor WM_ENABLE.
        window->Style = (DWORD)dwNewLong;
        return previous;
    case GWL_EXSTYLE:
        previous = (LONG_PTR)(LONG)window->ExStyle;
        window->ExStyle = (DWORD)dwNewLong;
        return previous;
    case GWLP_ID:
        previous = window->Id;
        window->Id = (int)dwNewLong;
        return previous;
    case GWLP_WNDPROC:
        previous = (LONG_PTR)window->Proc;
        // SendMessageW reads Proc on each send, so the new procedure gets the next message. The
        // returned one is what a subclass passes to CallWindowProcW for messages it does not
        // handle.
        window->Proc = (WNDPROC)dwNewLong;
        return previous;
    case DWLP_MSGRESULT:
        // The dialog slots exist for dialogs alone; on other windows the index falls through to
        // ERROR_INVALID_INDEX.
        if (!window->IsDialog) break;
        previous = window->MessageResult;
        window->MessageResult = dwNewLong;
        return previous;
    // With 8-byte results and pointers this is index 16.
    case (int)(sizeof(LRESULT) + sizeof(DLGPROC)):  // DWLP_USER
        if (!window->IsDialog) break;
        previous = window->DialogUser;
        window->DialogUser = dwNewLong;
        return previous;
    default:
        break;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

NBK_PLATFORM_API LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::shared_ptr<Window> window = Lookup(hWnd);
    if (window == nullptr) return 0;
    // Unlike the setter, this does not clear the last error on success. A caller that must tell a
    // stored 0 from a failure has to clear it beforehand.
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    switch (nIndex) {
    case GWLP_USERDATA:
        return window->UserData;
    case GWL_STYLE:
        return (LONG_PTR)(LONG)window->Style;
    case GWL_EXSTYLE:
        return (LONG_PTR)(LONG)window->ExStyle;
    case GWLP_ID:
        return window->Id;
    case GWLP_WNDPROC:
        return (LONG_PTR)window->Proc;
    // The instance and the parent can be read here but not set: SetWindowLongPtrW rejects both
    // indexes.
    case GWLP_HINSTANCE:
        return (LONG_PTR)window->Instance;
    case GWLP_HWNDPARENT:
        // A child answers with its parent, a top-level window with its owner, or 0 if it has
        // neither.
        return (LONG_PTR)(window->Parent != nullptr ? window->Parent : window->Owner);
    case DWLP_MSGRESULT:
        if (window->IsDialog) return window->MessageResult;
        break;
    case (int)(sizeof(LRESULT) + sizeof(DLGPROC)):
        if (window->IsDialog) return window->DialogUser;
        break;
    default:
        break;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

// The 32-bit forms keep the low 32 bits, as the device's 32-bit longs do.
NBK_PLATFORM_API LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    // A procedure address does not fit in a 32-bit LONG on a 64-bit platform, so this index is
    // refused instead of cut short.
    if (nIndex == GWL_WNDPROC) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // The new value is sign-extended before it is stored, so -1 fills the whole slot. It replaces
    // all of the old value, not just the low half.
    return (LONG)SetWindowLongPtrW(hWnd, nIndex, (LONG_PTR)dwNewLong);
}

NBK_PLATFORM_API LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
    if (nIndex == GWL_WNDPROC) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // User data of 0x100000005 reads back as 5.
    return (LONG)GetWindowLongPtrW(hWnd, nIndex);
}

NBK_PLATFORM_API HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    DWORD error = 0;
    // Lets a simulated failure take the place of the search, with the error code it supplies.
    if (NbkShouldFail("FindWindowW", &error)) {
        SetLastError(error);
        return nullptr;
    }
    std::u16string className = NbkWideOrEmpty(lpClassName);
    std::u16string caption = NbkWideOrEmpty(lpWindowName);
    {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // Windows of this process are searched first and in creation order, so the oldest match
        // wins over later ones and over other processes.
        for (HWND handle : NbkTopLevelWindows()) {
            std::shared_ptr<Window> window = NbkFindWindowRecord(handle);
            // A listed handle may have no live record.
            if (window == nullptr) continue;
            // A null argument matches anything, but an empty string does not: an empty caption
            // finds windows whose text is empty. Class names are compared without case, captions
            // exactly.
            if (lpClassName != nullptr && !NbkTextEqualsIgnoreCase(window->ClassName, className)) continue;
            if (lpWindowName != nullptr && window->Text != caption) continue;
            return handle;
        }
    }
    // Runs after the lock is released. Null pointers are passed on instead of empty strings so
    // that "any" keeps its meaning in the remote search.
    return NbkFindRemoteTopLevel(lpClassName != nullptr ? &className : nullptr,
                                 lpWindowName != nullptr ? &caption : nullptr);
}
