// A certificate's simple display name, read the way every trust step reads it.
#pragma once

#include "platform/win32.h"

// Reads the name in two steps (its length, then the text into a new buffer
// of that many characters). 0 with *name a LocalAlloc block the caller frees
// and *length the characters before the terminator; ERROR_NO_DATA when the
// platform gives no length or no text, or a text with a terminator inside;
// ERROR_NOT_ENOUGH_MEMORY.
DWORD ReadCertificateName(PCCERT_CONTEXT certificate, LPWSTR* name, DWORD* length);
// The same for any CertGetNameStringW type (CERT_NAME_ATTR_TYPE with an
// attribute identifier in `typePara`, for instance).
DWORD ReadCertificateNameOfType(PCCERT_CONTEXT certificate, DWORD type, void* typePara, LPWSTR* name, DWORD* length);

// Whole strings, character by character, letter case counting.
bool SameWideText(LPCWSTR a, DWORD aLength, LPCWSTR b, DWORD bLength);
