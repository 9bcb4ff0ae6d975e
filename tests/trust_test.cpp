// The server certificate checks, one by one, over the device stores of the
// stand-in and certificates made by the tests.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "platform/cert_store_admin.h"
#include "platform/hooks.h"
#include "support/test_pki.h"
#include "support/trust_deployments.h"
#include "trust/certificate_checks.h"
#include "trust/certificate_name.h"
#include "trust/server_name_check.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The vector is sized before the call because Thumbprint writes through a bare pointer. Twenty
// bytes is also what the trusted CA test copies into each slot of the profile's table.
std::vector<uint8_t> Sha1(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> digest(20);
    nbk_trust_test::Thumbprint(bytes, digest.data());
    return digest;
}

// The assertion ends only this helper, not the test that called it, so a failed install is
// reported here and the calling test still runs on.
void Install(LPCWSTR store, const std::vector<uint8_t>& der) {
    ASSERT_EQ(NbkCertAddEncodedToSystemStore(store, der.data(), (DWORD)der.size(), nullptr), 0u);
}

// Owns one certificate context for the length of a scope. The handle is null when the bytes do not
// decode, which the destructor allows for. Hand the handle to the checks and do not copy the
// struct: a copy would free the same context a second time. Locals of this type are gone before
// TearDown compares the number of live contexts.
struct Context {
    PCCERT_CONTEXT handle;
    explicit Context(const std::vector<uint8_t>& der)
        : handle(CertCreateCertificateContext(kEncoding, der.data(), (DWORD)der.size())) {}
    ~Context() {
        if (handle != nullptr) CertFreeCertificateContext(handle);
    }
};

// A certificate of the test PKI's server with an extended key usage of our
// own choosing, issued by the intermediate.
// `alternativeNames`, when given, is a subjectAltName in OpenSSL's
// configuration form ("DNS:a.test,email:b@c.test").
std::vector<uint8_t> ServerWithUsage(const char* usage, const std::string& commonName = nbk_test::kTestServerName,
                                     const char* alternativeNames = nullptr) {
    // The issuer gives both the issuer name and the signing key below; the two have to come from
    // the same certificate for the result to chain.
    const TestCert& issuer = Pki(PkiCert::IntermediateCa);
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry
    // extensions.
    X509_set_version(x, 2);
    // The serial number is fixed, so certificates built here share issuer and serial and differ
    // only in their names and extensions.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
    // Valid from a minute ago until a day from now, counted from the moment of the call, so these
    // certificates do not expire as the sources age.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    // The length is passed explicitly, so a common name with a zero byte inside reaches the
    // certificate whole; with -1 OpenSSL would measure it as a C string and stop at that byte.
    // NameWithAnEmbeddedTerminatorIsNoName depends on this.
    X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_UTF8,
                               (const unsigned char*)commonName.data(), (int)commonName.size(), -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer.cert));
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, usage);
    // X509_add_ext stores a copy, which is why the extension is freed straight afterwards, and why
    // the variable can be used again for the alternative names.
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
    // With a null argument the certificate has no subjectAltName at all. That is a different case
    // from an extension that holds no DNS name, and the name tests cover both.
    if (alternativeNames != nullptr) {
        extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alternativeNames);
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The leaf borrows the public key of the PKI's server certificate. Its private key is not
    // needed, as these tests only read the certificate.
    X509_set_pubkey(x, Pki(PkiCert::Server).key);
    // Signing comes after every field and extension is set, because the signature covers them all;
    // a later change would invalidate it.
    X509_sign(x, issuer.key, EVP_sha256());
    // A null pointer makes i2d_X509 allocate the buffer itself, so it is released with
    // OPENSSL_free once the bytes are copied.
    unsigned char* der = nullptr;
    int length = i2d_X509(x, &der);
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    X509_free(x);
    return bytes;
}

