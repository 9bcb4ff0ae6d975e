// Reassembly of the server's TLS message from EAP-TTLS Requests, in the
// session's fixed buffer.
#pragma once

#include "method/eap_session.h"
#include "tls/record_layer.h"

struct ReassemblyState {
    BYTE* Buffer;  // RECEIVE_BUFFER_SIZE bytes
    DWORD* Total;
    DWORD* Received;
};

inline ReassemblyState SessionReassembly(EapSession* session) {
    return ReassemblyState{session->ReceiveBuffer, &session->ReceiveTotal, &session->ReceivedCount};
}

// Adds one Request of `packetLength` bytes (its Length field) to the message
// being reassembled. With more fragments to come an acknowledgement is built
// into sendPacket, Action becomes EAPACTION_Send and *acknowledged true. A
// refused packet leaves the buffer and the output as they were; its code
// tells the caller what to make of it.
DWORD CollectFragment(ReassemblyState state, BYTE eapId, const PPP_EAP_PACKET* packet, DWORD packetLength,
                      PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_OUTPUT* output, bool* acknowledged);

void ClearReassembly(ReassemblyState state);
