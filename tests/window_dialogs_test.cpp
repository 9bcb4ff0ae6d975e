// Dialogs as a whole: the resource module's templates and strings, the modal
// loop, tabbed containers showing one page, message boxes, and open windows
// seen from another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "method/module_state.h"
#include "platform/dialog_driver.h"
#include "platform/hooks.h"
#include "platform/win32.h"
#include "resources/resource.h"
#include "tests/window_template_builder.h"
#include "ui/dialog_host.h"
#include "ui/tabbed_container.h"

namespace {

// Gives each test the resource module as ResourceInstance and a scripted driver that plays the
// user. A test queues its steps first and then opens a dialog, whose modal loop consumes them.
// TearDown fails the test when steps are left over or errors were recorded, so a test that
// provokes errors on purpose has to reset the driver before it returns.
class DialogsTest : public testing::Test {
protected:
    void SetUp() override {
        resources_ = LoadLibraryW(TEXT("tv_nbk_res.dll"));
        ASSERT_NE(nullptr, resources_) << "bin/tv_nbk_res.dll is built with the tests";
        saved_ = ResourceInstance;
        ResourceInstance = resources_;
        NbkUseScriptedDriver();
        // Tests below compare absolute counts of message boxes, menu bars and framed dialogs, so
        // records of earlier tests must be gone.
        NbkClearWindowRecords();
    }
    void TearDown() override {
        EXPECT_EQ(0u, NbkScriptPending());
        EXPECT_EQ("", NbkScriptErrorsText());
        NbkUseCancellingDriver();
        ResourceInstance = saved_;
        FreeLibrary(resources_);
    }
    HMODULE resources_ = nullptr;
    HINSTANCE saved_ = nullptr;
};

INT_PTR CALLBACK QuietProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

// Returns the template in place inside the module's resources, or null when the id is not there.
// The pointer is good only while the module stays loaded and must not be freed.
const DLGTEMPLATE* Template(HMODULE module, WORD id) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), RT_DIALOG);
    return found == nullptr ? nullptr : (const DLGTEMPLATE*)LockResource(LoadResource(module, found));
}

// One control a template must contain. Only the style bits in StyleMask are compared with Style,
// so a mask with a zero Style demands that those bits are clear, and a zero mask checks just
// presence and class.
struct ControlExpectation {
    WORD Template;
    int Control;
    const char16_t* ClassName;
    DWORD StyleMask;
    DWORD Style;
};

