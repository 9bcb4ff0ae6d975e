// Whether to trust the server before the client's key exchange goes out.
#pragma once

#include "method/eap_session.h"

// 0 when the server is accepted or the user is being asked (then
// pEapOutput->fInvokeInteractiveUI is TRUE); otherwise the failure's code,
// with session->RefusalAlert the TLS alert that tells the server why.
DWORD ValidateServer(EapSession* session, PPP_EAP_OUTPUT* pEapOutput);
