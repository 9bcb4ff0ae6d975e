/*
 * Computes both halves of the MS-CHAPv2 proof from the password and the two challenges. The
 * NT-Response takes the MD4 password hash as three DES keys and encrypts an eight-byte challenge
 * hash with each. The authenticator response then mixes that NT-Response with the hash of the
 * password hash, so it must be computed second and from the same challenges and name. Each public
 * function acquires its own provider, and a failing step ends in ERROR_ENCRYPTION_FAILED.
 */
#include "inner/mschapv2/mschapv2_crypto.h"

#include "inner/common/inner_crypt.h"

namespace {

constexpr DWORD SHA1_SIZE = 20;
constexpr DWORD CHALLENGE_HASH_SIZE = 8;
constexpr DWORD DES_KEY_SIZE = 8;
constexpr DWORD DES_BLOCK_SIZE = 8;
constexpr DWORD PASSWORD_CHARS = 256;

// The protocol fixes both texts to the byte, so any change makes the result differ from the
// server's. They are arrays rather than pointers so that sizeof gives their length.
const char kMagic1[] = "Magic server to client signing constant";
const char kMagic2[] = "Pad to make it do more than one iteration";

// A borrowed piece of hash input; Digest feeds the pieces in array order, as if they were one run
// of bytes.
struct HashPart {
    const BYTE* Data;
    DWORD Length;
};

void Wipe(void* block, SIZE_T size) {
    volatile BYTE* bytes = (volatile BYTE*)block;
    for (SIZE_T i = 0; i < size; ++i) bytes[i] = 0;
}

bool Digest(HCRYPTPROV provider, ALG_ID algorithm, const HashPart* parts, DWORD count, BYTE* out, DWORD size) {
    InnerHash hash;
    if (!CryptCreateHash(provider, algorithm, 0, 0, &hash.Handle)) return false;
    for (DWORD i = 0; i < count; ++i)
        if (!CryptHashData(hash.Handle, parts[i].Data, parts[i].Length, 0)) return false;
    DWORD written = size;
    // A digest of another length than the caller's buffer expects counts as failure.
    return CryptGetHashParam(hash.Handle, HP_HASHVAL, out, &written, 0) && written == size;
}

// The password as UTF-16LE bytes, whatever the build's WCHAR order.
DWORD UnicodePassword(const WCHAR* password, BYTE* bytes) {
    DWORD chars = 0;
    // At most 255 characters are taken, so no more than 510 of PasswordHash's 512 bytes are
    // written. "ab" becomes 61 00 62 00 and the result is 4.
    for (; chars < PASSWORD_CHARS - 1 && password[chars] != 0; ++chars) {
        bytes[2 * chars] = (BYTE)(password[chars] & 0xFF);
        bytes[2 * chars + 1] = (BYTE)(password[chars] >> 8);
    }
    return 2 * chars;
}

bool PasswordHash(HCRYPTPROV provider, const WCHAR* password, BYTE* hash) {
    BYTE bytes[2 * PASSWORD_CHARS];
    // The initializer also fills `bytes`: UnicodePassword writes them and returns their length.
    HashPart part = {bytes, UnicodePassword(password, bytes)};
    bool ok = Digest(provider, CALG_MD4, &part, 1, hash, MSCHAPV2_PASSWORD_HASH_SIZE);
    Wipe(bytes, sizeof(bytes));
    return ok;
}

// The peer's challenge is hashed before the authenticator's, the reverse of the parameter order of
// MsChapV2NtResponse. Only the first 8 of the 20 SHA-1 bytes are kept.
bool ChallengeHash(HCRYPTPROV provider, const BYTE* peerChallenge, const BYTE* authenticatorChallenge,
                   const BYTE* userName, DWORD userNameLength, BYTE* challenge) {
    HashPart parts[] = {{peerChallenge, MSCHAPV2_CHALLENGE_SIZE},
                        {authenticatorChallenge, MSCHAPV2_CHALLENGE_SIZE},
                        {userName, userNameLength}};
    BYTE digest[SHA1_SIZE];
    if (!Digest(provider, CALG_SHA1, parts, 3, digest, SHA1_SIZE)) return false;
    for (DWORD i = 0; i < CHALLENGE_HASH_SIZE; ++i) challenge[i] = digest[i];
    return true;
}

// Seven key bytes spread over eight, each with odd parity in its low bit.
void ExpandDesKey(const BYTE* seven, BYTE* key) {
    key[0] = seven[0];
    // Each key byte takes seven new bits, and the bits left over move to the top of the next one.
    // Input 01 80 gives key[0] = 0x01 and key[1] = 0x80 | 0x40 = 0xC0; the parity loop below then
    // makes them 0x01 and 0xC1.
    for (DWORD i = 1; i < 7; ++i) key[i] = (BYTE)((seven[i - 1] << (8 - i)) | (seven[i] >> i));
    key[7] = (BYTE)(seven[6] << 1);
    for (DWORD i = 0; i < DES_KEY_SIZE; ++i) {
        BYTE value = (BYTE)(key[i] & 0xFE);
        DWORD ones = 0;
        for (BYTE bits = value; bits != 0; bits >>= 1) ones += bits & 1;
        key[i] = (BYTE)(value | ((ones & 1) == 0 ? 1 : 0));
    }
}

// One DES block under a raw key: a single CBC block from the zero IV is ECB.
bool DesEncrypt(HCRYPTPROV provider, const BYTE* sevenBytes, const BYTE* clear, BYTE* cipher) {
    // CryptImportKey wants a plain key as one run: the BLOBHEADER, a DWORD key length, then the
    // key bytes.
    BYTE blob[sizeof(BLOBHEADER) + sizeof(DWORD) + DES_KEY_SIZE] = {};
    BLOBHEADER header = {};
    header.bType = PLAINTEXTKEYBLOB;
    header.bVersion = CUR_BLOB_VERSION;
    header.aiKeyAlg = CALG_DES;
    const BYTE* headerBytes = (const BYTE*)&header;
    for (DWORD i = 0; i < sizeof(header); ++i) blob[i] = headerBytes[i];
    blob[sizeof(BLOBHEADER)] = DES_KEY_SIZE;  // the key length, little-endian
    ExpandDesKey(sevenBytes, blob + sizeof(BLOBHEADER) + sizeof(DWORD));
    InnerKey key;
    bool ok = CryptImportKey(provider, blob, sizeof(blob), 0, 0, &key.Handle) != FALSE;
    Wipe(blob, sizeof(blob));
    if (!ok) return false;
    for (DWORD i = 0; i < DES_BLOCK_SIZE; ++i) cipher[i] = clear[i];
    DWORD length = DES_BLOCK_SIZE;
    // Final is FALSE so that no padding block is added and the output stays at 8 bytes. The key is
    // imported anew for each block, so no chaining state carries over.
    return CryptEncrypt(key.Handle, 0, FALSE, 0, cipher, &length, DES_BLOCK_SIZE) && length == DES_BLOCK_SIZE;
}

// ChallengeResponse: the hash padded to 21 bytes, as three DES keys.
bool ChallengeResponse(HCRYPTPROV provider, const BYTE* challenge, const BYTE* passwordHash, BYTE* response) {
    BYTE padded[21] = {};
    for (DWORD i = 0; i < MSCHAPV2_PASSWORD_HASH_SIZE; ++i) padded[i] = passwordHash[i];
    bool ok = true;
    // The keys start at bytes 0, 7 and 14 and the results at 0, 8 and 16, 24 bytes in all. The
    // third key holds the last two hash bytes and five zeros.
    for (DWORD i = 0; ok && i < 3; ++i) ok = DesEncrypt(provider, padded + 7 * i, challenge, response + 8 * i);
    Wipe(padded, sizeof(padded));
    return ok;
}

}  // namespace

