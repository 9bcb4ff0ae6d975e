// The TLS 1.0 PRF over the CryptoAPI HMAC, the TLS 1.2 PRF over the
// provider's or the module's HMAC-SHA256, and the keys and values derived
// from the master secret.
#include "tls/prf.h"

#include "base/byte_writer.h"
#include "tls/crypto_services.h"
#include "tls/key_import.h"
#include "tls/sha256.h"

namespace {

// The largest key block DeriveSessionKeys can request: a MAC secret, a cipher key and an IV for
// each direction, all at their maximum. Its stack buffer has this size, so the length checks made
// there have to stay within these same three limits.
constexpr DWORD kMaxKeyBlockSize = 2 * (TLS_MAC_SECRET_SIZE + TLS_MAX_CIPHER_KEY_SIZE + TLS_MAX_CIPHER_BLOCK_SIZE);
constexpr DWORD kMsVendorId = 311;
constexpr BYTE kMsMppeSendKey = 16;
constexpr BYTE kMsMppeRecvKey = 17;
constexpr DWORD kMppeKeySize = 32;

bool IsTls12(const TlsPrfSource& source) { return source.VersionMinor >= TLS_VERSION_MINOR_TLS12; }

// The transcript entries joined into one buffer.
DWORD JoinTranscript(DWORD transcriptCount, const BYTE* const* transcript, const DWORD* transcriptLengths,
                     SecretBuffer* joined) {
    if (transcriptCount > MAX_TRANSCRIPT_ENTRIES) return ERROR_INTERNAL_ERROR;
    DWORD total = 0;
    for (DWORD i = 0; i < transcriptCount; ++i) {
        // A null entry is accepted when its length is 0, because the copy loop below then never
        // reads it.
        if (transcriptLengths[i] != 0 && transcript[i] == nullptr) return ERROR_INTERNAL_ERROR;
        // Comparing with the room left keeps the sum from wrapping. With a total of 0x7FFFFFF0
        // there is room for 15 more bytes, so an entry of 16 is refused.
        if (transcriptLengths[i] > 0x7FFFFFFF - total) return ERROR_NOT_ENOUGH_MEMORY;
        total += transcriptLengths[i];
    }
    if (!joined->Allocate(total)) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD offset = 0;
    for (DWORD i = 0; i < transcriptCount; ++i) {
        for (DWORD j = 0; j < transcriptLengths[i]; ++j) joined->Data[offset + j] = transcript[i][j];
        offset += transcriptLengths[i];
    }
    return 0;
}

// A provider digest of exactly `size` bytes into `output`.
DWORD ProviderDigest(HCRYPTPROV provider, ALG_ID algorithm, const BYTE* data, DWORD length, BYTE* output,
                     DWORD size) {
    BYTE* digest = nullptr;
    DWORD digestLength = 0;
    DWORD error = HashDigest(provider, algorithm, data, length, &digest, &digestLength);
    // The copy below reads `size` bytes from the digest, so a digest of any other length becomes
    // an error first and `output` stays untouched.
    if (error == 0 && digestLength != size) error = ERROR_ENCRYPTION_FAILED;
    for (DWORD i = 0; error == 0 && i < size; ++i) output[i] = digest[i];
    // HashDigest hands over a LocalAlloc block that belongs to this function, and it is freed
    // whether or not the length matched.
    if (digest) LocalFree(digest);
    return error;
}

// verify_data = PRF(master secret, label, handshake hash of T) over the
// concatenated transcript T.
DWORD ComputeVerifyData(const TlsPrfSource& source, DWORD transcriptCount, const BYTE* const* transcript,
                        const DWORD* transcriptLengths, const char* label, DWORD labelLength,
                        const BYTE* masterSecret, BYTE* verifyData) {
    // Must hold the longer of the two forms HandshakeHash writes: 36 bytes (MD5 then SHA-1) before
    // TLS 1.2, 32 bytes of SHA-256 from then on.
    BYTE hash[MAX_HANDSHAKE_HASH_SIZE];
    DWORD hashLength = 0;
    DWORD error = HandshakeHash(source, transcriptCount, transcript, transcriptLengths, hash, &hashLength);
    if (error == 0) {
        error = VersionPrf(source, masterSecret, TLS_MASTER_SECRET_SIZE, label, labelLength, hash, hashLength,
                           verifyData, TLS_VERIFY_DATA_SIZE);
    }
    WipeMemory(hash, sizeof(hash));
    return error;
}

// P_SHA256 over the module's HMAC-SHA256.
void ModulePSha256(const BYTE* secret, DWORD secretLength, const BYTE* seed, DWORD seedLength, BYTE* output,
                   DWORD outputLength) {
    HmacSha256Key hmac;
    PrepareHmacSha256(secret, secretLength, &hmac);
    BYTE a[SHA256_HASH_SIZE];
    BYTE block[SHA256_HASH_SIZE];
    // A(1) is the HMAC of the seed alone. Each round then outputs HMAC(A(i) + seed) and moves on
    // to A(i+1) = HMAC(A(i)).
    HmacSha256Parts(&hmac, seed, seedLength, nullptr, 0, a);
    for (DWORD done = 0; done < outputLength; done += SHA256_HASH_SIZE) {
        HmacSha256Parts(&hmac, a, SHA256_HASH_SIZE, seed, seedLength, block);
        // The second condition cuts the last block to fit. For 48 bytes of output the first round
        // writes 32 and the second writes 16, dropping the rest of its block.
        for (DWORD i = 0; i < SHA256_HASH_SIZE && done + i < outputLength; ++i) output[done + i] = block[i];
        // `a` is both input and output here, so HmacSha256Parts has to take in its data before it
        // writes the MAC. The step is skipped after the last block, where no round would use the
        // result.
        if (done + SHA256_HASH_SIZE < outputLength) HmacSha256Parts(&hmac, a, SHA256_HASH_SIZE, nullptr, 0, a);
    }
    WipeMemory(a, sizeof(a));
    WipeMemory(block, sizeof(block));
    WipeHmacSha256(&hmac);
}

// MS-MPPE-Send-Key / MS-MPPE-Recv-Key as a Microsoft vendor attribute with
// the key in the clear (the framework protects it on the wire).
// The rest of the MPPE_KEY_ATTRIBUTE_SIZE bytes stays zero.
void FillMppeAttribute(BYTE vendorType, const BYTE* key, BYTE* value) {
    // Writes 4 + 1 + 1 + 2 + 1 + 32 = 41 bytes. The remaining bytes are not touched, so the caller
    // must pass a buffer that is already zeroed.
    ByteWriter writer = MakeByteWriter(value, MPPE_KEY_ATTRIBUTE_SIZE);
    WriteUint32Be(&writer, kMsVendorId);
    WriteUint8(&writer, vendorType);
    // The vendor length counts the vendor type, this length byte and everything after them, but
    // not the four bytes of the vendor id.
    WriteUint8(&writer, (BYTE)(MPPE_KEY_ATTRIBUTE_SIZE - 4));
    WriteUint16Be(&writer, 0);  // salt
    WriteUint8(&writer, (BYTE)kMppeKeySize);
    WriteBytes(&writer, key, kMppeKeySize);
}

}  // namespace

