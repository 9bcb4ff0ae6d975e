// Does the server's certificate carry the name the profile expects.
#pragma once

#include "platform/win32.h"

// `name` (nameLength characters) matches `serverName` when serverName is not
// empty, its first occurrence in name ends where name ends, and it is either
// the whole name, or follows a dot, or itself starts with a dot: so
// "example.com" matches "radius.example.com" but not "badexample.com".
// ASCII letters match regardless of case, as in DNS; other characters exactly.
bool ServerNameMatches(LPCWSTR name, DWORD nameLength, LPCWSTR serverName, DWORD serverNameLength);

// 0 when the certificate's simple display name matches serverName, read up
// to its terminator or `serverNameCapacity` characters, whichever is first;
// ERROR_INVALID_DOMAINNAME when it does not or has no name;
// ERROR_NOT_ENOUGH_MEMORY.
DWORD CheckServerName(PCCERT_CONTEXT certificate, LPCWSTR serverName, DWORD serverNameCapacity);
