/*
 * Builds the client's handshake messages and appends them to the EAP response in the send buffer,
 * as the session's state requires. A builder returns a finished block, SendAndKeep turns it into a
 * record and copies it into the transcript, and later steps hash that transcript for the extended
 * master secret and the Finished. The order of sends is therefore part of the cryptography:
 * moving, adding or dropping a message changes those hashes. The session carries everything from
 * one flight to the next: provider, offered suites, randoms, transcript and cipher state.
 */
#include "tls/client_flight.h"

#include <cstring>

#include "base/handle_guards.h"
#include "base/secret_memory.h"
#include "base/byte_writer.h"
#include "tls/cipher_suites.h"
#include "tls/crypto_services.h"
#include "tls/prf.h"
#include "tls/record_layer.h"
#include "tls/server_flight.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// "Microsoft Enhanced RSA and AES Cryptographic Provider": desktop Windows
// keeps AES and SHA-256 there; the device has AES in the enhanced provider.
constexpr WCHAR kAesProviderName[] = TEXT("Microsoft Enhanced RSA and AES Cryptographic Provider");

// signature_algorithms: rsa_pkcs1 with SHA-256, SHA-384, SHA-512 and SHA-1
// (hash, signature pairs of RFC 5246 7.4.1.4.1).
constexpr BYTE kSignatureAlgorithms[] = {4, 1, 5, 1, 6, 1, 2, 1};
// signature_algorithms takes 4 bytes of type and length, 2 of list length and 8 of pairs, 14 in
// all; the empty extended_master_secret adds 4, giving 18.
constexpr DWORD kExtensionsSize = (4 + 2 + sizeof(kSignatureAlgorithms)) + 4;

