#include "dialog_tour.h"

#include <windows.h>
#include <commctrl.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "method/eap_session.h"
#include "method/user_data.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "win32_test_support.h"

namespace {

constexpr int kScreenWidth = 240;
constexpr int kScreenHeight = 320;

typedef DWORD(APIENTRY* InvokeConfigUiProc)(DWORD, HWND, DWORD, BYTE*, DWORD, BYTE**, DWORD*);
typedef DWORD(APIENTRY* GetIdentityProc)(DWORD, HWND, DWORD, const WCHAR*, const WCHAR*, BYTE*, DWORD, BYTE*, DWORD,
                                         BYTE**, DWORD*, WCHAR**);
typedef DWORD(APIENTRY* InvokeInteractiveUiProc)(DWORD, HWND, BYTE*, DWORD, BYTE**, DWORD*);
typedef DWORD(APIENTRY* FreeMemoryProc)(BYTE*);

struct Tour {
    std::wstring Pictures;
    std::vector<std::string> Missing;  // dialogs that did not open
};

void SetField(WCHAR* field, const std::wstring& text) {
    for (size_t i = 0; i < TEXT_FIELD_CHARS; ++i) field[i] = i < text.size() ? text[i] : 0;
}

bool AddToRoot(const std::string& der) {
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (root == nullptr) return false;
    BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, (const BYTE*)der.data(), (DWORD)der.size(),
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(root, 0);
    return added != FALSE;
}

// A registration under Comm\EAP\Extension\<type>, as a device's method has.
bool RegisterMethod(DWORD type, const wchar_t* name, const wchar_t* path) {
    std::wstring key = std::wstring(EAP_EXTENSION_KEY_PATH) + L"\\" + std::to_wstring(type);
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) != 0)
        return false;
    DWORD one = 1;
    bool ok = RegSetValueExW(handle, L"FriendlyName", 0, REG_SZ, (const BYTE*)name, (DWORD)(wcslen(name) + 1) * 2) == 0 &&
              RegSetValueExW(handle, L"Path", 0, REG_SZ, (const BYTE*)path, (DWORD)(wcslen(path) + 1) * 2) == 0 &&
              RegSetValueExW(handle, L"InvokeUsernameDialog", 0, REG_DWORD, (const BYTE*)&one, sizeof(one)) == 0 &&
              RegSetValueExW(handle, L"InvokePasswordDialog", 0, REG_DWORD, (const BYTE*)&one, sizeof(one)) == 0;
    RegCloseKey(handle);
    return ok;
}

bool MakeSampleDevice(const std::string& ca) {
    ProfileData profile;
    SetProfileDefaults(&profile);
    CreateProfileKey(DEFAULT_PROFILE_NAME);
    if (SaveProfile(DEFAULT_PROFILE_NAME, nullptr, &profile) != 0) return false;
    SetProfileDefaults(&profile);
    SetField(profile.UserName, L"alice");
    SetField(profile.UserDomain, L"example.org");
    SetField(profile.UserPassword, L"wonderland");
    SetField(profile.InnerMethod, L"EAP");
    profile.InnerEapType = 26;
    profile.PromptUser = 0;
    profile.UseAlternateIdentity = 1;
    profile.UseAnonymousIdentity = 1;
    profile.AllowSessionResumption = 1;
    DWORD hashSize = TRUSTED_CA_HASH_SIZE;
    if (!CryptHashCertificate(0, CALG_SHA1, 0, (const BYTE*)ca.data(), (DWORD)ca.size(), profile.TrustedCaHashes[0],
                              &hashSize))
        return false;
    profile.TrustedCaCount = 1;
    CreateProfileKey(L"Office");
    DWORD saved = SaveProfile(L"Office", nullptr, &profile);
    SecureZeroMemory(&profile, sizeof(profile));
    return saved == 0 && AddToRoot(ca) &&
           RegisterMethod(4, L"MD5-Challenge", L"\\Windows\\eap_md5.dll") &&
           RegisterMethod(26, L"EAP-MSCHAPv2", L"\\Windows\\eap_mschapv2.dll");
}

// The screen once the dialog has painted, as FOLDER\dialog-<id>.bmp for
// each id, listed as "template ID CAPTION" (the caption for the dialog's own
// template, none for a page it shows).
void Snap(Tour* tour, HWND dialog, std::initializer_list<int> ids, bool page = false) {
    // Painted before RedrawWindow returns, on the dialog's own thread; Wine
    // then hands the window's pixels to the X server on its own schedule,
    // which the pause leaves time for, as the template pictures did.
    SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, kDialogWaitMilliseconds, nullptr);
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(500);
    wchar_t caption[256] = {};
    GetWindowTextW(dialog, caption, 256);
    for (int id : ids) {
        if (!WriteScreen(tour->Pictures + L"dialog-" + std::to_wstring(id) + L".bmp"))
            tour->Missing.push_back("the picture of " + std::to_string(id));
        printf("template %d %s\n", id, page ? "" : Narrow(caption).c_str());
        page = true;
    }
    fflush(stdout);
}