// P_hash of the TLS PRF: expands a secret and a seed to any output length by chaining HMACs.
// TlsPrf runs it once with MD5 and once with SHA-1; PSha256 uses it when the provider has SHA-256.
DWORD PHash(HCRYPTPROV provider, ALG_ID hashAlgorithm, const BYTE* secret, DWORD secretLength, const BYTE* seed,
            DWORD seedLength, BYTE* output, DWORD outputLength) {
    const DWORD size = HashSize(hashAlgorithm);
    if (size == 0) return ERROR_NOT_SUPPORTED;
    // Keeps `size + seedLength` from wrapping. Callers pass label and seed joined, so the limit
    // applies to their sum.
    if (seedLength > 0xFFFF) return ERROR_NOT_ENOUGH_MEMORY;
    // A(i) followed by the seed, the input of every output block.
    SecretBuffer chained;
    if (!chained.Allocate(size + seedLength)) return ERROR_NOT_ENOUGH_MEMORY;
    // The seed sits behind a gap of `size` bytes and stays there for the whole loop. Each A(i) is
    // written into the gap, so the buffer is at once the next HMAC input.
    for (DWORD i = 0; i < seedLength; ++i) chained.Data[size + i] = seed[i];

    // Every HMAC of the chain is under the one secret: its blocks are hashed once.
    HmacKey hmac;
    BYTE block[MAX_HASH_SIZE];
    DWORD error = PrepareHmacKey(provider, hashAlgorithm, secret, secretLength, &hmac);
    if (error == 0) error = ComputeKeyedHmac(hmac, seed, seedLength, chained.Data, size);
    for (DWORD done = 0; error == 0 && done < outputLength; done += size) {
        // Whole blocks go straight to the output, only a last partial one through `block`.
        const DWORD take = outputLength - done < size ? outputLength - done : size;
        // ComputeKeyedHmac writes a whole digest, which would run past the end of `output` on a
        // short last block. For SHA-1 and 48 bytes, the rounds at 0 and 20 write directly, while
        // the one at 40 goes through `block` and copies 8.
        BYTE* target = take == size ? output + done : block;
        error = ComputeKeyedHmac(hmac, chained.Data, size + seedLength, target, size);
        if (error != 0) break;
        for (DWORD i = 0; target == block && i < take; ++i) output[done + i] = block[i];
        // A(i+1), made in place, is only needed when another block follows.
        if (done + size < outputLength) error = ComputeKeyedHmac(hmac, chained.Data, size, chained.Data, size);
    }
    WipeMemory(block, sizeof(block));
    // Blocks finished before the failure are already in `output`; wiping it keeps a caller from
    // using a partly derived key.
    if (error != 0) WipeMemory(output, outputLength);
    return error;
}

