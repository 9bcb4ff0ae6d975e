// The one way the module lays out bytes it sends: a cursor over a buffer of
// fixed capacity that refuses, rather than performs, any write past its end.
// A refused write changes nothing in the buffer and leaves the writer failed,
// so that every later write is refused too and a builder checks once, at the
// end, whether the whole message fit.
#pragma once

#include "platform/win32.h"
#include "base/byte_order.h"

struct ByteWriter {
    BYTE* Data;
    DWORD Capacity;
    DWORD Size;
    bool Failed;
};

inline ByteWriter MakeByteWriter(BYTE* data, DWORD capacity) { return ByteWriter{data, data ? capacity : 0, 0, false}; }

// Goes on after `size` bytes the buffer already holds.
inline ByteWriter ResumeByteWriter(BYTE* data, DWORD capacity, DWORD size) {
    ByteWriter writer = MakeByteWriter(data, capacity);
    if (size > writer.Capacity) writer.Failed = true;
    else writer.Size = size;
    return writer;
}

inline bool WriterOk(const ByteWriter* writer) { return !writer->Failed; }

inline DWORD WriterRemaining(const ByteWriter* writer) { return writer->Failed ? 0 : writer->Capacity - writer->Size; }

// Takes the next `count` bytes for the caller to fill (a copy made by the
// platform, encryption in place) and moves past them.
inline bool WriteSpace(ByteWriter* writer, DWORD count, BYTE** view) {
    if (writer->Failed || count > writer->Capacity - writer->Size) {
        writer->Failed = true;
        return false;
    }
    *view = writer->Data + writer->Size;
    writer->Size += count;
    return true;
}

inline bool WriteBytes(ByteWriter* writer, const BYTE* data, DWORD count) {
    BYTE* view;
    if (!WriteSpace(writer, count, &view)) return false;
    for (DWORD i = 0; i < count; ++i) view[i] = data[i];
    return true;
}

// Wire order of a CryptoAPI (little-endian) value.
inline bool WriteReversed(ByteWriter* writer, const BYTE* data, DWORD count) {
    BYTE* view;
    if (!WriteSpace(writer, count, &view)) return false;
    ReverseCopy(data, view, count);
    return true;
}

inline bool WriteZeros(ByteWriter* writer, DWORD count) {
    BYTE* view;
    if (!WriteSpace(writer, count, &view)) return false;
    for (DWORD i = 0; i < count; ++i) view[i] = 0;
    return true;
}

inline bool WriteUint8(ByteWriter* writer, BYTE value) { return WriteBytes(writer, &value, 1); }

inline bool WriteUint16Be(ByteWriter* writer, DWORD value) {
    BYTE view[2];
    PutUint16Be(value, view);
    return WriteBytes(writer, view, sizeof(view));
}

inline bool WriteUint24Be(ByteWriter* writer, DWORD value) {
    BYTE view[3];
    PutUint24Be(value, view);
    return WriteBytes(writer, view, sizeof(view));
}

inline bool WriteUint32Be(ByteWriter* writer, DWORD value) {
    BYTE view[4];
    PutUint32Be(value, view);
    return WriteBytes(writer, view, sizeof(view));
}

// A big-endian length field of 2 or 3 bytes written as zeros first and filled
// with the number of bytes that follow it once they are written.
struct LengthField {
    DWORD Offset;
    DWORD Width;
};

inline bool ReserveLength(ByteWriter* writer, DWORD width, LengthField* field) {
    field->Offset = writer->Size;
    field->Width = width;
    if (width != 2 && width != 3) {
        writer->Failed = true;
        return false;
    }
    return WriteZeros(writer, width);
}

inline bool ReserveLength16(ByteWriter* writer, LengthField* field) { return ReserveLength(writer, 2, field); }

inline bool ReserveLength24(ByteWriter* writer, LengthField* field) { return ReserveLength(writer, 3, field); }

// Refuses (and fails the writer) when what follows is longer than the field
// can say.
inline bool FillLength(ByteWriter* writer, const LengthField* field) {
    if (writer->Failed || field->Offset + field->Width > writer->Size) {
        writer->Failed = true;
        return false;
    }
    const DWORD length = writer->Size - field->Offset - field->Width;
    const DWORD limit = field->Width == 2 ? 0xFFFF : 0xFFFFFF;
    if (length > limit) {
        writer->Failed = true;
        return false;
    }
    if (field->Width == 2) PutUint16Be(length, writer->Data + field->Offset);
    else PutUint24Be(length, writer->Data + field->Offset);
    return true;
}
