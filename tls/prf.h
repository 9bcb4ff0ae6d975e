// TLS 1.0 PRF and everything derived from the master secret: session keys,
// Finished verify_data and the EAP-TTLS MPPE keys.
#pragma once

#include "method/eap_session.h"
#include "platform/win32.h"
#include "tls/tls_wire.h"

constexpr DWORD TTLS_KEYING_MATERIAL_SIZE = 64;
constexpr DWORD MPPE_KEY_ATTRIBUTE_SIZE = 56;

// PRF labels, used without a terminating zero (length = sizeof - 1).
constexpr char TLS_LABEL_MASTER_SECRET[] = "master secret";
constexpr char TLS_LABEL_KEY_EXPANSION[] = "key expansion";
constexpr char TLS_LABEL_CLIENT_FINISHED[] = "client finished";
constexpr char TLS_LABEL_SERVER_FINISHED[] = "server finished";
constexpr char TTLS_LABEL_KEYING_MATERIAL[] = "ttls keying material";
#define TLS_LABEL_LENGTH(label) ((DWORD)(sizeof(label) - 1))

// P_hash of RFC 2246 with CALG_MD5 or CALG_SHA1.
DWORD PHash(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* secret, DWORD secretLength, const BYTE* seed,
            DWORD seedLength, BYTE* output, DWORD outputLength);

// PRF(secret, label, seed) of RFC 2246 into `output`.
DWORD TlsPrf(HCRYPTPROV provider, const BYTE* secret, DWORD secretLength, const char* label, DWORD labelLength,
             const BYTE* seed, DWORD seedLength, BYTE* output, DWORD outputLength);

// 48-byte master secret from the pre-master secret, which is zeroed on
// return whatever the result.
DWORD DeriveMasterSecret(HCRYPTPROV provider, const BYTE* clientRandom, const BYTE* serverRandom,
                         BYTE* preMasterSecret, BYTE* masterSecret);

// Key block from session->User->MasterSecret: fills the MAC secrets and
// creates ClientWriteKey and ServerWriteKey with their IVs.
DWORD DeriveSessionKeys(EapSession* session);

// A new 16-byte Finished handshake message (LocalAlloc; the caller frees it
// with LocalFree) over the transcript entries in order.
DWORD BuildClientFinished(HCRYPTPROV provider, DWORD transcriptCount, const BYTE* const* transcript,
                          const DWORD* transcriptLengths, const char* label, DWORD labelLength,
                          const BYTE* masterSecret, BYTE** message, DWORD* messageLength);

// 0 when `verifyData` is the 12-byte verify_data expected over the transcript.
DWORD VerifyServerFinished(HCRYPTPROV provider, DWORD transcriptCount, const BYTE* const* transcript,
                           const DWORD* transcriptLengths, const char* label, DWORD labelLength,
                           const BYTE* masterSecret, const BYTE* verifyData, DWORD verifyDataLength);

// A new array of three RAS_AUTH_ATTRIBUTE entries: MS-MPPE-Send-Key and
// MS-MPPE-Recv-Key vendor attributes (56 bytes each), then raatMinimum.
// Release it with FreeTunnelKeys.
DWORD DeriveTunnelKeys(HCRYPTPROV provider, const BYTE* clientRandom, const BYTE* serverRandom,
                       const BYTE* masterSecret, RAS_AUTH_ATTRIBUTE** attributes);

// Clears and frees an array made by DeriveTunnelKeys; nullptr is ignored.
void FreeTunnelKeys(RAS_AUTH_ATTRIBUTE* attributes);
