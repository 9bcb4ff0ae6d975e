// CryptEncrypt and CryptDecrypt: AES-CBC, 3DES-CBC and DES-CBC session keys,
// RSA PKCS#1 v1.5. The block ciphers are libcrypto's low-level AES and DES,
// the code its providers run, without fetching a cipher from one.
#define NBK_CRYPT_LOW_LEVEL
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>
#include <vector>

// Encrypts and decrypts in place in the caller's buffer, with *pdwDataLen carrying the length in
// and out. Both exports check their arguments, resolve the handle, take the key's lock and branch
// on key->Rsa to the RSA or the block cipher routines. Block keys carry state between calls: the
// expanded schedule, built on first use, and the chaining value, which a Final call puts back to
// the IV. RSA messages are handled whole in one call.
struct CryptKeySchedule {
    DES_key_schedule Keys[3];
    AES_KEY AesEncrypt;
    AES_KEY AesDecrypt;
};

// The expanded keys are as secret as the key itself, so they are wiped before the memory is
// released. Null is accepted, which covers a key that never ran a cipher.
void CryptFreeKeySchedule(CryptKeySchedule* schedule) {
    if (schedule == nullptr) return;
    OPENSSL_cleanse(schedule, sizeof(*schedule));
    delete schedule;
}

namespace {

bool IsAes(ALG_ID algorithm) { return algorithm == CALG_AES_128 || algorithm == CALG_AES_256; }

// Returns null when memory runs out or AES refuses the key; otherwise the caller owns the result.
CryptKeySchedule* MakeSchedule(const CryptKey* key) {
    CryptKeySchedule* schedule = new (std::nothrow) CryptKeySchedule();
    if (schedule == nullptr) return nullptr;
    if (IsAes(key->Algorithm)) {
        const int bits = (int)(CryptBlockKeySize(key->Algorithm) * 8);
        // AES needs a different expansion for each direction, and one key may serve both, so both
        // are prepared. DES uses one schedule either way.
        if (AES_set_encrypt_key(key->Secret, bits, &schedule->AesEncrypt) != 0 ||
            AES_set_decrypt_key(key->Secret, bits, &schedule->AesDecrypt) != 0) {
            CryptFreeKeySchedule(schedule);
            return nullptr;
        }
        return schedule;
    }
    const DWORD parts = key->Algorithm == CALG_DES ? 1u : 3u;
    for (DWORD i = 0; i < parts; ++i) {
        // Triple DES takes its three keys from consecutive kDesKeySize pieces of Secret. The
        // unchecked call tests neither parity nor weak keys, so it has no failure to handle.
        DES_set_key_unchecked((const_DES_cblock*)(key->Secret + i * kDesKeySize), &schedule->Keys[i]);
    }
    return schedule;
}

// CBC over whole blocks from the key's chaining value, which then becomes the
// last ciphertext block.
bool RunBlockCipher(CryptKey* key, bool encrypt, BYTE* data, DWORD length) {
    // Empty input leaves the chaining value alone and builds no schedule.
    if (length == 0) return true;
    // The schedule is kept for later calls, so code that changes Secret must also discard it. The
    // caller's hold on key->Lock stops two threads from building it at once.
    if (key->Schedule == nullptr) {
        key->Schedule = MakeSchedule(key);
        if (key->Schedule == nullptr) return false;
    }
    if (IsAes(key->Algorithm)) {
        AES_cbc_encrypt(data, data, length, encrypt ? &key->Schedule->AesEncrypt : &key->Schedule->AesDecrypt,
                        key->Chain, encrypt ? AES_ENCRYPT : AES_DECRYPT);
        return true;
    }
    DES_cblock chain;
    // DES chains over 8 bytes, so only that much of Chain is copied out and back. The ncbc variant
    // is needed for single DES because it updates the chaining value, which DES_cbc_encrypt does
    // not.
    std::memcpy(chain, key->Chain, sizeof(chain));
    DES_key_schedule* keys = key->Schedule->Keys;
    const int direction = encrypt ? DES_ENCRYPT : DES_DECRYPT;
    if (key->Algorithm == CALG_DES) DES_ncbc_encrypt(data, data, (long)length, &keys[0], &chain, direction);
    else DES_ede3_cbc_encrypt(data, data, (long)length, &keys[0], &keys[1], &keys[2], &chain, direction);
    std::memcpy(key->Chain, chain, sizeof(chain));
    OPENSSL_cleanse(chain, sizeof(chain));
    return true;
}

BOOL EncryptBlock(CryptKey* key, BOOL Final, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
    const DWORD length = *pdwDataLen;
    const DWORD block = CryptBlockSize(key->Algorithm);
    DWORD needed = length;
    if (Final) {
        // Padding is added even to whole blocks: with 16-byte blocks, 5 bytes become 16 and 16
        // become 32. Near the top of the DWORD range the product wraps, for instance 0xFFFFFFF8
        // gives 0, which the next test catches.
        needed = (length / block + 1) * block;
        if (needed < length) return CryptFail((DWORD)NTE_BAD_LEN);
    } else if (length % block != 0) {
        return CryptFail((DWORD)NTE_BAD_DATA);
    }
    if (pbData == nullptr) {
        *pdwDataLen = needed;
        return TRUE;
    }
    // Failing here leaves both data and chaining value untouched, so the caller can retry with a
    // larger buffer.
    if (dwBufLen < needed) {
        *pdwDataLen = needed;
        return CryptFail(ERROR_MORE_DATA);
    }
    if (Final) {
        // The pad byte is its own count, from 1 to the block size: 5 bytes in a 16-byte block are
        // followed by eleven bytes of 11.
        BYTE pad = (BYTE)(needed - length);
        std::memset(pbData + length, pad, pad);
    }
    if (!RunBlockCipher(key, true, pbData, needed)) return CryptFail((DWORD)NTE_FAIL);
    // The next message starts again from the IV; without Final, the next call continues this one's
    // chain.
    if (Final) std::memcpy(key->Chain, key->Iv, sizeof(key->Chain));
    *pdwDataLen = needed;
    return TRUE;
}

BOOL DecryptBlock(CryptKey* key, BOOL Final, BYTE* pbData, DWORD* pdwDataLen) {
    const DWORD length = *pdwDataLen;
    const DWORD block = CryptBlockSize(key->Algorithm);
    // A final call needs at least one block, since the padding is never empty; this also keeps
    // pbData[length - 1] below in range.
    if (length % block != 0 || (Final && length == 0)) return CryptFail((DWORD)NTE_BAD_DATA);
    if (length != 0 && pbData == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    if (!RunBlockCipher(key, false, pbData, length)) return CryptFail((DWORD)NTE_FAIL);
    if (!Final) return TRUE;
    // Resetting before the padding is examined leaves the key ready for a new message even when
    // the padding is rejected.
    std::memcpy(key->Chain, key->Iv, sizeof(key->Chain));
    BYTE pad = pbData[length - 1];
    if (pad == 0 || pad > block) return CryptFail((DWORD)NTE_BAD_DATA);
    for (DWORD i = length - pad; i < length; ++i) {
        if (pbData[i] != pad) return CryptFail((DWORD)NTE_BAD_DATA);
    }
    *pdwDataLen = length - pad;
    return TRUE;
}

// The PKCS#1 v1.5 encryption block of RFC 8017 (7.2.1): 0, 2, nonzero random
// padding, 0, the message. Made here with the kernel's random bytes, as
// libcrypto's padding would set up a random generator of its own.
bool MakeType2Block(const BYTE* message, DWORD length, BYTE* block, DWORD modulusBytes) {
    // The caller must have ensured length <= modulusBytes - 11, or this subtraction could wrap.
    // For a 256-byte modulus and a 32-byte message the padding is 221 bytes: 2 + 221 + 1 + 32 =
    // 256.
    const DWORD padding = modulusBytes - 3 - length;
    block[0] = 0;
    block[1] = 2;
    BYTE* random = block + 2;
    if (!CryptRandomBytes(random, padding)) return false;
    // A zero inside the padding would be taken for the separator and shift the start of the
    // message, so each zero is redrawn until it is not.
    for (DWORD i = 0; i < padding; ++i) {
        while (random[i] == 0) {
            if (!CryptRandomBytes(random + i, 1)) return false;
        }
    }
    random[padding] = 0;
    std::memcpy(random + padding + 1, message, length);
    return true;
}

// PKCS#1 v1.5 encryption; the result is written little-endian, as the
// device's providers give it.
BOOL EncryptRsa(CryptKey* key, BOOL Final, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
    const DWORD modulusBytes = key->Bits / 8;
    const DWORD length = *pdwDataLen;
    if (!Final) return CryptFail((DWORD)NTE_BAD_DATA);
    // The 11 bytes are the three fixed ones plus at least eight of padding, so a 128-byte modulus
    // takes up to 117. The first test keeps the subtraction from wrapping.
    if (modulusBytes < 11 || length > modulusBytes - 11) return CryptFail((DWORD)NTE_BAD_LEN);
    if (pbData == nullptr) {
        *pdwDataLen = modulusBytes;
        return TRUE;
    }
    if (dwBufLen < modulusBytes) {
        *pdwDataLen = modulusBytes;
        return CryptFail(ERROR_MORE_DATA);
    }
    SecretBytes block(modulusBytes);
    if (!MakeType2Block(pbData, length, block.data(), modulusBytes)) return CryptFail((DWORD)NTE_FAIL);
    PkeyContext context;
    context.Value = EVP_PKEY_CTX_new_from_pkey(nullptr, key->Rsa, nullptr);
    std::vector<BYTE> output(modulusBytes);
    size_t outputLength = modulusBytes;
    // The block is already padded and as long as the modulus, so libcrypto is told to add nothing.
    if (context.Value == nullptr || EVP_PKEY_encrypt_init(context.Value) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.Value, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(context.Value, output.data(), &outputLength, block.data(), modulusBytes) != 1 ||
        outputLength != modulusBytes) {
        return CryptFail((DWORD)NTE_FAIL);
    }
    for (DWORD i = 0; i < modulusBytes; ++i) pbData[i] = output[modulusBytes - 1 - i];
    *pdwDataLen = modulusBytes;
    return TRUE;
}

BOOL DecryptRsa(CryptKey* key, BOOL Final, BYTE* pbData, DWORD* pdwDataLen) {
    const DWORD modulusBytes = key->Bits / 8;
    if (!key->HasPrivate) return CryptFail((DWORD)NTE_BAD_KEY);
    if (!Final) return CryptFail((DWORD)NTE_BAD_DATA);
    if (*pdwDataLen != modulusBytes) return CryptFail((DWORD)NTE_BAD_LEN);
    if (pbData == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> block(modulusBytes);
    // Undoes the byte order written by EncryptRsa, as libcrypto works big-endian.
    for (DWORD i = 0; i < modulusBytes; ++i) block[i] = pbData[modulusBytes - 1 - i];
    DWORD messageLength = 0;
    DWORD error = CryptRsaDecryptType2(key, block.data(), modulusBytes, &messageLength);
    if (error == 0) {
        std::memcpy(pbData, block.data(), messageLength);
        *pdwDataLen = messageLength;
    }
    // The plaintext copy is wiped on success and failure alike, which is why the error is returned
    // only afterwards.
    OPENSSL_cleanse(block.data(), block.size());
    return error == 0 ? TRUE : CryptFail(error);
}

}  // namespace

NBK_PLATFORM_API BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                          BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
    NBK_CRYPT_ENTRY("CryptEncrypt");
    // The shared pointer keeps the key object alive until this call ends.
    std::shared_ptr<CryptKey> key = CryptFindHandle<CryptKey>(hKey);
    if (key == nullptr) return CryptFail((DWORD)NTE_BAD_KEY);
    if (hHash != 0) return CryptFail((DWORD)NTE_BAD_HASH);  // hashing alongside is not offered
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (pdwDataLen == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    // Held for the whole operation, because concurrent calls on one key would otherwise mix their
    // chaining values.
    std::lock_guard<std::mutex> guard(key->Lock);
    if (key->Rsa != nullptr) return EncryptRsa(key.get(), Final, pbData, pdwDataLen, dwBufLen);
    return EncryptBlock(key.get(), Final, pbData, pdwDataLen, dwBufLen);
}

// Takes no buffer size, since the plaintext is not longer than the ciphertext it replaces.
NBK_PLATFORM_API BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                          BYTE* pbData, DWORD* pdwDataLen) {
    NBK_CRYPT_ENTRY("CryptDecrypt");
    std::shared_ptr<CryptKey> key = CryptFindHandle<CryptKey>(hKey);
    if (key == nullptr) return CryptFail((DWORD)NTE_BAD_KEY);
    if (hHash != 0) return CryptFail((DWORD)NTE_BAD_HASH);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (pdwDataLen == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(key->Lock);
    if (key->Rsa != nullptr) return DecryptRsa(key.get(), Final, pbData, pdwDataLen);
    return DecryptBlock(key.get(), Final, pbData, pdwDataLen);
}
