// Which profile a connection uses, from the ConnectionData block the framework
// keeps with it.
#pragma once

#include "method/user_data.h"

// Writes into `name` (TEXT_FIELD_CHARS characters) the block's ProfileName, or
// "DEFAULT" when the block is missing, not exactly sizeof(ConnectionData), or
// names no single registry key (empty, or with a backslash, which would reach
// another key's values).
void ProfileNameFromConnectionData(const BYTE* connectionData, DWORD size, WCHAR* name);