// The button kind is a number in the low bits and not a set of flags, and BS_PUSHBUTTON is zero,
// so the whole field has to be compared.
constexpr DWORD kType = BS_TYPEMASK;
// The row for IDC_CRED_USER_NAME, for example, masks ES_PASSWORD | WS_DISABLED and expects 0, so
// that field must show its text and be enabled. Combo boxes mask 0x3 because CBS_DROPDOWNLIST has
// both bits set and CBS_DROPDOWN just one of them.
const ControlExpectation kControls[] = {
    {IDD_CONFIG, IDC_CONFIG_TABS, u"SysTabControl32", 0, 0},
    {IDD_CERTIFICATES_PAGE, IDC_VERIFY_SERVER_CERT, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_CERTIFICATES_PAGE, IDC_TRUSTED_CA_LIST, u"ListBox", WS_DISABLED, WS_DISABLED},
    {IDD_CERTIFICATES_PAGE, IDC_ADD_CA, u"Button", WS_DISABLED | kType, WS_DISABLED | BS_PUSHBUTTON},
    {IDD_CERTIFICATES_PAGE, IDC_REMOVE_CA, u"Button", WS_DISABLED | kType, WS_DISABLED | BS_PUSHBUTTON},
    {IDD_CERTIFICATES_PAGE, IDC_VERIFY_SERVER_NAME, u"Button", WS_DISABLED | kType, WS_DISABLED | BS_AUTOCHECKBOX},
    {IDD_CERTIFICATES_PAGE, IDC_SERVER_NAME, u"Edit", WS_DISABLED, WS_DISABLED},
    {IDD_CREDENTIALS, IDC_CRED_USER_NAME, u"Edit", ES_PASSWORD | WS_DISABLED, 0},
    {IDD_CREDENTIALS, IDC_CRED_PASSWORD, u"Edit", ES_PASSWORD, ES_PASSWORD},
    {IDD_CREDENTIALS, IDC_CRED_DOMAIN, u"Edit", ES_PASSWORD | WS_DISABLED, 0},
    {IDD_CREDENTIALS, IDC_CRED_DOMAIN_LABEL, u"Static", 0, 0},
    {IDD_CREDENTIALS, IDC_CRED_SAVE, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_USER_ACCOUNT_PAGE, IDC_ACCOUNT_PROMPT, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_USER_ACCOUNT_PAGE, IDC_ACCOUNT_USER_NAME, u"Edit", ES_PASSWORD, 0},
    {IDD_USER_ACCOUNT_PAGE, IDC_ACCOUNT_USER_NAME_LABEL, u"Static", 0, 0},
    {IDD_USER_ACCOUNT_PAGE, IDC_ACCOUNT_PASSWORD, u"Edit", ES_PASSWORD, ES_PASSWORD},
    {IDD_USER_ACCOUNT_PAGE, IDC_ACCOUNT_PASSWORD_LABEL, u"Static", 0, 0},
    {IDD_USER_ACCOUNT_PAGE, IDC_ACCOUNT_DOMAIN, u"Edit", ES_PASSWORD, 0},
    {IDD_USER_ACCOUNT_PAGE, IDC_ACCOUNT_DOMAIN_LABEL, u"Static", 0, 0},
    {IDD_UNKNOWN_SERVER, IDC_CHAIN_TREE, u"SysTreeView32", 0, 0},
    {IDD_UNKNOWN_SERVER, IDC_ACCEPT_SERVER, u"Button", WS_DISABLED | kType, WS_DISABLED | BS_PUSHBUTTON},
    {IDD_UNKNOWN_SERVER, IDC_VIEW_CERTIFICATE, u"Button", kType, BS_PUSHBUTTON},
    {IDD_UNKNOWN_SERVER, IDC_INSTALL_SELECTED, u"Button", kType, BS_PUSHBUTTON},
    {IDD_UNKNOWN_SERVER, IDC_INSTALL_CHAIN, u"Button", kType, BS_PUSHBUTTON},
    {IDD_AUTH_METHOD_PAGE, IDC_TUNNEL_METHOD, u"ComboBox", 0x3 | WS_DISABLED, CBS_DROPDOWNLIST},
    {IDD_AUTH_METHOD_PAGE, IDC_INNER_METHOD, u"ComboBox", 0x3 | WS_DISABLED, CBS_DROPDOWNLIST | WS_DISABLED},
    {IDD_AUTH_METHOD_PAGE, IDC_INNER_METHOD_LABEL, u"Static", WS_DISABLED, WS_DISABLED},
    {IDD_AUTH_METHOD_PAGE, IDC_CONFIGURE_INNER, u"Button", WS_DISABLED, WS_DISABLED},
    {IDD_PROFILE_PROPERTIES, IDC_PROPERTY_TABS, u"SysTabControl32", 0, 0},
    {IDD_PROFILE_PROPERTIES, IDC_ADVANCED, u"Button", kType, BS_PUSHBUTTON},
    {IDD_PROFILE_MANAGER_PAGE, IDC_PROFILE_LIST, u"ComboBox", 0x3, CBS_DROPDOWNLIST},
    {IDD_PROFILE_MANAGER_PAGE, IDC_NEW_PROFILE, u"Button", WS_DISABLED, 0},
    {IDD_PROFILE_MANAGER_PAGE, IDC_EDIT_PROFILE, u"Button", WS_DISABLED, WS_DISABLED},
    {IDD_PROFILE_MANAGER_PAGE, IDC_DELETE_PROFILE, u"Button", WS_DISABLED, WS_DISABLED},
    {IDD_NEW_PROFILE, IDC_NEW_PROFILE_NAME, u"Edit", 0, 0},
    {IDD_ADVANCED, IDC_VERIFY_INSTALLED_CERT, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_ADVANCED, IDC_VERIFY_KEY_USAGE, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_ADVANCED, IDC_PROMPT_UNKNOWN_SERVER, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_CONNECTION_PAGE, IDC_USE_ALTERNATE_IDENTITY, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_CONNECTION_PAGE, IDC_ANONYMOUS_IDENTITY, u"Button", kType | WS_DISABLED, BS_AUTORADIOBUTTON | WS_DISABLED},
    {IDD_CONNECTION_PAGE, IDC_SPECIFIC_IDENTITY, u"Button", kType | WS_DISABLED, BS_AUTORADIOBUTTON | WS_DISABLED},
    {IDD_CONNECTION_PAGE, IDC_ALTERNATE_IDENTITY, u"Edit", WS_DISABLED, WS_DISABLED},
    {IDD_CONNECTION_PAGE, IDC_ALLOW_RESUMPTION, u"Button", kType, BS_AUTOCHECKBOX},
    {IDD_ADD_CA, IDC_CANDIDATE_CA_LIST, u"ListBox", 0, 0},
    {IDD_ADD_CA, IDC_ADD_SELECTED_CA, u"Button", kType, BS_PUSHBUTTON},
};

