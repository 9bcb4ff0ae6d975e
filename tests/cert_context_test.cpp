// Certificate contexts, names, enhanced key usage and signature checks of the
// CRYPT32 stand-in, on certificates made here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cert_reader.h"
#include "platform/cert_store_admin.h"
#include "platform/hooks.h"
#include "platform/win32.h"
#include "support/test_pki.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;

// Contexts are created with both encoding bits, and the record must report this same value back in
// dwCertEncodingType. The object-decoding and signature calls below pass X509_ASN_ENCODING alone.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Owns one reference to a context and releases it at scope exit, which also covers the early
// return of a failed ASSERT. Hand it on by reference, as the verify lambda further down does: a
// copy would release the same reference a second time.
struct ContextGuard {
    PCCERT_CONTEXT context;
    explicit ContextGuard(PCCERT_CONTEXT c) : context(c) {}
    ~ContextGuard() {
        if (context != nullptr) CertFreeCertificateContext(context);
    }
};

// Returns a new context that the caller must free, or null when the bytes are refused. The context
// keeps its own copy of the bytes, so callers may pass a temporary vector.
PCCERT_CONTEXT Decode(const std::vector<uint8_t>& der) {
    return CertCreateCertificateContext(kEncoding, der.data(), (DWORD)der.size());
}

std::vector<uint8_t> DerOf(X509* certificate) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the output buffer itself, so it is copied into the
    // vector and then released with OPENSSL_free.
    int length = i2d_X509(certificate, &der);
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// A self-signed certificate whose subject holds exactly the given
// attributes, in order, optionally with an e-mail alternative name.
std::vector<uint8_t> CertWithSubject(const std::vector<std::pair<int, std::string>>& attributes,
                                     const char* alternativeEmail = nullptr) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // Offsets are in seconds from now: valid since a minute ago and for another hour.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& attribute : attributes) {
        // The length -1 makes OpenSSL measure the string, the location -1 appends, and the set 0
        // opens a new RDN. Order and repeated attributes therefore survive, which the "first of
        // two common names" case depends on.
        X509_NAME_add_entry_by_NID(name, attribute.first, MBSTRING_UTF8, (const unsigned char*)attribute.second.c_str(),
                                   -1, -1, 0);
    }
    // The name is copied here, so this has to come after the loop has filled it in.
    X509_set_issuer_name(x, name);
    if (alternativeEmail != nullptr) {
        std::string value = std::string("email:") + alternativeEmail;
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
        // X509_add_ext stores a duplicate at the end of the list, so the extension made here is
        // still ours to free.
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
    }
    const nbk_test::TestCert& root = Pki(PkiCert::RootCa);
    // The test root's key is borrowed, so no key has to be generated per certificate. It is both
    // the subject's key and the signing key, so the result verifies against itself.
    X509_set_pubkey(x, root.key);
    // Signing comes last because the signature covers the names, the dates, the extension and the
    // public key set above.
    X509_sign(x, root.key, EVP_sha256());
    std::vector<uint8_t> der = DerOf(x);
    X509_free(x);
    return der;
}

// Asks for the size first, then for the text, and drops the terminator. The returned count
// includes that terminator, so an empty name gives 1 and needed - 1 stays in range. The call must
// succeed for this context and flag, since failure is reported as 0.
std::u16string NameOf(PCCERT_CONTEXT context, DWORD flags = 0) {
    DWORD needed = CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    // The filler is not zero, so a terminator the second call did not write is noticed below.
    std::u16string text(needed, u'?');
    DWORD written = CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text.data(), needed);
    EXPECT_EQ(written, needed);
    EXPECT_EQ(text[needed - 1], 0);
    text.resize(needed - 1);
    return text;
}

// The DER of a GeneralNames value, from OpenSSL's configuration form.
std::vector<uint8_t> AlternativeNamesDer(const char* names) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names);
    EXPECT_NE(extension, nullptr) << names;
    // ASSERT macros return without a value and cannot be used in a function that returns a vector,
    // so the null case leaves by hand.
    if (extension == nullptr) return {};
    // The extension's octet string holds exactly the GeneralNames DER, without the surrounding OID
    // and critical flag. The pointer belongs to the extension, so the bytes are copied before it
    // is freed.
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    std::vector<uint8_t> der(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    X509_EXTENSION_free(extension);
    return der;
}

