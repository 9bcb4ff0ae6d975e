// The authentication method page (template 108): PAP or an inner EAP method
// among those registered on the device, and that method's own configuration
// dialog.
#pragma once

#include "platform/win32.h"

// Page of the profile properties dialog; context: the ProfileData record.
// A configuration the inner method returns is stored for the profile at
// once, whatever becomes of the properties dialog.
INT_PTR CALLBACK AuthMethodPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
