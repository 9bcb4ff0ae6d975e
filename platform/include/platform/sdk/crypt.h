// CryptoAPI declarations of the stand-in: providers, key containers, hashes,
// RSA and 3DES keys, key blobs and public key info.
#pragma once

#include "platform/sdk/types.h"

// Callers take a provider handle from CryptAcquireContextW, use it to create hashes and to
// generate, look up or import keys, then pass those handles to the calls that feed, read, export
// or encrypt. All three handle kinds are integers of one type, so the compiler accepts a key where
// a hash belongs. Hashes and keys are released before the provider they came from. Calls report
// success as a BOOL, and the NTE_ codes are the detail read through GetLastError. CryptProtectData
// and CryptUnprotectData stand apart and take no provider.
typedef unsigned int ALG_ID;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;

// Algorithm identifiers: class | type | sub-id.
#define GET_ALG_CLASS(x) ((x) & (7 << 13))
// The type sits in bits 9 to 12, between the sub-id in bits 0 to 8 and the class in bits 13 to 15.
// CALG_3DES is 0x6603, which splits into class 0x6000, type 0x0600 and sub-id 3.
#define GET_ALG_TYPE(x) ((x) & (15 << 9))
#define GET_ALG_SID(x) ((x) & (511))

#define ALG_CLASS_ANY (0)
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_MSG_ENCRYPT (2 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define ALG_CLASS_ALL (7 << 13)

#define ALG_TYPE_ANY (0)
#define ALG_TYPE_DSS (1 << 9)
#define ALG_TYPE_RSA (2 << 9)
#define ALG_TYPE_BLOCK (3 << 9)
#define ALG_TYPE_STREAM (4 << 9)
#define ALG_TYPE_DH (5 << 9)
#define ALG_TYPE_SECURECHANNEL (6 << 9)

#define ALG_SID_ANY (0)
#define ALG_SID_RSA_ANY 0
#define ALG_SID_DSS_ANY 0
// Sub-ids are unique only within one class and type: 1 is DES among block ciphers, RC4 among
// stream ciphers and MD2 among hashes. Compare whole ALG_ID values, not the sub-id alone.
#define ALG_SID_DES 1
#define ALG_SID_3DES 3
#define ALG_SID_DESX 4
#define ALG_SID_3DES_112 9
#define ALG_SID_RC2 2
#define ALG_SID_RC4 1
#define ALG_SID_AES_128 14
#define ALG_SID_AES_192 15
#define ALG_SID_AES_256 16
#define ALG_SID_MD2 1
#define ALG_SID_MD4 2
#define ALG_SID_MD5 3
#define ALG_SID_SHA 4
#define ALG_SID_SHA1 4
#define ALG_SID_MAC 5
#define ALG_SID_HMAC 9
#define ALG_SID_SHA_256 12
#define ALG_SID_SHA_384 13
#define ALG_SID_SHA_512 14
#define ALG_SID_DH_SANDF 1
#define ALG_SID_DH_EPHEM 2

#define CALG_MD2 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MD2)
#define CALG_MD4 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MD4)
#define CALG_MD5 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MD5)
#define CALG_SHA (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA)
// Equal to CALG_SHA (0x8004), so a switch that lists both as cases does not compile.
#define CALG_SHA1 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA1)
#define CALG_MAC (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_MAC)
#define CALG_HMAC (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_HMAC)
#define CALG_SHA_256 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_256)
#define CALG_SHA_384 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_384)
#define CALG_SHA_512 (ALG_CLASS_HASH | ALG_TYPE_ANY | ALG_SID_SHA_512)
#define CALG_RSA_SIGN (ALG_CLASS_SIGNATURE | ALG_TYPE_RSA | ALG_SID_RSA_ANY)
#define CALG_DSS_SIGN (ALG_CLASS_SIGNATURE | ALG_TYPE_DSS | ALG_SID_DSS_ANY)
// Differs from CALG_RSA_SIGN only in the class bits: 0xA400 here, 0x2400 there. A test on the type
// bits alone matches both.
#define CALG_RSA_KEYX (ALG_CLASS_KEY_EXCHANGE | ALG_TYPE_RSA | ALG_SID_RSA_ANY)
#define CALG_DH_SF (ALG_CLASS_KEY_EXCHANGE | ALG_TYPE_DH | ALG_SID_DH_SANDF)
#define CALG_DH_EPHEM (ALG_CLASS_KEY_EXCHANGE | ALG_TYPE_DH | ALG_SID_DH_EPHEM)
#define CALG_DES (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_DES)
#define CALG_3DES_112 (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_3DES_112)
#define CALG_3DES (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_3DES)
#define CALG_DESX (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_DESX)
#define CALG_RC2 (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_RC2)
#define CALG_RC4 (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_STREAM | ALG_SID_RC4)
#define CALG_AES_128 (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_AES_128)
#define CALG_AES_192 (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_AES_192)
#define CALG_AES_256 (ALG_CLASS_DATA_ENCRYPT | ALG_TYPE_BLOCK | ALG_SID_AES_256)

// Provider types and names.
#define PROV_RSA_FULL 1
#define PROV_RSA_SIG 2
#define PROV_DSS 3
#define PROV_FORTEZZA 4
#define PROV_MS_EXCHANGE 5
#define PROV_SSL 6
#define PROV_RSA_SCHANNEL 12
#define PROV_DSS_DH 13
#define PROV_DH_SCHANNEL 18
#define PROV_RSA_AES 24

// The u prefix makes these char16_t strings, which is what LPCWSTR points to here. An L literal
// has type wchar_t and would not convert.
#define MS_DEF_PROV_W u"Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_W u"Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_W u"Microsoft Strong Cryptographic Provider"
#define MS_DEF_DSS_DH_PROV_W u"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider"
#define MS_ENH_DSS_DH_PROV_W u"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider"
#define MS_DEF_PROV MS_DEF_PROV_W
#define MS_ENHANCED_PROV MS_ENHANCED_PROV_W
#define MS_STRONG_PROV MS_STRONG_PROV_W
#define MS_DEF_DSS_DH_PROV MS_DEF_DSS_DH_PROV_W
#define MS_ENH_DSS_DH_PROV MS_ENH_DSS_DH_PROV_W

// CryptAcquireContext flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000
// In CryptoAPI, creating a container that exists fails with NTE_EXISTS, and opening one that does
// not fails with NTE_BAD_KEYSET. Callers therefore usually try to open first and create on the
// second error.
#define CRYPT_NEWKEYSET 0x00000008
// Deletes the container together with its keys. The call yields no usable provider handle, so
// there is nothing to release afterwards.
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

// CryptGenKey / CryptImportKey flags; the key length in bits may ride in the
// upper 16 bits of CryptGenKey's flags.
#define CRYPT_EXPORTABLE 0x00000001
#define CRYPT_USER_PROTECTED 0x00000002
#define CRYPT_CREATE_SALT 0x00000004
#define CRYPT_UPDATE_KEY 0x00000008
#define CRYPT_NO_SALT 0x00000010
// The value 0x40 also belongs to CRYPT_SILENT and CRYPT_OAEP; which one is meant depends on the
// function that receives it.
#define CRYPT_PREGEN 0x00000040
// The flags of this group stay within the low 16 bits, which leaves the upper half free for the
// key length. An exportable 2048-bit key is requested with (2048 << 16) | CRYPT_EXPORTABLE, that
// is 0x08000001.
#define CRYPT_ARCHIVABLE 0x00004000

// CryptEncrypt / CryptDecrypt flags.
#define CRYPT_OAEP 0x00000040

// Key specs name a slot in the container. CryptoAPI also lets CryptGenKey take them in place of an
// ALG_ID; their class bits are 0, so they cannot collide with the CALG_ values above.
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// Key blob types.
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
// Carries the key bytes unencrypted after the header and a DWORD byte count, so a buffer holding
// one needs the same care as the key itself.
#define PLAINTEXTKEYBLOB 0x8
#define CUR_BLOB_VERSION 2

// The members add up to 8 bytes without padding, so the part that depends on the blob type starts
// at offset 8.
typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

// Follows the BLOBHEADER in RSA blobs and takes 12 bytes, which puts the modulus at offset 20,
// least significant byte first. A 1024-bit public key blob is 20 + 128 = 148 bytes long.
typedef struct _RSAPUBKEY {
    DWORD magic;  // "RSA1" public, "RSA2" private
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

// Stored little-endian, the value gives the bytes 52 53 41 31, the text "RSA1" in memory order. On
// a big-endian machine the text would come out reversed.
#define RSA1_MAGIC 0x31415352u
#define RSA2_MAGIC 0x32415352u

// Hash parameters.
#define HP_ALGID 0x0001
// Reading the value finishes the hash, and no more data can be added after that. To get a digest
// of the data so far and carry on, duplicate the hash and read the copy.
#define HP_HASHVAL 0x0002
// The size comes back as a DWORD in bytes: 16 for MD5, 20 for SHA-1.
#define HP_HASHSIZE 0x0004

// Key parameters.
#define KP_IV 1
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_MODE_BITS 5
#define KP_PERMISSIONS 6
#define KP_ALGID 7
// Block and key lengths are given in bits, so divide by 8 before sizing a buffer. 3DES reports a
// block length of 64, meaning 8 bytes.
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9

#define PKCS5_PADDING 1
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2

// Provider parameters.
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_PROVTYPE 16
#define PP_ENUMALGS_EX 22

// Enumerating parameters return one entry per call: pass CRYPT_FIRST once to restart the list,
// then CRYPT_NEXT until the call fails because no items are left.
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2

#define CRYPT_FLAG_PCT1 0x0001
#define CRYPT_FLAG_SSL2 0x0002
#define CRYPT_FLAG_SSL3 0x0004
#define CRYPT_FLAG_TLS1 0x0008
#define CRYPT_FLAG_IPSEC 0x0010
#define CRYPT_FLAG_SIGNING 0x0020

// The name is narrow text, unlike the wide strings used for provider and container names, so it
// must be converted before being mixed with them.
typedef struct _PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
} PROV_ENUMALGS;

typedef struct _PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
} PROV_ENUMALGS_EX;

