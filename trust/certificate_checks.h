// The checks that decide whether the server's certificates are trusted. None
// takes ownership of a certificate context, and none changes the profile,
// the session or a store.
#pragma once

#include "method/eap_session.h"
#include "platform/win32.h"

// Server-authentication usage identifier.
#define SERVER_AUTH_USAGE_OID "1.3.6.1.5.5.7.3.1"

// 0 when the 20-byte `hash` is among the profile's first TrustedCaCount
// trusted CA hashes, else ERROR_INVALID_DOMAINNAME.
DWORD CheckTrustedCa(const EapSession* session, const BYTE* hash);

// 0 when each certificate the server sent is signed by the one sent after it,
// so that the certificate matched by CheckTrustedCa really vouches for the
// server's own; else ERROR_INVALID_DOMAINNAME. A single certificate passes.
DWORD CheckSentChainLinks(const EapSession* session);

// 0 when the device's chain engine builds a chain with no error but offline
// revocation; SEC_E_UNTRUSTED_ROOT for any other error status;
// ERROR_INTERNAL_ERROR when the engine refuses.
DWORD CheckCertificateChain(PCCERT_CONTEXT certificate);

// 0 when exactly this certificate (same simple display name, same MD5) is in
// the device's "MY" store; ERROR_NO_DATA when not; ERROR_CANTOPEN,
// ERROR_ENCRYPTION_FAILED, ERROR_NOT_ENOUGH_MEMORY or HashMd5's code when the
// check cannot be made.
DWORD CheckInstalledCertificate(PCCERT_CONTEXT certificate);

// 0 when the certificate's own enhanced-key-usage extension lists server
// authentication; CERT_E_WRONG_USAGE when it does not or there is none;
// ERROR_INTERNAL_ERROR when it cannot be read, ERROR_NOT_ENOUGH_MEMORY.
DWORD CheckServerKeyUsage(PCCERT_CONTEXT certificate);

// Decodes sent certificate `index` of the session; nullptr when there is no
// such certificate or it does not decode. The caller frees the context.
PCCERT_CONTEXT DecodeSentCertificate(const EapSession* session, DWORD index);
