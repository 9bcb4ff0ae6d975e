// Push buttons, check boxes and radio buttons.
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// Handles the messages of buttons and the dialog calls built on them. The check state and the
// style live in the window record and are read and changed under the window lock. A click first
// updates the state of the automatic types and then notifies the parent, outside the click's own
// locked section. The dialog calls go through BM_SETCHECK and BM_GETCHECK, so the same rules on
// valid states apply to them.
DWORD ButtonType(const Window& window) {
    return window.Style & BS_TYPEMASK;
}

bool Checkable(DWORD type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
           type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

// The siblings of a control that form its group: from the nearest control at
// or before it that starts a group (WS_GROUP) up to the next one that does.
std::vector<HWND> GroupOf(HWND control, HWND parent) {
    std::vector<HWND> siblings = NbkChildWindows(parent);
    size_t index = 0;
    while (index < siblings.size() && siblings[index] != control) ++index;
    // A control that is not among the parent's children has no group, so a click then changes no
    // radio button.
    if (index == siblings.size()) return {};
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    auto startsGroup = [](HWND handle) {
        std::shared_ptr<Window> window = NbkFindWindowRecord(handle);
        return window != nullptr && (window->Style & WS_GROUP) != 0;
    };
    // Example: for siblings A B C D E with WS_GROUP on A and D, a click on C starts at index 2 and
    // walks back to 0; last stops at 3, so the group is A B C. Without any WS_GROUP the walk stops
    // at the first sibling.
    size_t first = index;
    while (first > 0 && !startsGroup(siblings[first])) --first;
    // Starts behind the control, so its own WS_GROUP does not end the group at once.
    size_t last = index + 1;
    while (last < siblings.size() && !startsGroup(siblings[last])) ++last;
    return std::vector<HWND>(siblings.begin() + (long)first, siblings.begin() + (long)last);
}

void ClickAutoRadio(HWND control, HWND parent) {
    for (HWND member : GroupOf(control, parent)) {
        std::shared_ptr<Window> window = NbkFindWindowRecord(member);
        // A group may also contain other kinds of control, and windows that have gone since the
        // list was taken; both are passed over.
        if (window == nullptr || window->Kind != ControlKind::Button) continue;
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        if (ButtonType(*window) != BS_AUTORADIOBUTTON) continue;
        // One pass checks the clicked button and clears the other automatic radio buttons of its
        // group.
        window->CheckState = member == control ? BST_CHECKED : BST_UNCHECKED;
    }
}

}  // namespace

LRESULT CALLBACK NbkButtonProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The shared pointer keeps the record alive to the end of the message, even if the parent
    // destroys the window when notified.
    std::shared_ptr<Window> window = NbkFindWindowRecord(hWnd);
    if (window == nullptr) return 0;
    switch (message) {
    // Both messages give just the check state, and 0 for types that cannot be checked.
    case BM_GETCHECK:
    case BM_GETSTATE: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        return Checkable(ButtonType(*window)) ? (LRESULT)window->CheckState : 0;
    }
    case BM_SETCHECK: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        DWORD type = ButtonType(*window);
        if (!Checkable(type)) return 0;
        UINT state = (UINT)wParam;
        // Only the three-state types can be indeterminate. On a plain check box 2 becomes checked,
        // and a value above 2 becomes checked for every checkable type.
        if (state == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) state = BST_CHECKED;
        if (state > BST_INDETERMINATE) state = BST_CHECKED;
        window->CheckState = state;
        return 0;
    }
    case BM_SETSTYLE: {
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        // Only the low 16 bits are replaced. The window styles in the upper half, WS_GROUP among
        // them, stay as they are.
        window->Style = (window->Style & ~(DWORD)0xFFFF) | (DWORD)(wParam & 0xFFFF);
        return 0;
    }
    case BM_CLICK: {
        if (!IsWindowEnabled(hWnd)) return 0;
        DWORD type;
        HWND parent;
        {
            std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
            type = ButtonType(*window);
            parent = window->Parent;
            if (type == BS_AUTOCHECKBOX) window->CheckState = window->CheckState == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            // Goes round from unchecked to checked to indeterminate and back: 0, 1, 2, 0.
            if (type == BS_AUTO3STATE) window->CheckState = (window->CheckState + 1) % 3;
        }
        if (type == BS_AUTORADIOBUTTON && parent != nullptr) ClickAutoRadio(hWnd, parent);
        // Sent after the state has changed, so a parent that asks for it sees the new value. Types
        // that are not automatic get only this notice, and their state is left to the program.
        NbkNotifyParent(hWnd, BN_CLICKED);
        return 0;
    }
    default:
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

NBK_PLATFORM_API BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    HWND button = GetDlgItem(hDlg, nIDButton);
    if (button == nullptr) return FALSE;
    SendMessageW(button, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

NBK_PLATFORM_API UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    HWND button = GetDlgItem(hDlg, nIDButton);
    return button == nullptr ? 0 : (UINT)SendMessageW(button, BM_GETCHECK, 0, 0);
}

NBK_PLATFORM_API BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton,
                                              int nIDCheckButton) {
    // Visits every child, but changes only those with an id in the range. If nIDCheckButton lies
    // outside it, all buttons in the range are cleared.
    for (HWND child : NbkChildWindows(hDlg)) {
        int id = GetDlgCtrlID(child);
        if (id < nIDFirstButton || id > nIDLastButton) continue;
        SendMessageW(child, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}
