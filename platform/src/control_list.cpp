// List boxes and drop-down-list combo boxes: one item list, two message sets.
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// The messages both controls answer, in the list box's terms.
enum class ListOp { None, Add, Insert, Delete, Reset, Count, GetSel, SetSel, GetText, GetTextLen,
                    GetData, SetData, Find, FindExact, Select };

// Translates list box messages so that ListMessage can serve both controls with one switch,
// although their message numbers differ. None marks a message that is not a list operation and
// goes to DefWindowProcW.
ListOp ListBoxOp(UINT message) {
    switch (message) {
    case LB_ADDSTRING: return ListOp::Add;
    case LB_INSERTSTRING: return ListOp::Insert;
    case LB_DELETESTRING: return ListOp::Delete;
    case LB_RESETCONTENT: return ListOp::Reset;
    case LB_GETCOUNT: return ListOp::Count;
    case LB_GETCURSEL: return ListOp::GetSel;
    case LB_SETCURSEL: return ListOp::SetSel;
    case LB_GETTEXT: return ListOp::GetText;
    case LB_GETTEXTLEN: return ListOp::GetTextLen;
    case LB_GETITEMDATA: return ListOp::GetData;
    case LB_SETITEMDATA: return ListOp::SetData;
    case LB_FINDSTRING: return ListOp::Find;
    case LB_FINDSTRINGEXACT: return ListOp::FindExact;
    case LB_SELECTSTRING: return ListOp::Select;
    default: return ListOp::None;
    }
}

// The same table for combo boxes. An operation meant for both controls needs an entry in each
// table.
ListOp ComboBoxOp(UINT message) {
    switch (message) {
    case CB_ADDSTRING: return ListOp::Add;
    case CB_INSERTSTRING: return ListOp::Insert;
    case CB_DELETESTRING: return ListOp::Delete;
    case CB_RESETCONTENT: return ListOp::Reset;
    case CB_GETCOUNT: return ListOp::Count;
    case CB_GETCURSEL: return ListOp::GetSel;
    case CB_SETCURSEL: return ListOp::SetSel;
    case CB_GETLBTEXT: return ListOp::GetText;
    case CB_GETLBTEXTLEN: return ListOp::GetTextLen;
    case CB_GETITEMDATA: return ListOp::GetData;
    case CB_SETITEMDATA: return ListOp::SetData;
    case CB_FINDSTRING: return ListOp::Find;
    case CB_FINDSTRINGEXACT: return ListOp::FindExact;
    case CB_SELECTSTRING: return ListOp::Select;
    default: return ListOp::None;
    }
}

// An index of -1 arrives as a huge unsigned number. The signed cast makes it negative, so it is
// rejected like an index past the end.
bool Valid(const Window& window, WPARAM index) {
    return (INT_PTR)index >= 0 && (size_t)index < window.Items.size();
}

// Searches after `start` (-1: from the top) to the end and then from the top
// up to `start`, comparing without regard to case.
int FindItem(const Window& window, WPARAM start, const std::u16string& text, bool exact) {
    int count = (int)window.Items.size();
    if (count == 0) return -1;
    // Example with three items: start 1 gives from 2 and the order 2, 0, 1, so the start item is
    // tried last. With start 2, from is 3 and the remainder below wraps it to 0. A start beyond
    // the list begins at the top, as -1 does.
    int from = (INT_PTR)start < 0 || (INT_PTR)start >= count ? 0 : (int)start + 1;
    for (int n = 0; n < count; ++n) {
        int i = (from + n) % count;
        const std::u16string& item = window.Items[(size_t)i].Text;
        if (exact ? NbkTextEqualsIgnoreCase(item, text) : NbkTextStartsWithIgnoreCase(item, text)) return i;
    }
    return -1;
}

// Finds the place behind all leading items that sort before or equal to the text. With a, b, d in
// the list, a second b goes to position 2, so equal items keep the order in which they were added.
int SortedPosition(const Window& window, const std::u16string& text) {
    size_t i = 0;
    while (i < window.Items.size() &&
           lstrcmpiW((LPCWSTR)window.Items[i].Text.c_str(), (LPCWSTR)text.c_str()) <= 0)
        ++i;
    return (int)i;
}

