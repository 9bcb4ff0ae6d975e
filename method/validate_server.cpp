#include "method/validate_server.h"

// Until the certificate checks exist, no server is trusted.
DWORD ValidateServer(EapSession* session, PPP_EAP_OUTPUT* pEapOutput) {
    (void)session;
    (void)pEapOutput;
    return ERROR_INTERNAL_ERROR;
}
