#include "host/certificate_text.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

namespace {

std::string NameText(X509_NAME* name) {
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof(buffer));
    return buffer;
}

std::string TimeText(const ASN1_TIME* time) {
    struct tm when = {};
    if (ASN1_TIME_to_tm(time, &when) != 1) return "(unreadable)";
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S UTC", &when);
    return buffer;
}

std::string Fingerprint(const EVP_MD* digest, const uint8_t* der, size_t length) {
    uint8_t value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(der, length, value, &size, digest, nullptr);
    return HexWithSeparator(value, size, ":");
}

}  // namespace

std::string HexWithSeparator(const uint8_t* bytes, size_t length, const char* separator) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += (i ? separator : "") + std::string(pair);
    }
    return text;
}

bool DescribeCertificate(const uint8_t* der, size_t length, CertificateText* text) {
    const unsigned char* cursor = der;
    X509* certificate = d2i_X509(nullptr, &cursor, (long)length);
    if (certificate == nullptr) return false;
    X509_NAME* subject = X509_get_subject_name(certificate);
    text->Subject = NameText(subject);
    text->Issuer = NameText(X509_get_issuer_name(certificate));
    char common[256] = {0};
    text->CommonName = X509_NAME_get_text_by_NID(subject, NID_commonName, common, sizeof(common)) > 0
                           ? std::string(common)
                           : text->Subject;
    text->NotBefore = TimeText(X509_get0_notBefore(certificate));
    text->NotAfter = TimeText(X509_get0_notAfter(certificate));
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = serial != nullptr ? BN_bn2hex(serial) : nullptr;
    text->Serial = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    BN_free(serial);
    text->Sha1 = Fingerprint(EVP_sha1(), der, length);
    text->Sha256 = Fingerprint(EVP_sha256(), der, length);
    X509_free(certificate);
    return true;
}

std::string SkippedAfterCertificates(const std::string& path, std::string* der) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::string bytes;
    char chunk[8192];
    size_t n;
    while (bytes.size() <= (1u << 20) && (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.append(chunk, n);
    std::fclose(file);
    static const char END[] = "-----END CERTIFICATE-----";
    size_t after = 0;
    const char* where = "after the last certificate";
    size_t last = bytes.rfind(END);
    if (last != std::string::npos) {
        after = last + sizeof(END) - 1;
    } else {
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
        X509* certificate = d2i_X509(nullptr, &cursor, (long)bytes.size());
        if (certificate == nullptr) return "";
        X509_free(certificate);
        after = (size_t)(cursor - reinterpret_cast<const unsigned char*>(bytes.data()));
        where = "after the certificate";
        if (der != nullptr) der->assign(bytes, 0, after);
    }
    size_t skipped = 0;
    for (size_t i = after; i < bytes.size(); ++i)
        if (bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\r' && bytes[i] != '\n') ++skipped;
    if (skipped == 0) return "";
    return "skipped " + std::to_string(skipped) + " byte" + (skipped == 1 ? "" : "s") + " " + where;
}
