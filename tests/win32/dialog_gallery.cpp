// Every dialog template of the resource module, shown as Wine's dialog
// manager lays it out, filled with sample data: one picture each, and the
// layout defects found (a control outside its dialog, also once the dialog
// is sized to the screen as the module's dialogs are, or wider than the
// 240-pixel screen, two controls overlapping, text that does not fit).
//
//   nbk_dialog_gallery --check            report defects; exit 1 when any
//   nbk_dialog_gallery --pictures FOLDER  also write FOLDER\dialog-<id>.bmp
//
// Tab containers show their first page, as they open; pages are shown on
// their own too, below a tab strip's height as in their container.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "resources/resource.h"
#include "win32_test_support.h"

namespace {

// CheckLayout holds each control's right edge to this width, so changing it changes both the
// pictures and what counts as a defect.
constexpr int kScreenWidth = 240;
constexpr int kScreenHeight = 320;

struct SampleText {
    int Control;
    const wchar_t* Text;
};

// What a user would see typed in; other edit boxes get a generic text.
const SampleText kSampleTexts[] = {
    {IDC_CRED_USER_NAME, L"alice"},
    {IDC_CRED_PASSWORD, L"wonderland"},
    {IDC_CRED_DOMAIN, L"example.org"},
    {IDC_ACCOUNT_USER_NAME, L"alice"},
    {IDC_ACCOUNT_PASSWORD, L"wonderland"},
    {IDC_ACCOUNT_DOMAIN, L"example.org"},
    {IDC_SERVER_NAME, L".example.org"},
    {IDC_ALTERNATE_IDENTITY, L"guest@example.org"},
    {IDC_NEW_PROFILE_NAME, L"Office"},
};

const wchar_t* const kListSamples[] = {L"Nimbrook Test CA", L"Example Root CA 2026", L"Campus CA"};
const wchar_t* const kComboSamples[] = {L"DEFAULT", L"Office", L"Home"};

// The tab titles and first page of each container, as the module opens them.
struct Container {
    int TabControl;
    std::vector<UINT> Titles;
    WORD FirstPage;
};
const Container kContainers[] = {
    {IDC_CONFIG_TABS, {IDS_TAB_PROFILES}, IDD_PROFILE_MANAGER_PAGE},
    {IDC_PROPERTY_TABS, {IDS_TAB_CONNECTION, IDS_TAB_CERTIFICATES, IDS_TAB_AUTH_METHOD, IDS_TAB_USER_ACCOUNT},
     IDD_CONNECTION_PAGE},
};

HMODULE g_resources = nullptr;
// Filled by Report over the whole run and printed at the end; a single entry is enough for exit
// code 1.
std::vector<std::string> g_findings;

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// The pointer leads into the loaded module, so it needs no freeing but is valid only while
// g_resources stays loaded.
const DLGTEMPLATE* TemplateOf(WORD id) {
    HRSRC found = FindResourceW(g_resources, MAKEINTRESOURCEW(id), RT_DIALOG);
    HGLOBAL loaded = found ? LoadResource(g_resources, found) : nullptr;
    return loaded ? (const DLGTEMPLATE*)LockResource(loaded) : nullptr;
}

// Tells a page from a top-level dialog by WS_CHILD in the template, before any window exists. An
// id without a template counts as no page, since the style is then 0.
bool IsPage(WORD id) {
    const DLGTEMPLATE* layout = TemplateOf(id);
    // A plain DLGTEMPLATE begins with its style. The extended form has version and signature in
    // DWORD 0, the help id in 1, the extended style in 2 and the style in 3, so a second WORD of
    // 0xFFFF decides which place is read.
    DWORD style = layout ? layout->style : 0;
    // DLGTEMPLATEEX keeps its style after the signature and help id.
    if (layout && ((const WORD*)layout)[1] == 0xFFFF) style = ((const DWORD*)layout)[3];
    return (style & WS_CHILD) != 0;
}

void FillControl(HWND control) {
    std::wstring kind = ClassOf(control);
    int id = GetDlgCtrlID(control);
    if (kind == L"Edit") {
        const wchar_t* text = L"sample";
        for (const SampleText& sample : kSampleTexts)
            if (sample.Control == id) text = sample.Text;
        SetWindowTextW(control, text);
    } else if (kind == L"ListBox") {
        for (const wchar_t* item : kListSamples) SendMessageW(control, LB_ADDSTRING, 0, (LPARAM)item);
        SendMessageW(control, LB_SETCURSEL, 0, 0);
    } else if (kind == L"ComboBox") {
        for (const wchar_t* item : kComboSamples) SendMessageW(control, CB_ADDSTRING, 0, (LPARAM)item);
        // Index 1 is Office in an unsorted box; a box that sorts its entries has Home there.
        SendMessageW(control, CB_SETCURSEL, 1, 0);
    } else if (kind == WC_TREEVIEWW) {
        TVINSERTSTRUCTW item = {};
        item.hInsertAfter = TVI_LAST;
        item.item.mask = TVIF_TEXT;
        HTREEITEM parent = TVI_ROOT;
        // Each name goes in under the one before, which gives a chain three levels deep. A parent
        // is expanded only after its child is in, because an item without children has nothing to
        // expand.
        for (const wchar_t* name : {L"Nimbrook Test CA", L"Nimbrook Intermediate", L"radius.example.org"}) {
            item.hParent = parent;
            item.item.pszText = const_cast<wchar_t*>(name);
            HTREEITEM inserted = (HTREEITEM)SendMessageW(control, TVM_INSERTITEMW, 0, (LPARAM)&item);
            if (parent != TVI_ROOT) SendMessageW(control, TVM_EXPAND, TVE_EXPAND, (LPARAM)parent);
            parent = inserted;
        }
    }
}

// Serves top-level dialogs and pages alike. WM_INITDIALOG comes before the create call returns, so
// the controls are filled by the time the caller has the handle. A container's page is made later
// and is filled through its own WM_INITDIALOG.
INT_PTR CALLBACK SampleDialogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) return FALSE;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        FillControl(child);
    return TRUE;
}

