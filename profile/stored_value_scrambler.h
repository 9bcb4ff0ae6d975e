// XOR scrambling of the stored values that must not sit in the registry in
// the clear; its own inverse.
#pragma once

#include "platform/win32.h"

constexpr DWORD STORED_VALUE_KEY_LENGTH = 256;

// The build's StoredValueKey, 256 upper-case hexadecimal characters.
const BYTE* StoredValueKey();

// *result is a new LocalAlloc block of `length` bytes that the caller frees.
DWORD ScrambleBytes(const BYTE* input, DWORD length, const BYTE* key, DWORD keyLength, BYTE** result);
