// The unknown-server dialog.
#include "ui/unknown_server_dialog.h"

#include "method/module_state.h"
#include "resources/resource.h"
#include "trust/certificate_checks.h"
#include "trust/certificate_name.h"
#include "ui/dialog_host.h"

namespace {

// Shows the certificates a server sent as a tree with a trust mark on each, and lets the user view
// or install them before accepting or cancelling. FillChainTree is the centre: it runs when the
// dialog opens and again after each install, and enables Accept once the whole chain is trusted.
// Every tree item carries its certificate's chain index, through which the view and install
// commands get back to the EapSession data.
constexpr int kNameChars = 256;
// The marks are positions in the image list, so they must match the order in which AttachImages
// adds the icons.
constexpr int kMarkTrusted = 0;
constexpr int kMarkNotTrusted = 1;
#define VIEW_FILE_PATH TEXT("\\Temp\\tv.cer")

LRESULT Tree(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return SendDlgItemMessageW(dialog, IDC_CHAIN_TREE, message, wParam, lParam);
}

void AttachImages(HWND dialog) {
    HIMAGELIST images = ImageList_Create(16, 16, ILC_MASK, 2, 2);
    if (images == nullptr) return;
    // Index -1 appends: this icon becomes image 0, the next one image 1.
    ImageList_ReplaceIcon(images, -1, LoadIconW(ResourceInstance, MAKEINTRESOURCEW(IDI_TRUSTED)));
    ImageList_ReplaceIcon(images, -1, LoadIconW(ResourceInstance, MAKEINTRESOURCEW(IDI_NOT_TRUSTED)));
    Tree(dialog, TVM_SETIMAGELIST, TVSIL_NORMAL, (LPARAM)images);
}

// The tree view does not own its image list.
void DetachImages(HWND dialog) {
    // Setting a null list returns the previous one, so the tree has let go of it before it is
    // destroyed. The result is null when AttachImages could not create a list.
    HIMAGELIST images = (HIMAGELIST)Tree(dialog, TVM_SETIMAGELIST, TVSIL_NORMAL, 0);
    if (images != nullptr) ImageList_Destroy(images);
}

// The certificate's display name in a cleared 256-character buffer; false
// when it has none that can be read as a whole.
bool DisplayName(PCCERT_CONTEXT certificate, WCHAR (&text)[kNameChars]) {
    for (WCHAR& c : text) c = 0;
    LPWSTR name = nullptr;
    DWORD length = 0;
    if (ReadCertificateName(certificate, &name, &length) != 0) return false;
    // A longer name is cut to 255 characters; the cleared last character ends it.
    for (DWORD i = 0; i < length && i + 1 < kNameChars; ++i) text[i] = name[i];
    LocalFree(name);
    return length > 0;
}

HTREEITEM InsertItem(HWND dialog, HTREEITEM parent, LPWSTR text, int mark, DWORD index) {
    TVINSERTSTRUCTW insert = {};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    insert.item.pszText = text;
    insert.item.iImage = mark;
    insert.item.iSelectedImage = mark;
    // The chain index is kept with the item because its depth in the tree may differ: certificates
    // that cannot be shown are skipped.
    insert.item.lParam = (LPARAM)index;
    return (HTREEITEM)Tree(dialog, TVM_INSERTITEMW, 0, (LPARAM)&insert);
}

// Follows the first child from level to level. That reaches every item, since FillChainTree hangs
// each one below the previous and the tree never branches.
void ExpandPath(HWND dialog) {
    HTREEITEM item = (HTREEITEM)Tree(dialog, TVM_GETNEXTITEM, TVGN_ROOT, 0);
    while (item != nullptr) {
        Tree(dialog, TVM_EXPAND, TVE_EXPAND, (LPARAM)item);
        item = (HTREEITEM)Tree(dialog, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)item);
    }
}

