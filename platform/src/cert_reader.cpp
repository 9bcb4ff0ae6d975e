// Certificates read for the host's command line, with the stand-in's own
// libcrypto.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "cert_internal.h"
#include "platform/cert_reader.h"
#include "platform/sdk/cert.h"
#include "platform/sdk/errors.h"

namespace {

// Reads certificates straight from caller bytes, without contexts, stores or their lock. One call
// fills fixed text fields from the first certificate, one compares an issuer's name with a
// subject's, and one hands each certificate to a callback as DER. This guard frees the decoded
// certificate on every way out, null included. Each call clears OpenSSL's error queue after
// decoding, so a failed attempt leaves nothing behind for later code on the thread.
struct X509Guard {
    X509* Value;
    ~X509Guard() { X509_free(Value); }
};

void NameText(const X509_NAME* name, char* text, size_t size) {
    // Given a buffer, OpenSSL writes at most size bytes with the terminator, so a long name is cut
    // short.
    if (X509_NAME_oneline(name, text, (int)size) == nullptr) text[0] = '\0';
}

void CommonNameText(const X509_NAME* name, char* text, size_t size) {
    // A name without a common name returns -1, which becomes an empty string.
    if (X509_NAME_get_text_by_NID(name, NID_commonName, text, (int)size) <= 0) text[0] = '\0';
}

void TimeText(const ASN1_TIME* time, char* text, size_t size) {
    struct tm when = {};
    // strftime returns 0 when the text doesn't fit, so that case gets the same fallback as a time
    // that can't be parsed.
    if (ASN1_TIME_to_tm(time, &when) != 1 || std::strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &when) == 0)
        std::snprintf(text, size, "(unreadable)");
}

void SerialText(const ASN1_INTEGER* serial, char* text, size_t size) {
    text[0] = '\0';
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    char* hex = number != nullptr ? BN_bn2hex(number) : nullptr;
    // The serial appears as big-endian hex digits, and is cut if the field is too small. If either
    // conversion fails, the text stays empty.
    if (hex != nullptr) std::snprintf(text, size, "%s", hex);
    OPENSSL_free(hex);
    BN_free(number);
}

bool EachDer(X509* certificate, NbkCertEach each, void* context) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    // The bytes belong to this function and are freed right after the callback, which must copy
    // what it wants to keep.
    if (length > 0) each(context, der, (DWORD)length);
    OPENSSL_free(der);
    return length > 0;
}

}  // namespace

NBK_PLATFORM_API DWORD NbkCertReadNames(const BYTE* data, DWORD length, NbkCertNames* names) {
    if (names == nullptr) return ERROR_INVALID_PARAMETER;
    *names = NbkCertNames{};
    // Bytes after the certificate are allowed here: EncodedLength tells the caller where it ended.
    X509Guard certificate{NbkCertDecodeFirst(data, length, &names->EncodedLength)};
    ERR_clear_error();
    if (certificate.Value == nullptr) return (DWORD)CRYPT_E_ASN1_BADTAG;
    const X509_NAME* subject = X509_get_subject_name(certificate.Value);
    const X509_NAME* issuer = X509_get_issuer_name(certificate.Value);
    NameText(subject, names->Subject, sizeof(names->Subject));
    NameText(issuer, names->Issuer, sizeof(names->Issuer));
    CommonNameText(subject, names->SubjectCommonName, sizeof(names->SubjectCommonName));
    CommonNameText(issuer, names->IssuerCommonName, sizeof(names->IssuerCommonName));
    TimeText(X509_get0_notBefore(certificate.Value), names->NotBefore, sizeof(names->NotBefore));
    TimeText(X509_get0_notAfter(certificate.Value), names->NotAfter, sizeof(names->NotAfter));
    SerialText(X509_get0_serialNumber(certificate.Value), names->Serial, sizeof(names->Serial));
    return 0;
}

NBK_PLATFORM_API BOOL NbkCertNamesIssuer(const BYTE* issuer, DWORD issuerLength, const BYTE* subject,
                                         DWORD subjectLength) {
    DWORD used = 0;
    // Both decodes write the same used, whose value isn't needed. If either fails, the answer is
    // false.
    X509Guard issuerCertificate{NbkCertDecodeFirst(issuer, issuerLength, &used)};
    X509Guard subjectCertificate{NbkCertDecodeFirst(subject, subjectLength, &used)};
    ERR_clear_error();
    return issuerCertificate.Value != nullptr && subjectCertificate.Value != nullptr &&
           X509_NAME_cmp(X509_get_subject_name(issuerCertificate.Value),
                         X509_get_issuer_name(subjectCertificate.Value)) == 0;
}

NBK_PLATFORM_API DWORD NbkCertForEachEncoded(const BYTE* data, DWORD length, NbkCertEach each, void* context) {
    // The memory BIO takes an int length, hence the upper limit.
    if (data == nullptr || length == 0 || length > (DWORD)INT_MAX || each == nullptr) return (DWORD)CRYPT_E_NOT_FOUND;
    bool found = false;
    BIO* text = BIO_new_mem_buf(data, (int)length);
    if (text == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // The reader skips text around the PEM blocks. The loop stops at the first read that yields no
    // certificate, be it the end of the data or a bad block.
    while (X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr)) {
        X509Guard guard{certificate};
        // EachDer stands on the left so that it runs for each certificate; with found first, the
        // callback would stop after one success.
        found = EachDer(certificate, each, context) || found;
    }
    BIO_free(text);
    // Only when PEM gave nothing are the bytes tried as DER, and then just the certificate at
    // their start is passed on.
    if (!found) {
        DWORD used = 0;
        X509Guard certificate{NbkCertDecodeFirst(data, length, &used)};
        found = certificate.Value != nullptr && EachDer(certificate.Value, each, context);
    }
    ERR_clear_error();
    return found ? 0 : (DWORD)CRYPT_E_NOT_FOUND;
}