// Gives each test a session with an empty profile, empty MY, ROOT and CA stores and no injected
// faults, so a test sees only what it installs. Afterwards it compares the number of live
// certificate contexts with the number at the start, which turns a context leaked on any path,
// error paths included, into a failure.
class TrustChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        NbkClearFaults();
        NbkCertSetExtraChainErrors(0);
        for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
        session_ = std::make_unique<EapSession>();
        profile_ = std::make_unique<ProfileData>();
        // The session gets a plain pointer while the fixture keeps ownership, so a test can fill
        // profile_ directly and the checks see it through session_.
        session_->Profile = profile_.get();
        // Taken last, once the stores are empty, so that clearing them cannot shift the baseline.
        contextsBefore_ = NbkCertLiveContextCount();
    }
    void TearDown() override {
        // A fault that the check under test never reached would otherwise stay armed for whatever
        // runs next.
        NbkClearFaults();
        NbkCertSetExtraChainErrors(0);
        EXPECT_EQ(NbkCertLiveContextCount(), contextsBefore_) << "a check left a certificate context behind";
    }
    // Lays a chain into the session's certificate slots, leaf first. Slots past the new count keep
    // the bytes of an earlier call, so only the count says what is valid. The size of each
    // certificate is checked here but not the number of them: the caller keeps to the slots there
    // are.
    void Send(const std::vector<std::vector<uint8_t>>& chain) {
        session_->ServerCertificateCount = (DWORD)chain.size();
        for (size_t i = 0; i < chain.size(); ++i) {
            ASSERT_LE(chain[i].size(), sizeof(session_->ServerCertificates[i]));
            std::memcpy(session_->ServerCertificates[i], chain[i].data(), chain[i].size());
            session_->ServerCertificateLengths[i] = (DWORD)chain[i].size();
        }
    }
    std::unique_ptr<EapSession> session_;
    std::unique_ptr<ProfileData> profile_;
    DWORD contextsBefore_ = 0;
};

TEST_F(TrustChecks, TrustedCaComparesWholeHashesWithinTheCount) {
    std::vector<uint8_t> hash = Sha1(Pki(PkiCert::RootCa).der);
    std::vector<uint8_t> nearly = hash;
    // Flips one bit in the last of the 20 bytes, so a comparison that stopped at 19 would take
    // this hash for the real one.
    nearly[19] ^= 1;
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> entries;
        DWORD count;
        DWORD expected;
    } cases[] = {
        {"empty list", {}, 0, ERROR_INVALID_DOMAINNAME},
        {"first entry", {hash}, 1, 0},
        {"last of twenty", std::vector<std::vector<uint8_t>>(19, nearly), 20, 0},
        {"stored twice", {hash, hash}, 2, 0},
        {"last byte differs", {nearly}, 1, ERROR_INVALID_DOMAINNAME},
        {"beyond the count", {nearly, hash}, 1, ERROR_INVALID_DOMAINNAME},
        {"count past the table", {nearly, nearly, hash}, 1000, 0},
    };
    // The case starts with 19 near misses in slots 0 to 18; this puts the real hash in slot 19,
    // the last that a count of 20 covers.
    cases[2].entries.push_back(hash);
    for (const Case& c : cases) {
        // Cleared for each case, so that a real hash left in a higher slot by the case before
        // cannot produce the match.
        std::memset(profile_->TrustedCaHashes, 0, sizeof(profile_->TrustedCaHashes));
        for (size_t i = 0; i < c.entries.size(); ++i) std::memcpy(profile_->TrustedCaHashes[i], c.entries[i].data(), 20);
        // The count is set apart from the number of entries stored. With {nearly, hash} and a
        // count of 1 the match in slot 1 must be ignored; with a count of 1000 the match in slot 2
        // must still be found.
        profile_->TrustedCaCount = c.count;
        EXPECT_EQ(CheckTrustedCa(session_.get(), hash.data()), c.expected) << c.what;
    }
}

