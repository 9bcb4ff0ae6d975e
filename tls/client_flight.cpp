/*
 * Builds the client's side of the TLS handshake and appends it to an outgoing EAP packet;
 * MakeTlsResponse picks the flight from the session's state. A flight first writes the response
 * header with StartTtlsResponse, then builds each handshake message in a heap block of exactly its
 * size, appends it as a record and copies it into the transcript. The transcript has to hold the
 * messages in the order sent, because the Finished message is computed from it. Message blocks
 * pass to SendAndKeep, which frees them on success and on failure.
 */
#include "tls/client_flight.h"

#include <cstring>

#include "base/handle_guards.h"
#include "base/secret_memory.h"
#include "base/byte_writer.h"
#include "tls/crypto_services.h"
#include "tls/prf.h"
#include "tls/record_layer.h"
#include "tls/server_flight.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Gives a zero-filled block that the caller has to free. A length of zero becomes one byte, so an
// empty message still has a block of its own.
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
    if (StartMessage(size, writer) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    WriteUint8(writer, type);
    // The body length is settled only when the body is complete, so its three bytes are held open
    // here and filled by FinishMessage.
    ReserveLength24(writer, body);
    return 0;
}

// Hands out the block the writer filled, or frees it when the message did not
// fit its own size.
DWORD FinishMessage(ByteWriter* writer, const LengthField* body, BYTE** message, DWORD* length) {
    FillLength(writer, body);
    // The size is worked out before writing, so a block that is not exactly full means that size
    // and content disagree. An empty certificate, for example, writes 1 type byte, 3 length bytes
    // and 3 bytes of list length, and passes only if its block has 7.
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
    const RecordDirection client = ClientDirection(session);
    return AppendTlsRecord(&client, TLS_CONTENT_HANDSHAKE, message, length, session->CipherActive, (BYTE*)sendPacket,
                           cbSendPacket);
}

// Sends the message and keeps it in the transcript; the message is freed.
DWORD SendAndKeep(EapSession* session, BYTE* message, DWORD length, PPP_EAP_PACKET* sendPacket,
                  DWORD cbSendPacket) {
    DWORD result = AppendHandshakeMessage(session, message, length, sendPacket, cbSendPacket);
    // A message joins the transcript only after it was appended to the packet, and without record
    // header or protection.
    if (result == 0) {
        result = AddToTranscript(&session->TranscriptCount, session->Transcript, session->TranscriptLengths, message,
                                 length);
    }
    WipeAndFree(message, length);
    return result;
}

// This record stays out of the transcript, since ChangeCipherSpec is not a handshake message. It
// already has its record header, so it is appended as raw data.
DWORD AppendChangeCipherSpec(PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket) {
    BYTE* record = nullptr;
    DWORD length = 0;
    DWORD result = BuildChangeCipherSpec(&record, &length);
    if (result != 0) return result;
    result = AppendTlsData(record, length, (BYTE*)sendPacket, cbSendPacket);
    WipeAndFree(record, length);
    return result;
}

