/*
 * Builds X.509 certificates with OpenSSL for tests, either from a caller's specification or as a
 * fixed family made on first use. Pki looks a family member up in a process-wide store and, when
 * it is absent, has Make build it, which calls Pki again for the issuer, so a leaf pulls in its
 * whole chain. Everything in the store stays until the process ends, so references handed out
 * remain valid. A failed OpenSSL step in certificate building aborts the process instead of
 * returning an error. A few file and thumbprint helpers follow at the end.
 */
#include "support/test_pki.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nbk_test {

namespace {

[[noreturn]] void Die(const char* what) {
    fprintf(stderr, "test PKI: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Die(what);
}

EVP_PKEY* NewRsaKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    Check(key != nullptr, "RSA key generation");
    return key;
}

// The BIO owns the bytes behind the pointer, so they are copied out here, before the caller frees
// it.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

// X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it
// after those already present.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    Check(ext != nullptr, "certificate extension");
    Check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
    X509_EXTENSION_free(ext);
}

// A serial of a fixed encoded size, so that padding to an exact size holds.
void SetSerial(X509* cert) {
    std::array<unsigned char, 8> bytes;
    Check(RAND_bytes(bytes.data(), bytes.size()) == 1, "serial");
    // The first byte lands in 0x10 to 0x3F: 0x00 becomes 0x10 and 0xFF becomes 0x3F. It is never
    // zero, which would shorten the integer, and its top bit is clear, which spares DER a leading
    // zero byte.
    bytes[0] = static_cast<unsigned char>(0x10 | (bytes[0] & 0x3F));
    BIGNUM* bn = BN_bin2bn(bytes.data(), bytes.size(), nullptr);
    Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr, "serial");
    BN_free(bn);
}

X509* BuildCert(const CertSpec& spec, EVP_PKEY* key, const std::vector<std::string>& dnsNames) {
    X509* cert = X509_new();
    Check(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    Check(X509_set_version(cert, 2) == 1, "version");
    SetSerial(cert);

    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Nimbrook Test"),
                               -1, -1, 0);
    Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0) == 1,
          "subject name");
    // Without an issuer the certificate names itself as issuer and is signed with its own key,
    // which makes it self-signed.
    X509* issuerCert = spec.issuer != nullptr ? spec.issuer->cert : cert;
    EVP_PKEY* signingKey = spec.issuer != nullptr ? spec.issuer->key : key;
    Check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer name");
    // Both limits are offsets in seconds from now, so a negative one lies in the past.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeSeconds) != nullptr, "notBefore");
    Check(X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterSeconds) != nullptr, "notAfter");
    Check(X509_set_pubkey(cert, key) == 1, "public key");

    X509V3_CTX ctx;
    // The context supplies the certificates from which the "hash" and "keyid" values below are
    // worked out. It must be set before any extension is added.
    X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
    if (spec.basicConstraints) {
        std::string constraints = spec.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE";
        // A path length of 0 is written out as "critical,CA:TRUE,pathlen:0"; a negative one leaves
        // the limit out.
        if (spec.isCa && spec.pathLength >= 0) constraints += ",pathlen:" + std::to_string(spec.pathLength);
        AddExtension(cert, &ctx, NID_basic_constraints, constraints);
    }
    // Clearing caCertSign gives a CA whose key usage does not allow it to sign certificates,
    // though its basic constraints may still say CA.
    const char* caUsage = spec.caCertSign ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,cRLSign";
    AddExtension(cert, &ctx, NID_key_usage, spec.isCa ? caUsage : "critical,digitalSignature,keyEncipherment");
    if (spec.unknownCriticalExtension) {
        // A private-arc identifier with an empty OCTET STRING as its value.
        ASN1_OBJECT* object = OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        Check(object != nullptr && value != nullptr && ASN1_OCTET_STRING_set(value, (const unsigned char*)"\x05\x00", 2) == 1,
              "unknown extension");
        // The 1 marks the extension critical, so a verifier that does not know the identifier has
        // to reject the certificate. Object and value are copied in, hence the three frees.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, object, 1, value);
        Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "unknown extension");
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(object);
    }
    AddExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    // The key identifier is read from the issuer's own subject key identifier, and "always" makes
    // this fail if the issuer has none. Certificates built here carry one.
    if (spec.issuer != nullptr) AddExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!spec.isCa) {
        // KeyUsage::None matches neither line and leaves the extended key usage out altogether.
        if (spec.usage == KeyUsage::ServerAuth) AddExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        if (spec.usage == KeyUsage::ClientAuthOnly) AddExtension(cert, &ctx, NID_ext_key_usage, "clientAuth");
    }
    if (!dnsNames.empty()) {
        std::string san;
        for (const std::string& name : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + name;
        AddExtension(cert, &ctx, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's size, so success is any positive value, not just 1.
    Check(X509_sign(cert, signingKey, spec.digest != nullptr ? spec.digest : EVP_sha256()) > 0, "signing");
    return cert;
}

size_t DerSize(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    Check(length > 0, "encoding");
    return static_cast<size_t>(length);
}

// A DNS name of exactly `length` characters, in labels of at most 60.
std::string PadName(size_t length) {
    std::string name;
    while (name.size() < length) {
        // A dot follows each run of 60 letters, at indexes 60, 121 and so on.
        if (!name.empty() && name.size() % 61 == 60) name += '.';
        else name += 'p';
    }
    // A name must not end in a dot. Length 61 would, so its last character becomes a letter and
    // the label has 61 characters, still within the DNS limit of 63.
    if (!name.empty() && name.back() == '.') name.back() = 'p';
    return name;
}

}  // namespace

TestCert::~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
}

