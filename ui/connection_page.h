// The connection page (template 114): the outer identity and whether a TLS
// session may be resumed.
#pragma once

#include "platform/win32.h"

// Page of the profile properties dialog; context: the ProfileData record.
INT_PTR CALLBACK ConnectionPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