HWND Open(Tour* tour, const wchar_t* caption, const char* what) {
    HWND dialog = WaitForDialog(caption);
    if (dialog == nullptr) tour->Missing.push_back(what);
    return dialog;
}

void Close(HWND dialog, const wchar_t* caption) {
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    WaitUntilClosed(caption);
}

// The user presses a button: its dialog may open another modal one, so the
// click is posted, never sent.
void Press(HWND dialog, int id) { PostMessageW(VisibleControl(dialog, id), BM_CLICK, 0, 0); }

void SelectTab(HWND container, int tabs, int index) {
    HWND control = GetDlgItem(container, tabs);
    SendMessageW(control, TCM_SETCURSEL, index, 0);
    NMHDR header = {control, (UINT_PTR)tabs, (UINT)TCN_SELCHANGE};
    SendMessageW(container, WM_NOTIFY, tabs, (LPARAM)&header);
}

// The configuration dialog of a connection using "Office", and everything
// it opens.
void ConfigurationTour(Tour* tour, HMODULE module) {
    auto invoke = ExportOf<InvokeConfigUiProc>(module, "RasEapInvokeConfigUI");
    auto freeMemory = ExportOf<FreeMemoryProc>(module, "RasEapFreeMemory");
    std::thread helper([tour] {
        const wchar_t settingsCaption[] = L"Nimbrook Network Settings";
        HWND settings = Open(tour, settingsCaption, "101 Nimbrook Network Settings");
        if (settings == nullptr) return;
        Snap(tour, settings, {IDD_CONFIG, IDD_PROFILE_MANAGER_PAGE});
        Press(settings, IDC_NEW_PROFILE);
        if (HWND name = Open(tour, L"New Profile", "112 New Profile")) {
            SetDlgItemTextW(name, IDC_NEW_PROFILE_NAME, L"Home");
            Snap(tour, name, {IDD_NEW_PROFILE});
            Close(name, L"New Profile");
        }
        Press(settings, IDC_EDIT_PROFILE);
        const wchar_t propertiesCaption[] = L"Nimbrook Profile: Office";
        if (HWND properties = Open(tour, propertiesCaption, "110 Nimbrook Profile: Office")) {
            Snap(tour, properties, {IDD_PROFILE_PROPERTIES, IDD_CONNECTION_PAGE});
            SelectTab(properties, IDC_PROPERTY_TABS, 1);
            Snap(tour, properties, {IDD_CERTIFICATES_PAGE}, true);
            Press(properties, IDC_ADD_CA);
            if (HWND add = Open(tour, L"Add Trusted CA", "128 Add Trusted CA")) {
                SendDlgItemMessageW(add, IDC_CANDIDATE_CA_LIST, LB_SETCURSEL, 0, 0);
                Snap(tour, add, {IDD_ADD_CA});
                Close(add, L"Add Trusted CA");
            }
            SelectTab(properties, IDC_PROPERTY_TABS, 2);
            Snap(tour, properties, {IDD_AUTH_METHOD_PAGE}, true);
            SelectTab(properties, IDC_PROPERTY_TABS, 3);
            Snap(tour, properties, {IDD_USER_ACCOUNT_PAGE}, true);
            Press(properties, IDC_ADVANCED);
            if (HWND advanced = Open(tour, L"Advanced Server Checks", "113 Advanced Server Checks")) {
                Snap(tour, advanced, {IDD_ADVANCED});
                Close(advanced, L"Advanced Server Checks");
            }
            Close(properties, propertiesCaption);
        }
        Close(settings, settingsCaption);
    });
    BYTE connection[sizeof(ConnectionData)] = {};
    memcpy(connection + offsetof(ConnectionData, ProfileName), L"Office", 6 * sizeof(WCHAR));
    BYTE* out = nullptr;
    DWORD outSize = 0;
    invoke(21, nullptr, 0, connection, sizeof(connection), &out, &outSize);
    helper.join();
    if (out != nullptr) freeMemory(out);
}

