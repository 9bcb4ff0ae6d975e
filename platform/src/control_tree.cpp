// The tree view: items under items, in insertion order among siblings, with
// text, images, a parameter, expanded state and one caret (selection).
#include <algorithm>

#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// Keeps a tree as one flat list, TreeItems, in which each item names its parent by id and the
// order of entries with the same parent is their sibling order. The window procedure turns handles
// into ids, and the helpers turn ids into positions by searching the list under the window lock.
// Positions and references go stale once the list changes, so ids are what gets kept between
// steps. Id 0 stands for the root as a parent and for no item as a result or caret.
DWORD g_nextItem = 0x00020000;

HTREEITEM HandleOf(DWORD id) {
    return (HTREEITEM)(ULONG_PTR)id;
}

// The TVI_ constants and null become 0. A value too wide for a DWORD becomes 0xFFFFFFFF instead of
// being cut: 0x100020000 would otherwise turn into 0x00020000, the first id given out. Ids are
// multiples of 4, so 0xFFFFFFFF matches no item.
DWORD IdOf(HTREEITEM item) {
    if (item == nullptr || item == TVI_ROOT || item == TVI_FIRST || item == TVI_LAST || item == TVI_SORT) return 0;
    ULONG_PTR value = (ULONG_PTR)item;
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)value;
}

long IndexOf(const Window& w, DWORD id) {
    for (size_t i = 0; i < w.TreeItems.size(); ++i)
        if (w.TreeItems[i].Id == id) return (long)i;
    return -1;
}

// Returns ids in sibling order, as a copy that stays usable while the caller edits TreeItems.
// Parent 0 gives the top-level items.
std::vector<DWORD> ChildrenOf(const Window& w, DWORD parent) {
    std::vector<DWORD> children;
    for (const TreeItem& item : w.TreeItems)
        if (item.Parent == parent) children.push_back(item.Id);
    return children;
}

void DeleteSubtree(Window& w, DWORD id) {
    // Children go first, and the item's own position is looked up only afterwards, since each
    // erase shifts the entries behind it.
    for (DWORD child : ChildrenOf(w, id)) DeleteSubtree(w, child);
    long index = IndexOf(w, id);
    if (index >= 0) w.TreeItems.erase(w.TreeItems.begin() + index);
    // This also runs for descendants, so the caret is dropped when it lies anywhere in the deleted
    // subtree.
    if (w.TreeCaret == id) w.TreeCaret = 0;
}

void Apply(TreeItem& item, const TVITEMW& source) {
    if ((source.mask & TVIF_TEXT) != 0) item.Text = NbkWideOrEmpty(source.pszText);
    if ((source.mask & TVIF_IMAGE) != 0) item.Image = source.iImage;
    if ((source.mask & TVIF_SELECTEDIMAGE) != 0) item.SelectedImage = source.iSelectedImage;
    if ((source.mask & TVIF_PARAM) != 0) item.Param = source.lParam;
    // Only the bits in stateMask change: a State of 0x22 with mask 0x20 and state 0 becomes 0x02.
    if ((source.mask & TVIF_STATE) != 0)
        item.State = (item.State & ~source.stateMask) | (source.state & source.stateMask);
    if ((source.mask & TVIF_CHILDREN) != 0) item.Children = source.cChildren;
}

// Steps among the items with the same parent, 1 forward or -1 back; going past either end, or an
// unknown id, gives 0.
DWORD Sibling(const Window& w, DWORD id, int step) {
    long index = IndexOf(w, id);
    if (index < 0) return 0;
    std::vector<DWORD> siblings = ChildrenOf(w, w.TreeItems[(size_t)index].Parent);
    auto it = std::find(siblings.begin(), siblings.end(), id);
    long at = (long)(it - siblings.begin()) + step;
    return at >= 0 && at < (long)siblings.size() ? siblings[(size_t)at] : 0;
}

// The next item a person sees below `id`: its first child when expanded,
// else the next sibling of it or of the nearest ancestor that has one.
DWORD NextVisible(const Window& w, DWORD id) {
    long index = IndexOf(w, id);
    if (index < 0) return 0;
    // An expanded item without children falls through to the search for a sibling.
    if ((w.TreeItems[(size_t)index].State & TVIS_EXPANDED) != 0) {
        std::vector<DWORD> children = ChildrenOf(w, id);
        if (!children.empty()) return children.front();
    }
    // Climbs until a level has a following sibling. If A holds A1 as its last child and B follows
    // A, then A1 has no next sibling, the loop moves to A and returns B. Reaching parent 0 means
    // that nothing lies below.
    for (DWORD current = id; current != 0;) {
        DWORD next = Sibling(w, current, 1);
        if (next != 0) return next;
        long at = IndexOf(w, current);
        current = at < 0 ? 0 : w.TreeItems[(size_t)at].Parent;
    }
    return 0;
}

