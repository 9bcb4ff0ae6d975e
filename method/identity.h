// The identity request: the outer identity and a fresh UserData block, from
// the profile, the credentials prompt or the inner EAP method.
#pragma once

#include "method/module_export.h"
#include "method/user_data.h"
#include "platform/win32.h"

NBK_EXPORT DWORD APIENTRY RasEapGetIdentity(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                            const WCHAR* pwszPhonebook, const WCHAR* pwszEntry,
                                            BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                            BYTE* pUserDataIn, DWORD dwSizeOfUserDataIn, BYTE** ppUserDataOut,
                                            DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut);

// Credentials from the profile or the credentials prompt. The outputs are a
// LocalAlloc UserData block, its size, and a LocalAlloc identity.
DWORD GetCredentialIdentity(const ProfileData* profile, HWND hwndParent, DWORD dwFlags, BYTE** ppUserDataOut,
                            DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut);
// The identity of the profile's inner EAP method.
DWORD GetInnerMethodIdentity(const ProfileData* profile, HWND hwndParent, DWORD dwFlags,
                             const WCHAR* pwszPhonebook, const WCHAR* pwszEntry, BYTE** ppUserDataOut,
                             DWORD* pdwSizeOfUserDataOut, WCHAR** ppwszIdentityOut);
// The outer identity rule: the user (with "@" and the realm when there is
// one), "anonymous" (likewise), or the profile's alternate identity. `user`
// and `realm` are terminated within 256 characters. Null when out of memory.
WCHAR* MakeOuterIdentity(const ProfileData* profile, const WCHAR* user, const WCHAR* realm);