// The page a container shows first, inside its tab control's display area.
void OpenFirstPage(HWND dialog) {
    for (const Container& container : kContainers) {
        HWND tabs = GetDlgItem(dialog, container.TabControl);
        if (tabs == nullptr) continue;
        for (size_t i = 0; i < container.Titles.size(); ++i) {
            wchar_t title[128] = {};
            LoadStringW(g_resources, container.Titles[i], title, 128);
            TCITEMW item = {};
            item.mask = TCIF_TEXT;
            item.pszText = title;
            SendMessageW(tabs, TCM_INSERTITEMW, i, (LPARAM)&item);
        }
        if (const DLGTEMPLATE* page = TemplateOf(container.FirstPage)) {
            // The page becomes a child of the dialog, not of the tab control, so CheckTabs and
            // Show find it among the dialog's children. It is not moved here: the coordinates in
            // its template decide where it sits.
            HWND shown = CreateDialogIndirectParamW(g_resources, page, dialog, SampleDialogProc, 0);
            if (shown != nullptr) ShowWindow(shown, SW_SHOW);
        }
    }
}

void Report(WORD id, int control, const char* what) {
    char line[160];
    snprintf(line, sizeof(line), "template %u, control %d: %s", id, control, what);
    g_findings.push_back(line);
}