DWORD NextItem(const Window& w, UINT flag, DWORD id) {
    switch (flag) {
    case TVGN_ROOT:
    // No scroll position is considered, so the first visible item is simply the first top-level
    // one.
    case TVGN_FIRSTVISIBLE: {
        std::vector<DWORD> roots = ChildrenOf(w, 0);
        return roots.empty() ? 0 : roots.front();
    }
    case TVGN_NEXT:
        return Sibling(w, id, 1);
    case TVGN_PREVIOUS:
        return Sibling(w, id, -1);
    case TVGN_PARENT: {
        long index = IndexOf(w, id);
        return index < 0 ? 0 : w.TreeItems[(size_t)index].Parent;
    }
    case TVGN_CHILD: {
        // Id 0, from a null handle or TVI_ROOT, is let through and yields the first top-level
        // item.
        if (id != 0 && IndexOf(w, id) < 0) return 0;
        std::vector<DWORD> children = ChildrenOf(w, id);
        return children.empty() ? 0 : children.front();
    }
    case TVGN_NEXTVISIBLE:
        return NextVisible(w, id);
    case TVGN_CARET:
        return w.TreeCaret;
    default:
        return 0;
    }
}

}  // namespace

LRESULT CALLBACK NbkTreeViewProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) return 0;
    std::unique_lock<std::recursive_mutex> guard(NbkWindowLock());
    Window& w = *window;
    switch (message) {
    case TVM_INSERTITEMW: {
        const TVINSERTSTRUCTW* insert = (const TVINSERTSTRUCTW*)lParam;
        if (insert == nullptr) return 0;
        DWORD parent = IdOf(insert->hParent);
        if (parent != 0 && IndexOf(w, parent) < 0) return 0;
        TreeItem item;
        // The counter is shared by all tree windows and guarded by the window lock; a deleted
        // item's id is not put back for reuse.
        item.Id = g_nextItem;
        g_nextItem += 4;
        item.Parent = parent;
        // The text has to be in place before the TVI_SORT comparison below reads it.
        Apply(item, insert->item);
        std::vector<DWORD> siblings = ChildrenOf(w, parent);
        // The end of the list is the default and makes the item the last sibling. It also serves
        // TVI_LAST, a null hInsertAfter and an hInsertAfter that is not a child of this parent.
        long at = (long)w.TreeItems.size();
        if (insert->hInsertAfter == TVI_FIRST) {
            if (!siblings.empty()) at = IndexOf(w, siblings.front());
        } else if (insert->hInsertAfter == TVI_SORT) {
            // Goes before the first sibling whose text compares greater, ignoring case, so equal
            // texts keep insertion order. Existing siblings are not sorted: the result is in order
            // only if they already were.
            for (DWORD sibling : siblings) {
                const TreeItem& other = w.TreeItems[(size_t)IndexOf(w, sibling)];
                if (lstrcmpiW((LPCWSTR)other.Text.c_str(), (LPCWSTR)item.Text.c_str()) > 0) {
                    at = IndexOf(w, sibling);
                    break;
                }
            }
        } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter != nullptr) {
            DWORD after = IdOf(insert->hInsertAfter);
            // Entries of other parents may lie in between without harm: in the list A, A1, B,
            // inserting X after A gives A, X, A1, B, and the top level reads A, X, B.
            if (std::find(siblings.begin(), siblings.end(), after) != siblings.end()) at = IndexOf(w, after) + 1;
        }
        w.TreeItems.insert(w.TreeItems.begin() + at, item);
        return (LRESULT)HandleOf(item.Id);
    }
    case TVM_DELETEITEM: {
        HTREEITEM target = (HTREEITEM)lParam;
        // A null handle empties the tree just as TVI_ROOT does.
        if (target == nullptr || target == TVI_ROOT) {
            w.TreeItems.clear();
            w.TreeCaret = 0;
            return TRUE;
        }
        DWORD id = IdOf(target);
        if (IndexOf(w, id) < 0) return FALSE;
        DeleteSubtree(w, id);
        return TRUE;
    }
    case TVM_GETNEXTITEM: {
        DWORD next = NextItem(w, (UINT)wParam, IdOf((HTREEITEM)lParam));
        return next == 0 ? 0 : (LRESULT)HandleOf(next);
    }
    case TVM_EXPAND: {
        long index = IndexOf(w, IdOf((HTREEITEM)lParam));
        if (index < 0) return FALSE;
        UINT& state = w.TreeItems[(size_t)index].State;
        // The low two bits hold the action; other flags in wParam are ignored. The state changes
        // even for an item without children, and the parent is not notified.
        switch (wParam & 0x3) {
        case TVE_EXPAND: state |= TVIS_EXPANDED; break;
        case TVE_COLLAPSE: state &= ~(UINT)TVIS_EXPANDED; break;
        case TVE_TOGGLE: state ^= TVIS_EXPANDED; break;
        default: return FALSE;
        }
        return TRUE;
    }
    case TVM_GETITEMW: {
        TVITEMW* item = (TVITEMW*)lParam;
        if (item == nullptr) return FALSE;
        long index = IndexOf(w, IdOf(item->hItem));
        if (index < 0) return FALSE;
        const TreeItem& source = w.TreeItems[(size_t)index];
        if ((item->mask & TVIF_TEXT) != 0) NbkCopyText(source.Text, item->pszText, item->cchTextMax);
        if ((item->mask & TVIF_IMAGE) != 0) item->iImage = source.Image;
        if ((item->mask & TVIF_SELECTEDIMAGE) != 0) item->iSelectedImage = source.SelectedImage;
        if ((item->mask & TVIF_PARAM) != 0) item->lParam = source.Param;
        if ((item->mask & TVIF_STATE) != 0) {
            // The selection lives in TreeCaret, so the selected bit is added when the state is
            // read.
            UINT state = source.State | (source.Id == w.TreeCaret ? TVIS_SELECTED : 0);
            item->state = state & item->stateMask;
        }
        // Real children outweigh the stored count; the stored value shows only while the item has
        // none, which lets a program announce children before inserting them.
        if ((item->mask & TVIF_CHILDREN) != 0)
            item->cChildren = ChildrenOf(w, source.Id).empty() ? source.Children : 1;
        return TRUE;
    }
    case TVM_SETITEMW: {
        const TVITEMW* item = (const TVITEMW*)lParam;
        if (item == nullptr) return FALSE;
        long index = IndexOf(w, IdOf(item->hItem));
        if (index < 0) return FALSE;
        Apply(w.TreeItems[(size_t)index], *item);
        return TRUE;
    }
    case TVM_SELECTITEM: {
        if ((wParam & 0xFF) != TVGN_CARET) return FALSE;
        DWORD id = IdOf((HTREEITEM)lParam);
        // Id 0 is accepted and clears the caret.
        if (id != 0 && IndexOf(w, id) < 0) return FALSE;
        DWORD previous = w.TreeCaret;
        w.TreeCaret = id;
        HWND parent = w.Parent;
        int controlId = w.Id;
        // What the notice needs was copied under the lock. The lock is released before sending,
        // because the parent's handler can run for long, call back into this tree or wait for
        // another thread that needs the lock.
        guard.unlock();
        // Selecting the current caret again succeeds without a notice.
        if (parent != nullptr && previous != id) {
            NMTREEVIEWW notice = {};
            notice.hdr = {hWnd, (UINT_PTR)controlId, TVN_SELCHANGEDW};
            notice.action = TVC_UNKNOWN;
            // Only the handles are filled in; the other fields of both items stay zero, so a
            // handler must ask the tree for text or parameter.
            notice.itemOld.hItem = previous == 0 ? nullptr : HandleOf(previous);
            notice.itemNew.hItem = id == 0 ? nullptr : HandleOf(id);
            SendMessageW(parent, WM_NOTIFY, (WPARAM)controlId, (LPARAM)&notice);
        }
        return TRUE;
    }
    case TVM_SETIMAGELIST: {
        HIMAGELIST* slot = wParam == TVSIL_STATE ? &w.TreeStateImages : &w.TreeImages;
        // The replaced list is handed back to the caller and not destroyed here.
        HIMAGELIST previous = *slot;
        *slot = (HIMAGELIST)lParam;
        return (LRESULT)previous;
    }
    case TVM_GETIMAGELIST:
        return (LRESULT)(wParam == TVSIL_STATE ? w.TreeStateImages : w.TreeImages);
    case TVM_GETCOUNT:
        return (LRESULT)w.TreeItems.size();
    default:
        guard.unlock();
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}
