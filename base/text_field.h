// Fixed text fields of 256 wide characters (255 and the terminator), as every
// stored record and framework block holds them.
#pragma once

#include "platform/win32.h"

constexpr DWORD TEXT_FIELD_CHARS = 256;

// Text fields of records that came from outside may lack their terminator:
// these never look past `limit` characters (a whole field by default).
DWORD BoundedTextLength(const WCHAR* text, DWORD limit = TEXT_FIELD_CHARS);
bool TextFieldEquals(const WCHAR* field, const WCHAR* text);
