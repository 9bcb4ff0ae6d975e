// TLS 1.0 record protection (3DES-EDE-CBC, HMAC) and the EAP-TTLS Response
// that carries the records.
#include "tls/record_layer.h"

#include "method/eap_session.h"
#include "base/byte_order.h"
#include "base/byte_reader.h"
#include "tls/crypto_services.h"

namespace {

constexpr DWORD kSequenceSize = 8;
constexpr DWORD kMaxRecordLength = 0xFFFF;
constexpr BYTE kEapResponse = 2;

void PutSequence(DWORD sequence, BYTE* destination) {
    PutUint32Be(0, destination);
    PutUint32Be(sequence, destination + 4);
}

void PutRecordHeader(BYTE type, DWORD length, BYTE* destination) {
    destination[0] = type;
    destination[1] = TLS_VERSION_MAJOR;
    destination[2] = TLS_VERSION_MINOR;
    PutUint16Be(length, destination + 3);
}

DWORD BuildRecord(BYTE type, HCRYPTPROV provider, HCRYPTKEY clientWriteKey, ALG_ID macAlgorithm, DWORD macLength,
                  const BYTE* clientMacSecret, DWORD* clientSequence, const BYTE* data, DWORD dataLength,
                  BYTE** record, DWORD* recordLength, BOOL protect) {
    *record = nullptr;
    *recordLength = 0;
    if (dataLength > kMaxRecordLength) return ERROR_NOT_ENOUGH_MEMORY;
    SecretBuffer plain;
    if (!plain.Allocate(TLS_RECORD_HEADER_SIZE + dataLength)) return ERROR_NOT_ENOUGH_MEMORY;
    PutRecordHeader(type, dataLength, plain.Data);
    for (DWORD i = 0; i < dataLength; ++i) plain.Data[TLS_RECORD_HEADER_SIZE + i] = data[i];
    if (!protect) {
        *recordLength = plain.Size;
        *record = plain.Release();
        return 0;
    }

    BYTE* fragment = nullptr;
    DWORD fragmentLength = 0;
    DWORD error = ProtectRecord(provider, clientWriteKey, macLength, macAlgorithm, clientMacSecret, clientSequence,
                                plain.Data, plain.Size, &fragment, &fragmentLength);
    if (error != 0) return error;
    SecretBuffer encrypted;
    encrypted.Adopt(fragment, fragmentLength);
    SecretBuffer whole;
    if (fragmentLength > kMaxRecordLength) return ERROR_NOT_ENOUGH_MEMORY;
    if (!whole.Allocate(TLS_RECORD_HEADER_SIZE + fragmentLength)) return ERROR_NOT_ENOUGH_MEMORY;
    PutRecordHeader(type, fragmentLength, whole.Data);
    for (DWORD i = 0; i < fragmentLength; ++i) whole.Data[TLS_RECORD_HEADER_SIZE + i] = fragment[i];
    *recordLength = whole.Size;
    *record = whole.Release();
    return 0;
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
    PutSequence(sequence, macInput.Data);
    for (DWORD i = 0; i < recordLength; ++i) macInput.Data[kSequenceSize + i] = record[i];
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
    for (DWORD i = 0; i < plaintextLength; ++i) out[i] = record[TLS_RECORD_HEADER_SIZE + i];
    for (DWORD i = 0; i < macLength; ++i) out[plaintextLength + i] = mac[i];
    for (DWORD i = 0; i <= padding; ++i) out[plaintextLength + macLength + i] = (BYTE)padding;
    WipeMemory(mac, sizeof(mac));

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
    PutSequence(*serverSequence, macInput.Data);
    PutRecordHeader(recordType, contentLength, macInput.Data + kSequenceSize);
    for (DWORD i = 0; i < contentLength; ++i) {
        macInput.Data[kSequenceSize + TLS_RECORD_HEADER_SIZE + i] = decrypted.Data[i];
    }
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
    sendBuffer[0] = kEapResponse;
    sendBuffer[1] = identifier;
    PutUint16Be(TTLS_HEADER_SIZE, sendBuffer + 2);
    sendBuffer[4] = (BYTE)EAP_TYPE_TTLS;
    sendBuffer[5] = TTLS_FLAG_LENGTH_INCLUDED;
    return 0;
}

DWORD AppendTlsData(const BYTE* data, DWORD length, BYTE* sendBuffer, DWORD capacity) {
    if (capacity < TTLS_HEADER_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD current = GetUint16Be(sendBuffer + 2);
    const bool lengthIncluded = (sendBuffer[5] & TTLS_FLAG_LENGTH_INCLUDED) != 0;
    if (current < TTLS_HEADER_SIZE || current > capacity) return ERROR_INTERNAL_ERROR;
    if (length == 0) return 0;
    DWORD tlsLength = 0;
    ULONGLONG offset = current;
    if (lengthIncluded) {
        if (capacity < TTLS_HEADER_SIZE + TTLS_LENGTH_FIELD_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
        tlsLength = GetUint32Be(sendBuffer + TTLS_HEADER_SIZE);
        if (tlsLength == 0) offset += TTLS_LENGTH_FIELD_SIZE;  // first data: after the length field
    }
    const ULONGLONG newLength = offset + length;
    // The EAP Length field has 16 bits.
    if (newLength > capacity || newLength > 0xFFFF) return ERROR_NOT_ENOUGH_MEMORY;
    for (DWORD i = 0; i < length; ++i) sendBuffer[offset + i] = data[i];
    PutUint16Be((DWORD)newLength, sendBuffer + 2);
    if (lengthIncluded) PutUint32Be(tlsLength + length, sendBuffer + TTLS_HEADER_SIZE);
    return 0;
}

DWORD BuildTtlsAck(BYTE identifier, BYTE* sendBuffer, DWORD capacity) {
    if (capacity < TTLS_HEADER_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
    sendBuffer[0] = kEapResponse;
    sendBuffer[1] = identifier;
    PutUint16Be(TTLS_HEADER_SIZE, sendBuffer + 2);
    sendBuffer[4] = (BYTE)EAP_TYPE_TTLS;
    sendBuffer[5] = 0;
    return 0;
}