// Runs one value with seven names through the size query, a buffer one byte short and an exact
// fit, then reads the entries back in the order they were written.
TEST(CertAlternativeName, DecodesEveryKindIntoOneBlock) {
    std::vector<uint8_t> der = AlternativeNamesDer(
        "DNS:radius.test.invalid,email:ops@test.invalid,URI:http://test.invalid/,IP:127.0.0.1,RID:1.2.3.4,"
        "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@test.invalid,DNS:*.test.invalid");
    DWORD size = 0;
    // A null output buffer asks for the size alone. This call picks the decoder by struct type and
    // the later one by the extension's OID string; both must lead to the same layout and size.
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, der.data(), (DWORD)der.size(), 0, nullptr,
                                  &size));
    // 64 marker bytes follow the announced size, so a write past the end lands in the vector and
    // shows up as a changed 0xA5.
    std::vector<uint8_t> block(size + 64, 0xA5);
    // One byte too few must fail, and the variable must be raised from size - 1 back to the size
    // needed, so a caller can allocate and retry.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, der.data(), (DWORD)der.size(), 0,
                                   block.data(), &small));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(small, size);
    DWORD exact = size;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, szOID_SUBJECT_ALT_NAME2, der.data(), (DWORD)der.size(), 0,
                                  block.data(), &exact));
    EXPECT_EQ(exact, size);
    for (size_t i = size; i < block.size(); ++i) ASSERT_EQ(block[i], 0xA5) << "written past the size it gave";
    // Everything the record points to lies inside the block.
    auto inside = [&](const void* p) { return p >= block.data() && p < block.data() + size; };
    const auto* info = (const CERT_ALT_NAME_INFO*)block.data();
    ASSERT_EQ(info->cAltEntry, 7u);
    ASSERT_TRUE(inside(info->rgAltEntry));
    const CERT_ALT_NAME_ENTRY* e = info->rgAltEntry;
    // Checks that the string starts inside the block, then reads it up to its NUL as UTF-16.
    auto wide = [&](LPCWSTR text) {
        EXPECT_TRUE(inside(text));
        return std::u16string((const char16_t*)text);
    };
    EXPECT_EQ(e[0].dwAltNameChoice, (DWORD)CERT_ALT_NAME_DNS_NAME);
    EXPECT_EQ(wide(e[0].pwszDNSName), u"radius.test.invalid");
    EXPECT_EQ(e[1].dwAltNameChoice, (DWORD)CERT_ALT_NAME_RFC822_NAME);
    EXPECT_EQ(wide(e[1].pwszRfc822Name), u"ops@test.invalid");
    EXPECT_EQ(e[2].dwAltNameChoice, (DWORD)CERT_ALT_NAME_URL);
    EXPECT_EQ(wide(e[2].pwszURL), u"http://test.invalid/");
    EXPECT_EQ(e[3].dwAltNameChoice, (DWORD)CERT_ALT_NAME_IP_ADDRESS);
    ASSERT_EQ(e[3].IPAddress.cbData, 4u);
    EXPECT_TRUE(inside(e[3].IPAddress.pbData));
    EXPECT_EQ(std::vector<uint8_t>(e[3].IPAddress.pbData, e[3].IPAddress.pbData + 4),
              (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(e[4].dwAltNameChoice, (DWORD)CERT_ALT_NAME_REGISTERED_ID);
    EXPECT_TRUE(inside(e[4].pszRegisteredID));
    EXPECT_STREQ(e[4].pszRegisteredID, "1.2.3.4");
    EXPECT_EQ(e[5].dwAltNameChoice, (DWORD)CERT_ALT_NAME_OTHER_NAME);
    ASSERT_TRUE(inside(e[5].pOtherName));
    EXPECT_STREQ(e[5].pOtherName->pszObjId, "1.3.6.1.4.1.311.20.2.3");
    // The value keeps its own encoding, so just its presence is checked here and not its text.
    EXPECT_GT(e[5].pOtherName->Value.cbData, 0u);
    // The wildcard is handed through as plain text; decoding does not interpret it.
    EXPECT_EQ(wide(e[6].pwszDNSName), u"*.test.invalid");
}

// A DNS name with a NUL inside would read as its start through the LPWSTR.
TEST(CertAlternativeName, RefusesNamesWithANulAndBytesThatAreNoNames) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    static const char tricky[] = "radius.test.invalid\0.attacker.example";
    // The length is given explicitly because a measured one would stop at the inner NUL. The text
    // is 19 + 1 + 17 = 37 bytes, and the - 1 drops the literal's own terminator.
    ASN1_STRING_set(text, tricky, (int)sizeof(tricky) - 1);
    // Ownership moves inward to outward: the name takes the text, then the list takes the name.
    // Freeing the list therefore releases all three.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
    unsigned char* encoded = nullptr;
    int length = i2d_GENERAL_NAMES(names, &encoded);
    GENERAL_NAMES_free(names);
    ASSERT_GT(length, 0);
    std::vector<uint8_t> der(encoded, encoded + length);
    OPENSSL_free(encoded);
    DWORD size = 0;
    // The refusal must already come at the size query, before a caller allocates anything.
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, der.data(), (DWORD)der.size(), 0, nullptr,
                                   &size));
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_ASN1_CORRUPT);

    std::vector<uint8_t> good = AlternativeNamesDer("DNS:a.test");
    // The value itself is still good, so this shows that the input must end exactly where the
    // value ends.
    good.push_back(0);  // a byte after the value
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, good.data(), (DWORD)good.size(), 0, nullptr,
                                   &size));
    // This is well-formed DER, an OCTET STRING holding one zero byte, but GeneralNames has to be a
    // SEQUENCE.
    const uint8_t garbage[] = {0x04, 0x01, 0x00};
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, X509_ALTERNATE_NAME, garbage, sizeof(garbage), 0, nullptr, &size));
    // Windows passes predefined struct types as small integers in the string pointer, so such a
    // value must be refused as a number and not read as OID text.
    EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, (LPCSTR)36, garbage, sizeof(garbage), 0,
                                   nullptr, &size))
        << "no other struct type is decoded";

    // CertFindExtension finds the server's subjectAltName among its extensions.
    ContextGuard server(Decode(Pki(PkiCert::Server).der));
    const CERT_INFO* info = server.context->pCertInfo;
    // The result points into the context's extension array, so it is not freed and is valid only
    // while the guard lives.
    PCERT_EXTENSION found = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->pszObjId, szOID_SUBJECT_ALT_NAME2);
    EXPECT_EQ(CertFindExtension("1.2.3.4", info->cExtension, info->rgExtension), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
}