DWORD MsChapV2PasswordHash(const WCHAR* password, BYTE* hash) {
    InnerProvider provider;
    return provider.Acquire() && PasswordHash(provider.Handle, password, hash) ? 0 : ERROR_ENCRYPTION_FAILED;
}

DWORD MsChapV2NtResponse(const BYTE* authenticatorChallenge, const BYTE* peerChallenge, const BYTE* userName,
                         DWORD userNameLength, const WCHAR* password, BYTE* ntResponse) {
    InnerProvider provider;
    BYTE challenge[CHALLENGE_HASH_SIZE];
    BYTE hash[MSCHAPV2_PASSWORD_HASH_SIZE];
    bool ok = provider.Acquire() &&
              ChallengeHash(provider.Handle, peerChallenge, authenticatorChallenge, userName, userNameLength,
                            challenge) &&
              PasswordHash(provider.Handle, password, hash) &&
              ChallengeResponse(provider.Handle, challenge, hash, ntResponse);
    // The hash alone is enough to compute a response, so it is wiped on failure too.
    Wipe(hash, sizeof(hash));
    return ok ? 0 : ERROR_ENCRYPTION_FAILED;
}

DWORD MsChapV2AuthenticatorResponse(const WCHAR* password, const BYTE* ntResponse, const BYTE* peerChallenge,
                                    const BYTE* authenticatorChallenge, const BYTE* userName, DWORD userNameLength,
                                    char* response) {
    InnerProvider provider;
    BYTE hash[MSCHAPV2_PASSWORD_HASH_SIZE];
    BYTE hashHash[MSCHAPV2_PASSWORD_HASH_SIZE];
    BYTE digest[SHA1_SIZE];
    BYTE challenge[CHALLENGE_HASH_SIZE];
    bool ok = provider.Acquire() && PasswordHash(provider.Handle, password, hash);
    if (ok) {
        HashPart part = {hash, MSCHAPV2_PASSWORD_HASH_SIZE};
        ok = Digest(provider.Handle, CALG_MD4, &part, 1, hashHash, MSCHAPV2_PASSWORD_HASH_SIZE);
    }
    if (ok) {
        // The terminator of the text is not part of the hash input, hence sizeof less 1.
        HashPart parts[] = {{hashHash, MSCHAPV2_PASSWORD_HASH_SIZE},
                            {ntResponse, MSCHAPV2_NT_RESPONSE_SIZE},
                            {(const BYTE*)kMagic1, sizeof(kMagic1) - 1}};
        ok = Digest(provider.Handle, CALG_SHA1, parts, 3, digest, SHA1_SIZE) &&
             ChallengeHash(provider.Handle, peerChallenge, authenticatorChallenge, userName, userNameLength,
                           challenge);
    }
    if (ok) {
        // The second SHA-1 runs over the first digest and overwrites it. This works because Digest
        // has read all its input before it writes the result.
        HashPart parts[] = {{digest, SHA1_SIZE}, {challenge, CHALLENGE_HASH_SIZE},
                            {(const BYTE*)kMagic2, sizeof(kMagic2) - 1}};
        ok = Digest(provider.Handle, CALG_SHA1, parts, 3, digest, SHA1_SIZE);
    }
    Wipe(hash, sizeof(hash));
    Wipe(hashHash, sizeof(hashHash));
    if (!ok) return ERROR_ENCRYPTION_FAILED;
    const char hex[] = "0123456789ABCDEF";
    response[0] = 'S';
    response[1] = '=';
    for (DWORD i = 0; i < SHA1_SIZE; ++i) {
        // High digit first: 0x5A as the first byte gives '5' at index 2 and 'A' at 3. Upper case
        // matters, since the method raises the server's text to upper case before comparing.
        response[2 + 2 * i] = hex[digest[i] >> 4];
        response[3 + 2 * i] = hex[digest[i] & 0x0F];
    }
    response[MSCHAPV2_AUTHENTICATOR_TEXT_SIZE - 1] = 0;
    return 0;
}
