// Resources of a module: the resource compiler's .res image that a resource
// module carries (found through its exported NbkResourceData), searched by
// type and name, and the string table and icons read from it.
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <set>

#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// Walks a module's .res image once, keeps the parsed entries under the image's address, and
// matches requests against them in image order. An HRSRC is a pointer to such an entry and an
// HGLOBAL is the address of its data within the image, so lookups copy nothing; LoadStringW copies
// text only when given room for it. One mutex guards the shared tables: the helpers in the
// namespace expect it held where they touch those tables, and the functions outside take it.
typedef const BYTE* (*ResourceDataFn)(DWORD* size);

// A nonzero Id decides alone and Name is then ignored, so Name need not be cleared when a number
// is stored.
struct ResourceKey {
    WORD Id = 0;          // 0: named by Name
    std::u16string Name;  // upper case
};

// Data points into the image and is not owned, so an entry's bytes are readable only while that
// image stays mapped.
struct ResourceEntry {
    ResourceKey Type;
    ResourceKey Name;
    WORD Language = 0;
    const BYTE* Data = nullptr;
    DWORD Size = 0;
};

// An icon handle is the address of one of these; it records where the icon was found and holds no
// pixels.
struct IconRecord {
    HMODULE Module;
    ResourceKey Name;
};

// Not recursive: code that may come back into a function taking it must run with it released.
std::mutex g_lock;

// Parsed images by their address; an image stays valid while its module is
// loaded, and entries handed out as HRSRC live for the process.
std::map<const BYTE*, std::vector<ResourceEntry*>>& Images() {
    // Allocated and never freed, so the table remains usable while static objects are destroyed at
    // process exit.
    static auto* images = new std::map<const BYTE*, std::vector<ResourceEntry*>>();
    return *images;
}

// Holds the cached entries and, during NbkOpenImageDialogs, its temporary ones. A handle counts as
// valid exactly when its address is in here.
std::set<const ResourceEntry*>& AllEntries() {
    static auto* entries = new std::set<const ResourceEntry*>();
    return *entries;
}

std::set<const IconRecord*>& Icons() {
    static auto* icons = new std::set<const IconRecord*>();
    return *icons;
}

// Copied bytewise because nothing guarantees the alignment of a field in the image.
DWORD Read32(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

WORD Read16(const BYTE* p) {
    WORD v;
    std::memcpy(&v, p, 2);
    return v;
}

// Folds ASCII letters only. Stored and requested names both pass through it, so they compare equal
// whatever their ASCII case.
char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? (char16_t)(c - u'a' + u'A') : c;
}

// A type or name field of an entry header: 0xFFFF and a number, or a
// terminated wide string, all within [*at, end).
bool ReadKey(const BYTE* base, size_t* at, size_t end, ResourceKey* key) {
    // Each read is checked against the header's end first, so an unterminated name fails instead
    // of running into the data. On success *at is just past the field: FFFF 0006 gives Id 6 and
    // advances it by 4.
    if (*at + 2 > end) return false;
    if (Read16(base + *at) == 0xFFFF) {
        if (*at + 4 > end) return false;
        key->Id = Read16(base + *at + 2);
        *at += 4;
        return true;
    }
    key->Id = 0;
    key->Name.clear();
    while (true) {
        if (*at + 2 > end) return false;
        char16_t c = (char16_t)Read16(base + *at);
        *at += 2;
        if (c == 0) return true;
        key->Name.push_back(Upper(c));
    }
}

// Stops at the first malformed entry and keeps those before it. The entries are heap allocated and
// belong to the caller.
std::vector<ResourceEntry*> ParseImage(const BYTE* data, DWORD size) {
    std::vector<ResourceEntry*> entries;
    size_t offset = 0;
    while (offset + 8 <= size) {
        DWORD dataSize = Read32(data + offset);
        DWORD headerSize = Read32(data + offset + 4);
        // Each test makes the next subtraction safe from wrapping. With size 100, offset 32 and a
        // header of 32, at most 36 data bytes are accepted. The minimum of 8 also guarantees that
        // the walk advances.
        if (headerSize < 8 || headerSize > size - offset || dataSize > size - offset - headerSize) break;
        size_t headerEnd = offset + headerSize;
        size_t at = offset + 8;
        ResourceEntry entry;
        if (!ReadKey(data, &at, headerEnd, &entry.Type) || !ReadKey(data, &at, headerEnd, &entry.Name)) break;
        // The padding counts from the start of the entry: a numeric type and the name "AB" end at
        // 8 + 4 + 6 = 18, so the fixed fields begin at 20.
        at = offset + ((at - offset + 3) & ~(size_t)3);
        if (at + 16 > headerEnd) break;
        entry.Language = Read16(data + at + 6);
        entry.Data = data + headerEnd;
        entry.Size = dataSize;
        // Type number 0 reads as an empty key, as in the blank entry that opens a 32-bit .res
        // file; it is stepped over, not listed.
        if (!(entry.Type.Id == 0 && entry.Type.Name.empty())) entries.push_back(new ResourceEntry(entry));
        offset = headerEnd + dataSize;
        // Rounding may pass the end of the image after the last entry; the loop condition then
        // ends the walk.
        offset = (offset + 3) & ~(size_t)3;
    }
    return entries;
}

