// CryptProtectData and CryptUnprotectData: AES-256-GCM under a key that only
// this device root holds (a file readable by its owner alone), with the
// caller's optional entropy bound in as associated data.
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "platform/device.h"

namespace {

constexpr BYTE kMagic[4] = {'N', 'B', 'K', 'P'};
constexpr DWORD kKeySize = 32;
constexpr DWORD kNonceSize = 12;
constexpr DWORD kTagSize = 16;
constexpr DWORD kOverhead = sizeof(kMagic) + kNonceSize + kTagSize;

struct DeviceKey {
    BYTE Bytes[kKeySize] = {};
    ~DeviceKey() { OPENSSL_cleanse(Bytes, sizeof(Bytes)); }
};

bool ReadWhole(const std::string& path, BYTE* out, DWORD size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, out, size);
    close(fd);
    return n == (ssize_t)size;
}

// The first caller on a device root makes the key; a key file appears whole
// or not at all (written aside, then linked into place), so a second process
// never reads half of one.
bool LoadDeviceKey(DeviceKey* key) {
    const std::string path = std::string(NbkGetDeviceRoot()) + "/device-protection.key";
    if (ReadWhole(path, key->Bytes, kKeySize)) return true;
    DeviceKey fresh;
    if (RAND_priv_bytes(fresh.Bytes, (int)kKeySize) != 1) return false;
    std::string aside = path + "." + std::to_string(getpid());
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write(fd, fresh.Bytes, kKeySize) == (ssize_t)kKeySize && fsync(fd) == 0;
    close(fd);
    if (written) (void)link(aside.c_str(), path.c_str());  // loses quietly to another process's key
    unlink(aside.c_str());
    return ReadWhole(path, key->Bytes, kKeySize);
}

struct CipherContext {
    EVP_CIPHER_CTX* Value = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(Value); }
};

bool Seal(bool encrypt, const DeviceKey& key, const BYTE* nonce, const DATA_BLOB* entropy, const BYTE* in,
          DWORD length, BYTE* out, BYTE* tag) {
    static const EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    CipherContext context;
    int written = 0;
    if (aes == nullptr || context.Value == nullptr ||
        EVP_CipherInit_ex2(context.Value, aes, key.Bytes, nonce, encrypt ? 1 : 0, nullptr) != 1) {
        return false;
    }
    if (entropy != nullptr && entropy->cbData != 0 &&
        EVP_CipherUpdate(context.Value, nullptr, &written, entropy->pbData, (int)entropy->cbData) != 1) {
        return false;
    }
    if (length != 0 && EVP_CipherUpdate(context.Value, out, &written, in, (int)length) != 1) return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(context.Value, EVP_CTRL_AEAD_SET_TAG, (int)kTagSize, tag) != 1) return false;
    if (EVP_CipherFinal_ex(context.Value, out + length, &written) != 1) return false;
    return !encrypt || EVP_CIPHER_CTX_ctrl(context.Value, EVP_CTRL_AEAD_GET_TAG, (int)kTagSize, tag) == 1;
}

bool ValidBlob(const DATA_BLOB* blob) { return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr); }

}  // namespace

DWORD CryptSealForDevice(const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out) {
    *out = DATA_BLOB{};
    if (!ValidBlob(in) || (entropy != nullptr && !ValidBlob(entropy)) || in->cbData > 0x7FFFFFFF - kOverhead) {
        return ERROR_INVALID_PARAMETER;
    }
    DeviceKey key;
    if (!LoadDeviceKey(&key)) return (DWORD)NTE_FAIL;
    const DWORD total = kOverhead + in->cbData;
    BYTE* sealed = (BYTE*)LocalAlloc(LMEM_ZEROINIT, total);
    if (sealed == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(sealed, kMagic, sizeof(kMagic));
    BYTE* nonce = sealed + sizeof(kMagic);
    BYTE* body = nonce + kNonceSize;
    if (RAND_bytes(nonce, (int)kNonceSize) != 1 ||
        !Seal(true, key, nonce, entropy, in->pbData, in->cbData, body, body + in->cbData)) {
        LocalFree(sealed);
        return (DWORD)NTE_FAIL;
    }
    out->cbData = total;
    out->pbData = sealed;
    return 0;
}

DWORD CryptOpenSealedForDevice(const DATA_BLOB* in, const DATA_BLOB* entropy, DATA_BLOB* out) {
    *out = DATA_BLOB{};
    if (!ValidBlob(in) || (entropy != nullptr && !ValidBlob(entropy))) return ERROR_INVALID_PARAMETER;
    if (in->cbData < kOverhead || std::memcmp(in->pbData, kMagic, sizeof(kMagic)) != 0) return (DWORD)NTE_BAD_DATA;
    DeviceKey key;
    if (!LoadDeviceKey(&key)) return (DWORD)NTE_FAIL;
    const DWORD length = in->cbData - kOverhead;
    BYTE* opened = (BYTE*)LocalAlloc(LMEM_ZEROINIT, length + kTagSize);  // room for the final block call
    if (opened == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const BYTE* nonce = in->pbData + sizeof(kMagic);
    const BYTE* body = nonce + kNonceSize;
    BYTE tag[kTagSize];
    std::memcpy(tag, body + length, kTagSize);
    if (!Seal(false, key, nonce, entropy, body, length, opened, tag)) {
        OPENSSL_cleanse(opened, length + kTagSize);
        LocalFree(opened);
        return (DWORD)NTE_BAD_DATA;
    }
    out->cbData = length;
    out->pbData = opened;
    return 0;
}

NBK_PLATFORM_API BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR, DATA_BLOB* pOptionalEntropy, PVOID,
                                              CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* pDataOut) {
    NBK_CRYPT_ENTRY("CryptProtectData");
    if (pDataOut == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    DWORD error = CryptSealForDevice(pDataIn, pOptionalEntropy, pDataOut);
    return error == 0 ? TRUE : CryptFail(error);
}

NBK_PLATFORM_API BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                                                DATA_BLOB* pOptionalEntropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                                DWORD, DATA_BLOB* pDataOut) {
    NBK_CRYPT_ENTRY("CryptUnprotectData");
    if (ppszDataDescr != nullptr) *ppszDataDescr = nullptr;  // descriptions are not kept
    if (pDataOut == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    DWORD error = CryptOpenSealedForDevice(pDataIn, pOptionalEntropy, pDataOut);
    return error == 0 ? TRUE : CryptFail(error);
}
