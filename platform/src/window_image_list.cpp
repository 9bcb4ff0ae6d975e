// Image lists: icons of one size, addressed by index; and the common
// controls' registration, which the stand-in has done from the start.
#include <mutex>
#include <set>

#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

// The handle is a pointer to this record. It holds no pixels: Images is just the count of icons
// added, and so also the index the next one gets.
struct _IMAGELIST {
    int Width;
    int Height;
    UINT Flags;
    int Images;
};

namespace {

// Guards the set of lists and the Images count in each record.
std::mutex g_lock;

// The live handles. Membership is tested before a handle is dereferenced, so a destroyed or
// unknown one is rejected without being read. The set is not freed, which keeps it usable while
// static objects are destroyed at exit.
std::set<HIMAGELIST>& Lists() {
    static auto* lists = new std::set<HIMAGELIST>();
    return *lists;
}

}  // namespace

NBK_PLATFORM_API HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow) {
    DWORD error = 0;
    if (NbkShouldFail("ImageList_Create", &error)) {
        SetLastError(error);
        return nullptr;
    }
    // Zero is accepted for cInitial and cGrow. Neither is stored, and a new list starts with 0
    // images whatever cInitial says.
    if (cx <= 0 || cy <= 0 || cInitial < 0 || cGrow < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    HIMAGELIST list = new _IMAGELIST{cx, cy, flags, 0};
    Lists().insert(list);
    return list;
}

NBK_PLATFORM_API BOOL WINAPI ImageList_Destroy(HIMAGELIST himl) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Erasing doubles as the validity check, so destroying a list twice returns FALSE instead of
    // deleting it twice.
    if (Lists().erase(himl) == 0) return FALSE;
    delete himl;
    return TRUE;
}

// The image is copied, so the icon may be destroyed afterwards.
NBK_PLATFORM_API int WINAPI ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON hicon) {
    if (!NbkIsIcon(hicon)) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    if (Lists().count(himl) == 0) return -1;
    // -1 appends: with 2 images it returns 2 and the count becomes 3. After that, index 2 is
    // accepted as a replacement and index 3 gives -1.
    if (i == -1) return himl->Images++;
    return i >= 0 && i < himl->Images ? i : -1;
}

NBK_PLATFORM_API int WINAPI ImageList_GetImageCount(HIMAGELIST himl) {
    std::lock_guard<std::mutex> guard(g_lock);
    return Lists().count(himl) != 0 ? himl->Images : 0;
}

NBK_PLATFORM_API BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    if (picce == nullptr || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