// Certificate encodings.
#define CRYPT_ASN_ENCODING 0x00000001
#define CRYPT_NDR_ENCODING 0x00000002
#define X509_ASN_ENCODING 0x00000001
#define X509_NDR_ENCODING 0x00000002
// Message encodings use the upper 16 bits and certificate encodings the lower, so one of each can
// be combined: X509_ASN_ENCODING | PKCS_7_ASN_ENCODING is 0x00010001.
#define PKCS_7_ASN_ENCODING 0x00010000
#define PKCS_7_NDR_ENCODING 0x00020000

#define szOID_RSA_RSA "1.2.840.113549.1.1.1"

// One struct under many names, so the compiler does not tell a name blob from a hash blob. It
// holds a byte count and a bare pointer and frees nothing itself; who owns pbData depends on the
// call that filled it.
typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB, CRYPT_OBJID_BLOB,
    *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB, CERT_BLOB,
    *PCERT_BLOB, CRL_BLOB, *PCRL_BLOB, DATA_BLOB, *PDATA_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB,
    *PCRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB, CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB,
    *PCRYPT_ATTR_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    // Number of bits in the last byte that are not part of the value. Three bytes with 4 unused
    // bits hold 3 * 8 - 4 = 20 bits; whole-byte data such as an encoded RSA key has 0.
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