// A zero length still asks for one byte, so a null block can be read as out of memory and nothing
// else.
DWORD NewBlock(DWORD length, BYTE** block) {
    *block = (BYTE*)LocalAlloc(LPTR, length ? length : 1);
    return *block ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

// A writer over a new zero-filled block of exactly `size` bytes; FinishMessage
// hands the block out or frees it.
DWORD StartMessage(DWORD size, ByteWriter* writer) {
    BYTE* block;
    if (NewBlock(size, &block) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    *writer = MakeByteWriter(block, size);
    return 0;
}

// The same for a handshake message of `type`, its body length reserved.
DWORD StartHandshakeMessage(DWORD size, BYTE type, ByteWriter* writer, LengthField* body) {
    // `size` counts the whole message with its header: one type byte and the three length bytes
    // reserved here. FinishMessage fills in the length once the body is written.
    if (StartMessage(size, writer) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    WriteUint8(writer, type);
    ReserveLength24(writer, body);
    return 0;
}

// Hands out the block the writer filled, or frees it when the message did not
// fit its own size.
DWORD FinishMessage(ByteWriter* writer, const LengthField* body, BYTE** message, DWORD* length) {
    FillLength(writer, body);
    // The size computed beforehand must be met exactly. A message that came out too short is
    // refused like one that overflowed, since either means that the size formula and the writes
    // disagree.
    if (!WriterOk(writer) || writer->Size != writer->Capacity) {
        WipeAndFree(writer->Data, writer->Capacity);
        return ERROR_INTERNAL_ERROR;
    }
    *message = writer->Data;
    *length = writer->Size;
    return 0;
}

// One handshake message as a record of its own, protected once the cipher is on.
DWORD AppendHandshakeMessage(EapSession* session, const BYTE* message, DWORD length, PPP_EAP_PACKET* sendPacket,
                             DWORD cbSendPacket) {
    // The direction is asked for on each message, not kept, because the keys and the active flag
    // change in the middle of a flight.
    const RecordDirection client = ClientDirection(session);
    return AppendTlsRecord(&client, TLS_CONTENT_HANDSHAKE, message, length, session->CipherActive, (BYTE*)sendPacket,
                           cbSendPacket);
}

// Sends the message and keeps it in the transcript; the message is freed.
DWORD SendAndKeep(EapSession* session, BYTE* message, DWORD length, PPP_EAP_PACKET* sendPacket,
                  DWORD cbSendPacket) {
    // Takes over `message`, whatever the result, so callers must not free it. The transcript gets
    // the plain handshake message without record header or protection, and gets it only when the
    // record fitted the send buffer.
    DWORD result = AppendHandshakeMessage(session, message, length, sendPacket, cbSendPacket);
    if (result == 0) {
        result = AddToTranscript(&session->TranscriptCount, session->Transcript, session->TranscriptLengths, message,
                                 length);
    }
    WipeAndFree(message, length);
    return result;
}

DWORD AppendChangeCipherSpec(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket) {
    BYTE* record = nullptr;
    DWORD length = 0;
    // ChangeCipherSpec is not a handshake message, so it stays out of the transcript. The builder
    // has already written the record header, which is why the bytes are appended as they are
    // instead of through AppendTlsRecord.
    DWORD result = BuildChangeCipherSpec(ClientDirection(session).VersionMinor, &record, &length);
    if (result != 0) return result;
    result = AppendTlsData(record, length, (BYTE*)sendPacket, cbSendPacket);
    WipeAndFree(record, length);
    return result;
}

DWORD SendClientFinished(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket) {
    BYTE* finished = nullptr;
    DWORD length = 0;
    // The Finished is computed over the transcript as it stands before the Finished itself;
    // SendAndKeep adds it afterwards, so that hashes made later cover it too.
    DWORD result = BuildClientFinished(SessionPrfSource(session), session->TranscriptCount, session->Transcript,
                                       session->TranscriptLengths, TLS_LABEL_CLIENT_FINISHED,
                                       TLS_LABEL_LENGTH(TLS_LABEL_CLIENT_FINISHED), session->User->MasterSecret,
                                       &finished, &length);
    if (result != 0) return result;
    return SendAndKeep(session, finished, length, sendPacket, cbSendPacket);
}

DWORD SendClientHello(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_OUTPUT* output) {
    UserData* user = session->User;
    // A stored length beyond the field's size cannot name a session.
    DWORD sessionIdLength = user->SessionIdLength <= TLS_SESSION_ID_MAX ? user->SessionIdLength : 0;
    DWORD result = StartTtlsResponse(session->EapId, (BYTE*)sendPacket, cbSendPacket);
    // The provider must be open before the hello is built, because OpenSessionProvider sets the
    // OfferedSuites mask that the hello lists. One that is already open is kept along with its
    // mask.
    if (result == 0 && session->Provider == 0) result = OpenSessionProvider(session);
    if (result != 0) return result;
    BYTE* hello = nullptr;
    DWORD length = 0;
    // The random is written straight into the session, where DeriveSessionMasterSecret reads it
    // again.
    result = BuildClientHello(session->ClientRandom, user->SessionId, sessionIdLength, session->OfferedSuites, &hello,
                              &length);
    if (result != 0) return result;
    result = SendAndKeep(session, hello, length, sendPacket, cbSendPacket);
    if (result != 0) return result;
    output->Action = EAPACTION_Send;
    return 0;
}

// The master secret from PreMasterSecret: the extended one over the
// session hash when the server agreed to it.
DWORD DeriveSessionMasterSecret(EapSession* session) {
    const TlsPrfSource source = SessionPrfSource(session);
    // The ordinary derivation binds the secret to the two randoms; the extended one replaces them
    // with a hash of the handshake so far.
    if (!session->ExtendedMasterSecret) {
        return DeriveMasterSecret(source, session->ClientRandom, session->ServerRandom, session->PreMasterSecret,
                                  session->User->MasterSecret);
    }
    BYTE sessionHash[MAX_HANDSHAKE_HASH_SIZE];
    DWORD sessionHashLength = 0;
    // The hash covers whatever the transcript holds at this moment, so the call must come right
    // after the ClientKeyExchange was kept and before the client's Finished is.
    DWORD result = HandshakeHash(source, session->TranscriptCount, session->Transcript, session->TranscriptLengths,
                                 sessionHash, &sessionHashLength);
    if (result == 0) {
        result = DeriveExtendedMasterSecret(source, sessionHash, sessionHashLength, session->PreMasterSecret,
                                            session->User->MasterSecret);
    }
    WipeMemory(sessionHash, sizeof(sessionHash));
    return result;
}

// What a later resumption of this session must agree on, kept beside its
// master secret.
void KeepSessionParameters(EapSession* session) {
    UserData* user = session->User;
    // The version, suite and flag are stored together after the master secret has been derived.
    // They describe that secret, so a change to one without the others would leave a mismatched
    // set for resumption.
    user->SessionVersionMinor = session->TlsVersionMinor;
    user->SessionFlags = session->ExtendedMasterSecret ? SESSION_FLAG_EXTENDED_MASTER_SECRET : 0;
    user->SessionSuite[0] = session->CipherSuite[0];
    user->SessionSuite[1] = session->CipherSuite[1];
}

DWORD SendClientKeyExchange(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket) {
    BYTE* encrypted = nullptr;
    DWORD encryptedLength = 0;
    DWORD result = EncryptPreMasterSecret(session, &encrypted, &encryptedLength);
    if (result != 0) {
        // The secret may already have been generated when encryption fails, so it is wiped on this
        // path as well.
        WipeMemory(session->PreMasterSecret, sizeof(session->PreMasterSecret));
        return result;
    }
    BYTE* message = nullptr;
    DWORD length = 0;
    result = BuildClientKeyExchange(encrypted, encryptedLength, &message, &length);
    WipeAndFree(encrypted, encryptedLength);
    // The extended master secret hashes the handshake up to and including
    // the ClientKeyExchange: the message goes into the transcript first.
    if (result == 0) result = SendAndKeep(session, message, length, sendPacket, cbSendPacket);
    if (result == 0) result = DeriveSessionMasterSecret(session);
    // Wiped whether or not the derivation succeeded: from here on only the master secret is
    // needed.
    WipeMemory(session->PreMasterSecret, sizeof(session->PreMasterSecret));
    if (result != 0) return result;
    KeepSessionParameters(session);
    return 0;
}

DWORD CheckChosenSuite(const EapSession* session) {
    // Tells apart the reasons for stopping: an id without a row gives ERROR_ENCRYPTION_FAILED,
    // except the DHE_DSS 3DES suite, which is recognised and reported as not supported. A row with
    // another key exchange is also not supported, since the only key exchange message built here
    // is the RSA one.
    const TlsCipherSuite* suite = FindCipherSuite(session->CipherSuite);
    if (suite == nullptr) {
        return memcmp(session->CipherSuite, TLS_SUITE_DHE_DSS_3DES_EDE_CBC_SHA, 2) == 0 ? ERROR_NOT_SUPPORTED
                                                                                         : ERROR_ENCRYPTION_FAILED;
    }
    return suite->KeyExchange == TLS_KEY_EXCHANGE_RSA ? 0 : ERROR_NOT_SUPPORTED;
}

DWORD SendFullHandshakeFlight(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                              PPP_EAP_OUTPUT* output) {
    DWORD result = StartTtlsResponse(session->EapId, (BYTE*)sendPacket, cbSendPacket);
    if (result != 0) return result;
    // The server's request must be answered even without a certificate to offer, and the answer
    // precedes the ClientKeyExchange. Both go into the transcript in that order.
    if (session->CertificateRequested) {
        BYTE* certificate = nullptr;
        DWORD length = 0;
        result = BuildEmptyCertificate(&certificate, &length);
        if (result == 0) result = SendAndKeep(session, certificate, length, sendPacket, cbSendPacket);
    }
    if (result == 0) result = CheckChosenSuite(session);
    if (result == 0) result = SendClientKeyExchange(session, sendPacket, cbSendPacket);
    if (result == 0) result = AppendChangeCipherSpec(session, sendPacket, cbSendPacket);
    // AppendHandshakeMessage reads this flag. It must still be off for the ClientKeyExchange,
    // which travels in the clear, and on for the Finished, the first message after the
    // ChangeCipherSpec.
    session->CipherActive = TRUE;
    if (result != 0) return result;

    // Needs the master secret that SendClientKeyExchange has just derived, and must run before the
    // Finished, which is protected with these keys.
    result = DeriveSessionKeys(session);
    if (result == 0) result = SendClientFinished(session, sendPacket, cbSendPacket);
    if (result != 0) return result;
    session->ClientFinishedSent = TRUE;
    output->Action = EAPACTION_Send;
    return 0;
}

DWORD SendResumedFinished(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                          PPP_EAP_OUTPUT* output) {
    // No certificate and no key exchange here: the Finished is made from the master secret the
    // session already holds, and no keys are derived on this path.
    DWORD result = StartTtlsResponse(session->EapId, (BYTE*)sendPacket, cbSendPacket);
    if (result == 0) result = AppendChangeCipherSpec(session, sendPacket, cbSendPacket);
    if (result == 0) result = SendClientFinished(session, sendPacket, cbSendPacket);
    if (result != 0) return result;
    session->ClientFinishedSent = TRUE;
    output->Action = EAPACTION_Send;
    return 0;
}

}  // namespace

DWORD MakeTlsResponse(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_INPUT* input,
                      PPP_EAP_OUTPUT* output) {
    (void)input;
    // Only the reply is chosen here; State is read and not changed. Both states before the full
    // flight lead to the same messages, so waiting for the user does not alter what is sent.
    switch (session->State) {
        case TTLS_START:
            return SendClientHello(session, sendPacket, cbSendPacket, output);
        case TTLS_HELLO_SENT:
        case TTLS_WAIT_USER:
            return SendFullHandshakeFlight(session, sendPacket, cbSendPacket, output);
        case TTLS_RESUMING:
            return SendResumedFinished(session, sendPacket, cbSendPacket, output);
        case TTLS_RESUMED_FINISHED_SENT: {
            DWORD result = BuildTtlsAck(session->EapId, (BYTE*)sendPacket, cbSendPacket);
            if (result != 0) return result;
            output->Action = EAPACTION_Send;
            return 0;
        }
        default:
            // Once the server's Finished is in, the tunnel answers, not the handshake.
            return ERROR_PPP_INVALID_PACKET;
    }
}

DWORD OpenSessionProvider(EapSession* session) {
    // A context without a container: the exponent-one key imported into it
    // must never replace a key pair the user keeps in the provider's default
    // container, and nothing of a session outlives it.
    HCRYPTPROV provider = 0;
    // The AES provider is tried first. If it cannot be opened, the enhanced provider is taken
    // under its own type, and the enumeration below decides what it is good for.
    if (!CryptAcquireContextW(&provider, nullptr, kAesProviderName, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        !CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return ERROR_ENCRYPTION_FAILED;
    }
    BOOL sha256 = FALSE;
    const DWORD suites = RunnableCipherSuites(provider, &sha256);
    // The handle is not in the session yet, so it is released here. The session's fields are set
    // together on success only, which lets SendClientHello take a zero Provider to mean that none
    // was opened.
    if (suites == 0) {
        CryptReleaseContext(provider, 0);
        return ERROR_NOT_SUPPORTED;
    }
    session->Provider = provider;
    session->OfferedSuites = suites;
    session->ProviderSha256 = sha256;
    return 0;
}

DWORD BuildClientHello(BYTE* clientRandom, const BYTE* sessionId, DWORD sessionIdLength, DWORD offeredSuites,
                       BYTE** message, DWORD* length) {
    *message = nullptr;
    *length = 0;
    if (sessionIdLength > TLS_SESSION_ID_MAX) return ERROR_INVALID_PARAMETER;
    DWORD suiteCount = 0;
    // The suites are counted before anything is written because FinishMessage insists on an exact
    // size. Bits beyond the table are ignored, and a mask with no known suite is refused.
    for (DWORD i = 0; i < TLS_CIPHER_SUITE_COUNT; ++i) {
        if ((offeredSuites & CipherSuiteBit(i)) != 0) ++suiteCount;
    }
    if (suiteCount == 0) return ERROR_NOT_SUPPORTED;
    // The extra suite is the renegotiation SCSV and the 2 is the length field of the extensions.
    // Three suites without a session id give 43 + 0 + 8 + 2 + 18 = 71 bytes.
    const DWORD total = CLIENT_HELLO_BASE_SIZE + sessionIdLength + 2 * (suiteCount + 1) + 2 + kExtensionsSize;
    ByteWriter writer;
    LengthField body;
    LengthField suites;
    LengthField extensions;
    LengthField extension;
    LengthField list;
    if (StartHandshakeMessage(total, TLS_CLIENT_HELLO, &writer, &body) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = MakeClientRandom(clientRandom);
    if (result != 0) {
        // The message is abandoned before FinishMessage, which would otherwise free the block, so
        // it is freed here.
        WipeAndFree(writer.Data, total);
        return result;
    }
    WriteUint8(&writer, TLS_VERSION_MAJOR);
    WriteUint8(&writer, TLS_OFFERED_VERSION_MINOR);
    WriteBytes(&writer, clientRandom, TLS_RANDOM_SIZE);
    WriteUint8(&writer, (BYTE)sessionIdLength);
    WriteBytes(&writer, sessionId, sessionIdLength);
    ReserveLength16(&writer, &suites);
    for (DWORD i = 0; i < TLS_CIPHER_SUITE_COUNT; ++i) {
        if ((offeredSuites & CipherSuiteBit(i)) != 0) WriteBytes(&writer, TLS_CIPHER_SUITES[i].Id, 2);
    }
    // This value signals renegotiation support and is no real suite. It follows the table's suites
    // and is counted in their length field: 8 for three suites.
    WriteBytes(&writer, TLS_SUITE_EMPTY_RENEGOTIATION_INFO_SCSV, 2);
    FillLength(&writer, &suites);
    WriteUint8(&writer, 1);  // one compression method: null
    WriteUint8(&writer, 0);
    ReserveLength16(&writer, &extensions);
    WriteUint16Be(&writer, TLS_EXTENSION_SIGNATURE_ALGORITHMS);
    ReserveLength16(&writer, &extension);
    ReserveLength16(&writer, &list);
    WriteBytes(&writer, kSignatureAlgorithms, sizeof(kSignatureAlgorithms));
    // The nested lengths are closed from the inside out, each counting the bytes written since its
    // field: 8 for the list, 10 for the extension, and 18 for all extensions once the empty one
    // has followed.
    FillLength(&writer, &list);
    FillLength(&writer, &extension);
    WriteUint16Be(&writer, TLS_EXTENSION_EXTENDED_MASTER_SECRET);
    WriteUint16Be(&writer, 0);
    FillLength(&writer, &extensions);
    return FinishMessage(&writer, &body, message, length);
}

DWORD BuildChangeCipherSpec(BYTE versionMinor, BYTE** record, DWORD* length) {
    *record = nullptr;
    *length = 0;
    ByteWriter writer;
    LengthField fragment;
    // Six bytes: content type, two of version, two of length and the single byte 1. The length
    // field plays the part of the body for FinishMessage, which sets it to 1.
    if (StartMessage(CHANGE_CIPHER_SPEC_RECORD_SIZE, &writer) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    WriteUint8(&writer, TLS_CONTENT_CHANGE_CIPHER_SPEC);
    WriteUint8(&writer, TLS_VERSION_MAJOR);
    WriteUint8(&writer, versionMinor);
    ReserveLength16(&writer, &fragment);
    WriteUint8(&writer, 1);
    return FinishMessage(&writer, &fragment, record, length);
}

DWORD BuildEmptyCertificate(BYTE** message, DWORD* length) {
    *message = nullptr;
    *length = 0;
    ByteWriter writer;
    LengthField body;
    LengthField list;
    if (StartHandshakeMessage(EMPTY_CERTIFICATE_SIZE, TLS_CERTIFICATE, &writer, &body) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The three-byte list length stays 0 and is the whole body, so the body length is 3 and the
    // message takes 4 + 3 = 7 bytes.
    ReserveLength24(&writer, &list);  // an empty certificate_list
    FillLength(&writer, &list);
    return FinishMessage(&writer, &body, message, length);
}

DWORD EncryptPreMasterSecret(EapSession* session, BYTE** encrypted, DWORD* length) {
    *encrypted = nullptr;
    *length = 0;
    if (session->Provider == 0) return ERROR_ENCRYPTION_FAILED;
    // Entry 0 is the server's own certificate, which TLS places first in the list; its key is the
    // one to encrypt under.
    CertificateContextGuard certificate(CertCreateCertificateContext(kEncoding, session->ServerCertificates[0],
                                                                     session->ServerCertificateLengths[0]));
    if (certificate.Handle == nullptr) return ERROR_ENCRYPTION_FAILED;
    KeyHandleGuard publicKey;
    if (!CryptImportPublicKeyInfo(session->Provider, kEncoding, &certificate.Handle->pCertInfo->SubjectPublicKeyInfo,
                                  &publicKey.Handle)) {
        publicKey.Handle = 0;
        return ERROR_ENCRYPTION_FAILED;
    }
    // Made only after the key was imported, so a certificate that cannot be used never leads to a
    // secret in the session.
    DWORD result = MakePreMasterSecret(session->PreMasterSecret);
    if (result != 0) return result;
    DWORD outputSize = TLS_PRE_MASTER_SECRET_SIZE;
    // With no data buffer the call only reports how large the ciphertext will be, normally the
    // size of the RSA modulus. ERROR_MORE_DATA is accepted because the size is reported then too.
    if (!CryptEncrypt(publicKey.Handle, 0, TRUE, 0, nullptr, &outputSize, TLS_PRE_MASTER_SECRET_SIZE)) {
        DWORD error = GetLastError();
        if (error != ERROR_MORE_DATA) return error;
    }
    // The block must at least hold the plaintext copied into it below.
    if (outputSize < TLS_PRE_MASTER_SECRET_SIZE) return ERROR_ENCRYPTION_FAILED;
    SecretBuffer block;
    if (!block.Allocate(outputSize)) return ERROR_NOT_ENOUGH_MEMORY;
    // CryptEncrypt works in place, so it gets a copy. The session keeps the plain secret, which is
    // still needed to derive the master secret.
    memcpy(block.Data, session->PreMasterSecret, TLS_PRE_MASTER_SECRET_SIZE);
    DWORD dataLength = TLS_PRE_MASTER_SECRET_SIZE;
    // `dataLength` goes in as the plaintext's length and comes back as the ciphertext's;
    // `outputSize` is the room in the block.
    if (!CryptEncrypt(publicKey.Handle, 0, TRUE, 0, block.Data, &dataLength, outputSize)) {
        return ERROR_ENCRYPTION_FAILED;
    }
    *length = dataLength;
    *encrypted = block.Release();
    return 0;
}

DWORD BuildClientKeyExchange(const BYTE* encrypted, DWORD encryptedLength, BYTE** message, DWORD* length) {
    *message = nullptr;
    *length = 0;
    // The secret is preceded by a two-byte length, which cannot express more than 65535.
    if (encryptedLength > 0xFFFF) return ERROR_INVALID_PARAMETER;
    const DWORD total = TLS_HANDSHAKE_HEADER_SIZE + 2 + encryptedLength;
    ByteWriter writer;
    LengthField body;
    LengthField secret;
    if (StartHandshakeMessage(total, TLS_CLIENT_KEY_EXCHANGE, &writer, &body) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    ReserveLength16(&writer, &secret);
    // CryptoAPI delivers the RSA result with its lowest byte first and TLS sends it highest first.
    // For a 2048-bit key, 256 bytes are reversed, the message takes 4 + 2 + 256 = 262 bytes and
    // its body length is 258.
    WriteReversed(&writer, encrypted, encryptedLength);
    FillLength(&writer, &secret);
    return FinishMessage(&writer, &body, message, length);
}

DWORD AddToTranscript(DWORD* count, BYTE** transcript, DWORD* lengths, const BYTE* data, DWORD length) {
    // `transcript` and `lengths` run in parallel and must both have room for
    // MAX_TRANSCRIPT_ENTRIES entries.
    if (*count >= MAX_TRANSCRIPT_ENTRIES) return ERROR_PPP_INVALID_PACKET;
    BYTE* copy;
    if (NewBlock(length, &copy) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (length != 0) memcpy(copy, data, length);
    lengths[*count] = length;
    transcript[*count] = copy;
    // Raised last, so a refused or failed call leaves the transcript as it was.
    ++*count;
    return 0;
}
