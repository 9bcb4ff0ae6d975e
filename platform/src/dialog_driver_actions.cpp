// The actions a person takes on a dialog, shared by every driver.
#include "dialog_driver_internal.h"

namespace {

// Finds the controls of a dialog, reads their state and works them through window messages, as a
// person's hands would. The action functions look a control up by its number, test its kind and
// whether it can be used, then focus it and send messages, and they report the outcome as a
// PersonAction. Window records are read under NbkWindowLock, but messages are sent without holding
// it here, since their handlers may run the dialog's own code.
bool IsDialogWindow(HWND window) {
    std::shared_ptr<Window> record = NbkFindWindowRecord(window);
    return record != nullptr && record->IsDialog;
}

// Depth first: a nested dialog is listed just before its own controls. Children of other controls
// are left out, because the walk goes down only into dialogs.
void CollectControls(HWND parent, std::vector<HWND>* out) {
    for (HWND child : NbkChildWindows(parent)) {
        out->push_back(child);
        if (IsDialogWindow(child)) CollectControls(child, out);
    }
}

}  // namespace

const char* NbkPersonActionText(PersonAction result) {
    switch (result) {
    case PersonAction::Done: return "done";
    case PersonAction::NoControl: return "no such control";
    case PersonAction::Unavailable: return "control is disabled or hidden";
    case PersonAction::WrongKind: return "control does not take this action";
    case PersonAction::NoItem: return "no item with that text";
    }
    return "?";
}

// A control is usable only if it and every window above it are visible and enabled: an enabled box
// on a disabled page is not. A null control would pass, so callers test for null first.
bool NbkControlUsable(HWND control) {
    for (HWND current = control; current != nullptr; current = GetParent(current)) {
        std::shared_ptr<Window> window = NbkFindWindowRecord(current);
        if (window == nullptr) return false;
        std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
        if ((window->Style & (WS_VISIBLE | WS_DISABLED)) != WS_VISIBLE) return false;
        // For a top-level popup GetParent gives the owner, which a modal dialog normally keeps
        // disabled. Going on to it would make the dialog's controls look unusable.
        if (window->Parent == nullptr) break;
    }
    return true;
}

std::vector<HWND> NbkDialogControls(HWND dialog) {
    std::vector<HWND> controls;
    CollectControls(dialog, &controls);
    return controls;
}

// Pages of one dialog may reuse a number, so a visible control wins over a hidden one found
// earlier. The first hidden match is still returned, which lets callers report Unavailable instead
// of NoControl.
NBK_PLATFORM_API HWND NbkFindDialogControl(HWND dialog, int controlId) {
    HWND hidden = nullptr;
    for (HWND control : NbkDialogControls(dialog)) {
        if (IsDialogWindow(control) || GetDlgCtrlID(control) != controlId) continue;
        if (IsWindowVisible(control)) return control;
        if (hidden == nullptr) hidden = control;
    }
    return hidden;
}

ControlKind NbkControlKind(HWND control) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(control);
    return window != nullptr ? window->Kind : ControlKind::Custom;
}

DWORD NbkControlStyle(HWND control) {
    return (DWORD)GetWindowLongW(control, GWL_STYLE);
}

std::u16string NbkControlText(HWND control) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(control);
    if (window == nullptr) return std::u16string();
    int length = GetWindowTextLengthW(control);
    // One extra place for the terminator that GetWindowTextW writes; the resize to the copied
    // length drops it again.
    std::u16string text((size_t)length + 1, u'\0');
    int n = GetWindowTextW(control, (LPWSTR)text.data(), length + 1);
    text.resize((size_t)n);
    return text;
}

std::u16string NbkControlLabel(HWND control) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(control);
    if (window == nullptr) return std::u16string();
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    return window->TemplateLabel;
}

bool NbkIsCheckBox(HWND control) {
    DWORD type = NbkControlStyle(control) & BS_TYPEMASK;
    return NbkControlKind(control) == ControlKind::Button &&
           (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE);
}