// Decodes the server certificate and compares the record field by field with what OpenSSL reads
// from the same certificate.
TEST(CertContext, DecodesTheRecordTheDeviceGives) {
    const nbk_test::TestCert& server = Pki(PkiCert::Server);
    ContextGuard guard(Decode(server.der));
    PCCERT_CONTEXT context = guard.context;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->dwCertEncodingType, kEncoding);
    ASSERT_EQ(context->cbCertEncoded, server.der.size());
    EXPECT_EQ(std::memcmp(context->pbCertEncoded, server.der.data(), server.der.size()), 0);
    EXPECT_NE(context->pbCertEncoded, server.der.data()) << "the context keeps its own copy";
    // A context made straight from bytes belongs to no store.
    EXPECT_EQ(context->hCertStore, nullptr);

    const CERT_INFO* info = context->pCertInfo;
    EXPECT_EQ(info->dwVersion, (DWORD)CERT_V3);

    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(X509_get_subject_name(server.cert), &der);
    ASSERT_EQ(info->Subject.cbData, (DWORD)length);
    EXPECT_EQ(std::memcmp(info->Subject.pbData, der, (size_t)length), 0);
    OPENSSL_free(der);
    // Reset to null so that the next i2d call allocates again; otherwise it would write through
    // the pointer just freed.
    der = nullptr;
    length = i2d_X509_NAME(X509_get_issuer_name(server.cert), &der);
    ASSERT_EQ(info->Issuer.cbData, (DWORD)length);
    EXPECT_EQ(std::memcmp(info->Issuer.pbData, der, (size_t)length), 0);
    OPENSSL_free(der);

    // Serial number little-endian.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(server.cert);
    // OpenSSL keeps the magnitude of the serial most significant byte first and without a sign
    // byte, so the loop below compares it from the far end.
    std::vector<uint8_t> bigEndian(ASN1_STRING_get0_data(serial),
                                   ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
    // The record may be one byte longer: DER puts a zero before a number whose top bit is set.
    // Serial 0x80 is encoded as 00 80 and reads 80 00 in little-endian order.
    ASSERT_GE(info->SerialNumber.cbData, bigEndian.size());
    for (size_t i = 0; i < bigEndian.size(); ++i) {
        EXPECT_EQ(info->SerialNumber.pbData[i], bigEndian[bigEndian.size() - 1 - i]);
    }

    // Validity as FILETIME: 100 ns ticks since 1601.
    time_t notAfter = 0;
    {
        struct tm broken = {};
        ASN1_TIME_to_tm(X509_get0_notAfter(server.cert), &broken);
        // The broken-down time is in UTC, so timegm is used; mktime would apply the machine's time
        // zone.
        notAfter = timegm(&broken);
    }
    unsigned long long ticks = ((unsigned long long)info->NotAfter.dwHighDateTime << 32) | info->NotAfter.dwLowDateTime;
    // 11644473600 is the number of seconds from 1601 to 1970, and a second has 10,000,000 ticks.
    // Unix time 0 thus becomes 116444736000000000.
    EXPECT_EQ(ticks, ((unsigned long long)notAfter + 11644473600ULL) * 10000000ULL);

    // The public key as CryptImportPublicKeyInfo reads it: RSA, the
    // RSAPublicKey DER in the bit string, NULL parameters.
    EXPECT_STREQ(info->SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
    // An ASN.1 NULL is the two bytes 05 00, and the record keeps the encoded form instead of
    // reporting empty parameters.
    ASSERT_EQ(info->SubjectPublicKeyInfo.Algorithm.Parameters.cbData, 2u);
    EXPECT_EQ(info->SubjectPublicKeyInfo.Algorithm.Parameters.pbData[0], 0x05);
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    // The key bytes are borrowed from the certificate, so they are not freed here.
    X509_PUBKEY_get0_param(nullptr, &keyBytes, &keyLength, nullptr, X509_get_X509_PUBKEY(server.cert));
    ASSERT_EQ(info->SubjectPublicKeyInfo.PublicKey.cbData, (DWORD)keyLength);
    EXPECT_EQ(std::memcmp(info->SubjectPublicKeyInfo.PublicKey.pbData, keyBytes, (size_t)keyLength), 0);

    ASSERT_EQ(info->cExtension, (DWORD)X509_get_ext_count(server.cert));
    bool sawUsage = false;
    for (DWORD i = 0; i < info->cExtension; ++i) {
        if (std::strcmp(info->rgExtension[i].pszObjId, szOID_ENHANCED_KEY_USAGE) == 0) sawUsage = true;
    }
    EXPECT_TRUE(sawUsage);
}

// Every identifier in the record is OpenSSL's dotted form of the one in the
// certificate, for the common ones the decoder knows by their bytes and for
// any other.
TEST(CertContext, IdentifiersAreTheDottedFormsOfTheEncodedOnes) {
    // Adds identifiers beyond the shared fixtures: an extension unknown to the decoder and a SHA-1
    // signature algorithm.
    nbk_test::CertSpec odd;
    odd.unknownCriticalExtension = true;
    odd.digest = EVP_sha1();
    odd.dnsNames = {"a.test", "b.test"};
    std::unique_ptr<nbk_test::TestCert> oddCert = nbk_test::MakeCert(odd);
    const std::vector<uint8_t>* certificates[] = {&Pki(PkiCert::RootCa).der, &Pki(PkiCert::Server).der,
                                                  &Pki(PkiCert::ServerClientAuthOnly).der, &oddCert->der};
    auto dotted = [](const ASN1_OBJECT* object) {
        char text[128];
        int length = OBJ_obj2txt(text, sizeof(text), object, 1);
        return std::string(text, length > 0 ? (size_t)length : 0);
    };
    for (const std::vector<uint8_t>* der : certificates) {
        // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
        const unsigned char* p = der->data();
        X509* parsed = d2i_X509(nullptr, &p, (long)der->size());
        ASSERT_NE(parsed, nullptr);
        ContextGuard context(CertCreateCertificateContext(kEncoding, der->data(), (DWORD)der->size()));
        ASSERT_NE(context.context, nullptr);
        const CERT_INFO* info = context.context->pCertInfo;
        const X509_ALGOR* signature = nullptr;
        // This yields the algorithm that stands beside the signature, outside the signed part.
        X509_get0_signature(nullptr, &signature, parsed);
        const ASN1_OBJECT* algorithm = nullptr;
        X509_ALGOR_get0(&algorithm, nullptr, nullptr, signature);
        EXPECT_EQ(std::string(info->SignatureAlgorithm.pszObjId), dotted(algorithm));
        ASN1_OBJECT* keyAlgorithm = nullptr;
        X509_PUBKEY_get0_param(&keyAlgorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(parsed));
        EXPECT_EQ(std::string(info->SubjectPublicKeyInfo.Algorithm.pszObjId), dotted(keyAlgorithm));
        ASSERT_EQ(info->cExtension, (DWORD)X509_get_ext_count(parsed));
        for (DWORD i = 0; i < info->cExtension; ++i) {
            EXPECT_EQ(std::string(info->rgExtension[i].pszObjId),
                      dotted(X509_EXTENSION_get_object(X509_get_ext(parsed, (int)i))));
        }
        X509_free(parsed);
    }
}

// Feeds damaged copies of one good certificate to the decoder, then covers empty input, a missing
// encoding type and an injected failure, each with its own error code.
TEST(CertContext, RefusesBytesThatAreNotExactlyOneCertificate) {
    const std::vector<uint8_t>& der = Pki(PkiCert::Server).der;
    std::vector<uint8_t> trailing = der;
    trailing.push_back(0);
    std::vector<uint8_t> truncated(der.begin(), der.end() - 1);
    std::vector<uint8_t> badLength = der;
    // Byte 0 is the tag and byte 1 says how many length bytes follow, so byte 2 is the first of
    // them. As an example, 30 82 03 10 becomes 30 82 02 10, which claims 256 bytes fewer than
    // there are.
    badLength[2] ^= 0x01;  // outer SEQUENCE length no longer fits
    std::vector<uint8_t> garbage(64, 0xA5);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {{"trailing byte", trailing},  {"truncated", truncated}, {"outer length", badLength},
                 {"garbage", garbage},         {"one byte", {0x30}}};
    for (const Case& c : cases) {
        // Clears the error so that the code checked below cannot be left over from the previous
        // case.
        SetLastError(0);
        PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, c.bytes.data(), (DWORD)c.bytes.size());
        EXPECT_EQ(context, nullptr) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_ASN1_CORRUPT) << c.what;
        // EXPECT carries on after a mismatch, so a context that was wrongly created is still
        // released.
        if (context) CertFreeCertificateContext(context);
    }
    // Zero length is told apart from damaged bytes: it reports the end of the data and not
    // corruption.
    EXPECT_EQ(CertCreateCertificateContext(kEncoding, der.data(), 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_ASN1_EOD);
    // The bytes are good here, so the refusal comes from the encoding type of 0.
    EXPECT_EQ(CertCreateCertificateContext(0, der.data(), (DWORD)der.size()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)E_INVALIDARG);

    // Makes the next call of the named function fail with this error. Decode is used with bytes
    // that are otherwise accepted, so the null can come only from the injected failure.
    NbkFailNext("CertCreateCertificateContext", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(Decode(der), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST(CertContext, ReferencesAreCountedAndFreedOnce) {
    // Counts are compared with this starting value, so contexts that are already live elsewhere do
    // not matter.
    DWORD before = NbkCertLiveContextCount();
    PCCERT_CONTEXT context = Decode(Pki(PkiCert::Server).der);
    ASSERT_NE(context, nullptr);
    // Duplicating returns the same pointer and adds a reference, not a context: the live count
    // stays at before + 1 until the second free.
    EXPECT_EQ(CertDuplicateCertificateContext(context), context);
    EXPECT_EQ(NbkCertLiveContextCount(), before + 1);
    EXPECT_TRUE(CertFreeCertificateContext(context));
    EXPECT_EQ(NbkCertLiveContextCount(), before + 1);
    EXPECT_TRUE(CertFreeCertificateContext(context));
    EXPECT_EQ(NbkCertLiveContextCount(), before);
    // Creation and duplication gave two references and both are gone, so a third free has to be
    // refused.
    EXPECT_FALSE(CertFreeCertificateContext(context)) << "a freed context is no longer a handle";
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

// Decoded certificates are shared behind the contexts: each context still
// lives on its own, through any number of other decodes.
TEST(CertContext, EachDecodeIsAContextOfItsOwn) {
    const std::vector<uint8_t> der = CertWithSubject({{NID_commonName, "kept.nimbrook.test"}});
    // The same bytes are decoded twice so that any sharing comes into play; the two pointers must
    // still differ and be freed separately.
    PCCERT_CONTEXT first = Decode(der);
    PCCERT_CONTEXT second = Decode(der);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(CertFreeCertificateContext(first));
    std::vector<PCCERT_CONTEXT> others;
    for (int i = 0; i < 80; ++i) {
        // Each name is different, so each of the 80 decodes brings in a new certificate while the
        // second context is held.
        others.push_back(Decode(CertWithSubject({{NID_commonName, "other " + std::to_string(i)}})));
        ASSERT_NE(others.back(), nullptr) << i;
    }
    for (PCCERT_CONTEXT other : others) CertFreeCertificateContext(other);
    EXPECT_EQ(u"kept.nimbrook.test", NameOf(second));
    ASSERT_EQ(der.size(), second->cbCertEncoded);
    EXPECT_EQ(0, std::memcmp(der.data(), second->pbCertEncoded, der.size()));
    // The certificate carries the key that signed it, so it can act as its own issuer. Success
    // shows that the key behind the second context still works after the first was freed.
    EXPECT_TRUE(CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                  (void*)second, CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, (void*)second,
                                                  0, nullptr));
    EXPECT_TRUE(CertFreeCertificateContext(second));
}

// The rows walk down the order of preference: common name, unit, organisation, e-mail attribute,
// e-mail alternative name, first attribute, empty text. Each step leaves out what would have won
// before it, so a change in the order shows up in a particular row.
TEST(CertName, SimpleDisplayNameFallsBackAsTheDeviceDoes) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> subject;
        const char* alternativeEmail;
        // Text arrives as UTF-16: in the last row the UTF-8 bytes c3 bc become the single unit
        // 00fc.
        std::u16string expected;
    } cases[] = {
        {"common name wins", {{NID_countryName, "DE"}, {NID_organizationName, "Org"}, {NID_commonName, "cn.test"}},
         nullptr, u"cn.test"},
        {"first of two common names", {{NID_commonName, "first"}, {NID_commonName, "second"}}, nullptr, u"first"},
        {"unit before organisation", {{NID_organizationName, "Org"}, {NID_organizationalUnitName, "Unit"}}, nullptr,
         u"Unit"},
        {"organisation", {{NID_countryName, "DE"}, {NID_organizationName, "Org"}}, nullptr, u"Org"},
        {"e-mail attribute", {{NID_countryName, "DE"}, {NID_pkcs9_emailAddress, "a@b.test"}}, nullptr, u"a@b.test"},
        {"e-mail alternative name", {{NID_countryName, "DE"}}, "alt@b.test", u"alt@b.test"},
        {"first attribute", {{NID_localityName, "Town"}, {NID_countryName, "DE"}}, nullptr, u"Town"},
        {"no name at all", {}, nullptr, u""},
        {"not ASCII", {{NID_commonName, "m\xc3\xbc" "nchen.test"}}, nullptr, u"m\u00fcnchen.test"},
    };
    for (const Case& c : cases) {
        ContextGuard guard(Decode(CertWithSubject(c.subject, c.alternativeEmail)));
        ASSERT_NE(guard.context, nullptr) << c.what;
        EXPECT_EQ(NameOf(guard.context), c.expected) << c.what;
    }
}

TEST(CertName, SizeQueryShortBufferAndIssuer) {
    ContextGuard guard(Decode(Pki(PkiCert::Server).der));
    std::u16string expected = u"radius.nimbrook.test";
    // The count includes the terminator: 20 characters give 21.
    EXPECT_EQ(CertGetNameStringW(guard.context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0),
              expected.size() + 1);
    WCHAR shortBuffer[7];
    // A short buffer truncates instead of failing. Seven units hold the six letters of "radius"
    // and a terminator, and the result is the count written, not the count needed.
    EXPECT_EQ(CertGetNameStringW(guard.context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, shortBuffer, 7), 7u);
    EXPECT_EQ(std::u16string(shortBuffer), u"radius");
    EXPECT_EQ(NameOf(guard.context, CERT_NAME_ISSUER_FLAG), u"Nimbrook Test Intermediate CA");

    NbkFailNext("CertGetNameStringW", ERROR_INVALID_PARAMETER, 0);
    // Failure is reported as 0, which cannot be mistaken for a size because even an empty name
    // needs 1.
    EXPECT_EQ(CertGetNameStringW(guard.context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 0u);
}

// Reads the usage list with a size query and a second call, and returns the identifiers. The last
// error goes out separately because the call succeeds even when the list is empty, and that code
// then tells why.
std::vector<std::string> UsageOf(PCCERT_CONTEXT context, DWORD* lastError) {
    DWORD size = 0;
    EXPECT_TRUE(CertGetEnhancedKeyUsage(context, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size));
    std::vector<uint8_t> block(size);
    PCERT_ENHKEY_USAGE usage = (PCERT_ENHKEY_USAGE)block.data();
    // A recognisable value set before the call shows whether a successful call leaves the last
    // error alone.
    SetLastError(12345);
    EXPECT_TRUE(CertGetEnhancedKeyUsage(context, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size));
    *lastError = GetLastError();
    EXPECT_EQ(size, block.size());
    // The strings are copied out because the block they point into ends with this function.
    std::vector<std::string> identifiers;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        // Every pointer lands inside the one block.
        EXPECT_GE((const uint8_t*)usage->rgpszUsageIdentifier[i], block.data());
        EXPECT_LT((const uint8_t*)usage->rgpszUsageIdentifier[i], block.data() + block.size());
        identifiers.emplace_back(usage->rgpszUsageIdentifier[i]);
    }
    return identifiers;
}

TEST(CertUsage, ListsTheCertificatesOwnExtension) {
    struct Case {
        PkiCert certificate;
        std::vector<std::string> expected;
        // 12345 is the marker set by UsageOf, meaning the error was left untouched. A certificate
        // without the extension gives success, no identifiers and CRYPT_E_NOT_FOUND, which on
        // Windows stands for no restriction rather than no permitted use.
        DWORD lastError;  // when the list is empty
    } cases[] = {
        {PkiCert::Server, {szOID_PKIX_KP_SERVER_AUTH}, 12345},
        {PkiCert::ServerClientAuthOnly, {szOID_PKIX_KP_CLIENT_AUTH}, 12345},
        {PkiCert::ServerNoEku, {}, (DWORD)CRYPT_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        ContextGuard guard(Decode(Pki(c.certificate).der));
        DWORD lastError = 0;
        EXPECT_EQ(UsageOf(guard.context, &lastError), c.expected) << (int)c.certificate;
        EXPECT_EQ(lastError, c.lastError) << (int)c.certificate;
    }
}

TEST(CertUsage, ShortBufferAndFailures) {
    ContextGuard guard(Decode(Pki(PkiCert::Server).der));
    DWORD size = 0;
    ASSERT_TRUE(CertGetEnhancedKeyUsage(guard.context, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size));
    std::vector<uint8_t> block(size);
    // As with the alternative names, one byte too few must fail and put the needed size back into
    // the variable.
    DWORD tooSmall = size - 1;
    EXPECT_FALSE(
        CertGetEnhancedKeyUsage(guard.context, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, (PCERT_ENHKEY_USAGE)block.data(), &tooSmall));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(tooSmall, size);
    EXPECT_FALSE(CertGetEnhancedKeyUsage(nullptr, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size));
    NbkFailNext("CertGetEnhancedKeyUsage", (DWORD)CRYPT_E_ASN1_CORRUPT, 0);
    EXPECT_FALSE(CertGetEnhancedKeyUsage(guard.context, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_ASN1_CORRUPT);
}

// Gives write access to the signature inside the certificate so that tests can alter it in place.
// The pointer belongs to the certificate: do not free it, and do not use it after the certificate
// is gone.
ASN1_BIT_STRING* SignatureBits(X509* x) {
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, x);
    return const_cast<ASN1_BIT_STRING*>(signature);
}

TEST(CertSignature, VerifiesAgainstTheIssuerOnly) {
    ContextGuard server(Decode(Pki(PkiCert::Server).der));
    ContextGuard intermediate(Decode(Pki(PkiCert::IntermediateCa).der));
    ContextGuard root(Decode(Pki(PkiCert::RootCa).der));
    // Checks a single link between two contexts. The API takes both sides as void pointers, and
    // the two type constants tell it that they are certificate contexts.
    auto verify = [](PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
        return CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                 (void*)subject, CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, (void*)issuer, 0,
                                                 nullptr);
    };
    EXPECT_TRUE(verify(server.context, intermediate.context));
    EXPECT_TRUE(verify(intermediate.context, root.context));
    EXPECT_TRUE(verify(root.context, root.context));
    // The root stands above the server certificate but did not sign it directly. The call does not
    // climb the chain, so this fails although both links just passed.
    EXPECT_FALSE(verify(server.context, root.context));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_SIGNATURE);
    EXPECT_FALSE(verify(root.context, server.context));

    // One flipped bit in the signature.
    std::vector<uint8_t> tampered = Pki(PkiCert::Server).der;
    // The signature is the last element of a certificate, so a byte five from the end lies within
    // it. No length changes, and the bytes still decode.
    tampered[tampered.size() - 5] ^= 0x01;
    ContextGuard forged(Decode(tampered));
    ASSERT_NE(forged.context, nullptr);
    EXPECT_FALSE(verify(forged.context, intermediate.context));

    // The server certificate re-encoded with its outer signature changed.
    auto reshaped = [](void (*change)(X509*)) {
        const std::vector<uint8_t>& der = Pki(PkiCert::Server).der;
        const unsigned char* cursor = der.data();
        X509* x = d2i_X509(nullptr, &cursor, (long)der.size());
        change(x);
        // OpenSSL keeps the encoding of the signed part as it was parsed, so re-encoding alters
        // the outer fields and leaves the signed bytes as they were.
        std::vector<uint8_t> out = DerOf(x);
        X509_free(x);
        return out;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> der;
    } cases[] = {
        {"outer algorithm differs from the signed one", reshaped([](X509* x) {
             const ASN1_BIT_STRING* signature = nullptr;
             const X509_ALGOR* algorithm = nullptr;
             X509_get0_signature(&signature, &algorithm, x);
             // Rewrites the algorithm beside the signature, while the one within the signed bytes
             // stays. The two must agree, so the mismatch alone has to make the check fail.
             X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_nid2obj(NID_sha1WithRSAEncryption), V_ASN1_NULL,
                             nullptr);
         })},
        {"signature without its last byte", reshaped([](X509* x) {
             ASN1_BIT_STRING* bits = SignatureBits(x);
             // The bytes are copied first because setting the bit string replaces the contents
             // that data points to. A signature of 256 bytes would end up with 255.
             std::vector<uint8_t> kept(bits->data, bits->data + bits->length - 1);
             ASN1_BIT_STRING_set(bits, kept.data(), (int)kept.size());
         })},
        {"signature with a byte appended", reshaped([](X509* x) {
             ASN1_BIT_STRING* bits = SignatureBits(x);
             std::vector<uint8_t> longer(bits->data, bits->data + bits->length);
             // An RSA signature has exactly the length of the key's modulus, so one extra zero
             // byte must be enough to refuse it.
             longer.push_back(0);
             ASN1_BIT_STRING_set(bits, longer.data(), (int)longer.size());
         })},
        {"empty signature", reshaped([](X509* x) { ASN1_BIT_STRING_set(SignatureBits(x), nullptr, 0); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes sure the change took effect; an unchanged certificate would verify and say nothing
        // about the case.
        ASSERT_NE(c.der, Pki(PkiCert::Server).der);
        ContextGuard odd(Decode(c.der));
        ASSERT_NE(odd.context, nullptr) << "still a certificate, only its signature is wrong";
        EXPECT_FALSE(verify(odd.context, intermediate.context));
    }
}

// RSA keys are decoded the direct way, everything else by the providers:
// both must still check signatures, across key types, and a key neither
// can read leaves a certificate whose signatures never check.
TEST(CertSignature, EveryKeyTypeIsReadAndChecked) {
    // The specs below hold raw pointers to these keys, so both keys are declared first and outlive
    // the certificates made from them.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> leafKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(caKey && leafKey);
    nbk_test::CertSpec caSpec;
    caSpec.commonName = "Nimbrook Test EC CA";
    caSpec.isCa = true;
    caSpec.key = caKey.get();
    std::unique_ptr<nbk_test::TestCert> ecCa = nbk_test::MakeCert(caSpec);
    nbk_test::CertSpec rsaUnderEc;
    // An RSA certificate signed with an EC key, and below it the reverse. The type of the key a
    // certificate carries thus differs from the type that signed it, and neither can be inferred
    // from the other.
    rsaUnderEc.issuer = ecCa.get();
    std::unique_ptr<nbk_test::TestCert> rsaLeaf = nbk_test::MakeCert(rsaUnderEc);
    nbk_test::CertSpec ecUnderRsa;
    ecUnderRsa.issuer = &Pki(PkiCert::RootCa);
    ecUnderRsa.key = leafKey.get();
    std::unique_ptr<nbk_test::TestCert> ecLeaf = nbk_test::MakeCert(ecUnderRsa);

    // The server certificate with the length of its RSA key's outer sequence
    // made wrong: still a certificate, but its key is no RSA key.
    std::vector<uint8_t> badKey = Pki(PkiCert::Server).der;
    {
        // Works on a duplicate of the shared certificate, which lends the key bytes for the search
        // and is freed once the match is found.
        X509* x = X509_dup(Pki(PkiCert::Server).cert);
        const unsigned char* key = nullptr;
        int keyLength = 0;
        X509_PUBKEY_get0_param(nullptr, &key, &keyLength, nullptr, X509_get_X509_PUBKEY(x));
        // The key's offset depends on the lengths of the fields before it, so it is located by its
        // contents.
        auto at = std::search(badKey.begin(), badKey.end(), key, key + keyLength);
        ASSERT_NE(at, badKey.end());
        // For a key longer than 255 bytes this octet is 0x82 and becomes 0x83, claiming three
        // length bytes instead of two. The bit string around the key keeps its size, so the
        // certificate still parses.
        at[1] ^= 0x01;  // SEQUENCE { INTEGER n, ... }: the sequence's length
        X509_free(x);
    }

    ContextGuard ca(Decode(ecCa->der)), rsa(Decode(rsaLeaf->der)), ec(Decode(ecLeaf->der));
    ContextGuard root(Decode(Pki(PkiCert::RootCa).der)), broken(Decode(badKey));
    ContextGuard intermediate(Decode(Pki(PkiCert::IntermediateCa).der));
    ASSERT_NE(ca.context, nullptr);
    ASSERT_NE(rsa.context, nullptr);
    ASSERT_NE(ec.context, nullptr);
    ASSERT_NE(broken.context, nullptr) << "a key nobody reads still leaves a certificate";
    auto verify = [](const ContextGuard& subject, const ContextGuard& issuer) {
        return CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                 (void*)subject.context, CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                 (void*)issuer.context, 0, nullptr) == TRUE;
    };
    EXPECT_TRUE(verify(ca, ca));
    EXPECT_TRUE(verify(rsa, ca));
    EXPECT_TRUE(verify(ec, root));
    // This pair and the next put a signature of one type against a key of the other, which must
    // come out as a plain mismatch.
    EXPECT_FALSE(verify(rsa, root));
    EXPECT_FALSE(verify(ec, ca));
    EXPECT_FALSE(verify(broken, intermediate)) << "signed over other bytes";
    EXPECT_FALSE(verify(rsa, broken)) << "no key to check with";
}

// What the host's command line reads of certificates through the stand-in.
TEST(CertReader, ReadsNamesDatesAndEveryCertificateOfAFile) {
    const nbk_test::TestCert& server = Pki(PkiCert::Server);
    const nbk_test::TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    std::vector<uint8_t> trailing = server.der;
    // Two stray bytes follow the certificate. Unlike CertCreateCertificateContext, this reader
    // accepts them and reports where the certificate ends through EncodedLength.
    trailing.insert(trailing.end(), {'x', 'y'});
    NbkCertNames names;
    // The result is the error code itself, with 0 for success, so GetLastError is not consulted.
    ASSERT_EQ(NbkCertReadNames(trailing.data(), (DWORD)trailing.size(), &names), 0u);
    EXPECT_EQ(names.EncodedLength, server.der.size()) << "the bytes after it are not the certificate's";
    EXPECT_EQ(std::string(names.Subject), std::string("/O=Nimbrook Test/CN=") + nbk_test::kTestServerName);
    EXPECT_EQ(std::string(names.SubjectCommonName), nbk_test::kTestServerName);
    EXPECT_EQ(std::string(names.IssuerCommonName), intermediate.name);
    EXPECT_EQ(std::string(names.Issuer), "/O=Nimbrook Test/CN=" + intermediate.name);
    EXPECT_NE(std::string(names.NotBefore).find(" UTC"), std::string::npos) << names.NotBefore;
    EXPECT_NE(names.Serial[0], '\0');
    // Starting one byte in skips the outer SEQUENCE tag, so a length byte stands where the tag
    // should be.
    EXPECT_EQ(NbkCertReadNames(server.der.data() + 1, (DWORD)server.der.size() - 1, &names),
              (DWORD)CRYPT_E_ASN1_BADTAG);
    // The structure still held the names of the successful read, so a failed read has to clear
    // them.
    EXPECT_EQ(names.Subject[0], '\0');

    // The possible issuer comes first and the certificate it may have issued second; the swapped
    // call below must say no.
    EXPECT_TRUE(NbkCertNamesIssuer(intermediate.der.data(), (DWORD)intermediate.der.size(), server.der.data(),
                                   (DWORD)server.der.size()));
    EXPECT_FALSE(NbkCertNamesIssuer(server.der.data(), (DWORD)server.der.size(), intermediate.der.data(),
                                    (DWORD)intermediate.der.size()));

    struct Case {
        const char* what;
        std::string file;
        std::vector<std::vector<uint8_t>> found;
        // Zero when at least one certificate was found, otherwise CRYPT_E_NOT_FOUND. PEM markers
        // around text that is not base64 count as nothing found.
        DWORD result;
    } cases[] = {
        {"PEM, two and text between", "words\n" + server.pem + "more\n" + intermediate.pem + "end\n",
         {server.der, intermediate.der}, 0},
        {"DER with bytes after it", std::string(trailing.begin(), trailing.end()), {server.der}, 0},
        {"neither", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", {},
         (DWORD)CRYPT_E_NOT_FOUND},
        {"empty", "", {}, (DWORD)CRYPT_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> found;
        // A lambda without captures converts to the callback's function pointer, so the list to
        // fill travels through the context argument. Each certificate is copied out during the
        // call.
        auto keep = [](void* context, const BYTE* der, DWORD length) {
            static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(der, der + length);
        };
        EXPECT_EQ(NbkCertForEachEncoded((const BYTE*)c.file.data(), (DWORD)c.file.size(), keep, &found), c.result);
        // Compares order as well as contents: certificates must be reported as they appear in the
        // file.
        EXPECT_EQ(found, c.found);
    }
}

}  // namespace
