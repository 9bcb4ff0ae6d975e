// Edit boxes: single-line text, password style, EN_CHANGE whenever the text
// changes, also when it is set by the program.
#include "window_internal.h"

namespace {

// Keeps the text of an edit box and tells the parent when it changes. Text set by the program and
// typed characters both end in ReplaceText, which applies the limit and the letter case, stores
// the result and sends the notices. The other messages read or set flags in the window record
// under the window lock.
constexpr UINT kDefaultLimit = 32767;

// A TextLimit of 0 means that no limit has been set, so the default applies.
UINT LimitOf(const Window& window) {
    return window.TextLimit != 0 ? window.TextLimit : kDefaultLimit;
}

void ReplaceText(HWND hWnd, const std::shared_ptr<Window>& window, std::u16string text, bool byUser) {
    {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // Text that is too long is cut without a notice. Typing checks the limit beforehand and
        // reports EN_MAXTEXT instead.
        if (text.size() > LimitOf(*window)) text.resize(LimitOf(*window));
        // Only a to z are changed; letters outside that range stay as they are.
        if ((window->Style & ES_UPPERCASE) != 0)
            for (char16_t& c : text)
                if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
        if ((window->Style & ES_LOWERCASE) != 0)
            for (char16_t& c : text)
                if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
        window->Text = text;
        // Text set by the program clears the flag and typing sets it, so EM_GETMODIFY reports user
        // changes until one of them or EM_SETMODIFY changes it.
        window->Modified = byUser;
    }
    // Sent outside the locked block above and after the text is stored, so a parent that reads it
    // gets the new text.
    NbkNotifyParent(hWnd, EN_UPDATE);
    NbkNotifyParent(hWnd, EN_CHANGE);
}

}  // namespace

LRESULT CALLBACK NbkEditProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) return 0;
    switch (message) {
    case WM_SETTEXT:
        ReplaceText(hWnd, window, NbkWideOrEmpty((LPCWSTR)lParam), false);
        return TRUE;
    case WM_CHAR: {
        // Typing: a character appends, backspace removes the last one.
        std::u16string text;
        {
            std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
            // Read-only stops typing only; WM_SETTEXT still replaces the text.
            if ((window->Style & ES_READONLY) != 0) return 0;
            text = window->Text;
        }
        char16_t c = (char16_t)wParam;
        // Character 8 is the backspace. On an empty box nothing changes, so no notice is sent.
        if (c == 8) {
            if (text.empty()) return 0;
            text.pop_back();
        } else if (c >= 0x20) {
            if (text.size() >= LimitOf(*window)) {
                NbkNotifyParent(hWnd, EN_MAXTEXT);
                return 0;
            }
            text.push_back(c);
        } else {
            // Other control characters, such as tab and return, are ignored.
            return 0;
        }
        ReplaceText(hWnd, window, text, true);
        return 0;
    }
    case EM_LIMITTEXT: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // Zero brings back the default. Text already in the box is not shortened until it is next
        // replaced.
        window->TextLimit = wParam == 0 ? kDefaultLimit : (UINT)wParam;
        return 0;
    }
    case EM_GETPASSWORDCHAR: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        return (window->Style & ES_PASSWORD) != 0 ? u'*' : 0;
    }
    case EM_SETPASSWORDCHAR: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // Only whether a character was given is kept, as a style bit. EM_GETPASSWORDCHAR then
        // answers with an asterisk, whichever character was set.
        if (wParam != 0)
            window->Style |= ES_PASSWORD;
        else
            window->Style &= ~(DWORD)ES_PASSWORD;
        return 0;
    }
    case EM_SETREADONLY: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        if (wParam != 0)
            window->Style |= ES_READONLY;
        else
            window->Style &= ~(DWORD)ES_READONLY;
        return TRUE;
    }
    case EM_GETMODIFY: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        return window->Modified ? TRUE : FALSE;
    }
    case EM_SETMODIFY: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        window->Modified = wParam != 0;
        return 0;
    }
    case WM_SETFOCUS:
        NbkNotifyParent(hWnd, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        NbkNotifyParent(hWnd, EN_KILLFOCUS);
        return 0;
    default:
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}
