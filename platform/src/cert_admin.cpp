// Putting certificate files into the device's system stores from the host.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cert_store_admin.h"
#include "platform/sdk/cert.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Loads PEM or DER certificates into a named local-machine store, and empties such a store. A host
// path is read into memory under this size limit and passed to the buffer version, which turns PEM
// into a list of DER items or takes the bytes as one DER item, then adds them one by one. The
// public functions return 0 or an error code directly, so callers need not ask GetLastError.
constexpr long kMaxCertificateFile = 1024 * 1024;

bool LooksLikePem(const BYTE* data, DWORD length) {
    static const char marker[] = "-----BEGIN";
    size_t markerLength = sizeof(marker) - 1;
    // Adding on the left avoids unsigned underflow: with 5 bytes and a 10-byte marker, 0 + 10 <= 5
    // is false and nothing is read. The whole buffer is searched because text may precede the
    // first block.
    for (DWORD i = 0; i + markerLength <= length; ++i) {
        if (std::memcmp(data + i, marker, markerLength) == 0) return true;
    }
    return false;
}

// Every certificate of a PEM buffer, as DER.
DWORD PemCertificates(const BYTE* data, DWORD length, std::vector<std::vector<BYTE>>* certificates) {
    BIO* bio = BIO_new_mem_buf(data, (int)length);
    if (bio == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    for (;;) {
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (certificate == nullptr) break;
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
        // follows.
        int derLength = i2d_X509(certificate, &der);
        if (derLength > 0) certificates->emplace_back(der, der + derLength);
        OPENSSL_free(der);
        X509_free(certificate);
    }
    // Running out of PEM blocks also leaves an error in OpenSSL's queue; clearing it keeps later
    // calls from seeing it.
    ERR_clear_error();
    BIO_free(bio);
    return certificates->empty() ? (DWORD)CRYPT_E_NOT_FOUND : 0;
}

}  // namespace

NBK_PLATFORM_API DWORD NbkCertAddEncodedToSystemStore(LPCWSTR storeName, const BYTE* data, DWORD length,
                                                      DWORD* added) {
    if (added != nullptr) *added = 0;
    if (data == nullptr || length == 0) return (DWORD)CRYPT_E_NOT_FOUND;
    std::vector<std::vector<BYTE>> certificates;
    if (LooksLikePem(data, length)) {
        DWORD error = PemCertificates(data, length, &certificates);
        if (error != 0) return error;
    } else {
        certificates.emplace_back(data, data + length);
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName);
    if (store == nullptr) return GetLastError();
    DWORD result = 0;
    for (const std::vector<BYTE>& certificate : certificates) {
        // Stops at the first failure without undoing earlier additions, so *added can be above 0
        // alongside an error.
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certificate.data(),
                                              (DWORD)certificate.size(), CERT_STORE_ADD_REPLACE_EXISTING,
                                              nullptr)) {
            result = GetLastError();
            break;
        }
        if (added != nullptr) ++*added;
    }
    CertCloseStore(store, 0);
    return result;
}

NBK_PLATFORM_API DWORD NbkCertAddFileToSystemStore(LPCWSTR storeName, const char* hostPath, DWORD* added) {
    if (added != nullptr) *added = 0;
    FILE* file = hostPath != nullptr ? std::fopen(hostPath, "rb") : nullptr;
    if (file == nullptr) return ERROR_FILE_NOT_FOUND;
    std::vector<BYTE> data;
    BYTE chunk[4096];
    size_t count = 0;
    bool tooLarge = false;
    while ((count = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        data.insert(data.end(), chunk, chunk + count);
        // Checked after each chunk, so memory stays within the limit plus 4096 bytes. Exactly
        // 1048576 bytes pass; one more is refused.
        if ((long)data.size() > kMaxCertificateFile) {
            tooLarge = true;
            break;
        }
    }
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || tooLarge) return ERROR_READ_FAULT;
    // An empty file arrives here with length 0 and comes back as CRYPT_E_NOT_FOUND.
    return NbkCertAddEncodedToSystemStore(storeName, data.data(), (DWORD)data.size(), added);
}

NBK_PLATFORM_API DWORD NbkCertClearSystemStore(LPCWSTR storeName) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName);
    if (store == nullptr) return GetLastError();
    DWORD result = 0;
    PCCERT_CONTEXT context = nullptr;
    // Deleting frees the context, so it cannot serve as the previous one for the enumeration; each
    // round starts again from null and takes the first certificate left.
    while (result == 0 && (context = CertEnumCertificatesInStore(store, nullptr)) != nullptr) {
        if (!CertDeleteCertificateFromStore(context)) result = GetLastError();
    }
    CertCloseStore(store, 0);
    return result;
}
