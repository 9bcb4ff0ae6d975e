// CryptImportPublicKeyInfo: an RSA public key from a certificate's subject
// public key info.
#include "crypt_internal.h"  // first: it sets the OpenSSL API level

#include <openssl/x509.h>

#include <cstring>

// Turns the DER-encoded RSA key inside a certificate's key info into a key handle of the given
// provider. The arguments, provider, encoding and algorithm are checked first, then the bit string
// is parsed, and a handle is added only after the parsed key passes its own checks. Once the
// pointers are accepted *phKey is zeroed, so any later failure leaves the caller with 0.
NBK_PLATFORM_API BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                                      PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey) {
    NBK_CRYPT_ENTRY("CryptImportPublicKeyInfo");
    if (phKey == nullptr || pInfo == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    std::shared_ptr<CryptProvider> provider = CryptFindHandle<CryptProvider>(hCryptProv);
    if (provider == nullptr) return CryptFail((DWORD)NTE_BAD_UID);
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) return CryptFail((DWORD)ERROR_INVALID_PARAMETER);
    if (!provider->Info->Rsa || pInfo->Algorithm.pszObjId == nullptr ||
        std::strcmp(pInfo->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
        return CryptFail((DWORD)NTE_BAD_ALGID);
    }
    const CRYPT_BIT_BLOB& bits = pInfo->PublicKey;
    if (bits.pbData == nullptr || bits.cbData == 0 || bits.cUnusedBits != 0 || bits.cbData > 0x7FFFFFFF) {
        return CryptFail((DWORD)NTE_BAD_PUBLIC_KEY);
    }
    // The bit string holds a DER RSAPublicKey (modulus, exponent).
    const unsigned char* position = bits.pbData;
    EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &position, (long)bits.cbData);
    if (pkey == nullptr) return CryptFail((DWORD)NTE_BAD_PUBLIC_KEY);
    // d2i_PublicKey moves position past what it consumed: in a 270-byte blob whose key ends at
    // byte 268, the 2 bytes left over make the import fail.
    if (position != bits.pbData + bits.cbData || EVP_PKEY_get_bits(pkey) < 512) {
        EVP_PKEY_free(pkey);
        return CryptFail((DWORD)NTE_BAD_PUBLIC_KEY);
    }
    *phKey = CryptAddHandle(CryptMakeRsaKey(provider->Info, CALG_RSA_KEYX, pkey, false, CRYPT_EXPORTABLE));
    return TRUE;
}