// Text that needs more room than its control has.
bool TextClipped(HWND control) {
    std::wstring kind = ClassOf(control);
    if (kind != L"Static" && kind != L"Button") return false;
    LONG style = GetWindowLongW(control, GWL_STYLE);
    wchar_t text[512] = {};
    int length = GetWindowTextW(control, text, 512);
    if (length == 0) return false;
    RECT box = {};
    GetClientRect(control, &box);
    // A client rectangle starts at 0, so its right edge is the width. Buttons then lose a part of
    // it: a 60-pixel push button leaves 54 for the text, a check box or radio button gives up the
    // mark's width and 4 more.
    int available = box.right;
    UINT format = DT_CALCRECT | DT_NOPREFIX;
    bool wraps = false;
    if (kind == L"Static") {
        DWORD type = style & SS_TYPEMASK;
        if (type == SS_ICON || type == SS_BITMAP) return false;
        wraps = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
    } else {
        DWORD type = style & BS_TYPEMASK;
        if (type == BS_GROUPBOX) return false;
        bool mark = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
                    type == BS_AUTORADIOBUTTON || type == BS_3STATE || type == BS_AUTO3STATE;
        available -= mark ? GetSystemMetrics(SM_CXMENUCHECK) + 4 : 6;
        wraps = (style & BS_MULTILINE) != 0;
    }
    HDC dc = GetDC(control);
    // A fresh DC carries the system font; without the control's own font the measured size would
    // not be the one on the screen.
    HGDIOBJ old = SelectObject(dc, (HFONT)SendMessageW(control, WM_GETFONT, 0, 0));
    // DT_CALCRECT draws nothing and changes this rectangle to the room the text takes. A single
    // line moves the right edge; with word breaks the bottom grows, and the right edge only when
    // one word is too wide. That is why both edges are compared at the end.
    RECT need = {0, 0, available, 0};
    DrawTextW(dc, text, length, &need, format | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return need.right > available || need.bottom > box.bottom;
}

// Goes through screen coordinates, so it also works for the controls of a page, which are not
// direct children of the dialog. A control left of or above the client area gets negative values.
RECT RectInside(HWND dialog, HWND control) {
    RECT rect = {};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, dialog, (POINT*)&rect, 2);
    return rect;
}

// Tab controls and group boxes are meant to have other controls on them, so CheckLayout leaves out
// each pair that includes one.
bool MayContainOthers(HWND control) {
    std::wstring kind = ClassOf(control);
    if (kind == WC_TABCONTROLW) return true;
    return kind == L"Button" && (GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX;
}

// Every tab fully shown, and no page over the tab strip.
void CheckTabs(WORD id, HWND dialog, HWND tabs) {
    int control = GetDlgCtrlID(tabs);
    RECT strip = {};
    GetClientRect(tabs, &strip);
    int count = (int)SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0);
    for (int i = 0; i < count; ++i) {
        RECT item = {};
        SendMessageW(tabs, TCM_GETITEMRECT, i, (LPARAM)&item);
        if (item.right > strip.right) Report(id, control, "its tabs do not fit");
    }
    RECT display = strip;
    // FALSE turns the tab control's rectangle into the area left for a page. It is then mapped to
    // the dialog's client coordinates, the ones RectInside gives, so that the two tops can be
    // compared.
    SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, (LPARAM)&display);
    MapWindowPoints(tabs, dialog, (POINT*)&display, 2);
    for (HWND page = GetWindow(dialog, GW_CHILD); page != nullptr; page = GetWindow(page, GW_HWNDNEXT)) {
        if (ClassOf(page) != L"#32770") continue;
        RECT area = RectInside(dialog, page);
        if (area.top < display.top) Report(id, control, "a page covers its tabs");
        // A page over a button of its container hides it and takes its clicks.
        for (HWND other = GetWindow(dialog, GW_CHILD); other != nullptr; other = GetWindow(other, GW_HWNDNEXT)) {
            RECT rect = RectInside(dialog, other), both = {};
            // IntersectRect is false for rectangles that only touch: a page ending at 200 and a
            // button starting at 200 do not meet. The tab control is left out because a page is
            // expected to lie over it.
            if (other != tabs && ClassOf(other) != L"#32770" && IntersectRect(&both, &area, &rect))
                Report(id, GetDlgCtrlID(other), "a page covers it");
        }
    }
}

