// Tabs and pages of the tabbed containers.
#include "ui/tabbed_container.h"

#include "method/module_state.h"

namespace {

// Keeps the pages of a tab control in step with its selection. Page i belongs to tab i, so callers
// must pass the windows in the order in which the tabs were inserted.
constexpr int kTitleChars = 520;

}  // namespace

void InsertContainerTab(HWND tabControl, int index, UINT titleId) {
    WCHAR title[kTitleChars] = {};
    LoadStringW(ResourceInstance, titleId, title, kTitleChars);
    TCITEMW tab = {};
    tab.mask = TCIF_TEXT | TCIF_IMAGE;
    // An image index of -1 gives the tab no icon.
    tab.iImage = -1;
    tab.pszText = title;
    SendMessageW(tabControl, TCM_INSERTITEMW, (WPARAM)index, (LPARAM)&tab);
}

void PlaceContainerPages(const HWND* pages, int count) {
    for (int i = 0; i < count; ++i)
        SetWindowPos(pages[i], nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | (i == 0 ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

void ShowSelectedPage(HWND tabControl, const HWND* pages, int count) {
    LRESULT selected = SendMessageW(tabControl, TCM_GETCURSEL, 0, 0);
    // Having no selected tab yields -1, which is caught here before it could index `pages`.
    if (selected < 0 || selected >= count) return;
    for (int i = 0; i < count; ++i) ShowWindow(pages[i], SW_HIDE);
    ShowWindow(pages[selected], SW_SHOWNORMAL);
}

void ForwardOkToPages(const HWND* pages, int count) {
    // SendMessageW returns only after the page has handled the message.
    for (int i = 0; i < count; ++i) SendMessageW(pages[i], WM_COMMAND, IDOK, 0);
}

DWORD WindowToSlot(HWND window) {
    return (DWORD)(ULONG_PTR)window;
}

HWND SlotToWindow(DWORD slot) {
    return (HWND)(ULONG_PTR)slot;
}
