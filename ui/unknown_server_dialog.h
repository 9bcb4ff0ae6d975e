// The unknown-server dialog (template 106): the certificates the server sent
// as a tree marked trusted or not, View, Install selected, Install whole
// chain, and acceptance once everything is trusted.
#pragma once

#include "method/eap_session.h"
#include "platform/win32.h"

// Opens the dialog (template 106) owned by `owner`; its result, 0 when it
// cannot be opened.
INT_PTR OpenUnknownServerDialog(HWND owner, EapSession* context);

// Context: the interactive-UI context, its Profile pointing at the profile
// loaded for this call. Ends with 1 when the user accepts the server and 0
// on cancel.
INT_PTR CALLBACK UnknownServerDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Rebuilds the tree, the last certificate sent at the top and the server's
// own at the bottom, and enables the accept button when every certificate is
// shown and trusted; it never disables it. 0, or ERROR_NOT_ENOUGH_MEMORY when
// the tree cannot be emptied.
DWORD FillChainTree(HWND dialog, EapSession* context);