std::unique_ptr<TestCert> MakeCert(const CertSpec& spec) {
    auto made = std::make_unique<TestCert>();
    if (spec.key != nullptr) {
        // The destructor frees the key, so a borrowed one needs a reference of its own; the caller
        // keeps theirs, and many certificates can share one key.
        Check(EVP_PKEY_up_ref(spec.key) == 1, "key reference");
        made->key = spec.key;
    } else {
        made->key = NewRsaKey();
    }
    std::vector<std::string> names = spec.dnsNames;
    // A leaf without DNS names gets its common name as the only one; a CA without names gets no
    // subject alternative name.
    if (names.empty() && !spec.isCa) names.push_back(spec.commonName);

    X509* cert = BuildCert(spec, made->key, names);
    if (spec.exactDerSize != 0) {
        // Fill with whole names first, then trim one padding name to the byte.
        size_t size = DerSize(cert);
        Check(size + 64 <= spec.exactDerSize, "exact size below the plain certificate");
        // Each round adds one full name and rebuilds, until at most 96 bytes are left for the
        // padding name.
        for (int i = 0; size + 96 < spec.exactDerSize; ++i) {
            names.push_back("host" + std::to_string(i) + "." + spec.commonName);
            X509_free(cert);
            cert = BuildCert(spec, made->key, names);
            size = DerSize(cert);
        }
        names.push_back(std::string());
        size_t padLength = 8;
        // Each try corrects the length by the bytes still missing: 8 letters giving 2000 bytes
        // against a target of 2048 leads to 56 letters next. A DER length field that grows on the
        // way, or an added dot, shifts the size again, so more than one correction may be needed.
        for (int attempt = 0; attempt < 16 && size != spec.exactDerSize; ++attempt) {
            names.back() = PadName(padLength);
            X509_free(cert);
            cert = BuildCert(spec, made->key, names);
            size = DerSize(cert);
            long delta = static_cast<long>(spec.exactDerSize) - static_cast<long>(size);
            if (delta == 0) break;
            long next = static_cast<long>(padLength) + delta;
            Check(next > 0, "padding to the exact size");
            padLength = static_cast<size_t>(next);
        }
        Check(size == spec.exactDerSize, "padding to the exact size");
    }
    made->cert = cert;
    made->name = spec.commonName;

    int length = i2d_X509(cert, nullptr);
    made->der.resize(static_cast<size_t>(length));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy.
    unsigned char* out = made->der.data();
    Check(i2d_X509(cert, &out) == length, "encoding");

    BIO* bio = BIO_new(BIO_s_mem());
    Check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
    made->pem = BioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    Check(bio != nullptr && PEM_write_bio_PrivateKey(bio, made->key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    made->keyPem = BioText(bio);
    BIO_free(bio);
    return made;
}

namespace {

constexpr size_t kDeepIntermediates = 5;

// The mutex is recursive because Make calls Pki for an issuer while the outer Pki still holds the
// lock. ServerDeep sizes the array, so an enumerator with a higher value would index past its end.
struct PkiStore {
    std::recursive_mutex lock;
    std::unique_ptr<TestCert> certs[static_cast<size_t>(PkiCert::ServerDeep) + 1];
    std::unique_ptr<TestCert> deep[kDeepIntermediates];
    EVP_PKEY* serverKey = nullptr;  // one key for every leaf: key generation is the slow part
};

PkiStore& Store() {
    static PkiStore* store = new PkiStore();  // lives until exit; OpenSSL may be gone before static destructors
    return *store;
}

// Takes no lock itself; the caller must hold the store's, or two threads could each make a key.
EVP_PKEY* ServerKey(PkiStore& store) {
    if (store.serverKey == nullptr) store.serverKey = NewRsaKey();
    return store.serverKey;
}

std::unique_ptr<TestCert> MakeLeaf(PkiStore& store, const TestCert& issuer, KeyUsage usage) {
    CertSpec spec;
    spec.issuer = &issuer;
    spec.usage = usage;
    spec.key = ServerKey(store);
    return MakeCert(spec);
}

const TestCert& DeepIntermediate(PkiStore& store, size_t index);

// Runs under the lock taken by Pki. Issuers are built by recursion, Server needing IntermediateCa
// and that needing RootCa, so no certificate may lead back to itself.
std::unique_ptr<TestCert> Make(PkiStore& store, PkiCert which) {
    CertSpec spec;
    switch (which) {
        case PkiCert::RootCa:
            spec.commonName = "Nimbrook Test Root CA";
            spec.isCa = true;
            spec.notAfterSeconds = 10L * 365L * 86400L;
            return MakeCert(spec);
        case PkiCert::IntermediateCa:
            spec.commonName = "Nimbrook Test Intermediate CA";
            spec.isCa = true;
            spec.issuer = &Pki(PkiCert::RootCa);
            spec.notAfterSeconds = 5L * 365L * 86400L;
            return MakeCert(spec);
        case PkiCert::UnknownCa:
            spec.commonName = "Nimbrook Unknown CA";
            spec.isCa = true;
            return MakeCert(spec);
        case PkiCert::Server:
            return MakeLeaf(store, Pki(PkiCert::IntermediateCa), KeyUsage::ServerAuth);
        case PkiCert::ServerByRoot:
            return MakeLeaf(store, Pki(PkiCert::RootCa), KeyUsage::ServerAuth);
        case PkiCert::ServerNoEku:
            return MakeLeaf(store, Pki(PkiCert::IntermediateCa), KeyUsage::None);
        case PkiCert::ServerClientAuthOnly:
            return MakeLeaf(store, Pki(PkiCert::IntermediateCa), KeyUsage::ClientAuthOnly);
        case PkiCert::ServerUnknownCa:
            return MakeLeaf(store, Pki(PkiCert::UnknownCa), KeyUsage::ServerAuth);
        case PkiCert::ServerExpired:
            spec.issuer = &Pki(PkiCert::IntermediateCa);
            spec.key = ServerKey(store);
            // Valid from two years ago until one day ago, so only the dates set it apart from a
            // good server certificate.
            spec.notBeforeSeconds = -2L * 365L * 86400L;
            spec.notAfterSeconds = -86400L;
            return MakeCert(spec);
        case PkiCert::ServerOversize:
        case PkiCert::ServerMaxSize:
            spec.issuer = &Pki(PkiCert::IntermediateCa);
            spec.key = ServerKey(store);
            // The two sizes lie one byte apart, on either side of a 2048-byte limit.
            spec.exactDerSize = which == PkiCert::ServerOversize ? 2049 : 2048;
            return MakeCert(spec);
        case PkiCert::SelfSignedServer:
            spec.key = ServerKey(store);
            return MakeCert(spec);
        case PkiCert::ServerDeep:
            return MakeLeaf(store, DeepIntermediate(store, kDeepIntermediates - 1), KeyUsage::ServerAuth);
    }
    Die("unknown PKI certificate");
}

// Index 0 is issued by the root and each later one by its predecessor, so asking for index 4
// builds all five. The caller must hold the store's lock.
const TestCert& DeepIntermediate(PkiStore& store, size_t index) {
    std::unique_ptr<TestCert>& slot = store.deep[index];
    if (!slot) {
        CertSpec spec;
        spec.commonName = "Nimbrook Test Deep CA " + std::to_string(index + 1);
        spec.isCa = true;
        spec.issuer = index == 0 ? &Pki(PkiCert::RootCa) : &DeepIntermediate(store, index - 1);
        slot = MakeCert(spec);
    }
    return *slot;
}

}  // namespace

const TestCert& Pki(PkiCert which) {
    PkiStore& store = Store();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    // The slot sits in a fixed array, so this reference survives the nested Pki calls that fill
    // other slots.
    std::unique_ptr<TestCert>& slot = store.certs[static_cast<size_t>(which)];
    if (!slot) slot = Make(store, which);
    return *slot;
}

std::vector<const TestCert*> DeepChain() {
    PkiStore& store = Store();
    std::lock_guard<std::recursive_mutex> guard(store.lock);
    std::vector<const TestCert*> chain{&Pki(PkiCert::ServerDeep)};
    // Runs from the leaf's issuer, index 4, down to index 0, which gives six certificates with the
    // leaf. The root is left out. Testing before the decrement ends the loop without the unsigned
    // index wrapping into use.
    for (size_t i = kDeepIntermediates; i-- > 0;) chain.push_back(&DeepIntermediate(store, i));
    return chain;
}

// The leaf comes first, then its issuers. The default case assumes the intermediate CA as issuer,
// so a leaf issued by another CA needs a case of its own.
std::vector<const TestCert*> ChainFor(PkiCert leaf) {
    switch (leaf) {
        case PkiCert::ServerByRoot:
        case PkiCert::SelfSignedServer:
        case PkiCert::RootCa:
        case PkiCert::UnknownCa:
        case PkiCert::IntermediateCa:
            return {&Pki(leaf)};
        case PkiCert::ServerUnknownCa:
            return {&Pki(leaf), &Pki(PkiCert::UnknownCa)};
        case PkiCert::ServerDeep:
            return DeepChain();
        default:
            return {&Pki(leaf), &Pki(PkiCert::IntermediateCa)};
    }
}

bool WriteTextFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    // write may take only part of the text, so the loop goes on from where it stopped. An error
    // returns false and leaves the partial file in place.
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// Gives the SHA-1 of the DER bytes as 40 upper-case hex digits, high half first: the byte 0xA7
// becomes "A7".
std::u16string ThumbprintName(const std::vector<uint8_t>& der) {
    unsigned char digest[20];
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text;
    for (unsigned char b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A directory that cannot be opened gives an empty list, just like an empty one. Sorting is needed
// because readdir promises no order.
std::vector<std::string> FileNamesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* opened = opendir(directory.c_str())) {
        while (dirent* entry = readdir(opened)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(opened);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace nbk_test
