// The user account page (template 105): the profile's stored credentials,
// or asking for them at connect time. The stored password is never put into
// a control: a placeholder stands for it, and only an edit of the password
// box replaces it.
#pragma once

#include "platform/win32.h"

// Page of the profile properties dialog; context: the ProfileData record.
INT_PTR CALLBACK UserAccountPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
