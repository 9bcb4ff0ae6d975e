// The shell's handler for certificate files (.cer, .crt, .der), as the
// device's certificate viewer: it reads the file and shows what a person
// deciding about the certificate needs to see.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "platform/device.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "window_internal.h"

namespace {

// Certificate files are small; anything larger is not one.
constexpr size_t kMaxFileSize = 64 * 1024;

// The length test comes first because text.size() - tail.size() is unsigned and would wrap for a
// shorter text. For "a.CER" and ".cer" the offset is 5 - 4 = 1, so the folded compare runs over
// ".CER". This is a suffix test, so a caller that wants equality must compare the lengths as well.
bool EndsWithIgnoringCase(const std::u16string& text, const std::u16string& tail) {
    if (text.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (NbkFoldCase(text[text.size() - tail.size() + i]) != NbkFoldCase(tail[i])) return false;
    return true;
}

// Judges the name alone. The extension does not select the decoder, so PEM text in a .der file
// still opens, because Decode tries both encodings.
bool IsCertificateFile(const std::u16string& file) {
    return EndsWithIgnoringCase(file, u".cer") || EndsWithIgnoringCase(file, u".crt") ||
           EndsWithIgnoringCase(file, u".der");
}

// Two uppercase digits per byte with colons between them: the bytes 0A FF become "0A:FF". A length
// of 0 gives an empty text.
std::string Hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string FromBio(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminator. The text is therefore
    // copied by length, and callers must do this before they free the BIO.
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, (size_t)length) : std::string();
}

std::string Name(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return "";
    // XN_FLAG_RFC2253 converts strings to UTF-8 but also escapes each byte above 127 as a
    // backslash and hex. Taking out ASN1_STRFLGS_ESC_MSB leaves accented and non-Latin names
    // readable. Control characters stay escaped, so a line break inside a name cannot start a new
    // line in the report.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    std::string text = FromBio(bio);
    BIO_free(bio);
    return text;
}

std::string Time(const ASN1_TIME* time) {
    struct tm parts = {};
    // The null test is needed: ASN1_TIME_to_tm fills in the current time for a null argument
    // instead of failing. The parts it returns are in GMT, which is why the text can end in "UTC".
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "(unreadable)";
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Converts the serial to a BIGNUM, which keeps sign and magnitude apart, so a negative serial
// prints as a minus sign and the hex of its magnitude.
std::string Serial(const X509* certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    BIGNUM* number = serial != nullptr ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
    if (number == nullptr) return "(unreadable)";
    // The extra byte keeps the buffer from being empty for a serial of zero, where BN_num_bytes is
    // 0.
    std::vector<unsigned char> bytes((size_t)BN_num_bytes(number) + 1);
    int length = BN_bn2bin(number, bytes.data());
    // BN_bn2bin writes big-endian without leading zero bytes, so 256 prints as "01:00". Zero
    // writes no bytes at all and needs the explicit "00".
    std::string text = length > 0 ? Hex(bytes.data(), (size_t)length) : "00";
    if (BN_is_negative(number)) text = "-" + text;
    BN_free(number);
    return text;
}

// X509_digest hashes the DER form of the whole certificate, so the PEM and DER files of one
// certificate show the same fingerprint. SHA-1 gives 20 bytes, printed as 59 characters with the
// colons.
std::string Fingerprint(const X509* certificate, const EVP_MD* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, digest, value, &length) != 1) return "(unreadable)";
    return Hex(value, length);
}

std::string KeyUsage(X509* certificate) {
    uint32_t usage = X509_get_key_usage(certificate);
    // UINT32_MAX is OpenSSL's answer when the extension is absent. It has every bit set, so
    // without this test the loop below would list all the usages.
    if (usage == UINT32_MAX) return "(none)";
    static const struct {
        uint32_t Bit;
        const char* Name;
    } kUsages[] = {
        {KU_DIGITAL_SIGNATURE, "Digital Signature"}, {KU_NON_REPUDIATION, "Non Repudiation"},
        {KU_KEY_ENCIPHERMENT, "Key Encipherment"},   {KU_DATA_ENCIPHERMENT, "Data Encipherment"},
        {KU_KEY_AGREEMENT, "Key Agreement"},         {KU_KEY_CERT_SIGN, "Certificate Sign"},
        {KU_CRL_SIGN, "CRL Sign"},                   {KU_ENCIPHER_ONLY, "Encipher Only"},
        {KU_DECIPHER_ONLY, "Decipher Only"},
    };
    std::string text;
    // The output follows the table's order. A usage with the KU_DIGITAL_SIGNATURE and
    // KU_KEY_ENCIPHERMENT bits gives "Digital Signature, Key Encipherment".
    for (const auto& entry : kUsages)
        if ((usage & entry.Bit) != 0) text += (text.empty() ? "" : ", ") + std::string(entry.Name);
    return text.empty() ? "(none)" : text;
}

