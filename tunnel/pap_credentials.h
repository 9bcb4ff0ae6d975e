// Inner PAP: the user's name and password as User-Name and User-Password.
#pragma once

#include "method/eap_session.h"

// Appends one protected record with the PAP attributes to the Response in the
// send buffer; Action becomes EAPACTION_Send.
DWORD SendPapCredentials(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                         PPP_EAP_OUTPUT* output);

// User-Name ("name" or "name@domain") followed by User-Password, both in the
// ANSI code page without a terminator; *data is a new LocalAlloc block.
DWORD BuildPapAvps(const EapSession* session, BYTE** data, DWORD* length);