DWORD TlsPrf(HCRYPTPROV provider, const BYTE* secret, DWORD secretLength, const char* label, DWORD labelLength,
             const BYTE* seed, DWORD seedLength, BYTE* output, DWORD outputLength) {
    if (labelLength > 0xFFFF || seedLength > 0xFFFF) return ERROR_NOT_ENOUGH_MEMORY;
    SecretBuffer labelSeed;
    SecretBuffer sha1Half;
    if (!labelSeed.Allocate(labelLength + seedLength) || !sha1Half.Allocate(outputLength)) {
        WipeMemory(output, outputLength);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < labelLength; ++i) labelSeed.Data[i] = (BYTE)label[i];
    for (DWORD i = 0; i < seedLength; ++i) labelSeed.Data[labelLength + i] = seed[i];

    // S1 is the first and S2 the last ceil(L/2) bytes of the secret.
    const DWORD half = (secretLength + 1) / 2;
    // A 48-byte secret splits into bytes 0-23 for MD5 and 24-47 for SHA-1. With an odd length the
    // halves share the middle byte: 5 bytes give 0-2 and 2-4.
    DWORD error = PHash(provider, CALG_MD5, secret, half, labelSeed.Data, labelSeed.Size, output, outputLength);
    if (error == 0) {
        error = PHash(provider, CALG_SHA1, secret + (secretLength - half), half, labelSeed.Data, labelSeed.Size,
                      sha1Half.Data, outputLength);
    }
    if (error != 0) {
        WipeMemory(output, outputLength);
        return error;
    }
    // `output` already holds the MD5 stream, so the XOR is done in place. Both streams are made at
    // full length first, because their blocks of 16 and 20 bytes do not line up.
    for (DWORD i = 0; i < outputLength; ++i) output[i] ^= sha1Half.Data[i];
    return 0;
}

TlsPrfSource SessionPrfSource(const EapSession* session) {
    // A session whose minor version is still 0 is treated as TLS 1.0, so the PRF and hash choices
    // have a definite version to work from.
    const BYTE version = session->TlsVersionMinor != 0 ? session->TlsVersionMinor : TLS_VERSION_MINOR_TLS10;
    return TlsPrfSource(session->Provider, version, session->ProviderSha256);
}

DWORD PSha256(const TlsPrfSource& source, const BYTE* secret, DWORD secretLength, const BYTE* seed,
              DWORD seedLength, BYTE* output, DWORD outputLength) {
    // Both branches compute the same function, so the choice affects where the hashing runs and
    // not the result. The module's branch has no failure to report.
    if (source.ProviderSha256) {
        return PHash(source.Provider, CALG_SHA_256, secret, secretLength, seed, seedLength, output, outputLength);
    }
    ModulePSha256(secret, secretLength, seed, seedLength, output, outputLength);
    return 0;
}

