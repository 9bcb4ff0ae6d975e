// What the drivers share: the actions a person can take on a dialog.
#pragma once

#include <string>

#include "window_internal.h"

enum class PersonAction {
    Done,
    NoControl,
    Unavailable,  // disabled or hidden
    WrongKind,
    NoItem,
};

const char* NbkPersonActionText(PersonAction result);

// A control can be used when it and all its parents are visible and enabled.
bool NbkControlUsable(HWND control);
// Descendants of a dialog in reading order (a page's controls after the page).
std::vector<HWND> NbkDialogControls(HWND dialog);
ControlKind NbkControlKind(HWND control);
DWORD NbkControlStyle(HWND control);
std::u16string NbkControlText(HWND control);
std::u16string NbkControlLabel(HWND control);
bool NbkIsCheckBox(HWND control);
bool NbkIsRadioButton(HWND control);
bool NbkIsPushButton(HWND control);
// Items a person can choose in a combo box, list box, tab control or tree
// view, with the one chosen now (-1: none).
std::vector<std::u16string> NbkChoiceItems(HWND control, int* current);

PersonAction NbkPersonTypes(HWND dialog, int controlId, const std::u16string& text);
PersonAction NbkPersonClicks(HWND dialog, int controlId);
// Chooses the first item with this text (ignoring case).
PersonAction NbkPersonSelects(HWND dialog, int controlId, const std::u16string& item);
// Chooses the item at this position of NbkChoiceItems, so that items of the
// same text (two certificates of one name) can each be chosen.
PersonAction NbkPersonSelectsAt(HWND dialog, int controlId, int index);
void NbkPersonCommands(HWND dialog, int command);
// Cancels a dialog; one that refuses to close is ended with 0.
void NbkCancelDialog(HWND dialog);
// The button of a message box that commits to the least.
int NbkSafestAnswer(UINT type);
bool NbkAnswerAllowed(UINT type, int answer);

// The drivers' turns.
void NbkScriptedTurn(HWND dialog);
int NbkScriptedMessageBox(const std::u16string& text, const std::u16string& caption, UINT type);
void NbkConsoleTurn(HWND dialog, int input, int output, bool showNumbers);
void NbkConsoleShowText(const std::string& text, int output);
int NbkConsoleMessageBox(const std::u16string& text, const std::u16string& caption, UINT type, int input,
                         int output);