DWORD SendClientFinished(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket) {
    BYTE* finished = nullptr;
    DWORD length = 0;
    // The transcript passed in covers the messages before this one; the Finished itself is added
    // by SendAndKeep after it has been computed.
    DWORD result = BuildClientFinished(session->Provider, session->TranscriptCount, session->Transcript,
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
    if (result != 0) return result;
    BYTE* hello = nullptr;
    DWORD length = 0;
    result = BuildClientHello(session->ClientRandom, user->SessionId, sessionIdLength, &hello, &length,
                              &session->CipherAlgorithm, &session->CipherKeyLength, &session->MacAlgorithm,
                              &session->MacLength);
    if (result != 0) return result;
    result = SendAndKeep(session, hello, length, sendPacket, cbSendPacket);
    if (result != 0) return result;
    // Set last, so a failed step leaves the caller's action as it was.
    output->Action = EAPACTION_Send;
    return 0;
}

DWORD SendClientKeyExchange(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket) {
    BYTE* encrypted = nullptr;
    DWORD encryptedLength = 0;
    // Encryption has to come first, because EncryptPreMasterSecret also generates the secret from
    // which the master secret is then derived.
    DWORD result = EncryptPreMasterSecret(session, &encrypted, &encryptedLength);
    if (result != 0) {
        WipeMemory(session->PreMasterSecret, sizeof(session->PreMasterSecret));
        return result;
    }
    result = DeriveMasterSecret(session->Provider, session->ClientRandom, session->ServerRandom,
                                session->PreMasterSecret, session->User->MasterSecret);
    BYTE* message = nullptr;
    DWORD length = 0;
    if (result == 0) result = BuildClientKeyExchange(encrypted, encryptedLength, &message, &length);
    WipeAndFree(encrypted, encryptedLength);
    if (result != 0) return result;
    return SendAndKeep(session, message, length, sendPacket, cbSendPacket);
}

// Lets only the suite offered in the hello continue. The DSS suite gets an error of its own, which
// tells it apart from all other values.
DWORD CheckChosenSuite(const BYTE* suite) {
    if (memcmp(suite, TLS_SUITE_RSA_3DES_EDE_CBC_SHA, 2) == 0) return 0;
    if (memcmp(suite, TLS_SUITE_DHE_DSS_3DES_EDE_CBC_SHA, 2) == 0) return ERROR_NOT_SUPPORTED;
    return ERROR_ENCRYPTION_FAILED;
}

DWORD SendFullHandshakeFlight(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                              PPP_EAP_OUTPUT* output) {
    DWORD result = StartTtlsResponse(session->EapId, (BYTE*)sendPacket, cbSendPacket);
    if (result != 0) return result;
    // TLS wants the certificate message only when the server asked for one, and before the key
    // exchange. This client answers with an empty list.
    if (session->CertificateRequested) {
        BYTE* certificate = nullptr;
        DWORD length = 0;
        result = BuildEmptyCertificate(&certificate, &length);
        if (result == 0) result = SendAndKeep(session, certificate, length, sendPacket, cbSendPacket);
    }
    if (result == 0) result = CheckChosenSuite(session->CipherSuite);
    if (result == 0) result = SendClientKeyExchange(session, sendPacket, cbSendPacket);
    if (result == 0) result = AppendChangeCipherSpec(sendPacket, cbSendPacket);
    // Switched on only after the ChangeCipherSpec record, so that the Finished is the first
    // handshake message sent under the new cipher.
    session->CipherActive = TRUE;
    if (result != 0) return result;

    // The Finished goes out protected, so the keys must exist before it is sent.
    result = DeriveSessionKeys(session);
    if (result == 0) result = SendClientFinished(session, sendPacket, cbSendPacket);
    if (result != 0) return result;
    session->ClientFinishedSent = TRUE;
    output->Action = EAPACTION_Send;
    return 0;
}

// Finishes a resumed session without a key exchange, using the master secret already stored with
// the user. Neither CipherActive nor the session keys are set here, so both must be in place
// before the call.
DWORD SendResumedFinished(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                          PPP_EAP_OUTPUT* output) {
    DWORD result = StartTtlsResponse(session->EapId, (BYTE*)sendPacket, cbSendPacket);
    if (result == 0) result = AppendChangeCipherSpec(sendPacket, cbSendPacket);
    if (result == 0) result = SendClientFinished(session, sendPacket, cbSendPacket);
    if (result != 0) return result;
    session->ClientFinishedSent = TRUE;
    output->Action = EAPACTION_Send;
    return 0;
}

}  // namespace

