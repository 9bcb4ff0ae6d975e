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

// 0 when the profile's trusted CA list holds the certificate's SHA-1, or that
// of a certificate above it in the device's stores: its issuer found by name
// in "ROOT" or "CA" whose signature on it verifies, and so on up to a "ROOT"
// certificate. ERROR_INVALID_DOMAINNAME when none is trusted; a hash's code.
DWORD CheckTrustedCaPath(const EapSession* session, HCRYPTPROV provider, PCCERT_CONTEXT certificate);

// The certificates a server sent, each decoded once for all the checks of
// one validation; a slot whose certificate does not decode holds nullptr.
// Count is the session's count, which a bad record may put past the slots.
// Store is a memory store of every decoded one but the server's own, offered
// to the chain engine so that a sent intermediate can complete the chain
// (nothing in it is a trust anchor); nullptr when it could not be made.
// Link and Chain keep what the checks of this one validation already
// verified, so that no signature is verified twice: Link[i] whether sent
// certificate i is signed by i + 1 (LINK_UNKNOWN until verified), Chain the
// chain engine's verdict on the server's certificate and, when that chain
// has no error and starts with every certificate sent in order, the
// certificates above the last sent one on it (each verified as the issuer of
// the one below).
enum SentLinkState : BYTE { LINK_UNKNOWN = 0, LINK_VERIFIED = 1, LINK_BROKEN = 2 };
// How far a path is followed above the last sent certificate, on the
// engine's chain or through the stores: longer than any real deployment's;
// it also ends a loop of certificates that name each other as issuers.
constexpr DWORD MAX_CHAIN_ABOVE_SENT = 8;
struct SentChainVerdict {
    bool Known = false;
    DWORD Result = 0;
    DWORD ErrorStatus = 0;
    PCCERT_CONTEXT Above[MAX_CHAIN_ABOVE_SENT] = {};
    DWORD AboveCount = 0;
};
struct SentCertificates {
    PCCERT_CONTEXT Contexts[MAX_SERVER_CERTIFICATES] = {};
    DWORD Count = 0;
    HCERTSTORE Store = nullptr;
    mutable SentLinkState Link[MAX_SERVER_CERTIFICATES] = {};
    mutable SentChainVerdict Chain;
    SentCertificates() = default;
    SentCertificates(const SentCertificates&) = delete;
    SentCertificates& operator=(const SentCertificates&) = delete;
    ~SentCertificates();
};

void DecodeSentCertificates(const EapSession* session, SentCertificates* sent);

// The trusted-CA step: 0 when the profile trusts a CA on the server's
// verified path: a certificate sent above the server's own, each link from
// the server's up to it verified, or one above the last sent on the chain
// engine's clean chain or in the device's stores (CheckTrustedCaPath), every
// sent link verified. The server's own certificate counts only when it is
// the only one sent. Else ERROR_INVALID_DOMAINNAME; ERROR_ENCRYPTION_FAILED
// without a provider context; ERROR_NOT_ENOUGH_MEMORY when the last
// certificate does not decode; a hash's code. The first form decodes the
// session's certificates itself.
DWORD CheckTrustedCaStep(const EapSession* session);
DWORD CheckTrustedCaStep(const EapSession* session, const SentCertificates& sent);

// Whether sent certificate `index` is signed by sent certificate `index` + 1.
bool SentLinkVerifies(const SentCertificates& sent, DWORD index);

// 0 when each certificate the server sent is signed by the one sent after it,
// so that the certificate matched by CheckTrustedCa really vouches for the
// server's own; else ERROR_INVALID_DOMAINNAME. A single certificate passes.
DWORD CheckSentChainLinks(const SentCertificates& sent);

// Whether both are decoded and hold the same encoded certificate.
bool SameCertificateEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b);

// The chain engine's parameters: any usage, and the size of the device's
// record in cbSize.
void FillChainParameters(CERT_CHAIN_PARA* parameters);

// 0 when the device's chain engine builds a chain with no error but offline
// revocation; SEC_E_UNTRUSTED_ROOT for any other error status;
// ERROR_INTERNAL_ERROR when the engine refuses. `sentStore` (may be nullptr)
// offers the server's other certificates to the engine; the anchor must
// still be in "ROOT". *errorStatus, when asked for, gets the chain's error
// bits (0 when the engine refused).
DWORD CheckCertificateChain(PCCERT_CONTEXT certificate, HCERTSTORE sentStore = nullptr, DWORD* errorStatus = nullptr);

// CheckCertificateChain for the server's own certificate with the sent
// store, made once per validation. A chain without error also marks as
// verified every sent link it consists of: the engine verified each of its
// signatures.
DWORD CheckSentServerChain(const SentCertificates& sent, DWORD* errorStatus = nullptr);

// True when the engine's chain for the certificate stops below its root: the
// issuer of the last certificate it found was neither sent nor is on the
// device. `issuer` (capacity characters, terminated) then names that issuer.
bool ChainLacksIssuer(PCCERT_CONTEXT certificate, HCERTSTORE sentStore, WCHAR* issuer, DWORD capacity);

// 0 when exactly this certificate (same simple display name, same MD5) is in
// the device's "MY" store; ERROR_NO_DATA when not; ERROR_CANTOPEN,
// ERROR_ENCRYPTION_FAILED, ERROR_NOT_ENOUGH_MEMORY or HashMd5's code when the
// check cannot be made.
DWORD CheckInstalledCertificate(PCCERT_CONTEXT certificate);

// 0 when the certificate's own enhanced-key-usage extension lists server
// authentication; CERT_E_WRONG_USAGE when it does not or there is none;
// ERROR_INTERNAL_ERROR when it cannot be read, ERROR_NOT_ENOUGH_MEMORY.
DWORD CheckServerKeyUsage(PCCERT_CONTEXT certificate);

// The checks of the server's own certificate (sent.Contexts[0], decoded), in
// validation's order: the chain engine with the sent store (unless it is the
// only certificate sent), then the "MY" store when the server sent one
// certificate or `verifyInstalled` asks, then the usage when `verifyUsage`
// asks. 0 or the first failure; *chainStatus (when given) the chain's error
// bits when the chain check failed, else 0.
DWORD CheckServerCertificateSteps(const SentCertificates& sent, DWORD verifyInstalled, DWORD verifyUsage,
                                  DWORD* chainStatus = nullptr);

// Whether validation would accept sent certificate `index` of an
// interactive-UI context as the device and the profile stand now: a CA
// certificate through the chain engine (with the sent store), the server's
// own through the steps above with the context's copies of the profile
// flags, and the last one sent also through the trusted-CA step. False when
// that certificate did not decode.
bool SentCertificateTrusted(const EapSession* context, const SentCertificates& sent, DWORD index);

// Puts sent certificate `index` into the local machine's "MY" store (the
// server's own) or "ROOT" (any other) and, for the last one sent, its SHA-1
// into the profile's trusted CA list, saved at once, unless the profile
// already trusts it or a certificate above it. context->Profile is the
// profile to extend. 0; SEC_E_UNTRUSTED_ROOT when the certificate does not
// decode or the store refuses it; ERROR_ENCRYPTION_FAILED without a provider
// context; ERROR_NOT_ENOUGH_MEMORY when the list is full; a hash's or the
// list save's code.
DWORD InstallCertificate(EapSession* context, DWORD index);

// Decodes sent certificate `index` of the session; nullptr when there is no
// such certificate or it does not decode. The caller frees the context.
PCCERT_CONTEXT DecodeSentCertificate(const EapSession* session, DWORD index);
