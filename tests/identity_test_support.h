// Profiles in the registry and one call of RasEapGetIdentity, for the tests
// of the identity request and of the credentials prompt.
#pragma once

#include <string>

#include "method/identity.h"
#include "method/module_state.h"
#include "method/user_data.h"
#include "platform/dialog_driver.h"
#include "platform/win32.h"
#include "profile/profile_store.h"

// Prepares the inputs of a RasEapGetIdentity call and hands its outputs back as plain values.
// SaveStoredProfile lays a StoredProfile over the defaults and saves it under its Name, and
// ConnectionFor puts the same name into the connection data. GetIdentity then makes the call.
// WithResources swaps the global ResourceInstance and the dialog driver for its scope, so a test
// scripts its prompt after constructing it.
inline void SetText(WCHAR* field, const std::u16string& text) {
    for (DWORD i = 0; i < TEXT_FIELD_CHARS; ++i) field[i] = 0;
    // Stops one short of the field, so a longer text is cut and the last character stays the zero
    // written above.
    for (size_t i = 0; i < text.size() && i + 1 < TEXT_FIELD_CHARS; ++i) field[i] = text[i];
}

struct StoredProfile {
    std::u16string Name = u"DEFAULT";
    std::u16string InnerMethod = u"PAP";
    DWORD PromptUser = 0;
    std::u16string UserName;
    std::u16string UserDomain;
    std::u16string UserPassword;
    DWORD UseAlternateIdentity = 0;
    DWORD UseAnonymousIdentity = 0;
    std::u16string AlternateIdentity;
    DWORD InnerEapType = 0;
};

inline void SaveStoredProfile(const StoredProfile& stored) {
    ProfileData profile;
    // Defaults go in first: fields StoredProfile lacks keep them, and the assignments below
    // override the rest.
    SetProfileDefaults(&profile);
    SetText(profile.InnerMethod, stored.InnerMethod);
    profile.PromptUser = stored.PromptUser;
    SetText(profile.UserName, stored.UserName);
    SetText(profile.UserDomain, stored.UserDomain);
    SetText(profile.UserPassword, stored.UserPassword);
    profile.UseAlternateIdentity = stored.UseAlternateIdentity;
    profile.UseAnonymousIdentity = stored.UseAnonymousIdentity;
    SetText(profile.AlternateIdentity, stored.AlternateIdentity);
    profile.InnerEapType = stored.InnerEapType;
    SetText(profile.ProfileName, stored.Name);
    SaveProfile((LPCWSTR)stored.Name.c_str(), nullptr, &profile);
}

inline ConnectionData ConnectionFor(const std::u16string& name) {
    ConnectionData data = {};
    SetText(data.ProfileName, name);
    return data;
}

// One RasEapGetIdentity call; the outputs are copied and freed.
struct IdentityCall {
    DWORD Result = 0;
    bool HasBlock = false;
    DWORD Size = 0;
    UserData Block = {};
    bool HasIdentity = false;
    std::u16string Identity;
};

inline IdentityCall GetIdentity(DWORD flags, const ConnectionData* connection = nullptr,
                                DWORD connectionSize = sizeof(ConnectionData), BYTE* userDataIn = nullptr,
                                DWORD userDataInSize = 0) {
    IdentityCall call;
    // The outputs start as junk, so the call has to set each one, to null where it returns
    // nothing. A pointer left at 1 would be taken for a result and freed below.
    BYTE* block = (BYTE*)1;
    DWORD size = 77;
    WCHAR* identity = (WCHAR*)1;
    call.Result = RasEapGetIdentity(21, nullptr, flags, nullptr, nullptr, (BYTE*)connection,
                                    connection != nullptr ? connectionSize : 0, userDataIn, userDataInSize, &block,
                                    &size, &identity);
    call.Size = size;
    if (block != nullptr) {
        call.HasBlock = true;
        // A block of another size is not copied: Block stays zero while HasBlock and Size still
        // report it.
        if (size == sizeof(UserData)) call.Block = *(UserData*)block;
        LocalFree(block);
    }
    if (identity != nullptr) {
        call.HasIdentity = true;
        call.Identity = std::u16string(identity);
        LocalFree(identity);
    }
    return call;
}

// The resource module as ResourceInstance, and a fresh script, for one test.
class WithResources {
public:
    WithResources() {
        module_ = LoadLibraryW(TEXT("tv_nbk_res.dll"));
        saved_ = ResourceInstance;
        ResourceInstance = module_;
        NbkUseScriptedDriver();
        NbkClearWindowRecords();
    }
    ~WithResources() {
        NbkUseCancellingDriver();
        // Restored before the module is freed, so the global does not outlive the module it names.
        ResourceInstance = saved_;
        if (module_ != nullptr) FreeLibrary(module_);
    }
    // After a failed load ResourceInstance is null for the whole scope, so check this before
    // relying on resources.
    bool Loaded() const { return module_ != nullptr; }

private:
    HMODULE module_ = nullptr;
    HINSTANCE saved_ = nullptr;
};