// Reads State but does not advance it itself. After the Finished of a resumed handshake the reply
// is a bare acknowledgement without TLS data, and states not listed are refused.
DWORD MakeTlsResponse(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_INPUT* input,
                      PPP_EAP_OUTPUT* output) {
    (void)input;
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

// The algorithm and length outputs are written only on success. clientRandom is filled earlier, so
// it may have changed even when the call fails.
DWORD BuildClientHello(BYTE* clientRandom, const BYTE* sessionId, DWORD sessionIdLength, BYTE** message,
                       DWORD* length, ALG_ID* cipherAlgorithm, DWORD* cipherKeyLength, ALG_ID* macAlgorithm,
                       DWORD* macLength) {
    *message = nullptr;
    *length = 0;
    if (sessionIdLength > TLS_SESSION_ID_MAX) return ERROR_INVALID_PARAMETER;
    // The base size must match the fixed fields written below. With a 32-byte random these are 4
    // header, 2 version, 32 random, 1 session id length, 4 suite and 2 compression bytes, 45 in
    // all, so a 32-byte session id makes 77.
    const DWORD total = CLIENT_HELLO_BASE_SIZE + sessionIdLength;
    ByteWriter writer;
    LengthField body;
    LengthField suites;
    if (StartHandshakeMessage(total, TLS_CLIENT_HELLO, &writer, &body) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = MakeClientRandom(clientRandom);
    if (result != 0) {
        WipeAndFree(writer.Data, total);
        return result;
    }
    WriteUint8(&writer, TLS_VERSION_MAJOR);
    WriteUint8(&writer, TLS_VERSION_MINOR);
    WriteBytes(&writer, clientRandom, TLS_RANDOM_SIZE);
    WriteUint8(&writer, (BYTE)sessionIdLength);
    WriteBytes(&writer, sessionId, sessionIdLength);
    ReserveLength16(&writer, &suites);
    WriteBytes(&writer, TLS_SUITE_RSA_3DES_EDE_CBC_SHA, 2);
    FillLength(&writer, &suites);
    WriteUint8(&writer, 1);  // one compression method: null
    WriteUint8(&writer, 0);
    result = FinishMessage(&writer, &body, message, length);
    if (result != 0) return result;
    *cipherAlgorithm = CALG_3DES;
    *cipherKeyLength = 24;
    *macAlgorithm = CALG_SHA1;
    *macLength = TLS_MAC_SECRET_SIZE;
    return 0;
}

// Writes a whole record and not a handshake message. Type, version and length take 5 bytes and the
// payload 1, so the block has to be 6 bytes long and the length field becomes 1.
DWORD BuildChangeCipherSpec(BYTE** record, DWORD* length) {
    *record = nullptr;
    *length = 0;
    ByteWriter writer;
    LengthField fragment;
    if (StartMessage(CHANGE_CIPHER_SPEC_RECORD_SIZE, &writer) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    WriteUint8(&writer, TLS_CONTENT_CHANGE_CIPHER_SPEC);
    WriteUint8(&writer, TLS_VERSION_MAJOR);
    WriteUint8(&writer, TLS_VERSION_MINOR);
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
    ReserveLength24(&writer, &list);  // an empty certificate_list
    FillLength(&writer, &list);
    return FinishMessage(&writer, &body, message, length);
}

DWORD EncryptPreMasterSecret(EapSession* session, BYTE** encrypted, DWORD* length) {
    *encrypted = nullptr;
    *length = 0;
    if (session->Provider == 0) return ERROR_ENCRYPTION_FAILED;
    // Entry 0 is the server's own certificate, since TLS sends it ahead of its issuers.
    CertificateContextGuard certificate(CertCreateCertificateContext(kEncoding, session->ServerCertificates[0],
                                                                     session->ServerCertificateLengths[0]));
    if (certificate.Handle == nullptr) return ERROR_ENCRYPTION_FAILED;
    KeyHandleGuard publicKey;
    if (!CryptImportPublicKeyInfo(session->Provider, kEncoding, &certificate.Handle->pCertInfo->SubjectPublicKeyInfo,
                                  &publicKey.Handle)) {
        // Cleared so that the guard has no key to destroy after a failed import.
        publicKey.Handle = 0;
        return ERROR_ENCRYPTION_FAILED;
    }
    DWORD result = MakePreMasterSecret(session->PreMasterSecret);
    if (result != 0) return result;
    DWORD outputSize = TLS_PRE_MASTER_SECRET_SIZE;
    // Without a data pointer the call only reports how large the output will be, which for RSA is
    // the size of the modulus: 128 bytes for a 1024-bit key.
    if (!CryptEncrypt(publicKey.Handle, 0, TRUE, 0, nullptr, &outputSize, TLS_PRE_MASTER_SECRET_SIZE)) {
        DWORD error = GetLastError();
        if (error != ERROR_MORE_DATA) return error;
    }
    if (outputSize < TLS_PRE_MASTER_SECRET_SIZE) return ERROR_ENCRYPTION_FAILED;
    SecretBuffer block;
    if (!block.Allocate(outputSize)) return ERROR_NOT_ENOUGH_MEMORY;
    // CryptEncrypt works in place, so the block has the size of the output although the secret
    // fills only its start.
    memcpy(block.Data, session->PreMasterSecret, TLS_PRE_MASTER_SECRET_SIZE);
    DWORD dataLength = TLS_PRE_MASTER_SECRET_SIZE;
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
    // The secret's length prefix has two bytes and cannot express more than 0xFFFF.
    if (encryptedLength > 0xFFFF) return ERROR_INVALID_PARAMETER;
    const DWORD total = TLS_HANDSHAKE_HEADER_SIZE + 2 + encryptedLength;
    ByteWriter writer;
    LengthField body;
    LengthField secret;
    if (StartHandshakeMessage(total, TLS_CLIENT_KEY_EXCHANGE, &writer, &body) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    ReserveLength16(&writer, &secret);
    // CryptoAPI gives RSA output with the least significant byte first, while TLS sends the most
    // significant first, so the bytes are turned round.
    WriteReversed(&writer, encrypted, encryptedLength);
    FillLength(&writer, &secret);
    return FinishMessage(&writer, &body, message, length);
}

// Stores a copy, so the caller still owns its data and may free it. The count grows only once the
// copy is in place, so a full transcript or a failed allocation leaves the entries as they were.
DWORD AddToTranscript(DWORD* count, BYTE** transcript, DWORD* lengths, const BYTE* data, DWORD length) {
    if (*count >= MAX_TRANSCRIPT_ENTRIES) return ERROR_PPP_INVALID_PACKET;
    BYTE* copy;
    if (NewBlock(length, &copy) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (length != 0) memcpy(copy, data, length);
    lengths[*count] = length;
    transcript[*count] = copy;
    ++*count;
    return 0;
}
