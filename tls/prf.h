// The PRFs of TLS 1.0 and TLS 1.2, and everything derived from the master
// secret: session keys, Finished verify_data and the EAP-TTLS MPPE keys.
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
constexpr char TLS_LABEL_EXTENDED_MASTER_SECRET[] = "extended master secret";
#define TLS_LABEL_LENGTH(label) ((DWORD)(sizeof(label) - 1))

// The handshake hash: MD5 followed by SHA-1 in TLS 1.0, SHA-256 in TLS 1.2.
constexpr DWORD MAX_HANDSHAKE_HASH_SIZE = 36;

// Which PRF a connection runs and where its hashing comes from. Made from
// a provider alone it is TLS 1.0's.
struct TlsPrfSource {
    HCRYPTPROV Provider;
    BYTE VersionMinor;    // TLS_VERSION_MINOR_TLS10 or TLS_VERSION_MINOR_TLS12
    BOOL ProviderSha256;  // SHA-256 from the provider's CALG_SHA_256, else the module's own
    TlsPrfSource(HCRYPTPROV provider, BYTE versionMinor = TLS_VERSION_MINOR_TLS10, BOOL providerSha256 = FALSE)
        : Provider(provider), VersionMinor(versionMinor), ProviderSha256(providerSha256) {}
};

// The source of the session's negotiated version and provider.
TlsPrfSource SessionPrfSource(const EapSession* session);

// PRF(secret, label, seed) of the source's version: TLS 1.0's, or P_SHA256
// of TLS 1.2 (RFC 5246 section 5). Every derivation goes through here.
DWORD VersionPrf(const TlsPrfSource& source, const BYTE* secret, DWORD secretLength, const char* label,
                 DWORD labelLength, const BYTE* seed, DWORD seedLength, BYTE* output, DWORD outputLength);

// P_SHA256 (RFC 5246 section 5) with the source's SHA-256.
DWORD PSha256(const TlsPrfSource& source, const BYTE* secret, DWORD secretLength, const BYTE* seed,
              DWORD seedLength, BYTE* output, DWORD outputLength);

// The hash of the transcript entries in order, as the version's Finished
// and the extended master secret take it; *hashLength is 36 or 32.
DWORD HandshakeHash(const TlsPrfSource& source, DWORD transcriptCount, const BYTE* const* transcript,
                    const DWORD* transcriptLengths, BYTE* hash, DWORD* hashLength);

// P_hash of RFC 2246 with CALG_MD5 or CALG_SHA1 (or CALG_SHA_256 of a
// provider that has it).
DWORD PHash(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* secret, DWORD secretLength, const BYTE* seed,
            DWORD seedLength, BYTE* output, DWORD outputLength);

// PRF(secret, label, seed) of RFC 2246 into `output`.
DWORD TlsPrf(HCRYPTPROV provider, const BYTE* secret, DWORD secretLength, const char* label, DWORD labelLength,
             const BYTE* seed, DWORD seedLength, BYTE* output, DWORD outputLength);

// 48-byte master secret from the pre-master secret, which is zeroed on
// return whatever the result.
DWORD DeriveMasterSecret(const TlsPrfSource& source, const BYTE* clientRandom, const BYTE* serverRandom,
                         BYTE* preMasterSecret, BYTE* masterSecret);
// The extended master secret (RFC 7627 section 4) over the session hash;
// the pre-master secret is zeroed on return whatever the result.
DWORD DeriveExtendedMasterSecret(const TlsPrfSource& source, const BYTE* sessionHash, DWORD sessionHashLength,
                                 BYTE* preMasterSecret, BYTE* masterSecret);

// Key block from session->User->MasterSecret with the session's PRF: fills
// the MAC secrets and creates ClientWriteKey and ServerWriteKey, with the
// IVs of the key block in TLS 1.0 (TLS 1.2 records carry their own).
DWORD DeriveSessionKeys(EapSession* session);

// A new 16-byte Finished handshake message (LocalAlloc; the caller frees it
// with LocalFree) over the transcript entries in order.
DWORD BuildClientFinished(const TlsPrfSource& source, DWORD transcriptCount, const BYTE* const* transcript,
                          const DWORD* transcriptLengths, const char* label, DWORD labelLength,
                          const BYTE* masterSecret, BYTE** message, DWORD* messageLength);

// 0 when `verifyData` is the 12-byte verify_data expected over the transcript.
DWORD VerifyServerFinished(const TlsPrfSource& source, DWORD transcriptCount, const BYTE* const* transcript,
                           const DWORD* transcriptLengths, const char* label, DWORD labelLength,
                           const BYTE* masterSecret, const BYTE* verifyData, DWORD verifyDataLength);

// A new array of three RAS_AUTH_ATTRIBUTE entries: MS-MPPE-Send-Key and
// MS-MPPE-Recv-Key vendor attributes (56 bytes each), then raatMinimum.
// Release it with FreeTunnelKeys.
DWORD DeriveTunnelKeys(const TlsPrfSource& source, const BYTE* clientRandom, const BYTE* serverRandom,
                       const BYTE* masterSecret, RAS_AUTH_ATTRIBUTE** attributes);

// Clears and frees an array made by DeriveTunnelKeys; nullptr is ignored.
void FreeTunnelKeys(RAS_AUTH_ATTRIBUTE* attributes);
