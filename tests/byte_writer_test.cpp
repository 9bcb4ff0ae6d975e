// The bounded writer every outgoing message is built with.
#include <gtest/gtest.h>

#include <vector>

#include "base/byte_writer.h"

namespace {

using Bytes = std::vector<BYTE>;

// No test here writes this value, so a byte that still holds it has not been touched.
constexpr BYTE kGuard = 0xEE;

// A buffer of `capacity` bytes followed by guard bytes that no write may touch.
struct GuardedBuffer {
    Bytes Storage;
    DWORD Capacity;
    // The whole storage starts as guard bytes, not just the 8 past the capacity, so a stray write
    // inside the capacity shows too.
    explicit GuardedBuffer(DWORD capacity) : Storage(capacity + 8, kGuard), Capacity(capacity) {}
    // The writer points into Storage, so the buffer must outlive it and Storage must not be
    // resized meanwhile.
    ByteWriter Writer() { return MakeByteWriter(Storage.data(), Capacity); }
    Bytes Written(const ByteWriter& writer) const { return Bytes(Storage.begin(), Storage.begin() + writer.Size); }
    bool GuardsIntact() const {
        for (size_t i = Capacity; i < Storage.size(); ++i) {
            if (Storage[i] != kGuard) return false;
        }
        return true;
    }
};

TEST(ByteWriter, WritesBigEndianValuesAndFillsReservedLengths) {
    GuardedBuffer buffer(32);
    ByteWriter writer = buffer.Writer();
    LengthField outer;
    LengthField inner;
    const BYTE data[] = {0xAA, 0xBB};
    const BYTE little[] = {1, 2, 3};
    EXPECT_TRUE(WriteUint8(&writer, 0x16));
    EXPECT_TRUE(ReserveLength24(&writer, &outer));
    EXPECT_TRUE(WriteUint16Be(&writer, 0x0301));
    EXPECT_TRUE(WriteUint24Be(&writer, 0x0A0B0C));
    EXPECT_TRUE(WriteUint32Be(&writer, 0x01020304));
    EXPECT_TRUE(ReserveLength16(&writer, &inner));
    EXPECT_TRUE(WriteBytes(&writer, data, sizeof(data)));
    EXPECT_TRUE(WriteReversed(&writer, little, sizeof(little)));
    EXPECT_TRUE(WriteZeros(&writer, 2));
    // A length counts the bytes written since its reservation, so it is filled after its content.
    // Both fields end at the same point here.
    EXPECT_TRUE(FillLength(&writer, &inner));
    EXPECT_TRUE(FillLength(&writer, &outer));
    EXPECT_TRUE(WriterOk(&writer));
    // The inner length is 2 + 3 + 2 = 7. The outer one covers 2 + 3 + 4 + 2 + 7 = 18, which with
    // the leading byte and its own 3 bytes makes 22.
    EXPECT_EQ(Bytes({0x16, 0, 0, 18, 3, 1, 0x0A, 0x0B, 0x0C, 1, 2, 3, 4, 0, 7, 0xAA, 0xBB, 3, 2, 1, 0, 0}),
              buffer.Written(writer));
    EXPECT_EQ(32u - 22u, WriterRemaining(&writer));
}

// Each append is tried on a writer one byte short of what it needs: it must
// refuse, write nothing (not even the part that would fit), and leave the
// writer failed so that later appends are refused as well.
const BYTE kData[] = {1, 2, 3, 4, 5};

TEST(ByteWriter, RefusesAnAppendPastItsCapacityWithoutWriting) {
    struct Case {
        const char* what;
        DWORD needs;
        // A plain function pointer is enough because none of the lambdas captures anything.
        bool (*append)(ByteWriter*);
    } cases[] = {
        {"uint8", 1, [](ByteWriter* w) { return WriteUint8(w, 0x11); }},
        {"uint16", 2, [](ByteWriter* w) { return WriteUint16Be(w, 0x1122); }},
        {"uint24", 3, [](ByteWriter* w) { return WriteUint24Be(w, 0x112233); }},
        {"uint32", 4, [](ByteWriter* w) { return WriteUint32Be(w, 0x11223344); }},
        {"bytes", 5, [](ByteWriter* w) { return WriteBytes(w, kData, sizeof(kData)); }},
        {"reversed", 5, [](ByteWriter* w) { return WriteReversed(w, kData, sizeof(kData)); }},
        {"zeros", 5, [](ByteWriter* w) { return WriteZeros(w, 5); }},
        {"length16", 2, [](ByteWriter* w) {
             LengthField field;
             return ReserveLength16(w, &field);
         }},
        {"length24", 3, [](ByteWriter* w) {
             LengthField field;
             return ReserveLength24(w, &field);
         }},
        {"space", 5, [](ByteWriter* w) {
             BYTE* view = nullptr;
             return WriteSpace(w, 5, &view);
         }},
    };
    for (const Case& c : cases) {
        // Tried on an empty writer and on one that already holds 3 bytes, whose content and Size
        // must survive the refusal.
        for (DWORD before : {0u, 3u}) {
            // For uint32 after 3 bytes this gives 3 + 4 - 1 = 6, leaving room for three of the
            // four bytes.
            GuardedBuffer buffer(before + c.needs - 1);
            ByteWriter writer = buffer.Writer();
            ASSERT_TRUE(WriteZeros(&writer, before)) << c.what;
            EXPECT_FALSE(c.append(&writer)) << c.what << " after " << before;
            EXPECT_FALSE(WriterOk(&writer)) << c.what;
            EXPECT_EQ(before, writer.Size) << c.what;
            // Starts right after the accepted bytes and runs through the guards, so a partial
            // write within the capacity is caught as well as an overrun.
            for (DWORD i = before; i < buffer.Storage.size(); ++i) {
                ASSERT_EQ(kGuard, buffer.Storage[i]) << c.what << " wrote byte " << i;
            }
            // Failed once, failed for good: even a write that would fit.
            EXPECT_FALSE(WriteZeros(&writer, 0)) << c.what;
            EXPECT_FALSE(WriteUint8(&writer, 0)) << c.what;
            EXPECT_EQ(before, writer.Size) << c.what;
            EXPECT_TRUE(buffer.GuardsIntact()) << c.what;
        }
        // With the one missing byte the same append fits exactly.
        GuardedBuffer exact(c.needs);
        ByteWriter writer = exact.Writer();
        EXPECT_TRUE(c.append(&writer)) << c.what;
        EXPECT_EQ(c.needs, writer.Size) << c.what;
        EXPECT_EQ(0u, WriterRemaining(&writer)) << c.what;
        EXPECT_TRUE(exact.GuardsIntact()) << c.what;
    }
}

TEST(ByteWriter, RefusesALengthItsFieldCannotHold) {
    struct Case {
        DWORD width;
        DWORD fits;  // the most the field can say
    } cases[] = {{2, 0xFFFF}, {3, 0xFFFFFF}};
    for (const Case& c : cases) {
        // One byte more than the field can count: for width 2 that is 2 + 65535 + 1 = 65538. The
        // last append therefore fits, and the refusal must come from FillLength.
        Bytes storage(c.width + c.fits + 1, kGuard);
        ByteWriter writer = MakeByteWriter(storage.data(), (DWORD)storage.size());
        LengthField field;
        ASSERT_TRUE(ReserveLength(&writer, c.width, &field));
        ASSERT_TRUE(WriteZeros(&writer, c.fits));
        // Filling does not use up the reservation: the same field is filled again below, after one
        // more byte.
        EXPECT_TRUE(FillLength(&writer, &field)) << c.width;
        ASSERT_TRUE(WriteZeros(&writer, 1));
        EXPECT_FALSE(FillLength(&writer, &field)) << c.width;
        EXPECT_FALSE(WriterOk(&writer));
        // The field keeps the last length it could say.
        for (DWORD i = 0; i < c.width; ++i) EXPECT_EQ(0xFF, storage[i]) << c.width;
    }
    Bytes storage(8);
    ByteWriter writer = MakeByteWriter(storage.data(), 8);
    LengthField field;
    // Four bytes would fit in the eight available, so it is the width that is refused.
    EXPECT_FALSE(ReserveLength(&writer, 4, &field));
    EXPECT_EQ(0u, writer.Size);
}

TEST(ByteWriter, ResumesAfterWhatTheBufferHolds) {
    Bytes storage = {9, 9, 9, 0, 0};
    // Three of the five bytes count as already written, so the 16-bit value takes the last two and
    // the next byte is refused.
    ByteWriter writer = ResumeByteWriter(storage.data(), 5, 3);
    EXPECT_TRUE(WriteUint16Be(&writer, 0x0102));
    EXPECT_EQ(Bytes({9, 9, 9, 1, 2}), storage);
    EXPECT_FALSE(WriteUint8(&writer, 3));

    // Claiming 6 bytes held in a buffer of 5 gives a writer that has failed from the start.
    ByteWriter beyond = ResumeByteWriter(storage.data(), 5, 6);
    EXPECT_FALSE(WriterOk(&beyond));
    EXPECT_FALSE(WriteZeros(&beyond, 0));
    // A null buffer is refused on writing, whatever capacity is claimed for it.
    ByteWriter none = MakeByteWriter(nullptr, 100);
    EXPECT_FALSE(WriteUint8(&none, 1));
}

}  // namespace
