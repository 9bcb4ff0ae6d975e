// The profile properties dialog (template 110): four tabbed pages over one
// ProfileData record, and the Advanced server checks (template 113). Nothing
// here touches the registry; the opener saves the record on OK.
#pragma once

#include "platform/win32.h"

// Context: the ProfileData record. The page windows are kept in its
// PageWindows slots 0 to 3 while the dialog is open. Ends with 1 on OK, after
// every page has copied its controls into the record.
INT_PTR CALLBACK ProfilePropertiesDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Context: the same record. Ends with 1 on OK.
INT_PTR CALLBACK AdvancedDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