TEST_F(DialogsTest, ResourceModuleCarriesEveryTemplateWithItsControls) {
    // Templates with WS_CHILD are pages and need a parent, so this window takes the place of their
    // container.
    HWND host = CreateWindowExW(0, TEXT("Dialog"), TEXT("host"), WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    const WORD templates[] = {101, 103, 104, 105, 106, 108, 110, 111, 112, 113, 114, 128};
    for (WORD id : templates) {
        const DLGTEMPLATE* layout = Template(resources_, id);
        ASSERT_NE(nullptr, layout) << id;
        bool page = (layout->style & WS_CHILD) != 0;
        HWND dialog = CreateDialogIndirectParamW(resources_, layout, page ? host : nullptr, QuietProc, 0);
        ASSERT_NE(nullptr, dialog) << id;
        for (const ControlExpectation& c : kControls) {
            if (c.Template != id) continue;
            HWND control = GetDlgItem(dialog, c.Control);
            ASSERT_NE(nullptr, control) << id << "/" << c.Control;
            WCHAR className[64] = {};
            GetClassNameW(control, className, 64);
            EXPECT_EQ(std::u16string(c.ClassName), std::u16string(className)) << id << "/" << c.Control;
            EXPECT_EQ(c.Style, (DWORD)GetWindowLongW(control, GWL_STYLE) & c.StyleMask) << id << "/" << c.Control;
        }
        WCHAR caption[64] = {};
        GetWindowTextW(dialog, caption, 64);
        if (id == IDD_CREDENTIALS) {
            EXPECT_EQ(u"Nimbrook Credentials", std::u16string(caption));
        }
        if (id == IDD_UNKNOWN_SERVER) {
            EXPECT_EQ(u"Nimbrook Unknown Server", std::u16string(caption));
        }
        EXPECT_EQ(id == 103 || id == 105 || id == 108 || id == 111 || id == 114, page) << id;
        DestroyWindow(dialog);
    }
    DestroyWindow(host);

    // The loop requires the string ids to run without a gap from 2 to the last one, and each text
    // to be longer than three characters.
    for (UINT id = 2; id <= IDS_TRUSTED_CA_LIST_FULL; ++id) {
        WCHAR text[256] = {};
        EXPECT_GT(LoadStringW(resources_, id, text, 256), 3) << id;
    }
    WCHAR shortBuffer[5];
    // The size counts the terminator, so room for five characters holds four of "Profiles" and a
    // zero.
    EXPECT_EQ(4, LoadStringW(resources_, IDS_TAB_PROFILES, shortBuffer, 5));
    EXPECT_EQ(u"Prof", std::u16string(shortBuffer));
    const WCHAR* inPlace = nullptr;
    // A size of zero asks for a pointer to the text inside the module instead of a copy. That text
    // need not be terminated, which is why the returned length of 8 bounds the string built from
    // it.
    EXPECT_EQ(8, LoadStringW(resources_, IDS_TAB_PROFILES, (LPWSTR)&inPlace, 0));
    EXPECT_EQ(u"Profiles", std::u16string(inPlace, 8));
    EXPECT_EQ(0, LoadStringW(resources_, 999, shortBuffer, 5));
    EXPECT_EQ(0, shortBuffer[0]);
    // A negative size is no buffer at all: nothing is written.
    WCHAR guarded[4] = {u'a', u'b', u'c', u'd'};
    EXPECT_EQ(0, LoadStringW(resources_, IDS_TAB_PROFILES, guarded, -1));
    EXPECT_EQ(u'a', guarded[0]);
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    for (WORD icon : {IDI_TRUSTED, IDI_NOT_TRUSTED}) {
        HICON loaded = LoadIconW(resources_, MAKEINTRESOURCEW(icon));
        EXPECT_NE(nullptr, loaded) << icon;
        DestroyIcon(loaded);
    }
    // 103 is the id of a dialog template, so the lookup has to respect the resource type and find
    // no icon.
    EXPECT_EQ(nullptr, LoadIconW(resources_, MAKEINTRESOURCEW(103)));
}

typedef const BYTE* (*ResourceDataFn)(DWORD* size);

// A resource image is read within its entries only: an empty dialog
// resource at the very end of the image is an empty template, never the
// bytes after the image (the sanitizer build sees any such read).
TEST_F(DialogsTest, AResourceImageIsReadWithinItsEntries) {
    auto locate = (ResourceDataFn)(void (*)(void))GetProcAddressW(resources_, TEXT("NbkResourceData"));
    ASSERT_NE(nullptr, locate);
    DWORD size = 0;
    const BYTE* image = locate(&size);
    EXPECT_GE(NbkOpenImageDialogs(image, size), 12u);

    const BYTE emptyDialog[32] = {0, 0, 0, 0, 32, 0, 0, 0, 0xFF, 0xFF, 5, 0, 0xFF, 0xFF, 101, 0};
    std::vector<BYTE> exact(emptyDialog, emptyDialog + sizeof(emptyDialog));  // nothing readable after it
    EXPECT_EQ(0u, NbkOpenImageDialogs(exact.data(), (DWORD)exact.size()));
}

TEST_F(DialogsTest, WithoutTheResourceModuleNoDialogOpens) {
    HMODULE method = LoadLibraryW(TEXT("TV_NBK_CE.dll"));
    ASSERT_NE(nullptr, method);
    EXPECT_EQ(nullptr, FindResourceW(method, MAKEINTRESOURCEW(IDD_CREDENTIALS), RT_DIALOG));
    // This module loads but lacks the credentials template, so the resource lookup fails and not
    // the load. TearDown restores the global.
    ResourceInstance = method;
    // FramedProc and ContainerProc also give 0 for Cancel, so the init count on the next line is
    // needed to show that no dialog was framed.
    EXPECT_EQ(0, OpenModalDialog(IDD_CREDENTIALS, nullptr, QuietProc, nullptr));
    EXPECT_EQ(0u, NbkInitDialogCount());
    // The buffer starts with a letter so that the check below proves the failed load cleared it.
    WCHAR text[256] = {u'x'};
    EXPECT_EQ(0, LoadStringW(method, IDS_ERROR_CAPTION, text, 256));
    EXPECT_EQ(0, text[0]);
    FreeLibrary(method);
}

// A container of three pages that counts what each page is told.
struct Pages {
    HWND Windows[3] = {};
    std::vector<std::pair<int, WPARAM>> Shown;  // page, wParam of WM_SHOWWINDOW
    // Zero until the page receives IDOK, then one more than the number of entries in Shown at that
    // moment. Equal values on two pages therefore mean that no show or hide message was recorded
    // between them.
    int Accepted[3] = {};
};

// All pages share the static pointer, which each WM_INITDIALOG sets again, so only one container
// can be observed at a time. A page is recognised by its handle, which is stored only after its
// creation returns, so messages sent during creation are not recorded.
INT_PTR CALLBACK PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    static Pages* pages = nullptr;
    if (message == WM_INITDIALOG) {
        pages = (Pages*)lParam;
        return FALSE;
    }
    for (int i = 0; pages != nullptr && i < 3; ++i) {
        if (pages->Windows[i] != page) continue;
        if (message == WM_SHOWWINDOW) pages->Shown.push_back({i, wParam});
        if (message == WM_COMMAND && LOWORD(wParam) == IDOK) pages->Accepted[i] = (int)pages->Shown.size() + 1;
    }
    return FALSE;
}