std::string ExtendedKeyUsage(X509* certificate) {
    // Returns a newly decoded list that this function owns and frees below. Null covers an absent
    // extension and also one that cannot be decoded, so both read "(none)".
    auto* usages = (EXTENDED_KEY_USAGE*)X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr);
    if (usages == nullptr) return "(none)";
    std::string text;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(usages, i);
        char numeric[128] = {};
        // The final 1 asks for the dotted number even when OpenSSL knows a name for the
        // identifier.
        OBJ_obj2txt(numeric, sizeof(numeric), usage, 1);
        int nid = OBJ_obj2nid(usage);
        // A known usage shows both forms, as in "TLS Web Server Authentication
        // (1.3.6.1.5.5.7.3.1)"; an unknown one shows its number alone.
        std::string entry = nid != NID_undef ? std::string(OBJ_nid2ln(nid)) + " (" + numeric + ")" : numeric;
        text += (text.empty() ? "" : ", ") + entry;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return text.empty() ? "(none)" : text;
}

// Tries DER, then PEM. The caller owns the result and must release it with X509_free; null means
// neither form could be read.
X509* Decode(const std::string& bytes) {
    const unsigned char* cursor = (const unsigned char*)bytes.data();
    X509* certificate = d2i_X509(nullptr, &cursor, (long)bytes.size());
    // d2i_X509 moves the cursor past what it parsed. Requiring it to stop at the end turns down a
    // DER certificate with extra bytes behind it.
    if (certificate != nullptr && cursor == (const unsigned char*)bytes.data() + bytes.size()) return certificate;
    X509_free(certificate);
    // The BIO reads the string's memory in place, so bytes must outlive it. The cast to int holds
    // because NbkShellOpenFile passes on at most 64 KB.
    BIO* bio = BIO_new_mem_buf(bytes.data(), (int)bytes.size());
    certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return certificate;
}

std::string Describe(const std::u16string& file, const std::string& bytes) {
    std::string text = "\n== Certificate " + NbkWideToUtf8((LPCWSTR)file.c_str()) + " ==\n";
    X509* certificate = Decode(bytes);
    // Undecodable content is still a report to show, not an error, so the open request succeeds.
    if (certificate == nullptr) return text + "  The file does not hold a certificate.\n";
    // The name, time and serial getters return pointers into the certificate. They are not freed
    // one by one, and X509_free has to come after the last of them is used.
    text += "  Subject: " + Name(X509_get_subject_name(certificate)) + "\n";
    text += "  Issuer: " + Name(X509_get_issuer_name(certificate)) + "\n";
    text += "  Valid from: " + Time(X509_get0_notBefore(certificate)) + "\n";
    text += "  Valid to: " + Time(X509_get0_notAfter(certificate)) + "\n";
    text += "  Serial number: " + Serial(certificate) + "\n";
    text += "  SHA-1 fingerprint: " + Fingerprint(certificate, EVP_sha1()) + "\n";
    text += "  SHA-256 fingerprint: " + Fingerprint(certificate, EVP_sha256()) + "\n";
    text += "  Key usage: " + KeyUsage(certificate) + "\n";
    text += "  Extended key usage: " + ExtendedKeyUsage(certificate) + "\n";
    X509_free(certificate);
    return text;
}

BOOL Refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL NbkShellOpenFile(LPCWSTR verb, LPCWSTR file) {
    std::u16string action = NbkWideOrEmpty(verb);
    std::u16string name = NbkWideOrEmpty(file);
    // "open" is also what a missing verb means.
    bool open = action.empty() || (action.size() == 4 && EndsWithIgnoringCase(action, u"open"));
    // The verb and extension are checked before the disk is touched, so a missing file of another
    // type reports ERROR_NO_ASSOCIATION, not ERROR_FILE_NOT_FOUND.
    if (!open || !IsCertificateFile(name)) return Refuse(ERROR_NO_ASSOCIATION);
    char host[4096];
    if (!NbkDevicePathToHost(file, host, sizeof(host))) return Refuse(ERROR_FILE_NOT_FOUND);
    std::ifstream in(host, std::ios::binary);
    if (!in) return Refuse(ERROR_FILE_NOT_FOUND);
    std::string bytes;
    char chunk[4096];
    // The limit is tested with <= so that a file of exactly 65536 bytes, 16 full chunks, gets one
    // more read to show whether anything follows. A larger file stops after at most 17 chunks,
    // however long it is.
    while (in && bytes.size() <= kMaxFileSize) {
        in.read(chunk, sizeof(chunk));
        // The last, short read sets the stream's fail bit but still delivers bytes. Appending
        // gcount() before the loop tests the stream again keeps that tail.
        bytes.append(chunk, (size_t)in.gcount());
    }
    std::string text = bytes.size() > kMaxFileSize ? "\n== Certificate " + NbkWideToUtf8(file) +
                                                          " ==\n  The file does not hold a certificate.\n"
                                                    : Describe(name, bytes);
    NbkRecordCertificateView(file, text);
    NbkDriveCertificateView(text);
    return TRUE;
}
