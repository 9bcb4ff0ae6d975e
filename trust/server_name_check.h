// Does the server's certificate carry the name the profile expects.
#pragma once

#include "platform/win32.h"

// One name the certificate is for (`name`, nameLength characters) against
// the profile's `serverName`. It matches when serverName is the whole name,
// or a tail of it made of whole labels (or itself starting with a dot) that
// first occurs there: so "example.com" matches "radius.example.com" but not
// "badexample.com". A name whose leftmost label is "*" stands also for every
// name with exactly one label in its place. ASCII letters match regardless
// of case, as in DNS; other characters exactly. An empty serverName matches
// nothing.
bool ServerNameMatches(LPCWSTR name, DWORD nameLength, LPCWSTR serverName, DWORD serverNameLength);

// Calls `each` with every name the certificate is for, as the name check
// reads them: each DNS name of its subjectAltName, or, when it has none, its
// subject's common name. `each` returns false to stop. 0;
// ERROR_INVALID_DOMAINNAME when the certificate is for no name (also when its
// subjectAltName does not decode); ERROR_NOT_ENOUGH_MEMORY.
typedef bool (*ServerNameVisitor)(void* context, LPCWSTR name, DWORD nameLength);
DWORD ForEachServerName(PCCERT_CONTEXT certificate, ServerNameVisitor each, void* context);

// 0 when one of the certificate's names (ForEachServerName) matches
// serverName, read up to its terminator or `serverNameCapacity` characters,
// whichever is first; ERROR_INVALID_DOMAINNAME when none does or it has
// none; ERROR_NOT_ENOUGH_MEMORY.
DWORD CheckServerName(PCCERT_CONTEXT certificate, LPCWSTR serverName, DWORD serverNameCapacity);
