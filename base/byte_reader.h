// The one way the module reads bytes it did not write itself: a cursor over
// a buffer that refuses, rather than performs, any read past its end. A failed
// read leaves the cursor where it was.
#pragma once

#include "platform/win32.h"
#include "base/byte_order.h"

struct ByteReader {
    const BYTE* Data;
    DWORD Size;
    DWORD Offset;
};

inline ByteReader MakeByteReader(const BYTE* data, DWORD size) { return ByteReader{data, data ? size : 0, 0}; }

inline DWORD ReaderRemaining(const ByteReader* reader) { return reader->Size - reader->Offset; }

inline bool ReaderAtEnd(const ByteReader* reader) { return reader->Offset == reader->Size; }

inline const BYTE* ReaderPosition(const ByteReader* reader) { return reader->Data + reader->Offset; }

// Hands out a view of the next `count` bytes and moves past them.
inline bool ReadBytes(ByteReader* reader, DWORD count, const BYTE** view) {
    if (count > ReaderRemaining(reader)) return false;
    *view = reader->Data + reader->Offset;
    reader->Offset += count;
    return true;
}

inline bool CopyBytes(ByteReader* reader, DWORD count, BYTE* destination) {
    const BYTE* view;
    if (!ReadBytes(reader, count, &view)) return false;
    for (DWORD i = 0; i < count; ++i) destination[i] = view[i];
    return true;
}

inline bool SkipBytes(ByteReader* reader, DWORD count) {
    const BYTE* view;
    return ReadBytes(reader, count, &view);
}

inline bool ReadUint8(ByteReader* reader, BYTE* value) {
    const BYTE* view;
    if (!ReadBytes(reader, 1, &view)) return false;
    *value = view[0];
    return true;
}

inline bool ReadUint16Be(ByteReader* reader, DWORD* value) {
    const BYTE* view;
    if (!ReadBytes(reader, 2, &view)) return false;
    *value = GetUint16Be(view);
    return true;
}

inline bool ReadUint24Be(ByteReader* reader, DWORD* value) {
    const BYTE* view;
    if (!ReadBytes(reader, 3, &view)) return false;
    *value = GetUint24Be(view);
    return true;
}

inline bool ReadUint32Be(ByteReader* reader, DWORD* value) {
    const BYTE* view;
    if (!ReadBytes(reader, 4, &view)) return false;
    *value = GetUint32Be(view);
    return true;
}

// Splits off the next `count` bytes as a reader of their own (a length-prefixed
// field), moving the outer reader past them.
inline bool ReadSubReader(ByteReader* reader, DWORD count, ByteReader* inner) {
    const BYTE* view;
    if (!ReadBytes(reader, count, &view)) return false;
    *inner = MakeByteReader(view, count);
    return true;
}
