// Big-endian wire integers, and the byte reversal between wire order and the
// little-endian order of CryptoAPI blobs.
#pragma once

#include "platform/win32.h"

// Bits above the low 16 are dropped without notice: 0x12345 is stored as 23 45. FillLength
// therefore checks the range before it calls this.
inline void PutUint16Be(DWORD value, BYTE* destination) {
    destination[0] = (BYTE)(value >> 8);
    destination[1] = (BYTE)value;
}

inline void PutUint24Be(DWORD value, BYTE* destination) {
    destination[0] = (BYTE)(value >> 16);
    destination[1] = (BYTE)(value >> 8);
    destination[2] = (BYTE)value;
}

inline void PutUint32Be(DWORD value, BYTE* destination) {
    destination[0] = (BYTE)(value >> 24);
    destination[1] = (BYTE)(value >> 16);
    destination[2] = (BYTE)(value >> 8);
    destination[3] = (BYTE)value;
}

inline DWORD GetUint16Be(const BYTE* source) { return ((DWORD)source[0] << 8) | source[1]; }

inline DWORD GetUint24Be(const BYTE* source) {
    return ((DWORD)source[0] << 16) | ((DWORD)source[1] << 8) | source[2];
}

// Each byte is widened to DWORD before its shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
inline DWORD GetUint32Be(const BYTE* source) {
    return ((DWORD)source[0] << 24) | ((DWORD)source[1] << 16) | ((DWORD)source[2] << 8) | source[3];
}

// The buffers must not overlap: reversed in place, 01 02 03 would end as 03 02 03. A count of 0
// copies nothing.
inline void ReverseCopy(const BYTE* source, BYTE* destination, DWORD count) {
    for (DWORD i = 0; i < count; ++i) destination[i] = source[count - 1 - i];
}