const std::vector<ResourceEntry*>* EntriesOf(HMODULE module) {
    if (module == nullptr) return nullptr;
    // Only success matters here, so a path cut to four characters is enough.
    WCHAR path[4];
    if (GetModuleFileNameW(module, path, 4) == 0) return nullptr;  // not a loaded module
    auto locate = (ResourceDataFn)dlsym((void*)module, "NbkResourceData");
    if (locate == nullptr) return nullptr;
    DWORD size = 0;
    const BYTE* data = locate(&size);
    if (data == nullptr || size == 0) return nullptr;
    auto it = Images().find(data);
    if (it == Images().end()) {
        it = Images().emplace(data, ParseImage(data, size)).first;
        for (const ResourceEntry* entry : it->second) AllEntries().insert(entry);
    }
    // Map nodes do not move, so the pointer stays good when other images are added later.
    return &it->second;
}

// Accepts a number in the pointer, "#" with decimal digits, or a plain name. "#14" becomes Id 14;
// "#0", "#65536" and "#12a" are refused, while "#" alone is a name.
bool KeyFrom(LPCWSTR name, ResourceKey* key) {
    if (name == nullptr) return false;
    if (IS_INTRESOURCE(name)) {
        key->Id = (WORD)(ULONG_PTR)name;
        return key->Id != 0;
    }
    std::u16string text = NbkWideOrEmpty(name);
    if (text.size() > 1 && text[0] == u'#') {
        DWORD value = 0;
        for (size_t i = 1; i < text.size(); ++i) {
            // Testing the value before multiplying keeps it at 655359 or less, so a long row of
            // digits cannot overflow.
            if (text[i] < u'0' || text[i] > u'9' || value > 0xFFFF) return false;
            value = value * 10 + (DWORD)(text[i] - u'0');
        }
        key->Id = (WORD)value;
        return value != 0 && value <= 0xFFFF;
    }
    key->Id = 0;
    for (char16_t& c : text) c = Upper(c);
    key->Name = text;
    return !text.empty();
}

bool Matches(const ResourceKey& a, const ResourceKey& b) {
    return a.Id != 0 ? a.Id == b.Id : (b.Id == 0 && a.Name == b.Name);
}