// The chain index of the selected item; false when nothing usable is selected.
bool SelectedIndex(HWND dialog, const EapSession* context, DWORD* index) {
    HTREEITEM selected = (HTREEITEM)Tree(dialog, TVM_GETNEXTITEM, TVGN_CARET, 0);
    if (selected == nullptr) return false;
    TVITEMW item = {};
    item.mask = TVIF_PARAM;
    item.hItem = selected;
    if (!Tree(dialog, TVM_GETITEMW, 0, (LPARAM)&item)) return false;
    // The index is used on the session's certificate arrays, so it must lie below the count the
    // server's chain has now.
    if (item.lParam < 0 || (DWORD)item.lParam >= context->ServerCertificateCount) return false;
    *index = (DWORD)item.lParam;
    return true;
}

// After an install Accept may still be unavailable because no certificate
// the server sent or the device holds completes the chain: installing more
// of what was sent cannot help, so the user is told what is missing.
void ExplainMissingRoot(HWND dialog, const EapSession* context) {
    if (IsWindowEnabled(GetDlgItem(dialog, IDC_ACCEPT_SERVER))) return;
    SentCertificates sent;
    DecodeSentCertificates(context, &sent);
    WCHAR issuer[kNameChars / 2];
    if (sent.Contexts[0] == nullptr || !ChainLacksIssuer(sent.Contexts[0], sent.Store, issuer, kNameChars / 2)) return;
    WCHAR format[kNameChars] = {};
    WCHAR caption[kNameChars] = {};
    WCHAR text[4 * kNameChars] = {};
    LoadStringW(ResourceInstance, IDS_ROOT_NOT_AVAILABLE, format, kNameChars);
    LoadStringW(ResourceInstance, IDS_INSTALL_CAPTION, caption, kNameChars);
    wsprintfW(text, format, issuer);
    MessageBoxW(dialog, text, caption, MB_ICONWARNING);
}

void ReportInstall(HWND dialog, EapSession* context, DWORD result, UINT successText, UINT failureText) {
    if (result == 0) ShowMessageBox(dialog, successText, IDS_INSTALL_CAPTION, MB_OK);
    else ShowMessageBox(dialog, failureText, IDS_ERROR_CAPTION, MB_ICONERROR);
    FillChainTree(dialog, context);
    if (result == 0) ExplainMissingRoot(dialog, context);
}

void InstallChain(HWND dialog, EapSession* context) {
    DWORD result = 0;
    // Stops at the first failure, whose code becomes the result for the whole chain.
    for (DWORD i = 0; result == 0 && i < context->ServerCertificateCount; ++i) result = InstallCertificate(context, i);
    ReportInstall(dialog, context, result, IDS_CHAIN_INSTALLED, IDS_CHAIN_INSTALL_FAILED);
}

void InstallSelected(HWND dialog, EapSession* context) {
    DWORD index = 0;
    // No usable selection counts as a failed install, so the user gets the failure message instead
    // of no answer.
    DWORD result = SelectedIndex(dialog, context, &index) ? InstallCertificate(context, index)
                                                          : (DWORD)SEC_E_UNTRUSTED_ROOT;
    ReportInstall(dialog, context, result, IDS_CERTIFICATE_INSTALLED, IDS_CERTIFICATE_INSTALL_FAILED);
}

