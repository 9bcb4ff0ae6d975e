// The profile record, a stored format kept byte for byte in the registry, and
// the in-memory description of a registered inner EAP method.
#pragma once

#include <cstddef>

#include "base/text_field.h"
#include "platform/win32.h"

// A stored record with another version is rejected and LoadProfile falls back to the defaults, so
// raising this number drops the settings in existing records.
constexpr DWORD PROFILE_VERSION = 7;
// Sizes the last array of ProfileData: 20 hashes of 20 bytes take 400 bytes, from offset 3652 to
// 4052.
constexpr DWORD MAX_TRUSTED_CAS = 20;
constexpr DWORD TRUSTED_CA_HASH_SIZE = 20;
constexpr DWORD PROFILE_PAGE_SLOTS = 5;

struct ProfileData {
    DWORD Version;
    WCHAR UserName[TEXT_FIELD_CHARS];
    // Blanked in the stored record along with the user name and domain. SaveProfile writes all
    // three under the current user's key, with this one scrambled.
    WCHAR UserPassword[TEXT_FIELD_CHARS];
    WCHAR UserDomain[TEXT_FIELD_CHARS];
    WCHAR InnerMethod[TEXT_FIELD_CHARS];
    DWORD UseAlternateIdentity;
    DWORD UseAnonymousIdentity;
    WCHAR AlternateIdentity[TEXT_FIELD_CHARS];
    DWORD VerifyServerCertificate;
    DWORD VerifyServerName;
    DWORD VerifyInstalledServerCertificate;
    WCHAR ServerName[TEXT_FIELD_CHARS];
    // Loading sets this to 1 unless the user's own one-byte value says otherwise.
    DWORD PromptUser;
    DWORD AllowSessionResumption;
    DWORD VerifyServerKeyUsage;
    DWORD PromptUnknownServer;
    DWORD PageWindows[PROFILE_PAGE_SLOTS];
    DWORD InnerEapType;
    // Set on every load to the name that was asked for.
    WCHAR ProfileName[TEXT_FIELD_CHARS];
    // Zero in the stored record; the hashes are kept as separate values under RootCACert.
    DWORD TrustedCaCount;
    BYTE TrustedCaHashes[MAX_TRUSTED_CAS][TRUSTED_CA_HASH_SIZE];
};

// The loader accepts only a value of exactly this size, so any change to the layout makes existing
// profiles unreadable.
static_assert(sizeof(ProfileData) == 4052);
static_assert(offsetof(ProfileData, Version) == 0);
static_assert(offsetof(ProfileData, UserName) == 4);
static_assert(offsetof(ProfileData, UserPassword) == 516);
static_assert(offsetof(ProfileData, UserDomain) == 1028);
static_assert(offsetof(ProfileData, InnerMethod) == 1540);
static_assert(offsetof(ProfileData, UseAlternateIdentity) == 2052);
static_assert(offsetof(ProfileData, UseAnonymousIdentity) == 2056);
static_assert(offsetof(ProfileData, AlternateIdentity) == 2060);
static_assert(offsetof(ProfileData, VerifyServerCertificate) == 2572);
static_assert(offsetof(ProfileData, VerifyServerName) == 2576);
static_assert(offsetof(ProfileData, VerifyInstalledServerCertificate) == 2580);
static_assert(offsetof(ProfileData, ServerName) == 2584);
static_assert(offsetof(ProfileData, PromptUser) == 3096);
static_assert(offsetof(ProfileData, AllowSessionResumption) == 3100);
static_assert(offsetof(ProfileData, VerifyServerKeyUsage) == 3104);
static_assert(offsetof(ProfileData, PromptUnknownServer) == 3108);
static_assert(offsetof(ProfileData, PageWindows) == 3112);
static_assert(offsetof(ProfileData, InnerEapType) == 3132);
static_assert(offsetof(ProfileData, ProfileName) == 3136);
static_assert(offsetof(ProfileData, TrustedCaCount) == 3648);
static_assert(offsetof(ProfileData, TrustedCaHashes) == 3652);

constexpr DWORD INNER_CONFIG_DATA_CAPACITY = 4000;
// A larger stored value is not loaded at all, and ConfigDataSize stays 0.
constexpr DWORD INNER_CONFIG_DATA_MAX_READ = 1024;

struct InnerEapConfig {
    BYTE ConfigData[INNER_CONFIG_DATA_CAPACITY];
    DWORD ConfigDataSize;
    DWORD EapType;
    // This text and Path must be registered, or ReadInnerEapConfig fails; the other paths may be
    // absent.
    WCHAR FriendlyName[TEXT_FIELD_CHARS];
    WCHAR ConfigUiPath[TEXT_FIELD_CHARS];
    WCHAR IdentityPath[TEXT_FIELD_CHARS];
    WCHAR InteractiveUIPath[TEXT_FIELD_CHARS];
    WCHAR Path[TEXT_FIELD_CHARS];
    DWORD InvokeUsernameDialog;
    DWORD InvokePasswordDialog;
};

// Zeroes the record and sets the documented defaults; ProfileName stays empty.
void SetProfileDefaults(ProfileData* record);