TEST_F(TrustChecks, SentChainLinksTieTheServerToTheLastCertificate) {
    std::vector<uint8_t> garbage(300, 0x30);
    const std::vector<uint8_t>& server = Pki(PkiCert::Server).der;
    const std::vector<uint8_t>& intermediate = Pki(PkiCert::IntermediateCa).der;
    const std::vector<uint8_t>& root = Pki(PkiCert::RootCa).der;
    // Each certificate has to be issued by the one after it. {server, root} fails because the
    // intermediate issued the server, and a genuine root at the end does not help a leaf it has no
    // link to. A single certificate has no link to test and passes. No store is filled and no
    // trusted hash is set, so the results speak of the links alone.
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> chain;
        DWORD expected;
    } cases[] = {
        {"server and intermediate", {server, intermediate}, 0},
        {"up to the root", {server, intermediate, root}, 0},
        {"one certificate", {Pki(PkiCert::ServerByRoot).der}, 0},
        {"own certificate and a copy of the trusted root", {Pki(PkiCert::ServerUnknownCa).der, root},
         ERROR_INVALID_DOMAINNAME},
        {"self-signed and a copy of the trusted root", {Pki(PkiCert::SelfSignedServer).der, root},
         ERROR_INVALID_DOMAINNAME},
        {"intermediate skipped", {server, root}, ERROR_INVALID_DOMAINNAME},
        {"reversed", {intermediate, server}, ERROR_INVALID_DOMAINNAME},
        {"undecodable link", {server, garbage, root}, ERROR_INVALID_DOMAINNAME},
    };
    for (const Case& c : cases) {
        Send(c.chain);
        // Declared inside the loop so each chain is decoded into a fresh object. Nothing here
        // releases the decoded contexts by hand, so TearDown's count holds only if they go with
        // this object.
        SentCertificates sent;
        DecodeSentCertificates(session_.get(), &sent);
        EXPECT_EQ(CheckSentChainLinks(sent), c.expected) << c.what;
    }
    std::vector<std::vector<uint8_t>> deep;
    for (const TestCert* certificate : nbk_test::DeepChain()) deep.push_back(certificate->der);
    deep.resize(5);  // what a server's five slots can hold
    Send(deep);
    SentCertificates sent;
    DecodeSentCertificates(session_.get(), &sent);
    EXPECT_EQ(CheckSentChainLinks(sent), 0u);
}