// For RSA, PublicKey holds the DER-encoded modulus and exponent, whose integers are big-endian.
// That is a different format from a PUBLICKEYBLOB, so the two cannot be swapped between
// CryptImportPublicKeyInfo and CryptImportKey.
typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

// Provider error codes.
#define NTE_BAD_UID ((HRESULT)0x80090001L)
// The cast makes these values negative, while GetLastError returns an unsigned DWORD. Cast to
// DWORD before comparing in a wider type: sign extension would turn 0x80090002 into
// 0xFFFFFFFF80090002.
#define NTE_BAD_HASH ((HRESULT)0x80090002L)
#define NTE_BAD_KEY ((HRESULT)0x80090003L)
#define NTE_BAD_LEN ((HRESULT)0x80090004L)
#define NTE_BAD_DATA ((HRESULT)0x80090005L)
#define NTE_BAD_SIGNATURE ((HRESULT)0x80090006L)
#define NTE_BAD_VER ((HRESULT)0x80090007L)
#define NTE_BAD_ALGID ((HRESULT)0x80090008L)
#define NTE_BAD_FLAGS ((HRESULT)0x80090009L)
#define NTE_BAD_TYPE ((HRESULT)0x8009000AL)
#define NTE_BAD_KEY_STATE ((HRESULT)0x8009000BL)
#define NTE_BAD_HASH_STATE ((HRESULT)0x8009000CL)
#define NTE_NO_KEY ((HRESULT)0x8009000DL)
#define NTE_NO_MEMORY ((HRESULT)0x8009000EL)
#define NTE_EXISTS ((HRESULT)0x8009000FL)
#define NTE_PERM ((HRESULT)0x80090010L)
#define NTE_NOT_FOUND ((HRESULT)0x80090011L)
#define NTE_DOUBLE_ENCRYPT ((HRESULT)0x80090012L)
#define NTE_BAD_PROVIDER ((HRESULT)0x80090013L)
#define NTE_BAD_PROV_TYPE ((HRESULT)0x80090014L)
#define NTE_BAD_PUBLIC_KEY ((HRESULT)0x80090015L)
#define NTE_BAD_KEYSET ((HRESULT)0x80090016L)
#define NTE_PROV_TYPE_NOT_DEF ((HRESULT)0x80090017L)
#define NTE_PROV_TYPE_ENTRY_BAD ((HRESULT)0x80090018L)
#define NTE_KEYSET_NOT_DEF ((HRESULT)0x80090019L)
#define NTE_KEYSET_ENTRY_BAD ((HRESULT)0x8009001AL)
#define NTE_PROV_TYPE_NO_MATCH ((HRESULT)0x8009001BL)
#define NTE_SIGNATURE_FILE_BAD ((HRESULT)0x8009001CL)
#define NTE_PROVIDER_DLL_FAIL ((HRESULT)0x8009001DL)
#define NTE_PROV_DLL_NOT_FOUND ((HRESULT)0x8009001EL)
#define NTE_BAD_KEYSET_PARAM ((HRESULT)0x8009001FL)
#define NTE_FAIL ((HRESULT)0x80090020L)
#define NTE_SYS_ERR ((HRESULT)0x80090021L)

