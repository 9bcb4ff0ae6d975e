// The credentials prompt (template 104): user name, password and domain
// into a UserData block, and whether to save them after a success.
#pragma once

#include "platform/win32.h"

// Context: the UserData block. Ends with 1 on OK and 0 on cancel.
INT_PTR CALLBACK CredentialsDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
