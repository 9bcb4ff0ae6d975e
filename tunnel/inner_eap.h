// The tunnelled EAP conversation: the hosted inner method's packets wrapped
// in EAP-Message AVPs inside protected application-data records.
#pragma once

#include "method/eap_session.h"

// The send buffer the hosted method writes its packet into.
constexpr DWORD INNER_SEND_CAPACITY = 1400;

constexpr BYTE EAP_TYPE_IDENTITY = 1;
constexpr BYTE EAP_TYPE_NOTIFICATION = 2;
constexpr BYTE EAP_TYPE_NAK = 3;

// Code 2, the Identifier, the Length (5 + dataLength), the Type and the data;
// *packet is a new LocalAlloc block.
DWORD BuildEapResponse(BYTE type, BYTE identifier, const BYTE* data, DWORD dataLength, BYTE** packet,
                       DWORD* length);

// One turn of the conversation by InnerState: the opening identity, the
// hosted method's answer to the kept InnerPacket (or a Nak for another
// type), or the wait for the hosted method's interactive UI. The send buffer
// already holds a Response started with StartTtlsResponse.
DWORD RunInnerEap(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_INPUT* input,
                  PPP_EAP_OUTPUT* output);

// The outer EAP-Success came before the hosted method said it was done: the
// method gets an EAP-Success of its own (Code 3, the Identifier of the last
// packet in the tunnel) and decides. 0 only when it answers Done with 0;
// anything else is ERROR_AUTHENTICATION_FAILURE.
DWORD OfferSuccessToHostedMethod(EapSession* session);
