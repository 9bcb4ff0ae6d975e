// Message dispatch and the default window procedure.
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

// Calls the window's procedure directly on the caller's thread and returns its result, so the
// message has been handled when this returns.
NBK_PLATFORM_API LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        // The procedure pointer is copied under the lock and called after it is released. The
        // handler is then free to send messages, replace the procedure or destroy the window.
        std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        proc = window->Proc;
    }
    return proc != nullptr ? proc(hWnd, Msg, wParam, lParam) : DefWindowProcW(hWnd, Msg, wParam, lParam);
}

NBK_PLATFORM_API LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                                LPARAM lParam) {
    // A null procedure counts as one that returned 0; it does not fall back to DefWindowProcW as
    // SendMessageW does.
    if (lpPrevWndFunc == nullptr) return 0;
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

NBK_PLATFORM_API LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) return 0;
    switch (Msg) {
    case WM_SETTEXT: {
        std::u16string caption = NbkWideOrEmpty((LPCWSTR)lParam);
        bool topLevel;
        std::u16string className;
        {
            // The new text, class name and parent test are taken together under the lock, so the
            // publication below works from copies without holding it.
            std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
            window->Text = caption;
            topLevel = window->Parent == nullptr;
            className = window->ClassName;
        }
        // Child windows are not published, so FindWindowW in another process cannot find them by
        // caption.
        if (topLevel) NbkPublishTopLevel(hWnd, className, caption);
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        return NbkCopyText(window->Text, (LPWSTR)lParam, (int)wParam);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // Counts UTF-16 units without the terminator, so a caller needs a buffer one larger for
        // WM_GETTEXT.
        return (LRESULT)window->Text.size();
    }
    case WM_CLOSE:
        // Closing destroys the window by default. A procedure that wants to keep it open must
        // handle WM_CLOSE itself.
        DestroyWindow(hWnd);
        return 0;
    default:
        return 0;
    }
}

void NbkNotifyParent(HWND control, WORD code) {
    HWND parent;
    int id;
    {
        std::shared_ptr<Window> window = NbkFindWindowRecord(control);
        if (window == nullptr) return;
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        parent = window->Parent;
        id = window->Id;
    }
    // The id goes in the low word and the code in the high word: id 100 with code 2 gives
    // 0x00020064. A control without a parent notifies no one.
    if (parent != nullptr) SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, code), (LPARAM)control);
}

LRESULT NbkNotifyParentHeader(HWND control, UINT code) {
    // The header lives on this stack frame. That works because SendMessageW returns after the
    // parent has handled it, so a handler must not keep the pointer.
    NMHDR header = {control, 0, code};
    HWND parent;
    {
        std::shared_ptr<Window> window = NbkFindWindowRecord(control);
        if (window == nullptr) return 0;
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        parent = window->Parent;
        header.idFrom = (UINT_PTR)window->Id;
    }
    if (parent == nullptr) return 0;
    // The parent's answer is passed back, so a control can act on it; 0 also stands for a missing
    // control or parent.
    return SendMessageW(parent, WM_NOTIFY, header.idFrom, (LPARAM)&header);
}
