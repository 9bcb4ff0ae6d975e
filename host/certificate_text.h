// A certificate as the command line shows it to a person: names, validity
// and fingerprints, from its DER bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CertificateText {
    std::string Subject;  // the whole name, "/O=.../CN=..."
    std::string Issuer;
    std::string CommonName;  // the subject's CN, else its whole name
    std::string NotBefore, NotAfter;  // "YYYY-MM-DD HH:MM:SS UTC"
    std::string Serial;  // hexadecimal
    std::string Sha1, Sha256;  // colon-separated hexadecimal
};

// False for bytes that are not one certificate.
bool DescribeCertificate(const uint8_t* der, size_t length, CertificateText* text);
// Bytes as hexadecimal with `separator` between them.
std::string HexWithSeparator(const uint8_t* bytes, size_t length, const char* separator);

// The bytes of a certificate file, at most a little over 1 MiB of them;
// false when it cannot be read.
bool ReadCertificateFile(const std::string& path, std::string* bytes);

// What a certificate file holds after its last certificate (PEM) or after
// its one certificate (DER), other than white space: "" when nothing, else
// words for the person, such as "skipped 12 bytes after the last
// certificate". For a DER file, `der` (when given) receives the certificate's
// own bytes.
std::string SkippedAfterCertificates(const std::string& path, std::string* der = nullptr);
// The same of a file's bytes already read.
std::string SkippedAfterCertificatesIn(const std::string& bytes, std::string* der = nullptr);

// The SHA-1 of every certificate's encoding in a file's bytes (PEM, or one
// DER certificate); false when they hold none.
bool CertificateSha1s(const std::string& bytes, std::vector<std::vector<uint8_t>>* hashes);