// Providers and key containers. A container is kept in the device registry
// until CRYPT_DELETEKEYSET removes it.
NBK_PLATFORM_API BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                                  DWORD dwProvType, DWORD dwFlags);
NBK_PLATFORM_API BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// pdwDataLen goes in as the size of pbData and comes back as the size of the data. By CryptoAPI
// convention a null pbData asks for the size only, which allows a first call to size the buffer.
NBK_PLATFORM_API BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                               DWORD dwFlags);
// Check the result before using the buffer: after a failure its contents must not serve as a key
// or IV.
NBK_PLATFORM_API BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// Hashes (MD5, SHA-1).
NBK_PLATFORM_API BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                             HCRYPTHASH* phHash);
// May be called repeatedly; the digest depends on the bytes in order, not on how they were split.
// The length is in bytes, so a wide string of 5 characters needs 10.
NBK_PLATFORM_API BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
NBK_PLATFORM_API BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                               DWORD dwFlags);
NBK_PLATFORM_API BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);
// A new hash object in the state of hHash (its data so far, or its value once
// read), independent of it from then on. pdwReserved must be null, dwFlags 0.
NBK_PLATFORM_API BOOL WINAPI CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                                                HCRYPTHASH* phHash);

// Keys (RSA key pairs, 3DES). CryptGenKey of a key pair in a named container
// keeps the pair there, sealed for this device, replacing the one before.
NBK_PLATFORM_API BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// The key pair a named container keeps for AT_KEYEXCHANGE or AT_SIGNATURE;
// NTE_NO_KEY when it has none (and always for CRYPT_VERIFYCONTEXT).
NBK_PLATFORM_API BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
// A public key is exported with hExpKey 0, since it needs no wrapping; a SIMPLEBLOB needs the key
// that encrypts it.
NBK_PLATFORM_API BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                                            BYTE* pbData, DWORD* pdwDataLen);
NBK_PLATFORM_API BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                            HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
// Frees the handle only. A key pair kept in a named container stays there and can be fetched again
// with CryptGetUserKey.
NBK_PLATFORM_API BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
NBK_PLATFORM_API BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                              DWORD dwFlags);
// There is no length argument, so the parameter decides how much is read from pbData: one block
// for KP_IV, 8 bytes with DES or 3DES, and a DWORD for KP_MODE. A shorter buffer would be read
// past its end.
NBK_PLATFORM_API BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
NBK_PLATFORM_API BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                                      PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);

// Cipher. 3DES and DES keys run CBC; with Final = FALSE no padding is added or removed
// and the chaining value stays in the key handle for the next call. RSA
// public keys encrypt with PKCS#1 v1.5 and give the result little-endian.
NBK_PLATFORM_API BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                          BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen);
// Works in place, as CryptEncrypt does. Plaintext never outgrows its ciphertext, so no buffer size
// is passed; CryptEncrypt takes dwBufLen because padding makes data grow, such as 16 bytes to 24
// with 3DES and Final set.
NBK_PLATFORM_API BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                          BYTE* pbData, DWORD* pdwDataLen);

// Data protection: a blob only this device can open again. The output's
// pbData is LocalAlloc'd; the caller frees it with LocalFree.
#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;
// Entropy given here is not stored for later: the same bytes must be supplied again to
// CryptUnprotectData, or the blob will not open.
NBK_PLATFORM_API BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                                              PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct,
                                              DWORD dwFlags, DATA_BLOB* pDataOut);
NBK_PLATFORM_API BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                                                DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                                                CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                                DATA_BLOB* pDataOut);
