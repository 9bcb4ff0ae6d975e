/*
 * Writes AVPs for the tunnel and reads the ones the server sends. On the way out BuildAvp
 * allocates an exact block and lets WriteAvp fill it, both relying on AvpSize for the padded
 * length. On the way in ParseTunnelAvps walks a whole record, remembers the last usable State and
 * EAP-Message, and copies them into the session through KeepValue once the walk has succeeded.
 */
#include "tunnel/tunnel_avps.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/secret_memory.h"

namespace {

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
DWORD PaddedLength(DWORD length) { return (length + 3) & ~(DWORD)3; }

// The caller must have checked length against capacity. Clearing the whole field first keeps the
// tail of a longer, older value from surviving behind a shorter one.
void KeepValue(const BYTE* value, DWORD length, BYTE* field, DWORD capacity, DWORD* fieldLength) {
    memset(field, 0, capacity);
    memcpy(field, value, length);
    *fieldLength = length;
}

}  // namespace

DWORD AvpSize(DWORD dataLength) { return PaddedLength(AVP_HEADER_SIZE + dataLength); }

bool WriteAvp(ByteWriter* writer, DWORD code, BYTE flags, const BYTE* data, DWORD dataLength) {
    // The limit keeps header plus data within the 24-bit length field. The refusal is also
    // recorded in the writer, not just returned.
    if (dataLength > AVP_MAX_DATA_LENGTH || (dataLength != 0 && data == nullptr)) {
        writer->Failed = true;
        return false;
    }
    WriteUint32Be(writer, code);
    WriteUint8(writer, flags);
    // The length written leaves the padding out: 3 data bytes give a length of 11, followed by one
    // zero byte to reach 12.
    WriteUint24Be(writer, AVP_HEADER_SIZE + dataLength);
    WriteBytes(writer, data, dataLength);
    WriteZeros(writer, AvpSize(dataLength) - AVP_HEADER_SIZE - dataLength);
    return WriterOk(writer);
}

DWORD BuildAvp(DWORD code, const BYTE* data, DWORD dataLength, BYTE** avp, DWORD* avpLength) {
    *avp = nullptr;
    *avpLength = 0;
    if (dataLength > AVP_MAX_DATA_LENGTH || (dataLength != 0 && data == nullptr)) return ERROR_INVALID_PARAMETER;

    const DWORD total = AvpSize(dataLength);
    BYTE* block = (BYTE*)LocalAlloc(LPTR, total);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter writer = MakeByteWriter(block, total);
    // The writer must end exactly at the computed size. The block is wiped on failure because it
    // may already hold part of a password.
    if (!WriteAvp(&writer, code, AVP_FLAG_MANDATORY, data, dataLength) || writer.Size != total) {
        WipeAndFree(block, total);
        return ERROR_INTERNAL_ERROR;
    }
    *avp = block;
    *avpLength = total;
    return 0;
}

// The whole record is read before anything is kept: a malformed one is
// dropped, and a record dropped must not have replaced the values kept.
DWORD ParseTunnelAvps(EapSession* session, const BYTE* data, DWORD length) {
    ByteReader reader = MakeByteReader(data, length);
    const BYTE* state = nullptr;
    DWORD stateLength = 0;
    const BYTE* packet = nullptr;
    DWORD packetLength = 0;
    while (!ReaderAtEnd(&reader)) {
        DWORD code;
        BYTE flags;
        DWORD avpLength;
        const BYTE* value;
        // A length below 8 would wrap around in the subtraction, so it is refused before ReadBytes
        // is called.
        if (!ReadUint32Be(&reader, &code) || !ReadUint8(&reader, &flags) || !ReadUint24Be(&reader, &avpLength) ||
            avpLength < AVP_HEADER_SIZE || !ReadBytes(&reader, avpLength - AVP_HEADER_SIZE, &value)) {
            return ERROR_PPP_INVALID_PACKET;
        }
        DWORD valueLength = avpLength - AVP_HEADER_SIZE;
        if ((flags & AVP_FLAG_VENDOR) != 0) {
            // Its code is the vendor's own; the Vendor-ID is not data.
            if (avpLength < AVP_VENDOR_HEADER_SIZE) return ERROR_PPP_INVALID_PACKET;
        } else if (code == AVP_STATE && valueLength <= STATE_ATTRIBUTE_CAPACITY) {
            // A repeated attribute overwrites the earlier one here; a value too large for the
            // session field is passed over without an error.
            state = value;
            stateLength = valueLength;
        } else if (code == AVP_EAP_MESSAGE && valueLength <= INNER_PACKET_CAPACITY) {
            packet = value;
            packetLength = valueLength;
        }
        // Padding missing after the last attribute simply ends the data.
        DWORD padding = PaddedLength(avpLength) - avpLength;
        // Padding is not part of avpLength: a length of 13 is followed by 3 bytes to skip.
        if (!SkipBytes(&reader, padding)) break;
    }
    // An attribute that did not appear leaves the session's previous value in place.
    if (state != nullptr) {
        KeepValue(state, stateLength, session->StateAttribute, STATE_ATTRIBUTE_CAPACITY, &session->StateAttributeLength);
    }
    if (packet != nullptr) {
        KeepValue(packet, packetLength, session->InnerPacket, INNER_PACKET_CAPACITY, &session->InnerPacketLength);
    }
    return 0;
}
