// TLS 1.0 record protection (3DES-EDE-CBC, HMAC) and the EAP-TTLS Response
// that carries the records.
#include "tls/record_layer.h"

#include "method/eap_session.h"
#include "base/byte_order.h"
#include "base/byte_writer.h"
#include "base/byte_reader.h"
#include "tls/crypto_services.h"

namespace {

constexpr DWORD kSequenceSize = 8;
constexpr DWORD kMaxRecordLength = 0xFFFF;
constexpr BYTE kEapResponse = 2;

bool WriteSequence(ByteWriter* writer, DWORD sequence) {
    return WriteUint32Be(writer, 0) && WriteUint32Be(writer, sequence);
}

bool WriteRecordHeader(ByteWriter* writer, BYTE type, DWORD length) {
    return WriteUint8(writer, type) && WriteUint8(writer, TLS_VERSION_MAJOR) && WriteUint8(writer, TLS_VERSION_MINOR) &&
           WriteUint16Be(writer, length);
}

// A new block holding the record header and `data`.
DWORD MakeRecord(BYTE type, const BYTE* data, DWORD dataLength, SecretBuffer* record) {
    if (dataLength > kMaxRecordLength) return ERROR_NOT_ENOUGH_MEMORY;
    if (!record->Allocate(TLS_RECORD_HEADER_SIZE + dataLength)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter writer = MakeByteWriter(record->Data, record->Size);
    WriteRecordHeader(&writer, type, dataLength);
    WriteBytes(&writer, data, dataLength);
    return WriterOk(&writer) ? 0 : ERROR_INTERNAL_ERROR;
}

DWORD BuildRecord(BYTE type, HCRYPTPROV provider, HCRYPTKEY clientWriteKey, ALG_ID macAlgorithm, DWORD macLength,
                  const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* data, DWORD dataLength,
                  BYTE** record, DWORD* recordLength, BOOL protect) {
    *record = nullptr;
    *recordLength = 0;
    SecretBuffer plain;
    DWORD error = MakeRecord(type, data, dataLength, &plain);
    if (error != 0) return error;
    if (!protect) {
        *recordLength = plain.Size;
        *record = plain.Release();
        return 0;
    }

    BYTE* fragment = nullptr;
    DWORD fragmentLength = 0;
    error = ProtectRecord(provider, clientWriteKey, macLength, macAlgorithm, clientMacSecret, clientSequence,
                          plain.Data, plain.Size, &fragment, &fragmentLength);
    if (error != 0) return error;
    SecretBuffer encrypted;
    encrypted.Adopt(fragment, fragmentLength);
    SecretBuffer whole;
    error = MakeRecord(type, fragment, fragmentLength, &whole);
    if (error != 0) return error;
    *recordLength = whole.Size;
    *record = whole.Release();
    return 0;
}

// Code, Identifier, Length 6, Type and Flags of a Response.
bool WriteTtlsHeader(ByteWriter* writer, BYTE identifier, BYTE flags) {
    if (WriterRemaining(writer) < TTLS_HEADER_SIZE) return false;
    WriteUint8(writer, kEapResponse);
    WriteUint8(writer, identifier);
    WriteUint16Be(writer, TTLS_HEADER_SIZE);
    WriteUint8(writer, (BYTE)EAP_TYPE_TTLS);
    WriteUint8(writer, flags);
    return WriterOk(writer);
}

}  // namespace

DWORD ProtectRecord(HCRYPTPROV provider, HCRYPTKEY clientWriteKey, DWORD macLength, ALG_ID macAlgorithm,
                    const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* record, DWORD recordLength,
                    BYTE** fragment, DWORD* fragmentLength) {
    *fragment = nullptr;
    *fragmentLength = 0;
    if (provider == 0) return ERROR_ENCRYPTION_FAILED;
    if (recordLength < TLS_RECORD_HEADER_SIZE || recordLength > TLS_RECORD_HEADER_SIZE + kMaxRecordLength ||
        macLength == 0 || macLength > MAX_HASH_SIZE) {
        return ERROR_INTERNAL_ERROR;
    }
    const DWORD sequence = ++*clientSequence;

    // MAC over the sequence number and the whole plaintext record.
    SecretBuffer macInput;
    if (!macInput.Allocate(kSequenceSize + recordLength)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter input = MakeByteWriter(macInput.Data, macInput.Size);
    WriteSequence(&input, sequence);
    WriteBytes(&input, record, recordLength);
    if (!WriterOk(&input)) return ERROR_INTERNAL_ERROR;
    BYTE mac[MAX_HASH_SIZE];
    DWORD error = ComputeHmac(provider, macAlgorithm, clientMacSecret, macLength, macInput.Data, macInput.Size, mac,
                              sizeof(mac));
    if (error != 0) return error;

    const DWORD plaintextLength = recordLength - TLS_RECORD_HEADER_SIZE;
    const DWORD padding = (TLS_CIPHER_BLOCK_SIZE - ((plaintextLength + macLength + 1) % TLS_CIPHER_BLOCK_SIZE)) %
                          TLS_CIPHER_BLOCK_SIZE;
    const DWORD total = plaintextLength + macLength + padding + 1;
    SecretBuffer protectedFragment;
    if (!protectedFragment.Allocate(total)) {
        WipeMemory(mac, sizeof(mac));
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    BYTE* out = protectedFragment.Data;
    ByteWriter writer = MakeByteWriter(out, total);
    WriteBytes(&writer, record + TLS_RECORD_HEADER_SIZE, plaintextLength);
    WriteBytes(&writer, mac, macLength);
    for (DWORD i = 0; i <= padding; ++i) WriteUint8(&writer, (BYTE)padding);
    WipeMemory(mac, sizeof(mac));
    if (!WriterOk(&writer)) return ERROR_INTERNAL_ERROR;

    // Final = FALSE: no provider padding, and the key keeps the last block as
    // the next record's chaining value.
    DWORD length = total;
    if (!CryptEncrypt(clientWriteKey, 0, FALSE, 0, out, &length, total) || length != total) {
        return ERROR_ENCRYPTION_FAILED;
    }
    *fragmentLength = total;
    *fragment = protectedFragment.Release();
    return 0;
}

DWORD BuildHandshakeRecord(HCRYPTPROV provider, HCRYPTKEY clientWriteKey, ALG_ID macAlgorithm, DWORD macLength,
                           const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* message,
                           DWORD messageLength, BYTE** record, DWORD* recordLength, BOOL protect) {
    return BuildRecord(TLS_CONTENT_HANDSHAKE, provider, clientWriteKey, macAlgorithm, macLength, clientMacSecret,
                       clientSequence, message, messageLength, record, recordLength, protect);
}

DWORD BuildApplicationRecord(HCRYPTPROV provider, HCRYPTKEY clientWriteKey, ALG_ID macAlgorithm, DWORD macLength,
                             const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* data, DWORD dataLength,
                             BYTE** record, DWORD* recordLength, BOOL protect) {
    return BuildRecord(TLS_CONTENT_APPLICATION_DATA, provider, clientWriteKey, macAlgorithm, macLength,
                       clientMacSecret, clientSequence, data, dataLength, record, recordLength, protect);
}

DWORD UnprotectRecord(HCRYPTPROV provider, HCRYPTKEY serverWriteKey, DWORD macLength, ALG_ID macAlgorithm,
                      const BYTE* serverMacSecret, DWORD* serverSequence, BYTE recordType, const BYTE* fragment,
                      DWORD fragmentLength, BYTE** plaintext, DWORD* plaintextLength) {
    *plaintext = nullptr;
    *plaintextLength = 0;
    if (provider == 0) return ERROR_ENCRYPTION_FAILED;
    if (fragmentLength == 0) return ERROR_PPP_INVALID_PACKET;
    if (macLength == 0 || macLength > MAX_HASH_SIZE) return ERROR_INTERNAL_ERROR;
    if (fragmentLength > kMaxRecordLength) return ERROR_PPP_INVALID_PACKET;

    SecretBuffer decrypted;
    if (!decrypted.Allocate(fragmentLength)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteReader reader = MakeByteReader(fragment, fragmentLength);
    if (!CopyBytes(&reader, fragmentLength, decrypted.Data)) return ERROR_PPP_INVALID_PACKET;
    DWORD length = fragmentLength;
    if (!CryptDecrypt(serverWriteKey, 0, FALSE, 0, decrypted.Data, &length) || length != fragmentLength) {
        return ERROR_ENCRYPTION_FAILED;
    }

    // Every length below is bounded by the fragment: the overhead is at most
    // MAX_HASH_SIZE + 256, and is compared before it is subtracted.
    const BYTE padding = decrypted.Data[fragmentLength - 1];
    const DWORD overhead = macLength + padding + 1;
    if (fragmentLength < overhead) return ERROR_PPP_INVALID_PACKET;
    const DWORD contentLength = fragmentLength - overhead;

    BYTE paddingDifference = 0;
    for (DWORD i = contentLength + macLength; i < fragmentLength - 1; ++i) {
        paddingDifference |= (BYTE)(decrypted.Data[i] ^ padding);
    }
    SecretBuffer macInput;
    if (!macInput.Allocate(kSequenceSize + TLS_RECORD_HEADER_SIZE + contentLength)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter input = MakeByteWriter(macInput.Data, macInput.Size);
    WriteSequence(&input, *serverSequence);
    WriteRecordHeader(&input, recordType, contentLength);
    WriteBytes(&input, decrypted.Data, contentLength);
    if (!WriterOk(&input)) return ERROR_INTERNAL_ERROR;
    BYTE mac[MAX_HASH_SIZE];
    DWORD error = ComputeHmac(provider, macAlgorithm, serverMacSecret, macLength, macInput.Data, macInput.Size, mac,
                              sizeof(mac));
    if (error != 0) return error;
    BYTE macDifference = 0;
    for (DWORD i = 0; i < macLength; ++i) macDifference |= (BYTE)(mac[i] ^ decrypted.Data[contentLength + i]);
    WipeMemory(mac, sizeof(mac));
    if (paddingDifference != 0 || macDifference != 0) return ERROR_ENCRYPTION_FAILED;

    // An authentic record with nothing in it still uses its sequence number;
    // the caller skips it.
    ++*serverSequence;
    if (contentLength == 0) return ERROR_PPP_INVALID_PACKET;
    *plaintextLength = contentLength;
    *plaintext = decrypted.Release();
    return 0;
}

DWORD StartTtlsResponse(BYTE identifier, BYTE* sendBuffer, DWORD capacity) {
    if (capacity < TTLS_HEADER_SIZE + TTLS_LENGTH_FIELD_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
    for (DWORD i = 0; i < capacity; ++i) sendBuffer[i] = 0;
    ByteWriter writer = MakeByteWriter(sendBuffer, capacity);
    return WriteTtlsHeader(&writer, identifier, TTLS_FLAG_LENGTH_INCLUDED) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD AppendTlsData(const BYTE* data, DWORD length, BYTE* sendBuffer, DWORD capacity) {
    if (capacity < TTLS_HEADER_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD current = GetUint16Be(sendBuffer + 2);
    const bool lengthIncluded = (sendBuffer[5] & TTLS_FLAG_LENGTH_INCLUDED) != 0;
    if (current < TTLS_HEADER_SIZE || current > capacity) return ERROR_INTERNAL_ERROR;
    if (length == 0) return 0;
    DWORD tlsLength = 0;
    DWORD offset = current;
    if (lengthIncluded) {
        if (capacity < TTLS_HEADER_SIZE + TTLS_LENGTH_FIELD_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
        tlsLength = GetUint32Be(sendBuffer + TTLS_HEADER_SIZE);
        if (tlsLength == 0) offset += TTLS_LENGTH_FIELD_SIZE;  // first data: after the length field
    }
    // The EAP Length field has 16 bits.
    ByteWriter writer = ResumeByteWriter(sendBuffer, capacity < 0xFFFF ? capacity : 0xFFFF, offset);
    if (!WriteBytes(&writer, data, length)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter eapLength = ResumeByteWriter(sendBuffer, TTLS_HEADER_SIZE, 2);
    WriteUint16Be(&eapLength, writer.Size);
    if (lengthIncluded) {
        ByteWriter tlsMessageLength =
            ResumeByteWriter(sendBuffer, TTLS_HEADER_SIZE + TTLS_LENGTH_FIELD_SIZE, TTLS_HEADER_SIZE);
        WriteUint32Be(&tlsMessageLength, tlsLength + length);
    }
    return 0;
}

DWORD BuildTtlsAck(BYTE identifier, BYTE* sendBuffer, DWORD capacity) {
    ByteWriter writer = MakeByteWriter(sendBuffer, capacity);
    return WriteTtlsHeader(&writer, identifier, 0) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}
