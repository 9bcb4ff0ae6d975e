// Message boxes, the Pocket PC shell calls and ShellExecuteEx. Headless, each
// records what it was asked; message boxes are answered by the driver, and a
// file opened through the shell goes to its handler.
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dialog_driver.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// Guards the lists in Records. It is not recursive, so functions here let go of it, or have not
// yet taken it, when they call into the message box driver, window creation or the shell handler,
// which may come back to this file.
std::mutex g_lock;

struct Records {
    std::vector<NbkMessageBoxRecord> MessageBoxes;
    std::vector<SHINITDLGINFO> InitDialogs;
    std::vector<SHMENUBARINFO> MenuBars;
    std::vector<NbkShellExecuteRecord> ShellExecutes;
    std::vector<NbkCertificateViewRecord> CertificateViews;
};

// Allocated once and never freed, so the lists stay usable for calls made while the process is
// shutting down.
Records& All() {
    static auto* records = new Records();
    return *records;
}

// Copies one entry out under the lock, so later additions or a clear cannot disturb the caller's
// copy. Indexes start at zero: with two entries, 0 and 1 succeed, while 2 returns FALSE and leaves
// *out untouched.
template <typename T>
BOOL Get(const std::vector<T>& list, DWORD index, T* out) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (out == nullptr || index >= list.size()) return FALSE;
    *out = list[index];
    return TRUE;
}

// N is deduced from the array, so the bound always matches the field. Longer text is cut to N - 1
// characters plus the terminator, and a null text becomes an empty one.
template <size_t N>
void CopyInto(WCHAR (&field)[N], LPCWSTR text) {
    NbkCopyText(NbkWideOrEmpty(text), field, (int)N);
}

// Exists because RegisterClassW refuses a class without a window procedure; the menu bar has no
// behaviour of its own.
LRESULT CALLBACK MenuBarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// A forced failure returns 0 before the driver is asked and leaves no record. Otherwise the driver
// sees the full text, while the record keeps only what fits its fields.
NBK_PLATFORM_API int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    DWORD error = 0;
    if (NbkShouldFail("MessageBoxW", &error)) {
        SetLastError(error);
        return 0;
    }
    std::u16string text = NbkWideOrEmpty(lpText);
    std::u16string caption = lpCaption != nullptr ? NbkWideOrEmpty(lpCaption) : u"Error";
    // Runs before the lock is taken, since answering may raise another box. Such an inner box is
    // then recorded ahead of the outer one.
    int answer = NbkDriveMessageBox(hWnd, text, caption, uType);
    NbkMessageBoxRecord record = {};
    record.Owner = hWnd;
    CopyInto(record.Text, (LPCWSTR)text.c_str());
    CopyInto(record.Caption, (LPCWSTR)caption.c_str());
    record.Type = uType;
    record.Answer = answer;
    std::lock_guard<std::mutex> guard(g_lock);
    All().MessageBoxes.push_back(record);
    return answer;
}

