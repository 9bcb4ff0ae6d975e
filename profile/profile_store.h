// Profiles in the registry: machine-wide settings, trusted CA list and inner
// method configurations under HKEY_LOCAL_MACHINE, credentials under
// HKEY_CURRENT_USER.
#pragma once

#include "platform/win32.h"
#include "profile/profile_data.h"

#define PROFILES_KEY_PATH TEXT("SOFTWARE\\Tarvenholt\\Nimbrook Client\\3.0.0\\Profiles")
#define EAP_EXTENSION_KEY_PATH TEXT("Comm\\EAP\\Extension")
#define DEFAULT_PROFILE_NAME TEXT("DEFAULT")

// Profile names are key names: equal as the registry compares them, the same
// length and the same letters in any case.
bool SameProfileName(LPCWSTR a, LPCWSTR b);

DWORD CreateProfileKey(LPCWSTR name);
DWORD DeleteProfile(LPCWSTR name);
DWORD LoadProfile(LPCWSTR name, HANDLE token, ProfileData* record);
DWORD SaveProfile(LPCWSTR name, HANDLE token, const ProfileData* record);
DWORD LoadTrustedCaList(LPCWSTR name, ProfileData* record);
DWORD SaveTrustedCaList(LPCWSTR name, const ProfileData* record);
DWORD ReadInnerEapConfig(DWORD eapType, LPCWSTR profileName, InnerEapConfig* config);
void SaveInnerEapConfigData(DWORD eapType, LPCWSTR profileName, const InnerEapConfig* config);

DWORD OpenOrCreateKey(HKEY hive, LPCWSTR path, HKEY* key, DWORD* disposition);
DWORD ReadDwordValue(HKEY key, LPCWSTR name, DWORD* value);
// The buffer is a LocalAlloc block handed to the caller.
DWORD ReadRegistryValue(HKEY key, LPCWSTR name, BYTE** buffer, DWORD* size);