// Checks the direct children of one dialog in its own client coordinates. Show calls it again for
// a page inside the dialog, which is why pages are not collected here. The window must already
// stand at the screen's corner.
void CheckLayout(WORD id, HWND dialog) {
    RECT client = {}, frame = {};
    GetClientRect(dialog, &client);
    GetWindowRect(dialog, &frame);
    std::vector<HWND> controls;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        if (ClassOf(child) != L"#32770") controls.push_back(child);
    for (size_t i = 0; i < controls.size(); ++i) {
        RECT rect = RectInside(dialog, controls[i]);
        int control = GetDlgCtrlID(controls[i]);
        if (rect.left < 0 || rect.top < 0 || rect.right > client.right || rect.bottom > client.bottom)
            Report(id, control, "falls outside the dialog");
        // Every dialog is shown with its frame at the screen's left edge.
        RECT onScreen = {};
        GetWindowRect(controls[i], &onScreen);
        // Measured on the screen, so that the frame's width and a page's offset count too, which
        // client coordinates would hide. A right edge is exclusive: 240 still fits.
        if (onScreen.right > kScreenWidth) Report(id, control, "falls outside 240 pixels of width");
        if (TextClipped(controls[i])) Report(id, control, "its text does not fit");
        if (ClassOf(controls[i]) == WC_TABCONTROLW) CheckTabs(id, dialog, controls[i]);
        // Starting at i + 1 takes each pair once; the finding is filed under the control that
        // comes first in window order and names the other.
        for (size_t j = i + 1; j < controls.size(); ++j) {
            RECT other = RectInside(dialog, controls[j]), both = {};
            if (!MayContainOthers(controls[i]) && !MayContainOthers(controls[j]) && IntersectRect(&both, &rect, &other))
                Report(id, control, ("overlaps control " + std::to_string(GetDlgCtrlID(controls[j]))).c_str());
        }
    }
}

// The module sizes its top-level dialogs to the work area and moves no
// control: every control, a page's too, has to be inside what is left.
void CheckFullScreen(WORD id, HWND dialog) {
    RECT area = {}, client = {};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return;
    // From here on the dialog no longer has its template's size, so Show calls this last, after
    // CheckLayout and the picture.
    MoveWindow(dialog, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
    GetClientRect(dialog, &client);
    std::vector<HWND> controls;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (ClassOf(child) != L"#32770") {
            controls.push_back(child);
            continue;
        }
        for (HWND inner = GetWindow(child, GW_CHILD); inner != nullptr; inner = GetWindow(inner, GW_HWNDNEXT))
            controls.push_back(inner);
    }
    for (HWND control : controls) {
        RECT rect = RectInside(dialog, control);
        if (rect.left < 0 || rect.top < 0 || rect.right > client.right || rect.bottom > client.bottom)
            Report(id, GetDlgCtrlID(control), "falls outside the dialog sized to the screen");
    }
}