TEST_F(TrustChecks, ChainCheckPassesOnlyACleanStatusOrOfflineRevocationAlone) {
    // The server certificate is issued by the intermediate, so a trusted chain needs both: the
    // root in ROOT and the intermediate in CA.
    Install(u"ROOT", Pki(PkiCert::RootCa).der);
    Install(u"CA", Pki(PkiCert::IntermediateCa).der);
    // extraBits are added to the status that the chain gets anyway. Offline revocation is
    // tolerated only as the whole status: 0x01000000 passes, while 0x01000040, with the unknown
    // revocation status beside it, fails. A check that merely masked the offline bit out would
    // still pass the first two cases, but one that only tested for its presence would let the
    // untrusted root through.
    struct Case {
        const char* what;
        PkiCert leaf;
        DWORD extraBits;
        DWORD expected;
    } cases[] = {
        {"trusted", PkiCert::Server, 0, 0},
        {"offline revocation alone", PkiCert::Server, CERT_TRUST_IS_OFFLINE_REVOCATION, 0},
        {"offline revocation and unknown status", PkiCert::Server,
         CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_REVOCATION_STATUS_UNKNOWN, (DWORD)SEC_E_UNTRUSTED_ROOT},
        {"untrusted root with offline revocation", PkiCert::ServerUnknownCa, CERT_TRUST_IS_OFFLINE_REVOCATION,
         (DWORD)SEC_E_UNTRUSTED_ROOT},
        {"untrusted root", PkiCert::ServerUnknownCa, 0, (DWORD)SEC_E_UNTRUSTED_ROOT},
        {"expired", PkiCert::ServerExpired, 0, (DWORD)SEC_E_UNTRUSTED_ROOT},
        {"self-signed", PkiCert::SelfSignedServer, 0, (DWORD)SEC_E_UNTRUSTED_ROOT},
    };
    for (const Case& c : cases) {
        // Set for every case, including those with 0, since the value stays in force until it is
        // replaced.
        NbkCertSetExtraChainErrors(c.extraBits);
        Context certificate(Pki(c.leaf).der);
        EXPECT_EQ(CheckCertificateChain(certificate.handle), c.expected) << c.what;
    }
    NbkCertSetExtraChainErrors(0);

    // An intermediate the device does not know fails even when the server
    // sent it: the chain engine gets no extra store.
    ASSERT_EQ(NbkCertClearSystemStore(u"CA"), 0u);
    Send({Pki(PkiCert::Server).der, Pki(PkiCert::IntermediateCa).der});
    Context server(Pki(PkiCert::Server).der);
    EXPECT_EQ(CheckCertificateChain(server.handle), (DWORD)SEC_E_UNTRUSTED_ROOT);

    // The chain would be refused here in any case, so the different code shows that a failing call
    // is reported as an internal error and not as an untrusted root.
    NbkFailNext("CertGetCertificateChain", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(CheckCertificateChain(server.handle), (DWORD)ERROR_INTERNAL_ERROR);
}

TEST_F(TrustChecks, InstalledCertificateIsFoundAmongSeveralOfTheSameName) {
    // Three certificates named like the server; the store's order puts any of
    // them first, so each is looked for in turn.
    const std::vector<uint8_t>* named[] = {&Pki(PkiCert::Server).der, &Pki(PkiCert::ServerNoEku).der,
                                           &Pki(PkiCert::ServerExpired).der};
    for (const auto* der : named) Install(u"MY", *der);
    // A certificate with another name shares the store, so the search also has to pass over
    // entries that do not fit.
    Install(u"MY", Pki(PkiCert::RootCa).der);
    for (const auto* der : named) {
        Context certificate(*der);
        EXPECT_EQ(CheckInstalledCertificate(certificate.handle), 0u);
    }
    // This one was never put into MY, so the search runs to the end of the store and reports no
    // data.
    Context missing(Pki(PkiCert::ServerClientAuthOnly).der);
    EXPECT_EQ(CheckInstalledCertificate(missing.handle), (DWORD)ERROR_NO_DATA);

    // Only letter case tells these names apart.
    ASSERT_EQ(NbkCertClearSystemStore(u"MY"), 0u);
    nbk_test::CertSpec spec;
    spec.commonName = "RADIUS.nimbrook.test";
    spec.issuer = &Pki(PkiCert::IntermediateCa);
    std::unique_ptr<TestCert> shouting = nbk_test::MakeCert(spec);
    Install(u"MY", shouting->der);
    Context server(Pki(PkiCert::Server).der);
    EXPECT_EQ(CheckInstalledCertificate(server.handle), (DWORD)ERROR_NO_DATA);
    // Looking up the installed certificate itself shows that it can be found, so the miss just
    // before was not due to a failed install.
    Context itself(shouting->der);
    EXPECT_EQ(CheckInstalledCertificate(itself.handle), 0u);
}

TEST_F(TrustChecks, InstalledCertificateFailures) {
    Install(u"MY", Pki(PkiCert::Server).der);
    Context server(Pki(PkiCert::Server).der);
    // skip is the number of calls to let through before one fails, which picks the step that is
    // hit. For CertGetNameStringW, calls 0 and 1 read the length and then the text of the
    // certificate being checked, and call 2 is the first for a candidate from the store. That
    // candidate is the only one in MY, so skipping it ends in ERROR_NO_DATA and not in
    // ERROR_CANTOPEN.
    struct Case {
        const char* what;
        const char* operation;
        DWORD error;
        DWORD skip;
        DWORD expected;
    } cases[] = {
        {"no provider context", "CryptAcquireContextW", (DWORD)NTE_BAD_PROVIDER, 0, ERROR_ENCRYPTION_FAILED},
        {"no name length", "CertGetNameStringW", ERROR_INVALID_PARAMETER, 0, ERROR_CANTOPEN},
        {"no name text", "CertGetNameStringW", ERROR_INVALID_PARAMETER, 1, ERROR_CANTOPEN},
        {"no memory for the name", "LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0, ERROR_NOT_ENOUGH_MEMORY},
        {"store does not open", "CertOpenStore", ERROR_ACCESS_DENIED, 0, ERROR_CANTOPEN},
        {"candidate without a name is skipped", "CertGetNameStringW", ERROR_INVALID_PARAMETER, 2, ERROR_NO_DATA},
        {"enumeration fails", "CertEnumCertificatesInStore", ERROR_INVALID_HANDLE, 0, ERROR_NO_DATA},
    };
    for (const Case& c : cases) {
        // Drops a fault the previous case may have left unused, so that each case meets only its
        // own.
        NbkClearFaults();
        NbkFailNext(c.operation, c.error, c.skip);
        EXPECT_EQ(CheckInstalledCertificate(server.handle), c.expected) << c.what;
    }
    NbkClearFaults();
    // The provider's default container is gone: made anew, and the check runs.
    HCRYPTPROV deleted = 0;
    // Deletes the default key container, so the next plain attempt to open it fails with a missing
    // key set. With CRYPT_DELETEKEYSET no usable handle comes back, so there is nothing to
    // release.
    CryptAcquireContextW(&deleted, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    EXPECT_EQ(CheckInstalledCertificate(server.handle), 0u);
    // Two failures are queued: the first meets the attempt to open the container, the second the
    // attempt that follows it. The check then has to give up rather than try a third time.
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_BAD_KEYSET, 0);
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_BAD_KEYSET, 0);
    EXPECT_EQ(CheckInstalledCertificate(server.handle), (DWORD)ERROR_ENCRYPTION_FAILED) << "retried once only";
    // Only a non-zero result is required; the exact code is left open.
    NbkFailNext("CryptCreateHash", (DWORD)NTE_NO_MEMORY, 0);
    EXPECT_NE(CheckInstalledCertificate(server.handle), 0u) << "a failed MD5 is the check's result";
}

TEST_F(TrustChecks, ServerKeyUsageReadsTheExtensionOnly) {
    // A certificate without the extension is refused like one with the wrong usages, although
    // CryptoAPI commonly reads a missing extension as good for all uses. Server authentication may
    // stand beside other usages, as in "clientAuth,serverAuth".
    struct Case {
        const char* what;
        std::vector<uint8_t> der;
        DWORD expected;
    } cases[] = {
        {"server authentication", Pki(PkiCert::Server).der, 0},
        {"client and server authentication", ServerWithUsage("clientAuth,serverAuth"), 0},
        {"client authentication only", Pki(PkiCert::ServerClientAuthOnly).der, (DWORD)CERT_E_WRONG_USAGE},
        {"no extension", Pki(PkiCert::ServerNoEku).der, (DWORD)CERT_E_WRONG_USAGE},
        {"other usages", ServerWithUsage("codeSigning,emailProtection"), (DWORD)CERT_E_WRONG_USAGE},
    };
    for (const Case& c : cases) {
        Context certificate(c.der);
        ASSERT_NE(certificate.handle, nullptr) << c.what;
        EXPECT_EQ(CheckServerKeyUsage(certificate.handle), c.expected) << c.what;
    }
    Context server(Pki(PkiCert::Server).der);
    // The usage is read in two calls, one for the size and one for the data, with an allocation
    // between them. Skips of 0 and 1 fail each call in turn, and the LocalAlloc fault below fails
    // the allocation. None of these may come out as CERT_E_WRONG_USAGE, which is a verdict on the
    // certificate.
    NbkFailNext("CertGetEnhancedKeyUsage", (DWORD)CRYPT_E_ASN1_CORRUPT, 0);
    EXPECT_EQ(CheckServerKeyUsage(server.handle), (DWORD)ERROR_INTERNAL_ERROR);
    NbkFailNext("CertGetEnhancedKeyUsage", (DWORD)CRYPT_E_ASN1_CORRUPT, 1);
    EXPECT_EQ(CheckServerKeyUsage(server.handle), (DWORD)ERROR_INTERNAL_ERROR);
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(CheckServerKeyUsage(server.handle), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST(ServerName, MatchesWholeNamesAndTailsAfterADot) {
    // name is what the certificate carries and serverName what is expected; the two are not
    // interchangeable. A tail counts only from a label boundary: in "radius.example.com" the tail
    // "example.com" starts at index 7, after the dot at index 6, and matches, whereas in
    // "badexample.com" it starts at index 3, after a "d", and does not. An empty expected name
    // matches nothing, not even an empty name.
    struct Case {
        const char16_t* name;
        const char16_t* serverName;
        bool matches;
    } cases[] = {
        {u"radius.example.com", u"radius.example.com", true},
        {u"radius.example.com", u"example.com", true},
        {u"radius.example.com", u".example.com", true},
        {u"example.com", u".example.com", false},
        {u"badexample.com", u"example.com", false},
        {u"radius.example.com", u"ample.com", false},
        {u"example.com.evil.test", u"example.com", false},
        {u"example.com.example.com", u"example.com", false},  // first occurrence is not at the end
        {u"radius.EXAMPLE.com", u"example.com", true},
        {u"RADIUS.Example.ORG", u"radius.example.org", true},
        {u"radius.example.org", u"RADIUS.EXAMPLE.ORG", true},
        {u"radius.badEXAMPLE.org", u"example.org", false},  // case folding keeps the label rule
        {u"radius.\u00C9xample.org", u"\u00E9xample.org", false},  // only ASCII letters fold
        {u"example.com", u"radius.example.com", false},
        {u"example.com", u"", false},
        {u"", u"", false},
        // A wildcard stands for one leftmost label, never for more or none.
        {u"*.test.invalid", u"radius.test.invalid", true},
        {u"*.test.invalid", u"RADIUS.Test.Invalid", true},
        {u"*.test.invalid", u"a.radius.test.invalid", false},
        {u"*.test.invalid", u".test.invalid", true},  // a tail of its own, as for any name
        {u"*.test.invalid", u"test.invalid", true},
        {u"*.test.invalid", u"st.invalid", false},
        {u"*.test.invalid", u"*.test.invalid", true},
        {u"*.test.invalid", u"radius.test.invalid.evil", false},
        {u"*.test.invalid", u"radiustest.invalid", false},
        {u"radius.*.invalid", u"radius.test.invalid", false},
        {u"rad*.test.invalid", u"radius.test.invalid", false},
        {u"*", u"radius", false},
    };
    for (const Case& c : cases) {
        std::u16string name = c.name;
        std::u16string serverName = c.serverName;
        // Lengths are given in characters without the terminator.
        EXPECT_EQ(ServerNameMatches(name.c_str(), (DWORD)name.size(), serverName.c_str(), (DWORD)serverName.size()),
                  c.matches)
            << std::string(name.begin(), name.end()) << " / " << std::string(serverName.begin(), serverName.end());
    }
}

TEST_F(TrustChecks, ServerNameOfTheCertificate) {
    Context server(Pki(PkiCert::Server).der);
    // The array starts zeroed because u16string::copy writes no terminator; the zero after the
    // copied text ends the name.
    WCHAR serverName[TEXT_FIELD_CHARS] = {};
    std::u16string expected = u"nimbrook.test";
    expected.copy(serverName, expected.size());
    EXPECT_EQ(CheckServerName(server.handle, serverName, TEXT_FIELD_CHARS), 0u);
    // With a limit of 4 only "nimb" lies within the field, and the certificate's name does not end
    // in that.
    EXPECT_EQ(CheckServerName(server.handle, serverName, 4), (DWORD)ERROR_INVALID_DOMAINNAME)
        << "read no further than the field";
    // A subjectAltName that cannot be read is no reason to take the CN instead.
    NbkFailNext("CryptDecodeObject", (DWORD)CRYPT_E_ASN1_CORRUPT, 0);
    EXPECT_EQ(CheckServerName(server.handle, serverName, TEXT_FIELD_CHARS), (DWORD)ERROR_INVALID_DOMAINNAME);
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(CheckServerName(server.handle, serverName, TEXT_FIELD_CHARS), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    // This certificate has no subjectAltName, so the check has to turn to the CN and thereby
    // reaches the call that is made to fail.
    Context commonNameOnly(ServerWithUsage("serverAuth"));
    NbkFailNext("CertGetNameStringW", ERROR_INVALID_PARAMETER, 0);
    EXPECT_EQ(CheckServerName(commonNameOnly.handle, serverName, TEXT_FIELD_CHARS), (DWORD)ERROR_INVALID_DOMAINNAME);
}

// The names a certificate is for: every DNS name of its subjectAltName, and
// its CN only when it has no DNS name at all.
TEST_F(TrustChecks, ServerNamesComeFromTheAlternativeNamesFirst) {
    // Where a DNS name is meant to decide, the CN is an unrelated name such as "x", so a match
    // cannot come from it. Where the CN must be ignored, it is the very name expected, so a wrong
    // fallback would show as a pass.
    struct Case {
        const char* what;
        const char* commonName;
        const char* alternativeNames;  // nullptr: no extension
        const char16_t* serverName;
        DWORD expected;
    } cases[] = {
        {"DNS name only", "something-else.example", "DNS:radius.test.invalid", u"radius.test.invalid", 0},
        {"tail of a DNS name", "something-else.example", "DNS:radius.test.invalid", u"test.invalid", 0},
        {"tail that is not whole labels", "something-else.example", "DNS:radius.test.invalid", u"dius.test.invalid",
         (DWORD)ERROR_INVALID_DOMAINNAME},
        {"the CN is not a name once there is a DNS name", "radius.test.invalid", "DNS:other.example",
         u"radius.test.invalid", (DWORD)ERROR_INVALID_DOMAINNAME},
        {"any of several DNS names", "x", "DNS:a.example,DNS:radius.test.invalid,DNS:b.example",
         u"radius.test.invalid", 0},
        {"CN-only certificate", "radius.test.invalid", nullptr, u"radius.test.invalid", 0},
        {"no DNS name among the alternative names: the CN", "radius.test.invalid", "email:ops@test.invalid",
         u"radius.test.invalid", 0},
        {"an e-mail address is not a host name", "x", "email:radius.test.invalid", u"radius.test.invalid",
         (DWORD)ERROR_INVALID_DOMAINNAME},
        {"wildcard, one label", "x", "DNS:*.test.invalid", u"radius.test.invalid", 0},
        {"wildcard, two labels", "x", "DNS:*.test.invalid", u"a.radius.test.invalid", (DWORD)ERROR_INVALID_DOMAINNAME},
        {"wildcard CN", "*.test.invalid", nullptr, u"radius.test.invalid", 0},
    };
    for (const Case& c : cases) {
        Context certificate(ServerWithUsage("serverAuth", c.commonName, c.alternativeNames));
        ASSERT_NE(certificate.handle, nullptr) << c.what;
        WCHAR serverName[TEXT_FIELD_CHARS] = {};
        // Copies at most one character less than the field holds, so the last one stays zero and
        // the text is always terminated.
        std::u16string(c.serverName).copy(serverName, TEXT_FIELD_CHARS - 1);
        EXPECT_EQ(CheckServerName(certificate.handle, serverName, TEXT_FIELD_CHARS), c.expected) << c.what;
    }
}

// A name with a terminator inside reads as its start to every text function:
// "nimbrook.test\0.attacker.example", issued for the attacker's domain, must
// not pass for nimbrook.test, nor be taken for an installed certificate.
TEST_F(TrustChecks, NameWithAnEmbeddedTerminatorIsNoName) {
    // The explicit length keeps what follows the embedded terminator; built from the pointer
    // alone, the string would end after 13 characters.
    const std::string tricky("nimbrook.test\0.attacker.example", 32);
    std::vector<uint8_t> der = ServerWithUsage("serverAuth", tricky);
    Context server(der);
    ASSERT_NE(nullptr, server.handle);
    // Confirms that the certificate really carries the long name: the count is its 32 characters
    // plus a terminator. If the name had been cut short on the way in, the refusals below would
    // prove nothing.
    ASSERT_EQ(CertGetNameStringW(server.handle, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 33u);
    WCHAR serverName[TEXT_FIELD_CHARS] = {};
    std::u16string(u"nimbrook.test").copy(serverName, 13);
    EXPECT_EQ(CheckServerName(server.handle, serverName, TEXT_FIELD_CHARS), (DWORD)ERROR_INVALID_DOMAINNAME);

    // In MY: a certificate whose name cannot be read as a whole is never found.
    Install(u"MY", der);
    // The same result as for a name that cannot be read at all in InstalledCertificateFailures:
    // the check stops at the certificate's own name, even though that very certificate is in the
    // store.
    EXPECT_EQ(CheckInstalledCertificate(server.handle), (DWORD)ERROR_CANTOPEN);
    // Both outputs start with values that are neither null nor zero, so the expectations below
    // show that a failed read resets them and leaves the caller nothing to free.
    LPWSTR name = (LPWSTR)1;
    DWORD length = 7;
    EXPECT_EQ(ReadCertificateName(server.handle, &name, &length), (DWORD)ERROR_NO_DATA);
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(0u, length);
}

}  // namespace
