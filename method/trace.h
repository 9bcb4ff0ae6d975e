// Failure trace hook of the exported operations. No visible effect; it never
// records a password or key.
#pragma once

#include "platform/win32.h"

DWORD TraceFailure(LPCWSTR message, DWORD level, DWORD code);
