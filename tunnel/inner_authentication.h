// The authentication inside the tunnel, by the profile's inner method.
#pragma once

#include "method/eap_session.h"

// The send buffer already holds a Response started with StartTtlsResponse.
// Runs in TTLS_FINISHED_SENT and TTLS_TUNNEL only.
DWORD RunInnerAuthentication(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                             PPP_EAP_INPUT* input, PPP_EAP_OUTPUT* output);
