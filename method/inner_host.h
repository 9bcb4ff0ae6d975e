// Hosting of an installed EAP method inside the tunnel: its module is loaded
// from the registration's Path when the tunnel's inner conversation first
// needs it (a resumed session never does) and stays until RasEapEnd.
#pragma once

#include "method/eap_session.h"

typedef DWORD(APIENTRY* RasEapGetInfoFn)(DWORD dwEapTypeId, PPP_EAP_INFO* pEapInfo);

// True when the profile's InnerMethod is exactly "EAP".
bool ProfileUsesInnerEap(const ProfileData* profile);

// Reads the registration of the profile's InnerEapType into session->InnerConfig,
// loads the module and begins the inner method with session->InnerInput,
// built from the outer RasEapBegin's flags, attributes and token kept in the
// session. session->User and session->Profile must be set. On failure
// nothing of the inner method is left: the module is unloaded and
// InnerConfig freed.
DWORD StartInnerMethod(EapSession* session);

// True once StartInnerMethod succeeded for this session.
bool InnerMethodStarted(const EapSession* session);

// Ends the inner method; only when its RasEapEnd succeeds is it deinitialised
// and its module unloaded. Returns the inner RasEapEnd result. InnerConfig is
// left to the caller.
DWORD StopInnerMethod(EapSession* session);
