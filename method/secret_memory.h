// Clearing of memory that held passwords, keys or TLS secrets, in a way the
// compiler may not drop as a dead store.
#pragma once

#include "platform/win32.h"

void WipeMemory(void* block, SIZE_T size);
// Wipes `size` bytes of a LocalAlloc block, then frees it; null is accepted.
void WipeAndFree(void* block, SIZE_T size);