DWORD VersionPrf(const TlsPrfSource& source, const BYTE* secret, DWORD secretLength, const char* label,
                 DWORD labelLength, const BYTE* seed, DWORD seedLength, BYTE* output, DWORD outputLength) {
    // TLS 1.0 and 1.1 use the MD5 and SHA-1 pair, and TlsPrf joins label and seed itself. From
    // here on the code joins them for the single SHA-256 expansion.
    if (!IsTls12(source)) {
        return TlsPrf(source.Provider, secret, secretLength, label, labelLength, seed, seedLength, output,
                      outputLength);
    }
    // Bounding each length separately keeps their sum from wrapping in the allocation. On the
    // provider's path PHash also requires the sum to be at most 0xFFFF.
    if (labelLength > 0xFFFF || seedLength > 0xFFFF) return ERROR_NOT_ENOUGH_MEMORY;
    SecretBuffer labelSeed;
    if (!labelSeed.Allocate(labelLength + seedLength)) {
        WipeMemory(output, outputLength);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD i = 0; i < labelLength; ++i) labelSeed.Data[i] = (BYTE)label[i];
    for (DWORD i = 0; i < seedLength; ++i) labelSeed.Data[labelLength + i] = seed[i];
    DWORD error = PSha256(source, secret, secretLength, labelSeed.Data, labelSeed.Size, output, outputLength);
    if (error != 0) WipeMemory(output, outputLength);
    return error;
}

DWORD HandshakeHash(const TlsPrfSource& source, DWORD transcriptCount, const BYTE* const* transcript,
                    const DWORD* transcriptLengths, BYTE* hash, DWORD* hashLength) {
    *hashLength = 0;
    SecretBuffer joined;
    DWORD error = JoinTranscript(transcriptCount, transcript, transcriptLengths, &joined);
    if (error != 0) return error;
    // TLS 1.2 uses one SHA-256 digest of the joined transcript. As in PSha256, the provider or the
    // module computes it, with the same result.
    if (IsTls12(source)) {
        if (source.ProviderSha256) {
            error = ProviderDigest(source.Provider, CALG_SHA_256, joined.Data, joined.Size, hash,
                                   SHA256_DIGEST_SIZE);
        } else {
            Sha256(joined.Data, joined.Size, hash);
        }
        if (error == 0) *hashLength = SHA256_DIGEST_SIZE;
        return error;
    }
    // The older form is MD5 in bytes 0-15 followed by SHA-1 in bytes 16-35. If SHA-1 fails, the
    // MD5 part is already in `hash`, but *hashLength stays 0, so callers must go by the length or
    // the error.
    error = ProviderDigest(source.Provider, CALG_MD5, joined.Data, joined.Size, hash, MD5_HASH_SIZE);
    if (error == 0) {
        error = ProviderDigest(source.Provider, CALG_SHA1, joined.Data, joined.Size, hash + MD5_HASH_SIZE,
                               SHA1_HASH_SIZE);
    }
    if (error == 0) *hashLength = MD5_HASH_SIZE + SHA1_HASH_SIZE;
    return error;
}

DWORD DeriveMasterSecret(const TlsPrfSource& source, const BYTE* clientRandom, const BYTE* serverRandom,
                         BYTE* preMasterSecret, BYTE* masterSecret) {
    BYTE seed[2 * TLS_RANDOM_SIZE];
    for (DWORD i = 0; i < TLS_RANDOM_SIZE; ++i) {
        // The client's random comes first here; DeriveSessionKeys uses the opposite order.
        // Swapping them gives a master secret the server does not share.
        seed[i] = clientRandom[i];
        seed[TLS_RANDOM_SIZE + i] = serverRandom[i];
    }
    DWORD error = VersionPrf(source, preMasterSecret, TLS_PRE_MASTER_SECRET_SIZE, TLS_LABEL_MASTER_SECRET,
                             TLS_LABEL_LENGTH(TLS_LABEL_MASTER_SECRET), seed, sizeof(seed), masterSecret,
                             TLS_MASTER_SECRET_SIZE);
    // The caller's pre-master secret is wiped on success and on failure alike, so a second
    // derivation from the same buffer is not possible.
    WipeMemory(preMasterSecret, TLS_PRE_MASTER_SECRET_SIZE);
    return error;
}

