// The unknown-server dialog of the Win32 module under Wine's dialog manager,
// opened by RasEapInvokeInteractiveUI and worked by a helper thread as a user
// would: the tree view of the template (a common control), the desktop
// dialog class by which validation finds an open decision, accept disabled
// for an untrusted server, and the answer of each button.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "method/eap_session.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "ui/dialog_captions.h"
#include "win32_test_support.h"

namespace {

typedef DWORD(APIENTRY* InvokeInteractiveUiProc)(DWORD, HWND, BYTE*, DWORD, BYTE**, DWORD*);
typedef DWORD(APIENTRY* FreeMemoryProc)(BYTE*);

constexpr wchar_t kCaption[] = L"Nimbrook Unknown Server";

// The dialog once it is shown: a modal dialog is shown only after its
// WM_INITDIALOG has filled it, so the tree is complete then. A new Wine
// prefix takes its time for the first window.
HWND WaitForDialog() {
    for (int tries = 0; tries < 6000; ++tries) {
        HWND found = FindWindowW(nullptr, kCaption);
        if (found != nullptr && IsWindowVisible(found)) return found;
        Sleep(10);
    }
    return nullptr;
}

// A self-signed certificate made by Wine's CRYPT32 for this run.
std::string SelfSignedCertificate(const wchar_t* subject) {
    BYTE encoded[256];
    DWORD encodedSize = sizeof(encoded);
    if (!CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, encoded, &encodedSize, nullptr))
        return "";
    CERT_NAME_BLOB name = {encodedSize, encoded};
    PCCERT_CONTEXT made = CertCreateSelfSignCertificate(0, &name, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (made == nullptr) return "";
    std::string der((const char*)made->pbCertEncoded, made->cbCertEncoded);
    CertFreeCertificateContext(made);
    return der;
}

// What the helper thread saw while the dialog was open.
struct Visit {
    HWND Dialog = nullptr;
    std::wstring ClassName;
    HWND FoundByValidation = nullptr;
    LRESULT Items = 0;
    std::wstring TopItem;
    int TopImage = -1;
    bool AcceptEnabled = true;
};

struct UnknownServerDialogTest : testing::Test {
    void SetUp() override {
        profileName = L"wine-unknown-" + std::to_wstring(GetCurrentProcessId());
        ProfileData profile;
        SetProfileDefaults(&profile);
        ASSERT_EQ(0u, SaveProfile(profileName.c_str(), nullptr, &profile));
        module = LoadLibraryW((ProgramFolder() + L"TV_NBK_CE.dll").c_str());
        ASSERT_NE(nullptr, module);
        invoke = ExportOf<InvokeInteractiveUiProc>(module, "RasEapInvokeInteractiveUI");
        freeMemory = ExportOf<FreeMemoryProc>(module, "RasEapFreeMemory");
        ASSERT_TRUE(invoke && freeMemory);
        std::string der = SelfSignedCertificate(L"CN=unknown.wine.test");
        ASSERT_FALSE(der.empty());
        ASSERT_LE(der.size(), (size_t)MAX_CERTIFICATE_SIZE);
        context = new EapSession();
        ZeroMemory(context, sizeof(EapSession));
        context->UiRequest = UI_REQUEST_SERVER;
        context->State = TTLS_WAIT_USER;
        memcpy(context->ProfileName, profileName.c_str(), profileName.size() * sizeof(WCHAR));
        memcpy(context->ServerCertificates[0], der.data(), der.size());
        context->ServerCertificateLengths[0] = (DWORD)der.size();
        context->ServerCertificateCount = 1;
    }
    void TearDown() override {
        delete context;
        if (module != nullptr) FreeLibrary(module);
        DeleteProfile(profileName.c_str());
    }

