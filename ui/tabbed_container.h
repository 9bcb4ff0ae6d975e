// The tabbed containers (configuration and profile properties dialogs):
// tabs titled from the string table, pages created together, exactly one
// page shown, and OK forwarded to every page in page order.
#pragma once

#include "platform/win32.h"

// Inserts tab `index` with the title of string `titleId`.
void InsertContainerTab(HWND tabControl, int index, UINT titleId);
// Shows the first page and hides the others, each keeping its template's place.
void PlaceContainerPages(const HWND* pages, int count);
// Hides every page and shows the one the tab control has selected (which
// therefore receives WM_SHOWWINDOW with wParam 1). A selection that names no
// page changes nothing.
void ShowSelectedPage(HWND tabControl, const HWND* pages, int count);
// WM_COMMAND(IDOK, 0) to each page in order, each done before the next.
void ForwardOkToPages(const HWND* pages, int count);

// Records keep window handles in 4-byte slots; window handles fit in 32 bits.
DWORD WindowToSlot(HWND window);
HWND SlotToWindow(DWORD slot);