// Carries out one operation on the window's list, under the lock from start to end. The err value
// is LB_ERR or CB_ERR, so each control reports failure in its own terms. No notice goes to the
// parent from here.
LRESULT ListMessage(HWND hWnd, ListOp op, WPARAM wParam, LPARAM lParam, bool sorted, LRESULT err) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) return err;
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    Window& w = *window;
    switch (op) {
    case ListOp::Add:
    case ListOp::Insert: {
        if (lParam == 0) return err;
        std::u16string text = NbkWideOrEmpty((LPCWSTR)lParam);
        int at;
        // Only Add follows the sort style; Insert takes the position it is given. For Insert, -1
        // and an index equal to the item count both append, and other invalid positions fail.
        if (op == ListOp::Add)
            at = sorted ? SortedPosition(w, text) : (int)w.Items.size();
        else if ((INT_PTR)wParam == -1)
            at = (int)w.Items.size();
        else if (Valid(w, wParam) || (size_t)wParam == w.Items.size())
            at = (int)wParam;
        else
            return err;
        w.Items.insert(w.Items.begin() + at, ListItem{text, 0});
        // Keeps the same item selected: with selection 2, inserting at 2 moves it to 3. Having no
        // selection is -1, which is below every position and stays.
        if (w.Selection >= at) ++w.Selection;
        return at;
    }
    case ListOp::Delete:
        if (!Valid(w, wParam)) return err;
        w.Items.erase(w.Items.begin() + (long)wParam);
        // Deleting the selected item leaves nothing selected. Deleting one before it moves the
        // index down, so selection 3 becomes 2 after item 1 goes.
        if (w.Selection == (int)wParam)
            w.Selection = -1;
        else if (w.Selection > (int)wParam)
            --w.Selection;
        return (LRESULT)w.Items.size();
    case ListOp::Reset:
        w.Items.clear();
        w.Selection = -1;
        return 0;
    case ListOp::Count:
        return (LRESULT)w.Items.size();
    case ListOp::GetSel:
        return w.Selection >= 0 ? w.Selection : err;
    case ListOp::SetSel:
        // An invalid index, usually -1, is how a caller clears the selection, so err is returned
        // for an intended clear as well.
        if (!Valid(w, wParam)) {
            w.Selection = -1;
            return err;
        }
        w.Selection = (int)wParam;
        return w.Selection;
    case ListOp::GetText: {
        if (!Valid(w, wParam) || lParam == 0) return err;
        // The caller's buffer must hold the whole text (GETTEXTLEN + 1).
        const std::u16string& text = w.Items[(size_t)wParam].Text;
        return NbkCopyText(text, (LPWSTR)lParam, (int)text.size() + 1);
    }
    case ListOp::GetTextLen:
        if (!Valid(w, wParam)) return err;
        return (LRESULT)w.Items[(size_t)wParam].Text.size();
    case ListOp::GetData:
        if (!Valid(w, wParam)) return err;
        // The stored value is returned as it is, so one that equals err cannot be told from a
        // failure.
        return w.Items[(size_t)wParam].Data;
    case ListOp::SetData:
        if (!Valid(w, wParam)) return err;
        w.Items[(size_t)wParam].Data = lParam;
        return 0;
    case ListOp::Find:
    case ListOp::FindExact:
    case ListOp::Select: {
        if (lParam == 0) return err;
        // Select searches by the beginning of the text, like Find; only FindExact compares whole
        // items.
        int found = FindItem(w, wParam, NbkWideOrEmpty((LPCWSTR)lParam), op == ListOp::FindExact);
        if (found < 0) return err;
        // Without a match the function has already returned, so the earlier selection stays.
        if (op == ListOp::Select) w.Selection = found;
        return found;
    }
    case ListOp::None:
        break;
    }
    return err;
}

}  // namespace

LRESULT CALLBACK NbkListBoxProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    ListOp op = ListBoxOp(message);
    if (op == ListOp::None) return DefWindowProcW(hWnd, message, wParam, lParam);
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    // Without a record sorted is just false, and ListMessage then finds no window either and
    // returns LB_ERR.
    bool sorted = window != nullptr && (window->Style & LBS_SORT) != 0;
    return ListMessage(hWnd, op, wParam, lParam, sorted, LB_ERR);
}

LRESULT CALLBACK NbkComboBoxProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) return 0;
    // A drop-down list shows its selected item as its text.
    bool dropList = (window->Style & 0x3) == CBS_DROPDOWNLIST;
    // The text comes from the selected item, not from the window's own text, and is empty when
    // nothing is selected. Other combo box styles go on to the handling below.
    if (dropList && (message == WM_GETTEXT || message == WM_GETTEXTLENGTH)) {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        std::u16string text = window->Selection >= 0 ? window->Items[(size_t)window->Selection].Text : u"";
        if (message == WM_GETTEXTLENGTH) return (LRESULT)text.size();
        return NbkCopyText(text, (LPWSTR)lParam, (int)wParam);
    }
    // No open list is modelled, so the box always reports itself closed and a request to open it
    // does nothing.
    if (message == CB_GETDROPPEDSTATE || message == CB_SHOWDROPDOWN) return 0;
    ListOp op = ComboBoxOp(message);
    if (op == ListOp::None) return DefWindowProcW(hWnd, message, wParam, lParam);
    return ListMessage(hWnd, op, wParam, lParam, (window->Style & CBS_SORT) != 0, CB_ERR);
}