bool NbkIsRadioButton(HWND control) {
    DWORD type = NbkControlStyle(control) & BS_TYPEMASK;
    return NbkControlKind(control) == ControlKind::Button && (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON);
}

bool NbkIsPushButton(HWND control) {
    DWORD type = NbkControlStyle(control) & BS_TYPEMASK;
    return NbkControlKind(control) == ControlKind::Button && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON);
}

// Returns the item texts in order and sets *current to the selected position, or -1 when the
// control is gone or holds no choices.
std::vector<std::u16string> NbkChoiceItems(HWND control, int* current) {
    *current = -1;
    std::vector<std::u16string> items;
    std::shared_ptr<Window> window = NbkFindWindowRecord(control);
    if (window == nullptr) return items;
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    switch (window->Kind) {
    case ControlKind::ComboBox:
    case ControlKind::ListBox:
        for (const ListItem& item : window->Items) items.push_back(item.Text);
        *current = window->Selection;
        break;
    case ControlKind::Tab:
        for (const TabItem& tab : window->Tabs) items.push_back(tab.Text);
        *current = window->Selection;
        break;
    case ControlKind::Tree:
        for (size_t i = 0; i < window->TreeItems.size(); ++i) {
            items.push_back(window->TreeItems[i].Text);
            // The caret is stored as an item id, not a position: with ids 7, 9 and 12 and the
            // caret on 9, *current becomes 1.
            if (window->TreeItems[i].Id == window->TreeCaret) *current = (int)i;
        }
        break;
    default:
        break;
    }
    return items;
}

PersonAction NbkPersonTypes(HWND dialog, int controlId, const std::u16string& text) {
    HWND control = NbkFindDialogControl(dialog, controlId);
    if (control == nullptr) return PersonAction::NoControl;
    if (NbkControlKind(control) != ControlKind::Edit) return PersonAction::WrongKind;
    if (!NbkControlUsable(control) || (NbkControlStyle(control) & ES_READONLY) != 0) return PersonAction::Unavailable;
    SetFocus(control);
    // Select all and delete, then one keystroke per character.
    if (GetWindowTextLengthW(control) > 0) {
        SendMessageW(control, WM_SETTEXT, 0, (LPARAM)u"");
        // WM_SETTEXT leaves an edit control marked as unmodified. A person's deletion counts as a
        // change, and with an empty text no keystroke follows to mark it.
        SendMessageW(control, EM_SETMODIFY, TRUE, 0);
    }
    for (char16_t c : text) SendMessageW(control, WM_CHAR, (WPARAM)c, 1);
    return PersonAction::Done;
}

PersonAction NbkPersonClicks(HWND dialog, int controlId) {
    HWND control = NbkFindDialogControl(dialog, controlId);
    if (control == nullptr) return PersonAction::NoControl;
    if (NbkControlKind(control) != ControlKind::Button) return PersonAction::WrongKind;
    if (!NbkControlUsable(control)) return PersonAction::Unavailable;
    SetFocus(control);
    SendMessageW(control, BM_CLICK, 0, 0);
    return PersonAction::Done;
}

namespace {
bool IsChoice(ControlKind kind) {
    return kind == ControlKind::ComboBox || kind == ControlKind::ListBox || kind == ControlKind::Tab ||
           kind == ControlKind::Tree;
}
}  // namespace

// Picks the first item whose text matches, ignoring case, so later duplicates can be reached only
// by index through NbkPersonSelectsAt.
PersonAction NbkPersonSelects(HWND dialog, int controlId, const std::u16string& item) {
    HWND control = NbkFindDialogControl(dialog, controlId);
    if (control == nullptr) return PersonAction::NoControl;
    if (!NbkControlUsable(control)) return PersonAction::Unavailable;
    int current = -1;
    std::vector<std::u16string> items = NbkChoiceItems(control, &current);
    int index = -1;
    for (size_t i = 0; i < items.size() && index < 0; ++i)
        if (NbkTextEqualsIgnoreCase(items[i], item)) index = (int)i;
    ControlKind kind = NbkControlKind(control);
    // Tested before the index: a control without items to choose gives WrongKind, not NoItem.
    if (!IsChoice(kind)) return PersonAction::WrongKind;
    if (index < 0) return PersonAction::NoItem;
    return NbkPersonSelectsAt(dialog, controlId, index);
}