// The style lacks WS_VISIBLE, so a page appears only when the container shows it.
TemplateBuilder g_page(u"", DS_CONTROL | WS_CHILD);

// A small container built on the helpers under test. It creates its pages when it opens and shows
// the selected one after a tab change or when it is shown itself. The result is 1 for OK and 0 for
// Cancel.
INT_PTR CALLBACK ContainerProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    Pages* pages = (Pages*)DialogContext(dialog);
    HWND tabs = GetDlgItem(dialog, IDC_PROPERTY_TABS);
    switch (message) {
    case WM_INITDIALOG:
        // The context is stored only at the end of this case, so the pointer has to come from
        // lParam here.
        pages = (Pages*)lParam;
        for (int i = 0; i < 3; ++i) {
            // Captions are consecutive string ids beginning at IDS_TAB_CONNECTION; the one at
            // index 2 is the "Authentication" that the test reads back.
            InsertContainerTab(tabs, i, IDS_TAB_CONNECTION + (UINT)i);
            pages->Windows[i] = CreateDialogIndirectParamW(nullptr, g_page.Template(), dialog, PageProc, (LPARAM)pages);
        }
        PlaceContainerPages(pages->Windows, 3);
        StoreDialogContext(dialog, pages);
        return TRUE;
    case WM_NOTIFY:
        if (wParam == IDC_PROPERTY_TABS && ((NMHDR*)lParam)->code == TCN_SELCHANGE) ShowSelectedPage(tabs, pages->Windows, 3);
        return TRUE;
    case WM_SHOWWINDOW:
        if (wParam == TRUE && pages != nullptr) ShowSelectedPage(tabs, pages->Windows, 3);
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // Pages have to copy their fields while their windows still exist, so OK is forwarded
            // before the dialog ends.
            ForwardOkToPages(pages->Windows, 3);
            EndDialog(dialog, 1);
        }
        if (LOWORD(wParam) == IDCANCEL) EndDialog(dialog, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

// IsWindowVisible also looks at the parents, so a page counts as visible only while its container
// is visible too.
std::vector<bool> Visibility(const Pages& pages) {
    std::vector<bool> visible;
    for (HWND page : pages.Windows) visible.push_back(IsWindowVisible(page) != FALSE);
    return visible;
}

TEST_F(DialogsTest, TabbedContainerShowsExactlyTheSelectedPage) {
    TemplateBuilder container(u"Container");
    container.Add(u"SysTabControl32", u"", IDC_PROPERTY_TABS, WS_VISIBLE | WS_TABSTOP);
    Pages pages;
    // Nothing runs yet: the steps are queued in order and carried out inside
    // DialogBoxIndirectParamW below. The lambdas hold pages by reference, which works because that
    // call returns before pages goes out of scope.
    NbkScriptInspectWith([&](HWND dialog) {
        EXPECT_EQ((std::vector<bool>{true, false, false}), Visibility(pages));
        WCHAR title[64] = {};
        TCITEMW tab = {};
        tab.mask = TCIF_TEXT;
        tab.pszText = title;
        tab.cchTextMax = 64;
        SendDlgItemMessageW(dialog, IDC_PROPERTY_TABS, TCM_GETITEMW, 2, (LPARAM)&tab);
        EXPECT_EQ(u"Authentication", std::u16string(title));  // string 14 of the resource module
        pages.Shown.clear();
    });
    NbkScriptSelect(IDC_PROPERTY_TABS, u"Authentication");
    NbkScriptInspectWith([&](HWND dialog) {
        EXPECT_EQ((std::vector<bool>{false, false, true}), Visibility(pages));
        EXPECT_EQ(2, SendDlgItemMessageW(dialog, IDC_PROPERTY_TABS, TCM_GETCURSEL, 0, 0));
        ASSERT_FALSE(pages.Shown.empty());
        EXPECT_EQ((std::pair<int, WPARAM>{2, TRUE}), pages.Shown.back());
        pages.Shown.clear();
        // Shown again, the container makes the current page reload.
        SendMessageW(dialog, WM_SHOWWINDOW, TRUE, 0);
        // A reload shows as a hide followed by a show of the same page; the other two pages get
        // nothing.
        EXPECT_EQ((std::vector<std::pair<int, WPARAM>>{{2, FALSE}, {2, TRUE}}), pages.Shown);
        EXPECT_EQ((std::vector<bool>{false, false, true}), Visibility(pages));
    });
    NbkScriptCommand(IDOK);
    EXPECT_EQ(1, DialogBoxIndirectParamW(nullptr, container.Template(), nullptr, ContainerProc, (LPARAM)&pages));
    // Every page copied on OK, in page order, whether or not it was shown.
    EXPECT_GT(pages.Accepted[0], 0);
    // If the two entries from the last step are still all that Shown holds, each page has stored 2
    // + 1 = 3.
    EXPECT_EQ(pages.Accepted[0], pages.Accepted[1]);
    EXPECT_EQ(pages.Accepted[1], pages.Accepted[2]);
    EXPECT_FALSE(IsWindow(pages.Windows[0]));  // pages go with their container
}

// Ends with 7 on OK and 0 on Cancel. The 7 differs from IDOK, so seeing it in the caller shows
// that the value given to EndDialog was passed through.
INT_PTR CALLBACK FramedProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        FrameTopLevelDialog(dialog);
        StoreDialogContext(dialog, (void*)lParam);
        return TRUE;
    }
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wParam) == IDOK ? 7 : 0);
        return TRUE;
    }
    return FALSE;
}

