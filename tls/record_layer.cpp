// TLS record protection (CBC ciphers with an HMAC, TLS 1.0 and TLS 1.2) and
// the EAP-TTLS Response that carries the records.
#include "tls/record_layer.h"

#include "method/eap_session.h"
#include "base/byte_order.h"
#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "tls/crypto_services.h"

#include <cstring>

namespace {

constexpr DWORD kSequenceSize = 8;
constexpr DWORD kMaxRecordLength = 0xFFFF;
constexpr BYTE kEapResponse = 2;
// The largest explicit IV, MAC and padding a protected record adds to its
// plaintext.
constexpr DWORD kMaxProtectionOverhead = MAX_HASH_SIZE + 2 * TLS_MAX_CIPHER_BLOCK_SIZE;

bool WriteRecordHeader(ByteWriter* writer, BYTE type, BYTE versionMinor, DWORD length) {
    return WriteUint8(writer, type) && WriteUint8(writer, TLS_VERSION_MAJOR) && WriteUint8(writer, versionMinor) &&
           WriteUint16Be(writer, length);
}

bool UsableMac(const RecordDirection* direction) {
    return direction->MacLength != 0 && direction->MacLength <= MAX_HASH_SIZE;
}

bool UsableCipher(const RecordDirection* direction) {
    return (direction->BlockSize == 8 || direction->BlockSize == 16) && direction->VersionMinor != 0;
}

// The explicit IV of every record from TLS 1.1 on: one cipher block.
DWORD ExplicitIvLength(const RecordDirection* direction) {
    return direction->VersionMinor >= 2 ? direction->BlockSize : 0;
}

DWORD PaddingFor(DWORD plaintextLength, DWORD macLength, DWORD blockSize) {
    return (blockSize - ((plaintextLength + macLength + 1) % blockSize)) % blockSize;
}

DWORD ProtectedLength(const RecordDirection* direction, DWORD plaintextLength) {
    const DWORD macLength = direction->MacLength;
    return ExplicitIvLength(direction) + plaintextLength + macLength +
           PaddingFor(plaintextLength, macLength, direction->BlockSize) + 1;
}

// HMAC over the 8-byte sequence number, the plaintext record header and the
// plaintext; `mac` holds MAX_HASH_SIZE bytes.
DWORD ComputeRecordMac(const RecordDirection* direction, DWORD sequence, const BYTE* plainHeader,
                       const BYTE* plaintext, DWORD plaintextLength, BYTE* mac) {
    BYTE prefix[kSequenceSize + TLS_RECORD_HEADER_SIZE];
    ByteWriter writer = MakeByteWriter(prefix, sizeof(prefix));
    WriteUint32Be(&writer, 0);
    WriteUint32Be(&writer, sequence);
    WriteBytes(&writer, plainHeader, TLS_RECORD_HEADER_SIZE);
    if (!WriterOk(&writer)) return ERROR_INTERNAL_ERROR;
    return ComputeHmacWithPrefix(direction->Provider, direction->MacAlgorithm, direction->MacSecret,
                                 direction->MacLength, prefix, sizeof(prefix), plaintext, plaintextLength, mac,
                                 MAX_HASH_SIZE);
}

// Masks of all ones or all zeros, computed without branches, for the checks
// whose timing must not tell where a record went wrong. Arguments are below
// 2^31 (record lengths).
DWORD MaskLessOrEqual(DWORD a, DWORD b) { return (DWORD)0 - ((((b - a) >> 31) & 1u) ^ 1u); }
DWORD MaskEqual(DWORD a, DWORD b) {
    DWORD difference = a ^ b;
    return (DWORD)0 - ((((difference | ((DWORD)0 - difference)) >> 31) & 1u) ^ 1u);
}
DWORD MaskNonZero(DWORD a) { return ~MaskEqual(a, 0); }

constexpr DWORD kHashBlock = 64;  // SHA-1 and MD5 both hash 64-byte blocks
constexpr DWORD kMaxPadding = 255;

// Blocks the inner hash of the record MAC compresses for `plaintextLength`
// bytes after its key block: sequence number, header, plaintext, the final
// 0x80 byte and the 8-byte length.
DWORD MacInputBlocks(DWORD plaintextLength) {
    return (kSequenceSize + TLS_RECORD_HEADER_SIZE + plaintextLength + 9 + kHashBlock - 1) / kHashBlock;
}

// Hashes as many blocks more as a shorter plaintext saved, so that the
// work of checking a record is that of its longest possible plaintext
// whatever its padding said. The HMAC over `extraBlocks * 64 + 55` bytes
// compresses exactly extraBlocks + 1 blocks of data.
DWORD HashExtraBlocks(const RecordDirection* direction, DWORD extraBlocks) {
    static const BYTE kFiller[(kMaxPadding / kHashBlock + 2) * kHashBlock] = {};
    DWORD length = extraBlocks * kHashBlock + kHashBlock - 9;
    if (length > sizeof(kFiller)) length = sizeof(kFiller);
    BYTE discarded[MAX_HASH_SIZE];
    DWORD error = ComputeHmac(direction->Provider, direction->MacAlgorithm, direction->MacSecret, direction->MacLength,
                              kFiller, length, discarded, sizeof(discarded));
    WipeMemory(discarded, sizeof(discarded));
    return error;
}

// The plaintext stands in `fragment` after room for the explicit IV (none in
// TLS 1.0); `fragment` has room for its ProtectedLength: MAC, padding and
// padding length are written after the plaintext and the whole is encrypted
// where it is. `plainHeader` is the record's header as the MAC sees it (with
// the plaintext length).
DWORD ProtectInPlace(const RecordDirection* direction, const BYTE* plainHeader, BYTE* fragment,
                     DWORD plaintextLength, DWORD room) {
    const DWORD macLength = direction->MacLength;
    const DWORD ivLength = ExplicitIvLength(direction);
    const DWORD total = ProtectedLength(direction, plaintextLength);
    ByteWriter writer = ResumeByteWriter(fragment, room, ivLength + plaintextLength);
    if (total > room || !WriterOk(&writer)) return ERROR_INTERNAL_ERROR;
    // A random first block, encrypted on the key's running chain, is the
    // record's explicit IV: its ciphertext is as unpredictable as the block,
    // and the server decrypts the rest from it (RFC 5246 6.2.3.2).
    if (ivLength != 0 && !CryptGenRandom(direction->Provider, ivLength, fragment)) return ERROR_ENCRYPTION_FAILED;
    const DWORD sequence = ++*direction->Sequence;

    BYTE mac[MAX_HASH_SIZE];
    DWORD error = ComputeRecordMac(direction, sequence, plainHeader, fragment + ivLength, plaintextLength, mac);
    if (error == 0) {
        const BYTE padding = (BYTE)PaddingFor(plaintextLength, macLength, direction->BlockSize);
        WriteBytes(&writer, mac, macLength);
        for (DWORD i = 0; i <= padding; ++i) WriteUint8(&writer, padding);
        if (!WriterOk(&writer) || writer.Size != total) error = ERROR_INTERNAL_ERROR;
    }
    WipeMemory(mac, sizeof(mac));
    if (error != 0) return error;

    // Final = FALSE: no provider padding, and the key keeps the last block as
    // the next record's chaining value.
    DWORD length = total;
    if (!CryptEncrypt(direction->Key, 0, FALSE, 0, fragment, &length, total) || length != total) {
        return ERROR_ENCRYPTION_FAILED;
    }
    return 0;
}

// Writes the whole record (header and fragment) to `out`; nothing when it does
// not fit, and nothing of the plaintext is left behind when protection fails.
DWORD WriteRecord(const RecordDirection* direction, BYTE type, const BYTE* data, DWORD dataLength, bool protect,
                  ByteWriter* out) {
    if (dataLength > kMaxRecordLength) return ERROR_NOT_ENOUGH_MEMORY;
    BYTE plainHeader[TLS_RECORD_HEADER_SIZE];
    ByteWriter header = MakeByteWriter(plainHeader, sizeof(plainHeader));
    const BYTE version = direction->VersionMinor != 0 ? direction->VersionMinor : TLS_VERSION_MINOR;
    WriteRecordHeader(&header, type, version, dataLength);
    if (!protect) {
        if (WriterRemaining(out) < TLS_RECORD_HEADER_SIZE + dataLength) return ERROR_NOT_ENOUGH_MEMORY;
        WriteBytes(out, plainHeader, TLS_RECORD_HEADER_SIZE);
        WriteBytes(out, data, dataLength);
        return WriterOk(out) ? 0 : ERROR_INTERNAL_ERROR;
    }

    if (direction->Provider == 0) return ERROR_ENCRYPTION_FAILED;
    if (!UsableMac(direction) || !UsableCipher(direction)) return ERROR_INTERNAL_ERROR;
    const DWORD total = ProtectedLength(direction, dataLength);
    if (total > kMaxRecordLength || WriterRemaining(out) < TLS_RECORD_HEADER_SIZE + total) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    BYTE* fragment = nullptr;
    WriteRecordHeader(out, type, version, total);
    WriteSpace(out, total, &fragment);
    if (!WriterOk(out)) return ERROR_INTERNAL_ERROR;
    const DWORD ivLength = ExplicitIvLength(direction);
    for (DWORD i = 0; i < dataLength; ++i) fragment[ivLength + i] = data[i];
    DWORD error = ProtectInPlace(direction, plainHeader, fragment, dataLength, total);
    if (error != 0) WipeMemory(fragment, total);
    return error;
}

DWORD BuildRecord(const RecordDirection* direction, BYTE type, const BYTE* data, DWORD dataLength, BYTE** record,
                  DWORD* recordLength, bool protect) {
    *record = nullptr;
    *recordLength = 0;
    if (dataLength > kMaxRecordLength) return ERROR_NOT_ENOUGH_MEMORY;
    SecretBuffer block;
    if (!block.Allocate(TLS_RECORD_HEADER_SIZE + dataLength + kMaxProtectionOverhead)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter writer = MakeByteWriter(block.Data, block.Size);
    DWORD error = WriteRecord(direction, type, data, dataLength, protect, &writer);
    if (error != 0) return error;
    *recordLength = writer.Size;
    *record = block.Release();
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

// Where the next TLS data of the Response goes: a writer standing there,
// bounded by the buffer and by what the 16-bit EAP Length can say.
DWORD OpenTlsData(BYTE* sendBuffer, DWORD capacity, ByteWriter* writer) {
    if (capacity < TTLS_HEADER_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD current = GetUint16Be(sendBuffer + 2);
    if (current < TTLS_HEADER_SIZE || current > capacity) return ERROR_INTERNAL_ERROR;
    DWORD offset = current;
    if ((sendBuffer[5] & TTLS_FLAG_LENGTH_INCLUDED) != 0) {
        if (capacity < TTLS_HEADER_SIZE + TTLS_LENGTH_FIELD_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
        // The first data goes after the TLS Message Length field.
        if (GetUint32Be(sendBuffer + TTLS_HEADER_SIZE) == 0) offset += TTLS_LENGTH_FIELD_SIZE;
    }
    *writer = ResumeByteWriter(sendBuffer, capacity < 0xFFFF ? capacity : 0xFFFF, offset);
    return 0;
}

// Counts the `added` bytes that now end at `end` in both length fields.
void CloseTlsData(BYTE* sendBuffer, DWORD end, DWORD added) {
    ByteWriter eapLength = ResumeByteWriter(sendBuffer, TTLS_HEADER_SIZE, 2);
    WriteUint16Be(&eapLength, end);
    if ((sendBuffer[5] & TTLS_FLAG_LENGTH_INCLUDED) != 0) {
        const DWORD tlsLength = GetUint32Be(sendBuffer + TTLS_HEADER_SIZE);
        ByteWriter tlsMessageLength =
            ResumeByteWriter(sendBuffer, TTLS_HEADER_SIZE + TTLS_LENGTH_FIELD_SIZE, TTLS_HEADER_SIZE);
        WriteUint32Be(&tlsMessageLength, tlsLength + added);
    }
}

}  // namespace

namespace {

DWORD SessionBlockSize(const EapSession* session) {
    return session->CipherBlockSize != 0 ? session->CipherBlockSize : TLS_CIPHER_BLOCK_SIZE;
}

BYTE SessionRecordVersion(const EapSession* session) {
    return session->TlsVersionMinor != 0 ? session->TlsVersionMinor : TLS_VERSION_MINOR;
}

}  // namespace

RecordDirection ClientDirection(EapSession* session) {
    return RecordDirection{session->Provider,         session->ClientWriteKey, session->MacAlgorithm,
                           session->ClientMacSecret,  session->MacLength,      &session->ClientSequence,
                           SessionBlockSize(session), SessionRecordVersion(session)};
}

RecordDirection ServerDirection(EapSession* session) {
    return RecordDirection{session->Provider,         session->ServerWriteKey, session->MacAlgorithm,
                           session->ServerMacSecret,  session->MacLength,      &session->ServerSequence,
                           SessionBlockSize(session), SessionRecordVersion(session)};
}

DWORD ProtectRecord(const RecordDirection* direction, const BYTE* record, DWORD recordLength, BYTE** fragment,
                    DWORD* fragmentLength) {
    *fragment = nullptr;
    *fragmentLength = 0;
    if (direction->Provider == 0) return ERROR_ENCRYPTION_FAILED;
    if (recordLength < TLS_RECORD_HEADER_SIZE || recordLength > TLS_RECORD_HEADER_SIZE + kMaxRecordLength ||
        !UsableMac(direction) || !UsableCipher(direction)) {
        return ERROR_INTERNAL_ERROR;
    }
    const DWORD plaintextLength = recordLength - TLS_RECORD_HEADER_SIZE;
    const DWORD total = ProtectedLength(direction, plaintextLength);
    SecretBuffer protectedFragment;
    if (!protectedFragment.Allocate(total)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter writer = ResumeByteWriter(protectedFragment.Data, total, ExplicitIvLength(direction));
    if (!WriteBytes(&writer, record + TLS_RECORD_HEADER_SIZE, plaintextLength)) return ERROR_INTERNAL_ERROR;
    DWORD error = ProtectInPlace(direction, record, protectedFragment.Data, plaintextLength, total);
    if (error != 0) return error;
    *fragmentLength = total;
    *fragment = protectedFragment.Release();
    return 0;
}

DWORD BuildHandshakeRecord(const RecordDirection* direction, const BYTE* message, DWORD messageLength, BYTE** record,
                           DWORD* recordLength, bool protect) {
    return BuildRecord(direction, TLS_CONTENT_HANDSHAKE, message, messageLength, record, recordLength, protect);
}

DWORD BuildApplicationRecord(const RecordDirection* direction, const BYTE* data, DWORD dataLength, BYTE** record,
                             DWORD* recordLength, bool protect) {
    return BuildRecord(direction, TLS_CONTENT_APPLICATION_DATA, data, dataLength, record, recordLength, protect);
}

DWORD UnprotectRecord(const RecordDirection* direction, BYTE recordType, const BYTE* fragment, DWORD fragmentLength,
                      BYTE** plaintext, DWORD* plaintextLength) {
    *plaintext = nullptr;
    *plaintextLength = 0;
    if (direction->Provider == 0) return ERROR_ENCRYPTION_FAILED;
    if (fragmentLength == 0) return ERROR_PPP_INVALID_PACKET;
    if (!UsableMac(direction) || !UsableCipher(direction)) return ERROR_INTERNAL_ERROR;
    if (fragmentLength > kMaxRecordLength) return ERROR_PPP_INVALID_PACKET;
    const DWORD macLength = direction->MacLength;

    SecretBuffer decrypted;
    if (!decrypted.Allocate(fragmentLength)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteReader reader = MakeByteReader(fragment, fragmentLength);
    if (!CopyBytes(&reader, fragmentLength, decrypted.Data)) return ERROR_PPP_INVALID_PACKET;
    DWORD length = fragmentLength;
    if (!CryptDecrypt(direction->Key, 0, FALSE, 0, decrypted.Data, &length) || length != fragmentLength) {
        return ERROR_ENCRYPTION_FAILED;
    }

    // From here on, what the padding says decides no branch and no amount of
    // work: a padding that cannot be right is taken as none, the MAC is
    // computed with as much hashing as the longest plaintext would need, the
    // received MAC is picked out of every place it could be, and bad
    // padding and a bad MAC are one refusal.
    // The first block of a TLS 1.2 record is its IV: decrypted on the running
    // chain it is noise, and the blocks after it decrypt right from it.
    const DWORD ivLength = ExplicitIvLength(direction);
    if (fragmentLength < ivLength + macLength + 1) return ERROR_PPP_INVALID_PACKET;  // public: the length alone
    BYTE* const content = decrypted.Data + ivLength;
    const DWORD contentRoom = fragmentLength - ivLength;
    const DWORD longest = contentRoom - macLength - 1;
    const DWORD window = longest < kMaxPadding ? longest : kMaxPadding;
    const DWORD padding = content[contentRoom - 1];
    const DWORD fits = MaskLessOrEqual(padding, window);
    const DWORD taken = padding & fits;
    const DWORD contentLength = longest - taken;

    DWORD paddingDifference = 0;
    for (DWORD i = 1; i <= window; ++i) {
        DWORD inPadding = MaskLessOrEqual(i, taken);
        paddingDifference |= (content[contentRoom - 1 - i] ^ taken) & inPadding;
    }
    const DWORD badPadding = ~fits | MaskNonZero(paddingDifference);

    BYTE plainHeader[TLS_RECORD_HEADER_SIZE];
    ByteWriter header = MakeByteWriter(plainHeader, sizeof(plainHeader));
    if (!WriteRecordHeader(&header, recordType, direction->VersionMinor, contentLength)) return ERROR_INTERNAL_ERROR;
    BYTE mac[MAX_HASH_SIZE];
    DWORD error = ComputeRecordMac(direction, *direction->Sequence, plainHeader, content, contentLength, mac);
    if (error == 0) error = HashExtraBlocks(direction, MacInputBlocks(longest) - MacInputBlocks(contentLength));
    if (error != 0) {
        WipeMemory(mac, sizeof(mac));
        return error;
    }
    BYTE received[MAX_HASH_SIZE] = {};
    for (DWORD start = longest - window; start <= longest; ++start) {
        BYTE here = (BYTE)MaskEqual(start, contentLength);
        for (DWORD i = 0; i < macLength; ++i) received[i] |= content[start + i] & here;
    }
    DWORD macDifference = 0;
    for (DWORD i = 0; i < macLength; ++i) macDifference |= (DWORD)(mac[i] ^ received[i]);
    WipeMemory(mac, sizeof(mac));
    WipeMemory(received, sizeof(received));
    if ((badPadding | MaskNonZero(macDifference)) != 0) return ERROR_ENCRYPTION_FAILED;

    // An authentic record with nothing in it still uses its sequence number;
    // the caller skips it.
    ++*direction->Sequence;
    if (contentLength == 0) return ERROR_PPP_INVALID_PACKET;
    if (ivLength != 0) memmove(decrypted.Data, content, contentLength);
    *plaintextLength = contentLength;
    *plaintext = decrypted.Release();
    return 0;
}

DWORD StartTtlsResponse(BYTE identifier, BYTE* sendBuffer, DWORD capacity) {
    if (capacity < TTLS_HEADER_SIZE + TTLS_LENGTH_FIELD_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
    memset(sendBuffer, 0, capacity);
    ByteWriter writer = MakeByteWriter(sendBuffer, capacity);
    return WriteTtlsHeader(&writer, identifier, TTLS_FLAG_LENGTH_INCLUDED) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD AppendTlsData(const BYTE* data, DWORD length, BYTE* sendBuffer, DWORD capacity) {
    ByteWriter writer;
    DWORD error = OpenTlsData(sendBuffer, capacity, &writer);
    if (error != 0 || length == 0) return error;
    if (!WriteBytes(&writer, data, length)) return ERROR_NOT_ENOUGH_MEMORY;
    CloseTlsData(sendBuffer, writer.Size, length);
    return 0;
}

DWORD AppendTlsRecord(const RecordDirection* direction, BYTE type, const BYTE* data, DWORD length, bool protect,
                      BYTE* sendBuffer, DWORD capacity) {
    ByteWriter writer;
    DWORD error = OpenTlsData(sendBuffer, capacity, &writer);
    if (error != 0) return error;
    const DWORD start = writer.Size;
    error = WriteRecord(direction, type, data, length, protect, &writer);
    if (error != 0) return error;
    CloseTlsData(sendBuffer, writer.Size, writer.Size - start);
    return 0;
}

DWORD BuildFatalAlertResponse(EapSession* session, BYTE description, BYTE* sendBuffer, DWORD capacity) {
    DWORD error = StartTtlsResponse(session->EapId, sendBuffer, capacity);
    const BYTE alert[2] = {TLS_ALERT_LEVEL_FATAL, description};
    RecordDirection direction = ClientDirection(session);
    if (error == 0)
        error = AppendTlsRecord(&direction, TLS_CONTENT_ALERT, alert, sizeof(alert), false, sendBuffer, capacity);
    return error;
}

DWORD BuildTtlsAck(BYTE identifier, BYTE* sendBuffer, DWORD capacity) {
    ByteWriter writer = MakeByteWriter(sendBuffer, capacity);
    return WriteTtlsHeader(&writer, identifier, 0) ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}