DWORD DeriveExtendedMasterSecret(const TlsPrfSource& source, const BYTE* sessionHash, DWORD sessionHashLength,
                                 BYTE* preMasterSecret, BYTE* masterSecret) {
    // The seed is a hash of the handshake in place of the two randoms, which ties the master
    // secret to that handshake. Both ends must therefore hash the same messages.
    DWORD error = VersionPrf(source, preMasterSecret, TLS_PRE_MASTER_SECRET_SIZE, TLS_LABEL_EXTENDED_MASTER_SECRET,
                             TLS_LABEL_LENGTH(TLS_LABEL_EXTENDED_MASTER_SECRET), sessionHash, sessionHashLength,
                             masterSecret, TLS_MASTER_SECRET_SIZE);
    WipeMemory(preMasterSecret, TLS_PRE_MASTER_SECRET_SIZE);
    return error;
}

DWORD DeriveSessionKeys(EapSession* session) {
    // The master secret is read from session->User, so it must have been derived or restored
    // before this call.
    if (session->Provider == 0 || session->User == nullptr) return ERROR_ENCRYPTION_FAILED;
    const TlsPrfSource source = SessionPrfSource(session);
    const DWORD macLength = session->MacLength;
    const DWORD keyLength = session->CipherKeyLength;
    const DWORD blockSize = session->CipherBlockSize != 0 ? session->CipherBlockSize : TLS_IV_SIZE;
    // The MAC secrets have fixed room in the session.
    if (macLength != TLS_MAC_SECRET_SIZE || keyLength == 0 || keyLength > TLS_MAX_CIPHER_KEY_SIZE ||
        blockSize > TLS_MAX_CIPHER_BLOCK_SIZE) {
        return ERROR_ENCRYPTION_FAILED;
    }
    // TLS 1.2 records carry their IVs: the key block has none.
    const DWORD ivLength = IsTls12(source) ? 0 : blockSize;
    // With 20-byte MAC secrets, 16-byte keys and 16-byte blocks this is 2 * (20 + 16 + 16) = 104
    // bytes, or 72 for TLS 1.2, where the IVs drop out.
    const DWORD keyBlockLength = 2 * (macLength + keyLength + ivLength);

    BYTE seed[2 * TLS_RANDOM_SIZE];
    for (DWORD i = 0; i < TLS_RANDOM_SIZE; ++i) {
        // Key expansion takes the server's random first, the reverse of the master secret's seed.
        seed[i] = session->ServerRandom[i];
        seed[TLS_RANDOM_SIZE + i] = session->ClientRandom[i];
    }
    BYTE keyBlock[kMaxKeyBlockSize];
    DWORD error = VersionPrf(source, session->User->MasterSecret, TLS_MASTER_SECRET_SIZE, TLS_LABEL_KEY_EXPANSION,
                             TLS_LABEL_LENGTH(TLS_LABEL_KEY_EXPANSION), seed, sizeof(seed), keyBlock, keyBlockLength);
    if (error != 0) return error;
    // The block is cut in the order the protocol fixes: both MAC secrets, both keys, then both
    // IVs, the client's before the server's each time. In the 104-byte example they start at 0,
    // 20, 40, 56, 72 and 88.
    const BYTE* clientMac = keyBlock;
    const BYTE* serverMac = clientMac + macLength;
    const BYTE* clientKey = serverMac + macLength;
    const BYTE* serverKey = clientKey + keyLength;
    // Without IVs in the key block the keys start from zeros; every TLS 1.2
    // record begins with a block of its own that serves as its IV.
    BYTE zeroIv[TLS_MAX_CIPHER_BLOCK_SIZE] = {};
    BYTE* clientIv = ivLength != 0 ? keyBlock + 2 * (macLength + keyLength) : zeroIv;
    BYTE* serverIv = ivLength != 0 ? clientIv + ivLength : zeroIv;

    KeyHandleGuard exchange, client, server;
    // The chain stops at the first failure and works on the local guards, so the session keeps its
    // old keys and MAC secrets unless every step succeeds. Each IV is set on its key before that
    // key can be used for a record.
    bool ok = CreateExponentOneKey(session->Provider, AT_KEYEXCHANGE, &exchange.Handle) &&
              ImportPlainSessionKey(session->Provider, exchange.Handle, session->CipherAlgorithm, clientKey,
                                    keyLength, &client.Handle) &&
              CryptSetKeyParam(client.Handle, KP_IV, clientIv, 0) &&
              ImportPlainSessionKey(session->Provider, exchange.Handle, session->CipherAlgorithm, serverKey,
                                    keyLength, &server.Handle) &&
              CryptSetKeyParam(server.Handle, KP_IV, serverIv, 0);
    if (ok) {
        for (DWORD i = 0; i < macLength; ++i) {
            session->ClientMacSecret[i] = clientMac[i];
            session->ServerMacSecret[i] = serverMac[i];
        }
        // One handshake makes one pair; a stale pair is not left behind.
        if (session->ClientWriteKey) CryptDestroyKey(session->ClientWriteKey);
        if (session->ServerWriteKey) CryptDestroyKey(session->ServerWriteKey);
        // Release passes the handle to the session; otherwise the guard would destroy the key when
        // this function returns.
        session->ClientWriteKey = client.Release();
        session->ServerWriteKey = server.Release();
    }
    // The MAC and key pointers all point into this buffer, so it is wiped after the secrets are
    // copied and the keys imported.
    WipeMemory(keyBlock, sizeof(keyBlock));
    return ok ? 0 : ERROR_ENCRYPTION_FAILED;
}