// The index counts from 0. Done means the action was carried out, not that the dialog accepted it:
// a parent that refuses a tab change still yields Done.
PersonAction NbkPersonSelectsAt(HWND dialog, int controlId, int index) {
    HWND control = NbkFindDialogControl(dialog, controlId);
    if (control == nullptr) return PersonAction::NoControl;
    if (!NbkControlUsable(control)) return PersonAction::Unavailable;
    ControlKind kind = NbkControlKind(control);
    if (!IsChoice(kind)) return PersonAction::WrongKind;
    int current = -1;
    if (index < 0 || (size_t)index >= NbkChoiceItems(control, &current).size()) return PersonAction::NoItem;
    SetFocus(control);
    switch (kind) {
    case ControlKind::ComboBox:
        SendMessageW(control, CB_SETCURSEL, (WPARAM)index, 0);
        // Setting the selection by message does not notify the parent, as a person's choice would.
        // The notice comes after the change, so a handler that reads the selection finds the new
        // one.
        NbkNotifyParent(control, CBN_SELCHANGE);
        break;
    case ControlKind::ListBox:
        SendMessageW(control, LB_SETCURSEL, (WPARAM)index, 0);
        if ((NbkControlStyle(control) & LBS_NOTIFY) != 0) NbkNotifyParent(control, LBN_SELCHANGE);
        break;
    case ControlKind::Tab:
        if (NbkNotifyParentHeader(control, TCN_SELCHANGING) != 0) break;  // the parent refused
        SendMessageW(control, TCM_SETCURSEL, (WPARAM)index, 0);
        NbkNotifyParentHeader(control, TCN_SELCHANGE);
        break;
    case ControlKind::Tree: {
        std::shared_ptr<Window> window = NbkFindWindowRecord(control);
        DWORD id = 0;
        {
            // The braces end the lock before the message below is sent. The index is tested again
            // because the tree may have changed since the items were counted.
            std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
            if ((size_t)index < window->TreeItems.size()) id = window->TreeItems[(size_t)index].Id;
        }
        SendMessageW(control, TVM_SELECTITEM, TVGN_CARET, (LPARAM)(ULONG_PTR)id);
        break;
    }
    default:
        break;
    }
    return PersonAction::Done;
}

// Sends the command straight to the dialog, so OK or Cancel works even where no such button
// exists; the handle passed is then null.
void NbkPersonCommands(HWND dialog, int command) {
    HWND button = GetDlgItem(dialog, command);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), (LPARAM)button);
}

void NbkCancelDialog(HWND dialog) {
    NbkPersonCommands(dialog, IDCANCEL);
    std::shared_ptr<Window> window = NbkFindWindowRecord(dialog);
    // The dialog's own Cancel handling goes first. If it leaves the dialog open, the dialog is
    // ended with result 0, so cancelling cannot loop.
    if (window != nullptr && !window->Ended) EndDialog(dialog, 0);
}

// Prefers Cancel, then Abort or No; a box with only OK gets IDOK. The mask drops icon and
// default-button flags, so MB_YESNO | MB_ICONWARNING still gives IDNO.
int NbkSafestAnswer(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL:
        return IDCANCEL;
    case MB_ABORTRETRYIGNORE:
        return IDABORT;
    case MB_YESNO:
        return IDNO;
    default:
        return IDOK;
    }
}

// Tells whether a box of this type has the button for the answer; a type not listed accepts none.
bool NbkAnswerAllowed(UINT type, int answer) {
    switch (type & MB_TYPEMASK) {
    case MB_OK: return answer == IDOK;
    case MB_OKCANCEL: return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE: return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL: return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO: return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL: return answer == IDRETRY || answer == IDCANCEL;
    default: return false;
    }
}