// The credentials prompt of the "DEFAULT" profile, which asks at connect time.
void CredentialsTour(Tour* tour, HMODULE module) {
    auto getIdentity = ExportOf<GetIdentityProc>(module, "RasEapGetIdentity");
    auto freeMemory = ExportOf<FreeMemoryProc>(module, "RasEapFreeMemory");
    std::thread helper([tour] {
        const wchar_t caption[] = L"Nimbrook Credentials";
        if (HWND prompt = Open(tour, caption, "104 Nimbrook Credentials")) {
            SetDlgItemTextW(prompt, IDC_CRED_USER_NAME, L"alice");
            SetDlgItemTextW(prompt, IDC_CRED_DOMAIN, L"example.org");
            Snap(tour, prompt, {IDD_CREDENTIALS});
            Close(prompt, caption);
        }
    });
    BYTE connection[sizeof(ConnectionData)] = {};
    memcpy(connection + offsetof(ConnectionData, ProfileName), DEFAULT_PROFILE_NAME, 7 * sizeof(WCHAR));
    BYTE* userData = nullptr;
    DWORD userDataSize = 0;
    WCHAR* identity = nullptr;
    getIdentity(21, nullptr, 0, L"", L"device", connection, sizeof(connection), nullptr, 0, &userData, &userDataSize,
                &identity);
    helper.join();
    if (userData != nullptr) freeMemory(userData);
    if (identity != nullptr) freeMemory((BYTE*)identity);
}

// The unknown-server question about a server the device does not know, with
// the chain it sent: its certificate, then its CA.
void UnknownServerTour(Tour* tour, HMODULE module, const std::string& server, const std::string& ca) {
    auto invoke = ExportOf<InvokeInteractiveUiProc>(module, "RasEapInvokeInteractiveUI");
    auto freeMemory = ExportOf<FreeMemoryProc>(module, "RasEapFreeMemory");
    if (server.size() > MAX_CERTIFICATE_SIZE || ca.size() > MAX_CERTIFICATE_SIZE) {
        tour->Missing.push_back("106 Nimbrook Unknown Server (a certificate too large)");
        return;
    }
    std::vector<BYTE> context(sizeof(EapSession), 0);
    auto* session = (EapSession*)context.data();
    session->UiRequest = UI_REQUEST_SERVER;
    session->State = TTLS_WAIT_USER;
    memcpy(session->ProfileName, L"Office", 6 * sizeof(WCHAR));
    const std::string* chain[] = {&server, &ca};
    for (int i = 0; i < 2; ++i) {
        memcpy(session->ServerCertificates[i], chain[i]->data(), chain[i]->size());
        session->ServerCertificateLengths[i] = (DWORD)chain[i]->size();
    }
    session->ServerCertificateCount = 2;
    std::thread helper([tour] {
        const wchar_t caption[] = L"Nimbrook Unknown Server";
        if (HWND dialog = Open(tour, caption, "106 Nimbrook Unknown Server")) {
            Snap(tour, dialog, {IDD_UNKNOWN_SERVER});
            Close(dialog, caption);
        }
    });
    BYTE* data = nullptr;
    DWORD size = 0;
    invoke(21, nullptr, context.data(), (DWORD)context.size(), &data, &size);
    helper.join();
    if (data != nullptr) freeMemory(data);
}

}  // namespace

bool WriteScreen(const std::wstring& path) {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = kScreenWidth;
    info.bmiHeader.biHeight = kScreenHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP picture = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, picture);
    BitBlt(memory, 0, 0, kScreenWidth, kScreenHeight, screen, 0, 0, SRCCOPY);
    GdiFlush();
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

bool RunDialogTour(const std::wstring& pictures, const std::wstring& caFile, const std::wstring& serverFile,
                   const std::wstring& serverCaFile) {
    std::string ca = ReadWholeFile(caFile), server = ReadWholeFile(serverFile), serverCa = ReadWholeFile(serverCaFile);
    if (ca.empty() || server.empty() || serverCa.empty() || !MakeSampleDevice(ca)) {
        fprintf(stderr, "nbk_dialog_gallery: the sample device cannot be made\n");
        return false;
    }
    HMODULE module = LoadLibraryW((ProgramFolder() + L"TV_NBK_CE.dll").c_str());
    if (module == nullptr) {
        fprintf(stderr, "nbk_dialog_gallery: TV_NBK_CE.dll does not load\n");
        return false;
    }
    Tour tour{pictures, {}};
    ConfigurationTour(&tour, module);
    CredentialsTour(&tour, module);
    UnknownServerTour(&tour, module, server, serverCa);
    FreeLibrary(module);
    for (const std::string& missing : tour.Missing) fprintf(stderr, "nbk_dialog_gallery: %s did not open\n", missing.c_str());
    return tour.Missing.empty();
}
