// MD4, MD5 and SHA-1 hash objects.
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <openssl/crypto.h>

#include <cstring>

namespace {

const EVP_MD* DigestFor(ALG_ID algorithm) {
    // Fetched once; EVP_MD_fetch per hash object would dominate small HMACs.
    static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (algorithm == CALG_MD5) return md5;
    if (algorithm == CALG_SHA1) return sha1;
    if (algorithm == CALG_MD4) return CryptMd4Digest();
    return nullptr;
}

// Reading the value ends the hash; later reads give the same value.
bool FinishHash(CryptHash* hash) {
    if (hash->Finished) return true;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(hash->Context, hash->Value, &size) != 1) return false;
    hash->Size = size;
    hash->Finished = true;
    return true;
}

}  // namespace

CryptHash::~CryptHash() {
    EVP_MD_CTX_free(Context);
    OPENSSL_cleanse(Value, sizeof(Value));
}

NBK_PLATFORM_API BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                             HCRYPTHASH* phHash) {
    NBK_CRYPT_ENTRY("CryptCreateHash");
    if (phHash == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    std::shared_ptr<CryptProvider> provider = CryptFindHandle<CryptProvider>(hProv);
    if (provider == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    const EVP_MD* md = DigestFor(Algid);
    if (md == nullptr || !CryptProviderKnows(provider->Info, Algid)) return CryptFail((DWORD)NTE_BAD_ALGID);
    if (hKey != 0) return CryptFail((DWORD)NTE_BAD_KEY);  // neither hash takes a key

    auto hash = std::make_shared<CryptHash>();
    hash->Algorithm = Algid;
    hash->Context = EVP_MD_CTX_new();
    if (hash->Context == nullptr) return CryptFail((DWORD)NTE_NO_MEMORY);
    if (EVP_DigestInit_ex2(hash->Context, md, nullptr) != 1) return CryptFail((DWORD)NTE_FAIL);
    *phHash = CryptAddHandle(std::move(hash));
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptHashData");
    std::shared_ptr<CryptHash> hash = CryptFindHandle<CryptHash>(hHash);
    if (hash == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    if (pbData == nullptr && dwDataLen != 0) return CryptFail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(hash->Lock);
    if (hash->Finished) return CryptFail((DWORD)NTE_BAD_HASH_STATE);
    if (dwDataLen != 0 && EVP_DigestUpdate(hash->Context, pbData, dwDataLen) != 1) return CryptFail((DWORD)NTE_FAIL);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                               DWORD dwFlags) {
    NBK_CRYPT_ENTRY("CryptGetHashParam");
    std::shared_ptr<CryptHash> hash = CryptFindHandle<CryptHash>(hHash);
    if (hash == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> guard(hash->Lock);
    DWORD digestSize = (DWORD)EVP_MD_CTX_get_size(hash->Context);
    switch (dwParam) {
        case HP_ALGID: {
            DWORD algorithm = hash->Algorithm;
            return CryptCopyOut(&algorithm, sizeof(algorithm), pbData, pdwDataLen);
        }
        case HP_HASHSIZE:
            return CryptCopyOut(&digestSize, sizeof(digestSize), pbData, pdwDataLen);
        case HP_HASHVAL:
            // The size query leaves the hash open.
            if (pbData == nullptr) return CryptCopyOut(nullptr, digestSize, nullptr, pdwDataLen);
            if (pdwDataLen != nullptr && *pdwDataLen < digestSize) {
                *pdwDataLen = digestSize;
                return CryptFail(ERROR_MORE_DATA);
            }
            if (!FinishHash(hash.get())) return CryptFail((DWORD)NTE_FAIL);
            return CryptCopyOut(hash->Value, hash->Size, pbData, pdwDataLen);
        default:
            return CryptFail((DWORD)NTE_BAD_TYPE);
    }
}

NBK_PLATFORM_API BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    NBK_CRYPT_ENTRY("CryptDestroyHash");
    if (CryptRemoveHandle<CryptHash>(hHash) == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    return TRUE;
}

NBK_PLATFORM_API BOOL WINAPI CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                                                HCRYPTHASH* phHash) {
    NBK_CRYPT_ENTRY("CryptDuplicateHash");
    if (phHash == nullptr || pdwReserved != nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    std::shared_ptr<CryptHash> original = CryptFindHandle<CryptHash>(hHash);
    if (original == nullptr) return CryptFail((DWORD)NTE_BAD_HASH);
    if (dwFlags != 0) return CryptFail((DWORD)NTE_BAD_FLAGS);

    auto copy = std::make_shared<CryptHash>();
    copy->Context = EVP_MD_CTX_new();
    if (copy->Context == nullptr) return CryptFail((DWORD)NTE_NO_MEMORY);
    {
        std::lock_guard<std::mutex> guard(original->Lock);
        if (EVP_MD_CTX_copy_ex(copy->Context, original->Context) != 1) return CryptFail((DWORD)NTE_FAIL);
        copy->Algorithm = original->Algorithm;
        copy->Finished = original->Finished;
        std::memcpy(copy->Value, original->Value, sizeof(copy->Value));
        copy->Size = original->Size;
    }
    *phHash = CryptAddHandle(std::move(copy));
    return TRUE;
}