NBK_PLATFORM_API BOOL WINAPI SHInitDialog(PSHINITDLGINFO pshidi) {
    DWORD error = 0;
    if (NbkShouldFail("SHInitDialog", &error)) {
        SetLastError(error);
        return FALSE;
    }
    if (pshidi == nullptr || !IsWindow(pshidi->hDlg)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // Stores a copy of the structure as it was passed in; later changes by the caller do not show
    // in the record.
    All().InitDialogs.push_back(*pshidi);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI SHCreateMenuBar(SHMENUBARINFO* pmbi) {
    DWORD error = 0;
    if (NbkShouldFail("SHCreateMenuBar", &error)) {
        SetLastError(error);
        return FALSE;
    }
    if (pmbi == nullptr || pmbi->cbSize != sizeof(SHMENUBARINFO) || !IsWindow(pmbi->hwndParent)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Runs once per process, on the first call that passes the checks above. A class of that name
    // registered earlier counts as success.
    static bool registered = [] {
        WNDCLASSW menuClass = {};
        menuClass.lpfnWndProc = MenuBarProc;
        menuClass.lpszClassName = TEXT("menu_worker");
        return RegisterClassW(&menuClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    (void)registered;
    // The bar is a window of its own, owned by the dialog and gone with it.
    pmbi->hwndMB = CreateWindowExW(0, TEXT("menu_worker"), TEXT(""), WS_POPUP, 0, 0, 0, 0, pmbi->hwndParent,
                                   nullptr, pmbi->hInstRes, nullptr);
    // CreateWindowExW has already set the last error here.
    if (pmbi->hwndMB == nullptr) return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    // Recorded only after hwndMB is filled in, so the copy carries the handle of the new bar.
    All().MenuBars.push_back(*pmbi);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
    DWORD error = 0;
    if (NbkShouldFail("ShellExecuteExW", &error)) {
        SetLastError(error);
        return FALSE;
    }
    if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Recorded before the open is attempted, so a request the shell cannot serve is listed too.
    NbkShellExecuteRecord record = {};
    record.Size = pExecInfo->cbSize;
    record.Mask = pExecInfo->fMask;
    record.Window = pExecInfo->hwnd;
    CopyInto(record.Verb, pExecInfo->lpVerb);
    CopyInto(record.File, pExecInfo->lpFile);
    record.Show = pExecInfo->nShow;
    {
        // The inner scope releases the lock before the file's handler runs.
        std::lock_guard<std::mutex> guard(g_lock);
        All().ShellExecutes.push_back(record);
    }
    if (!NbkShellOpenFile(pExecInfo->lpVerb, pExecInfo->lpFile)) {
        // Below 33: the shell could not open the file (SE_ERR_NOASSOC and kin).
        pExecInfo->hInstApp = (HINSTANCE)(ULONG_PTR)(GetLastError() == ERROR_NO_ASSOCIATION ? 31 : 2);
        return FALSE;
    }
    pExecInfo->hInstApp = (HINSTANCE)(ULONG_PTR)33;  // greater than 32: success
    return TRUE;
}

void NbkRecordCertificateView(LPCWSTR file, const std::string& text) {
    NbkCertificateViewRecord record = {};
    CopyInto(record.File, file);
    // The cut is made in bytes and leaves room for one more; the zeroed record supplies the
    // terminator.
    size_t n = text.size() < sizeof(record.Text) - 1 ? text.size() : sizeof(record.Text) - 1;
    std::memcpy(record.Text, text.data(), n);
    std::lock_guard<std::mutex> guard(g_lock);
    All().CertificateViews.push_back(record);
}

// Replaces the contents but keeps the Records object, so references to its lists stay good. Counts
// and indexes start again from zero.
NBK_PLATFORM_API void NbkClearWindowRecords(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    All() = Records();
}

// The count is a snapshot: another thread may add or clear entries before the matching getter
// runs, so check the getter's result as well.
NBK_PLATFORM_API DWORD NbkMessageBoxCount(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return (DWORD)All().MessageBoxes.size();
}

// Only a reference to the list is formed here; Get takes the lock before it reads the list.
NBK_PLATFORM_API BOOL NbkGetMessageBox(DWORD index, NbkMessageBoxRecord* record) {
    return Get(All().MessageBoxes, index, record);
}

NBK_PLATFORM_API DWORD NbkInitDialogCount(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return (DWORD)All().InitDialogs.size();
}

NBK_PLATFORM_API BOOL NbkGetInitDialog(DWORD index, SHINITDLGINFO* record) {
    return Get(All().InitDialogs, index, record);
}

NBK_PLATFORM_API DWORD NbkMenuBarCount(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return (DWORD)All().MenuBars.size();
}

NBK_PLATFORM_API BOOL NbkGetMenuBar(DWORD index, SHMENUBARINFO* record) {
    return Get(All().MenuBars, index, record);
}

NBK_PLATFORM_API DWORD NbkShellExecuteCount(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return (DWORD)All().ShellExecutes.size();
}

NBK_PLATFORM_API BOOL NbkGetShellExecute(DWORD index, NbkShellExecuteRecord* record) {
    return Get(All().ShellExecutes, index, record);
}

NBK_PLATFORM_API DWORD NbkCertificateViewCount(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return (DWORD)All().CertificateViews.size();
}

NBK_PLATFORM_API BOOL NbkGetCertificateView(DWORD index, NbkCertificateViewRecord* record) {
    return Get(All().CertificateViews, index, record);
}
