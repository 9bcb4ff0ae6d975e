// The configuration dialog (template 101) with its one page, the profile
// manager (template 111), and the name prompt for a new profile (template
// 112).
#pragma once

#include "platform/win32.h"

// Context: the ConnectionData block. The page's window is kept in the
// block's first field while the dialog is open. Ends with 1 on OK.
INT_PTR CALLBACK ConfigDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Context: the same block; on OK the chosen profile's name goes into it.
INT_PTR CALLBACK ProfileManagerPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
// Context: a name buffer of TEXT_FIELD_CHARS characters. A name that is
// empty, holds a backslash or does not fit the buffer is refused with a
// message and the prompt stays open.
INT_PTR CALLBACK NewProfileDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
