/*
 * Joins the fragments of one TLS message in the caller's buffer. A zero Total marks the start of a
 * message: the first fragment fixes the total, later ones are appended at Received, and a fragment
 * with more to follow is answered with an acknowledgement. A finished message leaves Total set, so
 * it must be reset, as ClearReassembly does, before the next message can begin.
 */
#include "method/fragment_reassembly.h"

#include <cstring>

#include "base/byte_reader.h"
#include "tls/record_layer.h"

void ClearReassembly(ReassemblyState state) {
    memset(state.Buffer, 0, RECEIVE_BUFFER_SIZE);
    *state.Total = 0;
    *state.Received = 0;
}

DWORD CollectFragment(ReassemblyState state, BYTE eapId, const PPP_EAP_PACKET* packet, DWORD packetLength,
                      PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_OUTPUT* output, bool* acknowledged) {
    *acknowledged = false;
    // A packet with nothing after its header counts as an empty message. Zeroing the first four
    // bytes keeps the start of an earlier message from being read as new data.
    if (packetLength <= TTLS_HEADER_SIZE) {
        memset(state.Buffer, 0, 4);
        *state.Total = 0;
        return 0;
    }

    ByteReader reader = MakeByteReader((const BYTE*)packet, packetLength);
    BYTE flags;
    if (!SkipBytes(&reader, TTLS_HEADER_SIZE - 1) || !ReadUint8(&reader, &flags)) return ERROR_PPP_INVALID_PACKET;
    bool hasLength = (flags & TTLS_FLAG_LENGTH_INCLUDED) != 0;
    bool more = (flags & TTLS_FLAG_MORE_FRAGMENTS) != 0;
    DWORD messageLength = 0;
    if (hasLength && !ReadUint32Be(&reader, &messageLength)) return ERROR_PPP_INVALID_PACKET;
    DWORD fragmentLength = ReaderRemaining(&reader);
    const BYTE* fragment;
    ReadBytes(&reader, fragmentLength, &fragment);

    if (*state.Total == 0) {
        if (more && !hasLength) return ERROR_PPP_INVALID_PACKET;
        DWORD total = hasLength ? messageLength : fragmentLength;
        if (total > RECEIVE_BUFFER_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
        // A fragment longer than the message it claims to start would not fit.
        if (fragmentLength > total) return ERROR_PPP_INVALID_PACKET;
        // Room for the acknowledgement is checked before the buffer is touched, so this refusal
        // changes nothing.
        if (more && cbSendPacket < TTLS_HEADER_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
        memset(state.Buffer, 0, total);
        memcpy(state.Buffer, fragment, fragmentLength);
        *state.Total = total;
        *state.Received = fragmentLength;
    } else {
        // A later fragment's own length field is not compared.
        if (fragmentLength > *state.Total - *state.Received) return ERROR_PPP_INVALID_PACKET;
        if (more && cbSendPacket < TTLS_HEADER_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
        // With 3000 bytes announced and 1400 received, up to 1600 more pass the check above.
        // Comparing with the difference avoids a sum that could wrap.
        memcpy(state.Buffer + *state.Received, fragment, fragmentLength);
        *state.Received += fragmentLength;
    }

    if (more) {
        DWORD result = BuildTtlsAck(eapId, (BYTE*)sendPacket, cbSendPacket);
        if (result != 0) return result;
        output->Action = EAPACTION_Send;
        *acknowledged = true;
    }
    return 0;
}