bool WriteViewFile(const BYTE* data, DWORD length) {
    // CREATE_ALWAYS replaces the certificate viewed before. Share mode 0 keeps others out while
    // the file is open, so it must be closed before the viewer starts.
    HANDLE file = CreateFileW(VIEW_FILE_PATH, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A short write counts as failure, so the viewer is not opened on part of a certificate.
    bool whole = WriteFile(file, data, length, &written, nullptr) && written == length;
    FlushFileBuffers(file);
    CloseHandle(file);
    return whole;
}

// The device's certificate viewer shows the selected certificate.
void ViewSelected(HWND dialog, const EapSession* context) {
    DWORD index = 0;
    if (!SelectedIndex(dialog, context, &index)) return;
    DWORD length = context->ServerCertificateLengths[index];
    // Checked before the length is used to read from the certificate's buffer.
    if (length == 0 || length > MAX_CERTIFICATE_SIZE) return;
    if (!WriteViewFile(context->ServerCertificates[index], length)) return;
    SHELLEXECUTEINFOW open = {};
    open.cbSize = sizeof(open);
    // The shell shows no error box of its own if the file cannot be opened.
    open.fMask = SEE_MASK_FLAG_NO_UI;
    open.hwnd = dialog;
    open.lpVerb = TEXT("open");
    open.lpFile = VIEW_FILE_PATH;
    open.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&open);
}

}  // namespace

DWORD FillChainTree(HWND dialog, EapSession* context) {
    if (!Tree(dialog, TVM_DELETEITEM, 0, (LPARAM)TVI_ROOT)) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD count = context->ServerCertificateCount < MAX_SERVER_CERTIFICATES ? context->ServerCertificateCount
                                                                             : MAX_SERVER_CERTIFICATES;
    bool allTrusted = count > 0 && count == context->ServerCertificateCount;
    SentCertificates sent;
    DecodeSentCertificates(context, &sent);
    HTREEITEM parent = TVI_ROOT;
    for (DWORD n = count; n > 0; --n) {
        DWORD i = n - 1;
        WCHAR name[kNameChars];
        if (sent.Contexts[i] == nullptr || !DisplayName(sent.Contexts[i], name)) {
            allTrusted = false;
            continue;
        }
        int mark = SentCertificateTrusted(context, sent, i) ? kMarkTrusted : kMarkNotTrusted;
        HTREEITEM item = InsertItem(dialog, parent, name, mark, i);
        if (item == nullptr || mark != kMarkTrusted) allTrusted = false;
        if (item != nullptr) parent = item;
    }
    if (allTrusted) EnableWindow(GetDlgItem(dialog, IDC_ACCEPT_SERVER), TRUE);
    ExpandPath(dialog);
    return 0;
}

// Returns 1 when the user accepts the server, and 0 on cancel or when the dialog could not be
// opened.
INT_PTR OpenUnknownServerDialog(HWND owner, EapSession* context) {
    // The tree view's window class exists only once the common controls
    // have registered it.
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_TREEVIEW_CLASSES;
    InitCommonControlsEx(&controls);
    return OpenModalDialog(IDD_UNKNOWN_SERVER, owner, UnknownServerDlgProc, context);
}

INT_PTR CALLBACK UnknownServerDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* context = (EapSession*)lParam;
        FrameTopLevelDialog(dialog);
        // The images are attached before the tree is filled, as the items refer to them by index.
        AttachImages(dialog);
        if (context != nullptr) FillChainTree(dialog, context);
        StoreDialogContext(dialog, context);
        return FALSE;
    }
    case WM_DESTROY:
        // A window gets WM_DESTROY before its children are destroyed, so the tree can still hand
        // back its image list here.
        DetachImages(dialog);
        return FALSE;
    case WM_COMMAND: {
        auto* context = (EapSession*)DialogContext(dialog);
        switch (LOWORD(wParam)) {
        case IDC_ACCEPT_SERVER:
            EndDialog(dialog, 1);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, 0);
            return TRUE;
        case IDOK:
            // Done does not decide: only accept or cancel close the dialog.
            return TRUE;
        case IDC_VIEW_CERTIFICATE:
            if (context != nullptr) ViewSelected(dialog, context);
            return FALSE;
        case IDC_INSTALL_SELECTED:
            if (context != nullptr) InstallSelected(dialog, context);
            return FALSE;
        case IDC_INSTALL_CHAIN:
            if (context != nullptr) InstallChain(dialog, context);
            return FALSE;
        default:
            return FALSE;
        }
    }
    default:
        return FALSE;
    }
}
