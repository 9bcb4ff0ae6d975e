// Opening, framing and the context of the module's dialogs.
#include "ui/dialog_host.h"

#include "base/text_field.h"
#include "method/module_state.h"

namespace {

// Builds dialogs from templates in ResourceInstance and gives their procedures a common way to
// reach their data. The opener's context travels as the lParam of WM_INITDIALOG; the procedure
// stores it in the window's user data and reads it back for later messages. The copy helpers move
// text between controls and fixed-size fields, which may be full and lack a terminator.
constexpr DWORD kFramingFlags = SHIDIF_DONEBUTTON | SHIDIF_SIZEDLGFULLSCREEN | SHIDIF_SIPDOWN;
constexpr int kMessageChars = 256;

// The returned pointer belongs to the loaded module and stays valid while that is loaded, so
// callers do not free it.
const DLGTEMPLATE* FindTemplate(WORD templateId) {
    HRSRC found = FindResourceW(ResourceInstance, MAKEINTRESOURCEW(templateId), RT_DIALOG);
    if (found == nullptr) return nullptr;
    HGLOBAL loaded = LoadResource(ResourceInstance, found);
    if (loaded == nullptr) return nullptr;
    return (const DLGTEMPLATE*)LockResource(loaded);
}

}  // namespace

INT_PTR OpenModalDialog(WORD templateId, HWND owner, DLGPROC proc, void* context) {
    const DLGTEMPLATE* layout = FindTemplate(templateId);
    // No template (no resource module) or no dialog: nothing was accepted.
    if (layout == nullptr) return 0;
    INT_PTR result = DialogBoxIndirectParamW(ResourceInstance, layout, owner, proc, (LPARAM)context);
    // Failure (-1) becomes 0, so callers need only one test: nonzero means accepted.
    return result == -1 ? 0 : result;
}

// The page's WM_INITDIALOG has already run with `context` when this returns.
HWND OpenDialogPage(WORD templateId, HWND container, DLGPROC proc, void* context) {
    const DLGTEMPLATE* layout = FindTemplate(templateId);
    if (layout == nullptr) return nullptr;
    return CreateDialogIndirectParamW(ResourceInstance, layout, container, proc, (LPARAM)context);
}

HWND CreateEmptyMenuBar(HWND dialog) {
    SHMENUBARINFO bar = {};
    bar.cbSize = sizeof(bar);
    bar.hwndParent = dialog;
    bar.dwFlags = SHCMBF_EMPTYBAR;
    bar.nToolBarId = 0;
    bar.hInstRes = ResourceInstance;
    bar.nBmpId = 0;
    bar.cBmpImages = 0;
    bar.clrBk = 0;
    if (!SHCreateMenuBar(&bar)) return nullptr;
    return bar.hwndMB;
}

void FrameTopLevelDialog(HWND dialog) {
    SHINITDLGINFO framing = {};
    framing.dwMask = SHIDIM_FLAGS;
    framing.hDlg = dialog;
    framing.dwFlags = kFramingFlags;
    SHInitDialog(&framing);
    CreateEmptyMenuBar(dialog);
}

void StoreDialogContext(HWND dialog, void* context) {
    SetWindowLongPtrW(dialog, GWLP_USERDATA, (LONG_PTR)context);
}

// Null until StoreDialogContext has run, since a window's user data starts as zero; messages that
// arrive during WM_INITDIALOG can see that.
void* DialogContext(HWND dialog) {
    return (void*)GetWindowLongPtrW(dialog, GWLP_USERDATA);
}

int ShowMessageBox(HWND owner, UINT textId, UINT captionId, UINT style) {
    WCHAR text[kMessageChars] = {};
    WCHAR caption[kMessageChars] = {};
    // A string that cannot be loaded leaves its zeroed buffer, so the box still opens with that
    // text empty.
    LoadStringW(ResourceInstance, textId, text, kMessageChars);
    LoadStringW(ResourceInstance, captionId, caption, kMessageChars);
    return MessageBoxW(owner, text, caption, style);
}

UINT CopyControlText(HWND dialog, int controlId, WCHAR* field, int capacity) {
    // Clearing the whole field first leaves no tail of a longer earlier text behind the new
    // terminator.
    for (int i = 0; i < capacity; ++i) field[i] = 0;
    return GetDlgItemTextW(dialog, controlId, field, capacity);
}

void CopyFieldText(WCHAR* text, const WCHAR* field, DWORD capacity) {
    DWORD i = 0;
    // With capacity 4 and an unterminated field "abcd", this loop copies "abc" and the next one
    // writes the final zero.
    for (; i + 1 < capacity && field[i] != 0; ++i) text[i] = field[i];
    for (; i < capacity; ++i) text[i] = 0;
}

void SetControlTextFromField(HWND dialog, int controlId, const WCHAR* field, DWORD capacity) {
    WCHAR text[TEXT_FIELD_CHARS] = {};
    // The smaller of the two sizes bounds both the read from the field and the write to the local
    // buffer.
    CopyFieldText(text, field, capacity < TEXT_FIELD_CHARS ? capacity : TEXT_FIELD_CHARS);
    SetDlgItemTextW(dialog, controlId, text);
}

void EnableControl(HWND dialog, int controlId, bool enable) {
    EnableWindow(GetDlgItem(dialog, controlId), enable ? TRUE : FALSE);
}

bool IsControlChecked(HWND dialog, int controlId) {
    return IsDlgButtonChecked(dialog, controlId) == BST_CHECKED;
}

BOOL TextHoldsAtSign(const WCHAR* text) {
    for (; *text != 0; ++text)
        if (*text == (WCHAR)0x0040) return TRUE;
    return FALSE;
}
