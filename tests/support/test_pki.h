// Certificates and keys made at test time with OpenSSL: a root CA, an
// intermediate, server certificates good and bad, and the odd shapes the
// client must refuse. Every certificate is made on first use and kept for the
// rest of the test process; nothing is written to disk unless a test asks.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nbk_test {

// The name every good server certificate carries (subject CN and DNS SAN).
inline constexpr const char* kTestServerName = "radius.nimbrook.test";

struct TestCert {
    X509* cert = nullptr;      // owned by the certificate
    EVP_PKEY* key = nullptr;   // the certificate's own private key, owned
    std::vector<uint8_t> der;  // the encoded certificate
    std::string pem;           // the same, PEM
    std::string keyPem;        // the private key, PKCS#8 PEM
    std::string name;          // subject CN

    TestCert() = default;
    TestCert(const TestCert&) = delete;
    TestCert& operator=(const TestCert&) = delete;
    ~TestCert();
};

enum class PkiCert {
    RootCa,              // self-signed trust anchor "Nimbrook Test Root CA"
    IntermediateCa,      // issued by RootCa
    Server,              // issued by IntermediateCa, serverAuth usage
    ServerByRoot,        // issued by RootCa directly, serverAuth usage
    ServerNoEku,         // issued by IntermediateCa, no extended key usage at all
    ServerClientAuthOnly,// issued by IntermediateCa, clientAuth usage only
    ServerExpired,       // issued by IntermediateCa, validity ended yesterday
    UnknownCa,           // self-signed CA nobody trusts
    ServerUnknownCa,     // issued by UnknownCa, serverAuth usage
    ServerOversize,      // issued by IntermediateCa, DER exactly 2049 bytes
    ServerMaxSize,       // issued by IntermediateCa, DER exactly 2048 bytes
    SelfSignedServer,    // a lone self-signed server certificate
    ServerDeep,          // the leaf of DeepChain()
};

enum class KeyUsage { ServerAuth, None, ClientAuthOnly };

struct CertSpec {
    std::string commonName = kTestServerName;
    const TestCert* issuer = nullptr;  // null: self-signed
    bool isCa = false;
    KeyUsage usage = KeyUsage::ServerAuth;
    long notBeforeSeconds = -3600;          // relative to now
    long notAfterSeconds = 365L * 86400L;   // relative to now
    std::vector<std::string> dnsNames = {};  // subjectAltName; empty: the common name alone for leaves
    size_t exactDerSize = 0;                 // non-zero: pad the SAN list to this encoded size
    EVP_PKEY* key = nullptr;                 // null: a fresh RSA key (kept by the certificate)
    // Odd shapes for the chain engine and the signature checks.
    bool basicConstraints = true;            // false: no basic constraints extension at all
    int pathLength = -1;                     // CA only; -1: no path length constraint
    bool caCertSign = true;                  // CA only; false: key usage without keyCertSign
    bool unknownCriticalExtension = false;   // a critical extension nobody knows
    const EVP_MD* digest = nullptr;          // null: SHA-256
};

// Makes a certificate now; aborts the test process when OpenSSL refuses.
std::unique_ptr<TestCert> MakeCert(const CertSpec& spec);

// The process-wide PKI, made lazily.
const TestCert& Pki(PkiCert which);

// Root CA, five nested intermediates and a server certificate at the bottom,
// leaf first: seven certificates that form a valid chain to RootCa.
std::vector<const TestCert*> DeepChain();

// The chain a server sends for a given leaf, leaf first, without the root:
// Server -> {Server, IntermediateCa}; ServerByRoot -> {ServerByRoot}; ...
std::vector<const TestCert*> ChainFor(PkiCert leaf);

// The certificate's SHA-1 thumbprint in upper-case hex, the name the device
// files a store entry under.
std::u16string ThumbprintName(const std::vector<uint8_t>& der);

// Writes bytes to a file (mode 0600); false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);

// The names in a directory but "." and "..", sorted; none when it does not exist.
std::vector<std::string> FileNamesIn(const std::string& directory);

}  // namespace nbk_test
