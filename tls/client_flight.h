// Everything the client sends in the handshake, and the kept transcript.
#pragma once

#include "method/eap_session.h"
#include "tls/tls_wire.h"

// The ClientHello without session id, suites and extensions: header,
// version, random, the two length fields and one compression method.
constexpr DWORD CLIENT_HELLO_BASE_SIZE = 43;
constexpr DWORD EMPTY_CERTIFICATE_SIZE = 7;
constexpr DWORD CHANGE_CIPHER_SPEC_RECORD_SIZE = 6;

// Builds the handshake response the session's State calls for into the send
// buffer (ClientHello; the second flight; the resumed ChangeCipherSpec and
// Finished; the acknowledgement that ends a resumed handshake) and sets Action
// to EAPACTION_Send. The exchange's dispatch moves State on; from
// TTLS_FINISHED_SENT on, the tunnel answers instead, and this gives 722.
DWORD MakeTlsResponse(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_INPUT* input,
                      PPP_EAP_OUTPUT* output);

// Opens the session provider (the AES provider where there is one, else the
// enhanced one) and learns which suites it can run and whether it hashes
// SHA-256. ERROR_NOT_SUPPORTED when it can run none.
DWORD OpenSessionProvider(EapSession* session);

// Every message and record below is a new LocalAlloc block; the caller frees it.
// The ClientHello offers TLS 1.2, the suites of `offeredSuites`
// (CipherSuiteBit bits) in the table's order and the renegotiation SCSV,
// with the signature_algorithms and extended_master_secret extensions.
DWORD BuildClientHello(BYTE* clientRandom, const BYTE* sessionId, DWORD sessionIdLength, DWORD offeredSuites,
                       BYTE** message, DWORD* length);
// The ChangeCipherSpec record at the negotiated version.
DWORD BuildChangeCipherSpec(BYTE versionMinor, BYTE** record, DWORD* length);
DWORD BuildEmptyCertificate(BYTE** message, DWORD* length);
// Fills PreMasterSecret and returns it encrypted under the server's key, in
// the provider's (little-endian) order.
DWORD EncryptPreMasterSecret(EapSession* session, BYTE** encrypted, DWORD* length);
DWORD BuildClientKeyExchange(const BYTE* encrypted, DWORD encryptedLength, BYTE** message, DWORD* length);

// Appends a copy; a full transcript refuses the entry with
// ERROR_PPP_INVALID_PACKET.
DWORD AddToTranscript(DWORD* count, BYTE** transcript, DWORD* lengths, const BYTE* data, DWORD length);
