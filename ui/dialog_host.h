// What every dialog of the module shares: templates from ResourceInstance,
// the Pocket PC framing, the context kept with the window, and message boxes
// whose texts come from the string table.
#pragma once

#include "platform/win32.h"
#include "ui/dialog_captions.h"

// Opens the modal dialog of template `templateId`; its result, or 0 (as if
// cancelled) when the template cannot be found or the dialog not created.
INT_PTR OpenModalDialog(WORD templateId, HWND owner, DLGPROC proc, void* context);
// Creates a page of a tabbed container; null when it cannot be created.
HWND OpenDialogPage(WORD templateId, HWND container, DLGPROC proc, void* context);

// Full-screen dialog with a Done button and the keyboard down, then an empty
// menu bar. Every top-level dialog does this in WM_INITDIALOG; pages do not.
void FrameTopLevelDialog(HWND dialog);
// The Pocket PC menu bar without commands; null when it cannot be made.
HWND CreateEmptyMenuBar(HWND dialog);

// The opener's context, kept with the dialog for its later messages.
void StoreDialogContext(HWND dialog, void* context);
void* DialogContext(HWND dialog);

// A message box with text and caption from the string table, owned by `owner`.
int ShowMessageBox(HWND owner, UINT textId, UINT captionId, UINT style);

// Clears a text field of `capacity` characters and copies the control's text
// into it (at most capacity - 1 characters and the terminator); returns the
// characters copied.
UINT CopyControlText(HWND dialog, int controlId, WCHAR* field, int capacity);
// Puts a text field of `capacity` characters into a control, never reading
// past the field (a stored field may lack its terminator).
void SetControlTextFromField(HWND dialog, int controlId, const WCHAR* field, DWORD capacity);
// Copies a text field into `text` (capacity characters), terminated.
void CopyFieldText(WCHAR* text, const WCHAR* field, DWORD capacity);
void EnableControl(HWND dialog, int controlId, bool enable);
bool IsControlChecked(HWND dialog, int controlId);
// TRUE when the text holds the at sign, which makes a user name carry its
// own realm.
BOOL TextHoldsAtSign(const WCHAR* text);