// The first match wins, whatever its language. The last error is set only on failure, and tells a
// missing type from a missing name.
const ResourceEntry* Find(HMODULE module, const ResourceKey& type, const ResourceKey& name) {
    const std::vector<ResourceEntry*>* entries = EntriesOf(module);
    if (entries == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool typeSeen = false;
    for (const ResourceEntry* entry : *entries) {
        if (!Matches(type, entry->Type)) continue;
        typeSeen = true;
        if (Matches(name, entry->Name)) return entry;
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

}  // namespace

// Gives the bytes left from a pointer anywhere inside a known resource: 10 bytes into one of 40
// yields 30.
bool NbkLoadedResourceExtent(const void* data, size_t* extent) {
    std::lock_guard<std::mutex> guard(g_lock);
    const BYTE* p = (const BYTE*)data;
    // An empty resource still bounds its reader: to nothing.
    for (const ResourceEntry* entry : AllEntries()) {
        if (p == entry->Data || (p > entry->Data && p < entry->Data + entry->Size)) {
            *extent = (size_t)(entry->Data + entry->Size - p);
            return true;
        }
    }
    return false;
}

// Works on a bare image that need not belong to a module. Its entries join the set of known ones,
// so NbkLoadedResourceExtent can bound the templates, but not the image cache, so FindResourceW
// never returns them. The image must stay valid throughout the call.
NBK_PLATFORM_API DWORD NbkOpenImageDialogs(const BYTE* data, DWORD size) {
    if (data == nullptr) return 0;
    std::vector<ResourceEntry*> entries;
    {
        // The lock ends with this block, before windows are created, since dialog creation may
        // need the functions here.
        std::lock_guard<std::mutex> guard(g_lock);
        entries = ParseImage(data, size);
        for (const ResourceEntry* entry : entries) AllEntries().insert(entry);
    }
    // Property pages are children: they open inside a window of their own.
    HWND host = CreateWindowExW(0, WC_DIALOG, TEXT(""), WS_POPUP, 0, 0, 240, 320, nullptr, nullptr, nullptr,
                                nullptr);
    DWORD opened = 0;
    for (const ResourceEntry* entry : entries) {
        if (entry->Type.Id != (WORD)(ULONG_PTR)RT_DIALOG) continue;
        HWND dialog = CreateDialogIndirectParamW(nullptr, (LPCDLGTEMPLATEW)entry->Data, host, nullptr, 0);
        if (dialog == nullptr) continue;
        ++opened;
        DestroyWindow(dialog);
    }
    if (host != nullptr) DestroyWindow(host);
    // Entries leave the set before being freed, under one hold of the lock, so no lookup can meet
    // a dangling pointer.
    std::lock_guard<std::mutex> guard(g_lock);
    for (ResourceEntry* entry : entries) {
        AllEntries().erase(entry);
        delete entry;
    }
    return opened;
}

// Compares the address without reading through it, so any value may be passed.
bool NbkIsIcon(HICON icon) {
    std::lock_guard<std::mutex> guard(g_lock);
    return Icons().count((const IconRecord*)icon) != 0;
}

NBK_PLATFORM_API HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    DWORD error = 0;
    if (NbkShouldFail("FindResourceW", &error)) {
        SetLastError(error);
        return nullptr;
    }
    ResourceKey type, name;
    if (!KeyFrom(lpType, &type) || !KeyFrom(lpName, &name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    return (HRSRC)Find(hModule, type, name);
}

// The module is not consulted; the entry already knows its data.
NBK_PLATFORM_API HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    DWORD error = 0;
    if (NbkShouldFail("LoadResource", &error)) {
        SetLastError(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    const ResourceEntry* entry = (const ResourceEntry*)hResInfo;
    if (entry == nullptr || AllEntries().count(entry) == 0) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return (HGLOBAL)entry->Data;
}

NBK_PLATFORM_API LPVOID WINAPI LockResource(HGLOBAL hResData) {
    return hResData;
}

// An empty resource also gives 0, but leaves the last error untouched.
NBK_PLATFORM_API DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    std::lock_guard<std::mutex> guard(g_lock);
    const ResourceEntry* entry = (const ResourceEntry*)hResInfo;
    if (entry == nullptr || AllEntries().count(entry) == 0) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return entry->Size;
}

NBK_PLATFORM_API int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    DWORD error = 0;
    if (NbkShouldFail("LoadStringW", &error)) {
        SetLastError(error);
        if (lpBuffer != nullptr && cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    if (lpBuffer == nullptr || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    ResourceKey type, block;
    type.Id = 6;
    // Strings lie in blocks of 16, numbered from 1: string 37 is in block 3, at index 5.
    block.Id = (WORD)((uID >> 4) + 1);
    std::lock_guard<std::mutex> guard(g_lock);
    const ResourceEntry* entry = Find(hInstance, type, block);
    if (entry == nullptr) return 0;
    size_t at = 0;
    for (UINT index = 0; index < 16; ++index) {
        if (at + 2 > entry->Size) return 0;
        WORD length = Read16(entry->Data + at);
        at += 2;
        // Lengths count characters, not bytes, and the strings have no terminator, so reaching one
        // means stepping over all before it.
        if ((size_t)length * 2 > entry->Size - at) return 0;
        if (index == (uID & 15)) {
            // An unused slot has length 0, so an empty string is reported as missing.
            if (length == 0) {
                SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
                return 0;
            }
            // With a size of 0 the buffer receives a pointer to the text inside the image. That
            // text is not terminated; the returned length bounds it.
            if (cchBufferMax == 0) {
                *(const WCHAR**)lpBuffer = (const WCHAR*)(entry->Data + at);
                return length;
            }
            // One place is kept for the terminator: 8 characters into a buffer of 5 copies and
            // returns 4.
            int n = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
            std::memcpy(lpBuffer, entry->Data + at, (size_t)n * 2);
            lpBuffer[n] = 0;
            return n;
        }
        at += (size_t)length * 2;
    }
    return 0;
}

NBK_PLATFORM_API HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    DWORD error = 0;
    if (NbkShouldFail("LoadIconW", &error)) {
        SetLastError(error);
        return nullptr;
    }
    ResourceKey type, name;
    type.Id = 14;
    if (!KeyFrom(lpIconName, &name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // Without an instance the system's own icons (IDI_*) answer.
    if (hInstance != nullptr && Find(hInstance, type, name) == nullptr) return nullptr;
    // Each call makes a new record, even for the same icon, which lives until DestroyIcon.
    auto* icon = new IconRecord{hInstance, name};
    Icons().insert(icon);
    return (HICON)icon;
}

NBK_PLATFORM_API BOOL WINAPI DestroyIcon(HICON hIcon) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto* icon = (const IconRecord*)hIcon;
    // Erasing by address both checks the handle and retires it before the record is freed.
    if (Icons().erase(icon) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete icon;
    return TRUE;
}
