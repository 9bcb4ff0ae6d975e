// The user data an inner method hands the framework after its own prompt:
// the password protected so that only this device can read it back.
#pragma once

#include "platform/win32.h"

constexpr DWORD INNER_USER_DATA_LIMIT = 1024;

// A new LocalAlloc block with the protected password; free with LocalFree.
DWORD ProtectInnerPassword(const WCHAR* password, BYTE** userData, DWORD* size);
// Reads the password back into `password` (INNER_TEXT_CHARS). A block that is
// not this format or does not open on this device gives ERROR_INVALID_DATA.
DWORD UnprotectInnerPassword(const BYTE* userData, DWORD size, WCHAR* password);
