#include "host/certificate_text.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "host/digests.h"
#include "platform/cert_reader.h"

std::string HexWithSeparator(const uint8_t* bytes, size_t length, const char* separator) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        // The separator goes before each byte but the first: 0a ff with ":" gives "0a:ff", and no
        // bytes give an empty string.
        text += (i ? separator : "") + std::string(pair);
    }
    return text;
}

bool DescribeCertificate(const uint8_t* der, size_t length, CertificateText* text) {
    NbkCertNames names;
    // The length is tested before the cast to DWORD, which would cut a larger one; on failure
    // `text` is left untouched.
    if (length > UINT32_MAX || NbkCertReadNames(der, (DWORD)length, &names) != 0) return false;
    text->Subject = names.Subject;
    text->Issuer = names.Issuer;
    text->CommonName = names.SubjectCommonName[0] != '\0' ? names.SubjectCommonName : names.Subject;
    text->NotBefore = names.NotBefore;
    text->NotAfter = names.NotAfter;
    text->Serial = names.Serial;
    std::array<uint8_t, 20> sha1 = Sha1Of(der, length);
    std::array<uint8_t, 32> sha256 = Sha256Of(der, length);
    text->Sha1 = HexWithSeparator(sha1.data(), sha1.size(), ":");
    text->Sha256 = HexWithSeparator(sha256.data(), sha256.size(), ":");
    return true;
}

bool ReadCertificateFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    // The size is tested before each read, so a file over 1 MiB stops at most one chunk past it
    // and still counts as read.
    char chunk[8192];
    size_t n;
    while (bytes->size() <= (1u << 20) && (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) bytes->append(chunk, n);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

std::string SkippedAfterCertificates(const std::string& path, std::string* der) {
    std::string bytes;
    return ReadCertificateFile(path, &bytes) ? SkippedAfterCertificatesIn(bytes, der) : "";
}

std::string SkippedAfterCertificatesIn(const std::string& bytes, std::string* der) {
    static const char END[] = "-----END CERTIFICATE-----";
    size_t after = 0;
    const char* where = "after the last certificate";
    size_t last = bytes.rfind(END);
    if (last != std::string::npos) {
        // sizeof(END) counts the closing zero byte, so one is taken off to land just past the last
        // dash.
        after = last + sizeof(END) - 1;
    } else {
        NbkCertNames names;
        if (bytes.size() > UINT32_MAX ||
            NbkCertReadNames(reinterpret_cast<const BYTE*>(bytes.data()), (DWORD)bytes.size(), &names) != 0)
            return "";
        after = names.EncodedLength;
        where = "after the certificate";
        // Only this DER branch fills `der`; a PEM file leaves it as the caller had it.
        if (der != nullptr) der->assign(bytes, 0, after);
    }
    size_t skipped = 0;
    for (size_t i = after; i < bytes.size(); ++i)
        if (bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\r' && bytes[i] != '\n') ++skipped;
    if (skipped == 0) return "";
    return "skipped " + std::to_string(skipped) + " byte" + (skipped == 1 ? "" : "s") + " " + where;
}

bool CertificateSha1s(const std::string& bytes, std::vector<std::vector<uint8_t>>* hashes) {
    auto keep = [](void* context, const BYTE* der, DWORD length) {
        std::array<uint8_t, 20> hash = Sha1Of(der, length);
        static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(hash.begin(), hash.end());
    };
    if (bytes.size() > UINT32_MAX) return false;
    return NbkCertForEachEncoded(reinterpret_cast<const BYTE*>(bytes.data()), (DWORD)bytes.size(), keep, hashes) == 0;
}
