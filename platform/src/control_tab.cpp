// The tab control: titled tabs and one current selection. Only the user's
// choice (through a driver) raises TCN_SELCHANGING and TCN_SELCHANGE.
#include "window_internal.h"

namespace {

// Answers tab messages from two fields of the window record: the list Tabs and the index
// Selection, where -1 means no tab is selected. The window procedure finds the record, takes the
// window lock and then reads or edits both fields, so a change to Tabs and the matching change to
// Selection appear as one step. Inserting and deleting renumber the tabs, and Selection is moved
// along with them.
bool Valid(const Window& window, WPARAM index) {
    return (INT_PTR)index >= 0 && (size_t)index < window.Tabs.size();
}

// Copies the fields named in the mask; the others keep their old value, or the TabItem default for
// a new tab.
void Apply(TabItem& tab, const TCITEMW& item) {
    if ((item.mask & TCIF_TEXT) != 0) tab.Text = NbkWideOrEmpty(item.pszText);
    if ((item.mask & TCIF_IMAGE) != 0) tab.Image = item.iImage;
    if ((item.mask & TCIF_PARAM) != 0) tab.Param = item.lParam;
}

}  // namespace

LRESULT CALLBACK NbkTabControlProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) return 0;
    std::unique_lock<std::recursive_mutex> guard(NbkWindowLock());
    Window& w = *window;
    switch (message) {
    case TCM_INSERTITEMW: {
        const TCITEMW* item = (const TCITEMW*)lParam;
        if (item == nullptr || (INT_PTR)wParam < 0) return -1;
        // An index past the end appends: with 3 tabs, index 10 becomes 3, which is also the value
        // returned.
        size_t at = (size_t)wParam > w.Tabs.size() ? w.Tabs.size() : (size_t)wParam;
        TabItem tab;
        Apply(tab, *item);
        w.Tabs.insert(w.Tabs.begin() + (long)at, tab);
        // With nothing selected, tab 0 becomes current wherever the new one went. Otherwise the
        // selection follows its tab: with tab 1 current, an insertion at 0 makes it 2.
        if (w.Selection < 0)
            w.Selection = 0;
        else if ((size_t)w.Selection >= at && w.Tabs.size() > 1)
            ++w.Selection;
        return (LRESULT)at;
    }
    case TCM_SETITEMW: {
        const TCITEMW* item = (const TCITEMW*)lParam;
        if (item == nullptr || !Valid(w, wParam)) return FALSE;
        Apply(w.Tabs[(size_t)wParam], *item);
        return TRUE;
    }
    case TCM_GETITEMW: {
        TCITEMW* item = (TCITEMW*)lParam;
        if (item == nullptr || !Valid(w, wParam)) return FALSE;
        const TabItem& tab = w.Tabs[(size_t)wParam];
        if ((item->mask & TCIF_TEXT) != 0) NbkCopyText(tab.Text, item->pszText, item->cchTextMax);
        if ((item->mask & TCIF_IMAGE) != 0) item->iImage = tab.Image;
        if ((item->mask & TCIF_PARAM) != 0) item->lParam = tab.Param;
        return TRUE;
    }
    case TCM_GETITEMCOUNT:
        return (LRESULT)w.Tabs.size();
    case TCM_DELETEITEM:
        if (!Valid(w, wParam)) return FALSE;
        w.Tabs.erase(w.Tabs.begin() + (long)wParam);
        // Deleting the current tab leaves no selection; deleting an earlier one shifts the index,
        // so 2 becomes 1.
        if (w.Selection == (int)wParam)
            w.Selection = -1;
        else if (w.Selection > (int)wParam)
            --w.Selection;
        return TRUE;
    case TCM_DELETEALLITEMS:
        w.Tabs.clear();
        w.Selection = -1;
        return TRUE;
    case TCM_GETCURSEL:
        return w.Selection;
    case TCM_SETCURSEL: {
        int previous = w.Selection;
        if (!Valid(w, wParam)) return -1;
        w.Selection = (int)wParam;
        return previous;
    }
    default:
        // Default processing runs without this procedure's hold on the window lock.
        guard.unlock();
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}
