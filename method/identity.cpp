// The identity request.
#include "method/identity.h"

#include "method/connection_profile_name.h"
#include "method/inner_host.h"
#include "base/secret_memory.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "ui/credentials_dialog.h"
#include "ui/dialog_host.h"

namespace {

// The same signature as this module's own RasEapGetIdentity, because the inner method is a module
// with the same kind of interface. The looked-up address is called through this type, so
// parameters and calling convention must match exactly.
typedef DWORD(APIENTRY* InnerGetIdentityFn)(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                            const WCHAR* pwszPhonebook, const WCHAR* pwszEntry,
                                            BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                            BYTE* pUserDataIn, DWORD dwSizeOfUserDataIn, BYTE** ppUserDataOut,
                                            DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut);
typedef DWORD(APIENTRY* InnerFreeMemoryFn)(BYTE* pMemory);

constexpr WCHAR kAtSign = (WCHAR)0x0040;
// The last index of a text field, kept for the terminator, and so also the longest text a field
// can hold.
constexpr DWORD kMaxChars = TEXT_FIELD_CHARS - 1;

// Copies a whole 256-character field; a stored field without its terminator
// is cut at 255 characters.
void CopyField(WCHAR* destination, const WCHAR* source) {
    for (DWORD i = 0; i < TEXT_FIELD_CHARS; ++i) destination[i] = source[i];
    destination[kMaxChars] = 0;
}

void ClearField(WCHAR* field) {
    for (DWORD i = 0; i < TEXT_FIELD_CHARS; ++i) field[i] = 0;
}

// Finds the first at sign, or returns -1. In "ann@a@b" the result is 3, so everything after it,
// "a@b", is taken as the realm. The scan also ends at the field's size if no terminator is met.
long FindAtSign(const WCHAR* text) {
    for (DWORD i = 0; i < TEXT_FIELD_CHARS && text[i] != 0; ++i)
        if (text[i] == kAtSign) return (long)i;
    return -1;
}

// Checks no bounds and writes no terminator. The caller sizes the output beforehand, and the
// advancing position lets calls follow one another.
void Append(WCHAR* out, DWORD* at, const WCHAR* text, DWORD length) {
    for (DWORD i = 0; i < length; ++i) out[(*at)++] = text[i];
}


// Wipes the whole block, since it may already hold a password from the dialog or the inner
// method's user data.
void ReleaseBlock(UserData* block) {
    WipeAndFree(block, sizeof(UserData));
}

// Releases the inner module's blocks through its own RasEapFreeMemory.
void FreeInner(InnerFreeMemoryFn freeMemory, BYTE* data, WCHAR* identity) {
    if (freeMemory == nullptr) return;
    if (data != nullptr) freeMemory(data);
    if (identity != nullptr) freeMemory((BYTE*)identity);
}

// Fills InnerUserData and InnerIdentity in the caller's block, which the caller still owns and
// must release if this fails. The module has to stay loaded throughout, because both functions
// called here live in it.
DWORD AskInnerMethod(const InnerEapConfig* config, HWND hwndParent, DWORD dwFlags, const WCHAR* pwszPhonebook,
                     const WCHAR* pwszEntry, HMODULE module, UserData* block) {
    auto getIdentity = (InnerGetIdentityFn)(void (*)(void))GetProcAddressW(module, TEXT("RasEapGetIdentity"));
    if (getIdentity == nullptr) return ERROR_DLL_INIT_FAILED;
    BYTE* innerData = nullptr;
    DWORD innerSize = 0;
    WCHAR* innerIdentity = nullptr;
    // The inner method receives its own type and stored configuration, but no earlier user data.
    DWORD result = getIdentity(config->EapType, hwndParent, dwFlags, pwszPhonebook, pwszEntry,
                               (BYTE*)config->ConfigData, config->ConfigDataSize, nullptr, 0, &innerData,
                               &innerSize, &innerIdentity);
    if (result != NO_ERROR) return result;
    auto freeMemory = (InnerFreeMemoryFn)(void (*)(void))GetProcAddressW(module, TEXT("RasEapFreeMemory"));
    if (freeMemory == nullptr) return ERROR_DLL_INIT_FAILED;
    // Whatever the inner method handed out goes back to it on every path.
    if (innerSize > INNER_USER_DATA_CAPACITY || (innerSize > 0 && innerData == nullptr)) {
        FreeInner(freeMemory, innerData, innerIdentity);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The data is copied because the inner method's memory goes back to it before its module is
    // unloaded, while the block lives on with the framework.
    for (DWORD i = 0; i < innerSize; ++i) block->InnerUserData[i] = innerData[i];
    block->InnerUserDataSize = innerSize;
    if (innerData != nullptr) freeMemory(innerData);
    if (innerIdentity == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD length = BoundedTextLength(innerIdentity);
    // An identity of 255 characters fits; a longer one is refused rather than cut, since a
    // shortened identity would name someone else.
    if (length > kMaxChars) {
        freeMemory((BYTE*)innerIdentity);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // No terminator is written: the caller's block was allocated zero-filled, so the character
    // after the copy is already zero.
    for (DWORD i = 0; i < length; ++i) block->InnerIdentity[i] = innerIdentity[i];
    freeMemory((BYTE*)innerIdentity);
    return NO_ERROR;
}

}  // namespace

WCHAR* MakeOuterIdentity(const ProfileData* profile, const WCHAR* user, const WCHAR* realm) {
    constexpr WCHAR kAnonymous[] = TEXT("anonymous");
    const WCHAR* head = user;
    bool withRealm = true;
    if (profile->UseAlternateIdentity != 0) {
        if (profile->UseAnonymousIdentity != 0) {
            head = kAnonymous;
        } else {
            head = profile->AlternateIdentity;
            withRealm = false;
        }
    }
    DWORD headLength = BoundedTextLength(head, kMaxChars);
    DWORD realmLength = withRealm ? BoundedTextLength(realm, kMaxChars) : 0;
    // "ann" and "lab.test" give 3 + 1 + 8 = 12 characters, and 13 are allocated for the
    // terminator. An empty realm drops the at sign as well.
    DWORD total = headLength + (realmLength > 0 ? 1 + realmLength : 0);
    auto* identity = (WCHAR*)LocalAlloc(LPTR, (total + 1) * sizeof(WCHAR));
    if (identity == nullptr) return nullptr;
    DWORD at = 0;
    Append(identity, &at, head, headLength);
    if (realmLength > 0) {
        identity[at++] = kAtSign;
        Append(identity, &at, realm, realmLength);
    }
    identity[at] = 0;
    return identity;
}

// The outputs stay null and zero until everything has succeeded, so a failing call leaves the
// caller nothing to free. On success both blocks pass to the caller.
DWORD GetCredentialIdentity(const ProfileData* profile, HWND hwndParent, DWORD dwFlags, BYTE** ppUserDataOut,
                            DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut) {
    *ppUserDataOut = nullptr;
    *pdwSizeOfUserDataOut = 0;
    *ppwszIdentityOut = nullptr;
    // A credentials window that is already open is not joined by a second one; the caller is told
    // that the request is pending.
    if (FindWindowW(DIALOG_WINDOW_CLASS, CREDENTIALS_CAPTION) != nullptr) return PENDING;
    auto* block = (UserData*)LocalAlloc(LPTR, sizeof(UserData));
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // Machine authentication has no user to ask for or look up, so it is refused before the
    // profile's prompt setting matters.
    if ((dwFlags & RAS_EAP_FLAG_MACHINE_AUTH) != 0) {
        ReleaseBlock(block);
        return ERROR_NO_SUCH_USER;
    }
    if (profile->PromptUser != 0) {
        // Prompting is required but not allowed in this call, and the distinct code tells the
        // caller that an interactive one is needed.
        if ((dwFlags & RAS_EAP_FLAG_NON_INTERACTIVE) != 0) {
            ReleaseBlock(block);
            return ERROR_INTERACTIVE_MODE;
        }
        // The dialog is handed this same block, so the profile's names go in first and whatever
        // the block holds afterwards is used below.
        CopyField(block->UserName, profile->UserName);
        CopyField(block->UserDomain, profile->UserDomain);
        if (OpenModalDialog(IDD_CREDENTIALS, hwndParent, CredentialsDlgProc, block) == 0) {
            ReleaseBlock(block);
            return ERROR_CANCELLED;
        }
    } else {
        if (profile->UserName[0] == 0) {
            ReleaseBlock(block);
            return ERROR_NO_SUCH_USER;
        }
        // The password is not copied here. With prompting off, RasEapBegin takes it from the
        // profile itself, except in machine authentication.
        CopyField(block->UserName, profile->UserName);
        CopyField(block->UserDomain, profile->UserDomain);
    }
    long at = FindAtSign(block->UserName);
    if (at >= 0) {
        ClearField(block->UserDomain);
        for (DWORD i = (DWORD)at + 1; i < kMaxChars && block->UserName[i] != 0; ++i)
            block->UserDomain[i - (DWORD)at - 1] = block->UserName[i];
        // Zeroing from the at sign onward both ends the user name there and removes the moved
        // realm from the field.
        for (DWORD i = (DWORD)at; i < TEXT_FIELD_CHARS; ++i) block->UserName[i] = 0;
    }
    WCHAR* identity = MakeOuterIdentity(profile, block->UserName, block->UserDomain);
    if (identity == nullptr) {
        ReleaseBlock(block);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *ppUserDataOut = (BYTE*)block;
    *pdwSizeOfUserDataOut = sizeof(UserData);
    *ppwszIdentityOut = identity;
    return NO_ERROR;
}

// Takes one of two routes, chosen by the inner method's configuration: the module's own
// credentials handling, or the inner method's own identity function. On both routes the block
// carries an inner identity beside the outer one that is returned.
DWORD GetInnerMethodIdentity(const ProfileData* profile, HWND hwndParent, DWORD dwFlags,
                             const WCHAR* pwszPhonebook, const WCHAR* pwszEntry, BYTE** ppUserDataOut,
                             DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut) {
    *ppUserDataOut = nullptr;
    *pdwSizeOfUserDataOut = 0;
    *ppwszIdentityOut = nullptr;
    auto* config = (InnerEapConfig*)LocalAlloc(LPTR, sizeof(InnerEapConfig));
    if (config == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = ReadInnerEapConfig(profile->InnerEapType, profile->ProfileName, config);
    if (result != NO_ERROR) {
        WipeAndFree(config, sizeof(InnerEapConfig));
        return result;
    }
    if (config->InvokeUsernameDialog == 1) {
        // Nothing further is needed from the configuration on this route, so it is released before
        // a dialog may keep the call waiting.
        WipeAndFree(config, sizeof(InnerEapConfig));
        result = GetCredentialIdentity(profile, hwndParent, dwFlags, ppUserDataOut, pdwSizeOfUserDataOut,
                                       ppwszIdentityOut);
        if (result != NO_ERROR) return result;
        auto* block = (UserData*)*ppUserDataOut;
        DWORD userLength = BoundedTextLength(block->UserName, kMaxChars);
        DWORD domainLength = BoundedTextLength(block->UserDomain, kMaxChars);
        DWORD at = 0;
        Append(block->InnerIdentity, &at, block->UserName, userLength);
        // The realm is added only if it fits whole. A 200-character user with a 54-character
        // domain makes 255 and fits; with 55 the inner identity is the user name alone.
        if (domainLength > 0 && userLength + 1 + domainLength <= kMaxChars) {
            block->InnerIdentity[at++] = kAtSign;
            Append(block->InnerIdentity, &at, block->UserDomain, domainLength);
        }
        return NO_ERROR;
    }
    auto* block = (UserData*)LocalAlloc(LPTR, sizeof(UserData));
    if (block == nullptr) {
        WipeAndFree(config, sizeof(InnerEapConfig));
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    HMODULE module = LoadLibraryW(config->Path);
    if (module == nullptr) {
        WipeAndFree(config, sizeof(InnerEapConfig));
        ReleaseBlock(block);
        return ERROR_DLL_INIT_FAILED;
    }
    result = AskInnerMethod(config, hwndParent, dwFlags, pwszPhonebook, pwszEntry, module, block);
    WCHAR* identity = nullptr;
    if (result == NO_ERROR) {
        // The inner identity may already contain its realm, so it is passed whole with an empty
        // realm to avoid adding one twice.
        if (profile->UseAlternateIdentity == 0) {
            identity = MakeOuterIdentity(profile, block->InnerIdentity, TEXT(""));
        } else {
            long sign = FindAtSign(block->InnerIdentity);
            identity = MakeOuterIdentity(profile, block->InnerIdentity,
                                         sign >= 0 ? block->InnerIdentity + sign + 1 : TEXT(""));
        }
        if (identity == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
    }
    // Unloading is possible only now that the inner results have been copied into the block.
    FreeLibrary(module);
    WipeAndFree(config, sizeof(InnerEapConfig));
    if (result != NO_ERROR) {
        ReleaseBlock(block);
        return result;
    }
    *ppUserDataOut = (BYTE*)block;
    *pdwSizeOfUserDataOut = sizeof(UserData);
    *ppwszIdentityOut = identity;
    return NO_ERROR;
}

NBK_EXPORT DWORD APIENTRY RasEapGetIdentity(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                            const WCHAR* pwszPhonebook, const WCHAR* pwszEntry,
                                            BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                            BYTE* pUserDataIn, DWORD dwSizeOfUserDataIn, BYTE** ppUserDataOut,
                                            DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut) {
    // Each output that was supplied is cleared before the null check, so even a call refused for a
    // missing pointer leaves no stale values in the others.
    if (ppwszIdentityOut != nullptr) *ppwszIdentityOut = nullptr;
    if (ppUserDataOut != nullptr) *ppUserDataOut = nullptr;
    if (pdwSizeOfUserDataOut != nullptr) *pdwSizeOfUserDataOut = 0;
    if (ppwszIdentityOut == nullptr || ppUserDataOut == nullptr || pdwSizeOfUserDataOut == nullptr)
        return ERROR_INVALID_PARAMETER;
    if ((dwFlags & RAS_EAP_FLAG_ROUTER) != 0) return ERROR_NOT_SUPPORTED;
    auto* profile = (ProfileData*)LocalAlloc(LPTR, sizeof(ProfileData));
    if (profile == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    WCHAR name[TEXT_FIELD_CHARS];
    ProfileNameFromConnectionData(pConnectionDataIn, dwSizeOfConnectionDataIn, name);
    // No token is passed, unlike in RasEapBegin, because this entry point receives none.
    LoadProfile(name, nullptr, profile);
    // This stands when the profile's inner method is neither PAP nor an inner EAP method.
    DWORD result = ERROR_NOT_SUPPORTED;
    if (TextFieldEquals(profile->InnerMethod, TEXT("PAP")))
        result = GetCredentialIdentity(profile, hwndParent, dwFlags, ppUserDataOut, pdwSizeOfUserDataOut,
                                       ppwszIdentityOut);
    else if (ProfileUsesInnerEap(profile))
        result = GetInnerMethodIdentity(profile, hwndParent, dwFlags, pwszPhonebook, pwszEntry, ppUserDataOut,
                                        pdwSizeOfUserDataOut, ppwszIdentityOut);
    // The profile holds a password, so it is wiped whatever the result.
    WipeAndFree(profile, sizeof(ProfileData));
    return result;
}