    // RasEapInvokeInteractiveUI while the helper thread looks and presses
    // `button`; the answer as text.
    std::wstring Decide(int button, Visit* visit, DWORD* result) {
        std::thread helper([&] {
            visit->Dialog = WaitForDialog();
            if (visit->Dialog == nullptr) return;
            wchar_t className[64] = {};
            GetClassNameW(visit->Dialog, className, 64);
            visit->ClassName = className;
            visit->FoundByValidation = FindWindowW(DIALOG_WINDOW_CLASS, UNKNOWN_SERVER_CAPTION);
            HWND tree = GetDlgItem(visit->Dialog, IDC_CHAIN_TREE);
            visit->Items = SendMessageW(tree, TVM_GETCOUNT, 0, 0);
            wchar_t text[256] = {};
            TVITEMW item = {};
            item.mask = TVIF_TEXT | TVIF_IMAGE;
            item.hItem = (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0);
            item.pszText = text;
            item.cchTextMax = 256;
            if (item.hItem != nullptr && SendMessageW(tree, TVM_GETITEMW, 0, (LPARAM)&item)) {
                visit->TopItem = text;
                visit->TopImage = item.iImage;
            }
            visit->AcceptEnabled = IsWindowEnabled(GetDlgItem(visit->Dialog, IDC_ACCEPT_SERVER)) != FALSE;
            // Done decides nothing; the button then ends the dialog.
            SendMessageW(visit->Dialog, WM_COMMAND, IDOK, 0);
            SendMessageW(GetDlgItem(visit->Dialog, button), BM_CLICK, 0, 0);
        });
        std::string copy((const char*)context, sizeof(EapSession));
        BYTE* data = nullptr;
        DWORD size = 0;
        *result = invoke(21, nullptr, (BYTE*)&copy[0], (DWORD)copy.size(), &data, &size);
        helper.join();
        std::wstring answer;
        if (data != nullptr) {
            answer.assign((const wchar_t*)data, size / sizeof(wchar_t));
            freeMemory(data);
        }
        return answer;
    }

    std::wstring profileName;
    HMODULE module = nullptr;
    InvokeInteractiveUiProc invoke = nullptr;
    FreeMemoryProc freeMemory = nullptr;
    EapSession* context = nullptr;
};

TEST_F(UnknownServerDialogTest, AnUntrustedServerIsShownAndCancelRefusesIt) {
    Visit visit;
    DWORD result = 1;
    std::wstring answer = Decide(IDCANCEL, &visit, &result);
    ASSERT_NE(nullptr, visit.Dialog) << "no dialog opened";
    EXPECT_EQ(L"#32770", visit.ClassName);
    EXPECT_EQ(visit.Dialog, visit.FoundByValidation);
    EXPECT_EQ(1, visit.Items);
    EXPECT_EQ(L"unknown.wine.test", visit.TopItem);
    EXPECT_EQ(1, visit.TopImage) << "marked not trusted";
    EXPECT_FALSE(visit.AcceptEnabled);
    EXPECT_EQ(0u, result);
    EXPECT_EQ(std::wstring(L"ERROR_CANCELLED", 16), answer) << "with its terminator";
    EXPECT_EQ(nullptr, FindWindowW(nullptr, kCaption));
}

// Install selected from the helper thread: the box that reports it is
// answered like a person would, the certificate is then trusted and the
// server can be accepted.
TEST_F(UnknownServerDialogTest, InstallingTheCertificateLetsTheUserAccept) {
    HWND dialog = nullptr;
    bool boxShown = false;
    bool acceptEnabled = false;
    std::thread helper([&] {
        dialog = WaitForDialog();
        if (dialog == nullptr) return;
        HWND tree = GetDlgItem(dialog, IDC_CHAIN_TREE);
        SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
        // Posted: the dialog's thread shows a modal box while it handles it.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_INSTALL_SELECTED, BN_CLICKED),
                     (LPARAM)GetDlgItem(dialog, IDC_INSTALL_SELECTED));
        HWND box = nullptr;
        for (int tries = 0; tries < 6000 && box == nullptr; ++tries, Sleep(10))
            box = FindWindowW(L"#32770", L"Nimbrook Certificates");
        boxShown = box != nullptr;
        if (box != nullptr) PostMessageW(box, WM_COMMAND, IDOK, 0);
        HWND accept = GetDlgItem(dialog, IDC_ACCEPT_SERVER);
        for (int tries = 0; tries < 6000 && !acceptEnabled; ++tries, Sleep(10))
            acceptEnabled = IsWindowEnabled(accept) != FALSE;
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(acceptEnabled ? IDC_ACCEPT_SERVER : IDCANCEL, BN_CLICKED), 0);
    });
    std::string copy((const char*)context, sizeof(EapSession));
    BYTE* data = nullptr;
    DWORD size = 0;
    DWORD result = invoke(21, nullptr, (BYTE*)&copy[0], (DWORD)copy.size(), &data, &size);
    helper.join();
    ASSERT_NE(nullptr, dialog);
    EXPECT_TRUE(boxShown) << "the success box";
    EXPECT_TRUE(acceptEnabled);
    EXPECT_EQ(0u, result);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(std::wstring(L"ERROR_OK", 9), std::wstring((const wchar_t*)data, size / sizeof(wchar_t)));
    freeMemory(data);
    ProfileData saved;
    LoadProfile(profileName.c_str(), nullptr, &saved);
    EXPECT_EQ(1u, saved.TrustedCaCount) << "the lone certificate's hash joined the profile's list";
}

}  // namespace