void DispatchQueued() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Handles what is queued until nothing is and `top` is shown where it was
// put at the screen's corner; false when that takes more than five seconds.
bool WaitForLayout(HWND top) {
    const DWORD start = GetTickCount();
    for (;;) {
        DispatchQueued();
        RECT rect = {};
        GetWindowRect(top, &rect);
        if (IsWindowVisible(top) && rect.left == 0 && rect.top == 0 && GetQueueStatus(QS_ALLINPUT) == 0) return true;
        if (GetTickCount() - start > 5000) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void PumpFor(DWORD milliseconds) {
    DWORD until = GetTickCount() + milliseconds;
    while (GetTickCount() < until) {
        DispatchQueued();
        Sleep(10);
    }
}

// The whole screen as a 24-bit bottom-up BMP.
bool WriteScreen(const std::wstring& path) {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = kScreenWidth;
    // A positive height makes the rows run from the bottom up, as the BMP file stores them, so the
    // bits can be written as they are.
    info.bmiHeader.biHeight = kScreenHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP picture = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, picture);
    BitBlt(memory, 0, 0, kScreenWidth, kScreenHeight, screen, 0, 0, SRCCOPY);
    // GDI may still hold the BitBlt in its batch; the flush makes sure the pixels are in place
    // before WriteFile reads them.
    GdiFlush();
    // BMP rows are padded to four bytes. 240 pixels take 720 bytes, which needs no padding, and
    // 320 rows make 230400; with headers of 14 and 40 bytes the file size is 230454.
    DWORD rowBytes = (kScreenWidth * 3 + 3) & ~3u;
    DWORD imageBytes = rowBytes * kScreenHeight;
    BITMAPFILEHEADER header = {};
    header.bfType = 0x4D42;
    header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    header.bfSize = header.bfOffBits + imageBytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE && WriteFile(file, &header, sizeof(header), &written, nullptr) &&
              WriteFile(file, &info.bmiHeader, sizeof(info.bmiHeader), &written, nullptr) &&
              WriteFile(file, bits, imageBytes, &written, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    SelectObject(memory, old);
    DeleteObject(picture);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

BOOL CALLBACK CollectTemplate(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) {
    if (IS_INTRESOURCE(name)) ((std::vector<WORD>*)list)->push_back((WORD)(ULONG_PTR)name);
    return TRUE;
}

// One template: a top-level dialog at the screen's corner, or a page in a
// plain window below a tab strip's height.
bool Show(WORD id, const std::wstring& pictures, std::wstring* caption) {
    const DLGTEMPLATE* layout = TemplateOf(id);
    if (layout == nullptr) return false;
    HWND host = nullptr, dialog = nullptr;
    if (IsPage(id)) {
        host = CreateWindowExW(0, WC_DIALOG, L"", WS_POPUP | WS_VISIBLE, 0, 0, kScreenWidth, kScreenHeight, nullptr,
                               nullptr, nullptr, nullptr);
        dialog = CreateDialogIndirectParamW(g_resources, layout, host, SampleDialogProc, 0);
    } else {
        dialog = CreateDialogIndirectParamW(g_resources, layout, nullptr, SampleDialogProc, 0);
        if (dialog != nullptr) OpenFirstPage(dialog);
    }
    if (dialog == nullptr) {
        Report(id, 0, "the dialog cannot be created");
        if (host != nullptr) DestroyWindow(host);
        return false;
    }
    HWND top = host != nullptr ? host : dialog;
    wchar_t title[256] = {};
    GetWindowTextW(dialog, title, 256);
    *caption = title;
    SetWindowPos(top, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    ShowWindow(dialog, SW_SHOW);
    if (!WaitForLayout(top)) Report(id, 0, "the dialog was not laid out within five seconds");
    CheckLayout(id, dialog);
    for (HWND page = GetWindow(dialog, GW_CHILD); page != nullptr; page = GetWindow(page, GW_HWNDNEXT))
        if (ClassOf(page) == L"#32770") CheckLayout(id, page);
    bool ok = true;
    if (!pictures.empty()) {
        RedrawWindow(top, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        PumpFor(400);
        ok = WriteScreen(pictures + L"dialog-" + std::to_wstring(id) + L".bmp");
    }
    if (host == nullptr) CheckFullScreen(id, dialog);
    DestroyWindow(top);
    DispatchQueued();
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode = argc > 1 ? argv[1] : L"";
    std::wstring pictures = argc > 2 ? std::wstring(argv[2]) + L"\\" : L"";
    if (!(mode == L"--check" && argc == 2) && !(mode == L"--pictures" && argc == 3)) {
        fprintf(stderr, "usage: nbk_dialog_gallery --check | --pictures FOLDER\n");
        return 2;
    }
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_TAB_CLASSES | ICC_TREEVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&classes);
    g_resources = LoadLibraryW((ProgramFolder() + L"tv_nbk_res.dll").c_str());
    if (g_resources == nullptr) {
        fprintf(stderr, "nbk_dialog_gallery: tv_nbk_res.dll does not load\n");
        return 2;
    }
    std::vector<WORD> templates;
    EnumResourceNamesW(g_resources, RT_DIALOG, CollectTemplate, (LONG_PTR)&templates);
    // A module without any dialog template counts as a failure and gives exit code 1.
    bool written = !templates.empty();
    for (WORD id : templates) {
        std::wstring caption;
        // Show stands before the && so that it runs for each template even after one has failed.
        written = Show(id, pictures, &caption) && written;
        printf("template %u %s\n", id, Narrow(caption).c_str());
    }
    for (const std::string& finding : g_findings) printf("defect: %s\n", finding.c_str());
    fflush(stdout);
    FreeLibrary(g_resources);
    return written && g_findings.empty() ? 0 : 1;
}