DWORD BuildClientFinished(const TlsPrfSource& source, DWORD transcriptCount, const BYTE* const* transcript,
                          const DWORD* transcriptLengths, const char* label, DWORD labelLength,
                          const BYTE* masterSecret, BYTE** message, DWORD* messageLength) {
    *message = nullptr;
    *messageLength = 0;
    // A provider is required even when the module's own SHA-256 would do the hashing, so a session
    // without one fails the same way for every version.
    if (source.Provider == 0) return ERROR_ENCRYPTION_FAILED;
    BYTE* finished = (BYTE*)LocalAlloc(LPTR, TLS_FINISHED_SIZE);
    if (finished == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter writer = MakeByteWriter(finished, TLS_FINISHED_SIZE);
    BYTE* verifyData = nullptr;
    WriteUint8(&writer, TLS_FINISHED);
    WriteUint24Be(&writer, TLS_VERIFY_DATA_SIZE);
    // Reserves the body inside the message and returns its address, so the verify data is computed
    // straight into place after the four-byte handshake header.
    WriteSpace(&writer, TLS_VERIFY_DATA_SIZE, &verifyData);
    DWORD error = WriterOk(&writer) ? ComputeVerifyData(source, transcriptCount, transcript, transcriptLengths,
                                                        label, labelLength, masterSecret, verifyData)
                                    : ERROR_INTERNAL_ERROR;
    if (error != 0) {
        // The output pointers were cleared at the start and are set after this check, so a failing
        // call leaves the caller nothing to free.
        LocalFree(finished);
        return error;
    }
    *message = finished;
    *messageLength = TLS_FINISHED_SIZE;
    return 0;
}

DWORD VerifyServerFinished(const TlsPrfSource& source, DWORD transcriptCount, const BYTE* const* transcript,
                           const DWORD* transcriptLengths, const char* label, DWORD labelLength,
                           const BYTE* masterSecret, const BYTE* verifyData, DWORD verifyDataLength) {
    // The length is checked before anything is computed, since the comparison below reads exactly
    // TLS_VERIFY_DATA_SIZE bytes from the server's data.
    if (verifyDataLength != TLS_VERIFY_DATA_SIZE || verifyData == nullptr) return ERROR_ENCRYPTION_FAILED;
    if (source.Provider == 0) return ERROR_ENCRYPTION_FAILED;
    BYTE expected[TLS_VERIFY_DATA_SIZE];
    DWORD error = ComputeVerifyData(source, transcriptCount, transcript, transcriptLengths, label, labelLength,
                                    masterSecret, expected);
    if (error != 0) return error;
    BYTE difference = 0;
    // Differences are gathered over every byte without an early exit, so the time taken does not
    // show where the first mismatch lies. One pair such as 5A and 5B sets bit 0, and no later byte
    // can clear it.
    for (DWORD i = 0; i < TLS_VERIFY_DATA_SIZE; ++i) difference |= (BYTE)(expected[i] ^ verifyData[i]);
    WipeMemory(expected, sizeof(expected));
    return difference == 0 ? 0 : ERROR_ENCRYPTION_FAILED;
}

DWORD DeriveTunnelKeys(const TlsPrfSource& source, const BYTE* clientRandom, const BYTE* serverRandom,
                       const BYTE* masterSecret, RAS_AUTH_ATTRIBUTE** attributes) {
    *attributes = nullptr;
    if (source.Provider == 0) return ERROR_ENCRYPTION_FAILED;
    BYTE seed[2 * TLS_RANDOM_SIZE];
    for (DWORD i = 0; i < TLS_RANDOM_SIZE; ++i) {
        seed[i] = clientRandom[i];
        seed[TLS_RANDOM_SIZE + i] = serverRandom[i];
    }
    BYTE keyingMaterial[TTLS_KEYING_MATERIAL_SIZE];
    DWORD error = VersionPrf(source, masterSecret, TLS_MASTER_SECRET_SIZE, TTLS_LABEL_KEYING_MATERIAL,
                             TLS_LABEL_LENGTH(TTLS_LABEL_KEYING_MATERIAL), seed, sizeof(seed), keyingMaterial,
                             sizeof(keyingMaterial));
    SecretBuffer array;
    SecretBuffer sendValue;
    SecretBuffer receiveValue;
    // All three blocks are obtained before any is filled or released, so a failed allocation
    // cannot leave a half-built array with the caller.
    if (error == 0 && !(array.Allocate(3 * sizeof(RAS_AUTH_ATTRIBUTE)) && sendValue.Allocate(MPPE_KEY_ATTRIBUTE_SIZE) &&
                        receiveValue.Allocate(MPPE_KEY_ATTRIBUTE_SIZE))) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error == 0) {
        // Bytes 0-31 of the keying material become the send key and bytes 32-63 the receive key,
        // so TTLS_KEYING_MATERIAL_SIZE must be at least 64.
        FillMppeAttribute(kMsMppeSendKey, keyingMaterial, sendValue.Data);
        FillMppeAttribute(kMsMppeRecvKey, keyingMaterial + kMppeKeySize, receiveValue.Data);
    }
    WipeMemory(keyingMaterial, sizeof(keyingMaterial));
    if (error != 0) return error;
    RAS_AUTH_ATTRIBUTE* entries = (RAS_AUTH_ATTRIBUTE*)array.Data;
    entries[0].raaType = raatVendorSpecific;
    entries[0].dwLength = MPPE_KEY_ATTRIBUTE_SIZE;
    // From here the array owns the value. No step after this can fail, so no error path has to
    // take it back.
    entries[0].Value = sendValue.Release();
    entries[1].raaType = raatVendorSpecific;
    entries[1].dwLength = MPPE_KEY_ATTRIBUTE_SIZE;
    entries[1].Value = receiveValue.Release();
    // The raatMinimum entry ends the array. No count is returned, and FreeTunnelKeys relies on
    // this entry to stop.
    entries[2].raaType = raatMinimum;
    entries[2].dwLength = 0;
    entries[2].Value = nullptr;
    *attributes = (RAS_AUTH_ATTRIBUTE*)array.Release();
    return 0;
}

void FreeTunnelKeys(RAS_AUTH_ATTRIBUTE* attributes) {
    if (attributes == nullptr) return;
    for (RAS_AUTH_ATTRIBUTE* entry = attributes; entry->raaType != raatMinimum; ++entry) {
        // dwLength doubles as the number of bytes to wipe, so it must still be the length the
        // value was allocated with.
        WipeAndFree(entry->Value, entry->dwLength);
    }
    // The array itself holds types, lengths and pointers but no key bytes, so it is freed without
    // wiping, after the values it points to.
    LocalFree(attributes);
}