TEST_F(DialogsTest, ModalDialogOwnsItsOwnerAndIsFoundWhileOpen) {
    HWND owner = CreateWindowExW(0, TEXT("Dialog"), TEXT("owner"), WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    int context = 0;
    NbkScriptInspectWith([&](HWND dialog) {
        // The class name is matched without regard to case but the title exactly, so the next
        // lookup fails on the title's case alone.
        EXPECT_EQ(dialog, FindWindowW(TEXT("dialog"), TEXT("Nimbrook Credentials")));
        EXPECT_EQ(nullptr, FindWindowW(TEXT("Dialog"), TEXT("nimbrook credentials")));
        EXPECT_FALSE(IsWindowEnabled(owner));
        EXPECT_EQ(&context, DialogContext(dialog));
        // Each box takes the next queued answer, so two identical calls get IDNO and then IDYES,
        // in the order they are scripted below.
        EXPECT_EQ(IDNO, ShowMessageBox(dialog, IDS_CONFIRM_DELETE, IDS_PROFILES_CAPTION, MB_YESNO | MB_ICONQUESTION));
        EXPECT_EQ(IDYES, ShowMessageBox(dialog, IDS_CONFIRM_DELETE, IDS_PROFILES_CAPTION, MB_YESNO | MB_ICONQUESTION));
    });
    NbkScriptAnswer(IDNO);
    NbkScriptAnswer(IDYES);
    NbkScriptCommand(IDOK);
    EXPECT_EQ(7, OpenModalDialog(IDD_CREDENTIALS, owner, FramedProc, &context));
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(nullptr, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Credentials")));

    ASSERT_EQ(2u, NbkMessageBoxCount());
    NbkMessageBoxRecord box = {};
    NbkGetMessageBox(1, &box);
    EXPECT_EQ(u"Delete the selected profile?", std::u16string(box.Text));
    EXPECT_EQ(u"Nimbrook Profiles", std::u16string(box.Caption));
    EXPECT_EQ((UINT)(MB_YESNO | MB_ICONQUESTION), box.Type);
    EXPECT_EQ(IDYES, box.Answer);
    ASSERT_EQ(1u, NbkInitDialogCount());
    SHINITDLGINFO framing = {};
    NbkGetInitDialog(0, &framing);
    EXPECT_EQ((DWORD)SHIDIM_FLAGS, framing.dwMask);
    EXPECT_EQ(13u, framing.dwFlags);
    ASSERT_EQ(1u, NbkMenuBarCount());
    SHMENUBARINFO bar = {};
    NbkGetMenuBar(0, &bar);
    EXPECT_EQ((DWORD)SHCMBF_EMPTYBAR, bar.dwFlags);
    EXPECT_EQ(resources_, bar.hInstRes);
    EXPECT_EQ(framing.hDlg, bar.hwndParent);
    EXPECT_FALSE(IsWindow(bar.hwndMB));  // gone with its dialog
    DestroyWindow(owner);
}

TEST_F(DialogsTest, ExhaustedScriptOrUnexpectedMessageBoxIsReportedAndCancels) {
    // The script is empty, so the driver records an error and cancels the dialog, which FramedProc
    // turns into 0.
    EXPECT_EQ(0, OpenModalDialog(IDD_CREDENTIALS, nullptr, FramedProc, nullptr));
    NbkScriptInspectWith([](HWND dialog) {
        // Without an answer the box gets its safest button.
        EXPECT_EQ(IDNO, MessageBoxW(dialog, TEXT("Sure?"), TEXT("Question"), MB_YESNO));
        EXPECT_EQ(IDOK, MessageBoxW(dialog, TEXT("Done."), TEXT("Note"), MB_OK));
    });
    NbkScriptCommand(IDCANCEL);
    EXPECT_EQ(0, OpenModalDialog(IDD_CREDENTIALS, nullptr, FramedProc, nullptr));
    std::string errors = NbkScriptErrorsText();
    EXPECT_NE(std::string::npos, errors.find("script exhausted while dialog \"Nimbrook Credentials\""));
    EXPECT_NE(std::string::npos, errors.find("unexpected message box \"Question\""));
    // One error comes from the first dialog's empty script and two from the unanswered boxes: 1 +
    // 2 = 3.
    EXPECT_EQ(3u, NbkScriptErrorCount());
    // Installing the scripted driver again drops the recorded errors, on which TearDown would
    // otherwise fail.
    NbkUseScriptedDriver();
}

TEST_F(DialogsTest, WindowOfAnotherProcessIsFoundUntilThatProcessEnds) {
    // Two pipes order the processes: the child writes to ready once its window exists, then waits
    // on release until the parent has finished its lookups.
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on each path, because returning would carry on with the
    // test run in the forked process. Codes 2 and 3 tell which pipe failed.
    if (child == 0) {
        CreateWindowExW(0, TEXT("Dialog"), TEXT("Nimbrook Unknown Server"), WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                        nullptr, nullptr);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        if (read(release[0], &byte, 1) != 1) _exit(3);
        _exit(0);  // leaves its entry behind, as a crashed process would
    }
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    // The window was created after the fork, in the child alone, so finding it here needs state
    // shared between the processes.
    EXPECT_NE(nullptr, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Unknown Server")));
    EXPECT_NE(nullptr, FindWindowW(nullptr, TEXT("Nimbrook Unknown Server")));
    EXPECT_EQ(nullptr, FindWindowW(TEXT("Edit"), TEXT("Nimbrook Unknown Server")));
    EXPECT_EQ(nullptr, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Credentials")));
    ASSERT_EQ(1, write(release[1], &byte, 1));
    int status = 0;
    // The child has to be reaped before the last lookup, because until then its process may still
    // exist and its entry still count.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(nullptr, FindWindowW(TEXT("Dialog"), TEXT("Nimbrook Unknown Server")));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
