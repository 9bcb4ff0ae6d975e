// The chain engine of the CRYPT32 stand-in: chains built from the device's
// own stores only, the verdict in CERT_TRUST_* bits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/cert_store_admin.h"
#include "platform/hooks.h"
#include "platform/reg_file.h"
#include "platform/win32.h"
#include "support/test_pki.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

// The certificate encoding sits in the low word and the message encoding in the high word, so the
// two flags join to 0x00010001 without overlapping.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Adds to what the store already holds and never empties it, so a caller that wants exactly this
// list must clear the store first. It returns void because ASSERT_EQ leaves by a plain return.
// That return ends only this helper: after a failed add the calling test is marked failed but runs
// on.
void Install(LPCWSTR store, const std::vector<const TestCert*>& certificates) {
    for (const TestCert* certificate : certificates) {
        ASSERT_EQ(NbkCertAddEncodedToSystemStore(store, certificate->der.data(), (DWORD)certificate->der.size(), nullptr),
                  0u);
    }
}

// Plain copies of what the tests compare, so the chain itself can be freed inside Build. If no
// chain was built the defaults stay: zero errors, zero elements and empty vectors. Check built
// first, because zero errors alone reads as a good verdict.
struct ChainResult {
    BOOL built = FALSE;
    DWORD errors = 0;
    DWORD elements = 0;
    // The three vectors run in parallel, one entry per chain element with the leaf at index 0.
    // These are the errors of the single element, while errors above is the status of the whole
    // chain.
    std::vector<DWORD> elementErrors;
    std::vector<DWORD> elementInfo;
    std::vector<std::u16string> names;
};

// Builds a chain for one encoded leaf and copies the result out. By default it passes no time and
// an empty usage list, so no particular usage is asked for. The usage list is taken by value
// because the Win32 structure wants a non-const array of LPSTR, and it has to stay alive until the
// chain call returns.
ChainResult Build(const std::vector<uint8_t>& der, LPFILETIME time = nullptr, DWORD usageType = USAGE_MATCH_TYPE_AND,
                  std::vector<LPSTR> usages = {}) {
    ChainResult result;
    PCCERT_CONTEXT leaf = CertCreateCertificateContext(kEncoding, der.data(), (DWORD)der.size());
    // An ASSERT cannot stand here, since it needs a function returning void.
    EXPECT_NE(leaf, nullptr);
    CERT_CHAIN_PARA parameters = {};
    // The size field must match the structure. A call with a cbSize of 4 is refused, as
    // RefusedCallsAndTestControls shows.
    parameters.cbSize = sizeof(parameters);
    parameters.RequestedUsage.dwType = usageType;
    parameters.RequestedUsage.Usage.cUsageIdentifier = (DWORD)usages.size();
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages.empty() ? nullptr : usages.data();
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The fourth argument, the additional store, is null, so issuers can come only from the system
    // stores the test has filled. A TRUE return means a chain was built, not that it is trusted: a
    // partial chain or one with an untrusted root also returns TRUE and carries its fault in
    // TrustStatus.
    result.built = CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, time, nullptr, &parameters, 0, nullptr, &chain);
    if (result.built) {
        result.errors = chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(chain->cChain, 1u);
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // With a single simple chain there is nothing else to merge in, so its status and the
        // status of the whole must be the same bits.
        EXPECT_EQ(simple->TrustStatus.dwErrorStatus, result.errors);
        result.elements = simple->cElement;
        // This compares pointers, not bytes: the engine has to use the given context itself rather
        // than a second decode of the same certificate.
        EXPECT_EQ(simple->rgpElement[0]->pCertContext, leaf) << "the leaf element is the caller's context";
        for (DWORD i = 0; i < simple->cElement; ++i) {
            const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
            result.elementErrors.push_back(element->TrustStatus.dwErrorStatus);
            result.elementInfo.push_back(element->TrustStatus.dwInfoStatus);
            WCHAR name[128] = {};
            CertGetNameStringW(element->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 128);
            result.names.emplace_back(name);
        }
        // The elements and their contexts belong to the chain, so the statuses and names have to
        // be copied before this call.
        CertFreeCertificateChain(chain);
    }
    // This stands outside the branch so the caller's own reference is given back when building
    // failed too. The live context count in VerdictFollowsWhatTheDeviceStoresHold relies on both
    // releases.
    CertFreeCertificateContext(leaf);
    return result;
}

// System stores, armed faults and extra error bits are not tied to a test object and would carry
// over from one test to the next. The fixture resets the two controls on both sides of a test, but
// empties the stores only at the start, so certificates stay installed until the next SetUp.
class CertChain : public ::testing::Test {
  protected:
    void SetUp() override {
        NbkClearFaults();
        // A leftover bit would turn up in the verdict of a chain that is otherwise good.
        NbkCertSetExtraChainErrors(0);
        for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
    }
    void TearDown() override {
        NbkClearFaults();
        NbkCertSetExtraChainErrors(0);
    }
};

TEST_F(CertChain, VerdictFollowsWhatTheDeviceStoresHold) {
    std::vector<uint8_t> forged = Pki(PkiCert::Server).der;
    // The signature is the last field of a certificate, so the fifth byte from the end lies inside
    // it. Flipping one bit keeps the lengths intact: the certificate still decodes and still names
    // its issuer, and only the signature check can fail.
    forged[forged.size() - 5] ^= 0x01;
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    std::vector<const TestCert*> deep = nbk_test::DeepChain();
    // The first entry is left out because the deep case puts the root into ROOT by itself. Seven
    // elements are expected there: the leaf, the root and five CAs between them.
    std::vector<const TestCert*> deepCas(deep.begin() + 1, deep.end());
    // The leaf is held as bytes because the forged one exists only as changed DER, with no
    // TestCert behind it. The store lists only borrow their certificates.
    struct Case {
        const char* what;
        std::vector<uint8_t> leaf;
        std::vector<const TestCert*> roots;
        std::vector<const TestCert*> intermediates;
        // Compared as a whole and not masked, so one unexpected extra bit fails the case. Zero
        // means trusted.
        DWORD errors;
        // The leaf counts too. Server, intermediate and root make 3; a chain whose issuer cannot
        // be found stops at 1, and so does a self-signed leaf, which is its own root.
        DWORD elements;
    } cases[] = {
        {"root and intermediate known", Pki(PkiCert::Server).der, {&root}, {&intermediate}, 0, 3},
        {"intermediate from ROOT", Pki(PkiCert::Server).der, {&root, &intermediate}, {}, 0, 3},
        {"issued by the root", Pki(PkiCert::ServerByRoot).der, {&root}, {}, 0, 2},
        {"deep chain", nbk_test::Pki(PkiCert::ServerDeep).der, {&root}, deepCas, 0, 7},
        {"intermediate unknown", Pki(PkiCert::Server).der, {&root}, {}, CERT_TRUST_IS_PARTIAL_CHAIN, 1},
        {"nothing installed", Pki(PkiCert::Server).der, {}, {}, CERT_TRUST_IS_PARTIAL_CHAIN, 1},
        {"root known only as an intermediate", Pki(PkiCert::Server).der, {}, {&intermediate, &root},
         CERT_TRUST_IS_UNTRUSTED_ROOT, 3},
        {"unknown CA", Pki(PkiCert::ServerUnknownCa).der, {&root}, {&Pki(PkiCert::UnknownCa)},
         CERT_TRUST_IS_UNTRUSTED_ROOT, 2},
        {"self-signed server", Pki(PkiCert::SelfSignedServer).der, {&root}, {}, CERT_TRUST_IS_UNTRUSTED_ROOT, 1},
        {"self-signed server installed as a root", Pki(PkiCert::SelfSignedServer).der,
         {&Pki(PkiCert::SelfSignedServer)}, {}, 0, 1},
        {"expired", Pki(PkiCert::ServerExpired).der, {&root}, {&intermediate}, CERT_TRUST_IS_NOT_TIME_VALID, 3},
        {"forged signature", forged, {&root}, {&intermediate}, CERT_TRUST_IS_NOT_SIGNATURE_VALID, 3},
        {"over 2048 bytes", Pki(PkiCert::ServerOversize).der, {&root}, {&intermediate}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Install only adds, so without this a root from an earlier case would make a later
        // untrusted chain look trusted.
        for (LPCWSTR name : {u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
        Install(u"ROOT", c.roots);
        Install(u"CA", c.intermediates);
        // Taken after the installs, so contexts the stores may hold count on both sides of the
        // comparison.
        DWORD before = NbkCertLiveContextCount();
        ChainResult result = Build(c.leaf);
        EXPECT_EQ(NbkCertLiveContextCount(), before) << "the chain holds nothing once freed";
        // This must come before the other checks: a failed build leaves errors at 0, the very
        // value the trusted cases expect.
        ASSERT_TRUE(result.built);
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_EQ(result.elements, c.elements);
    }
}

// What the engine read from the stores before is reused only while nobody
// wrote them: another process's adding and removing, and this process's
// rolled-back unit of writes, are what the next chain sees.
TEST_F(CertChain, TheNextChainSeesEveryChangeOfTheStores) {
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    Install(u"ROOT", {&Pki(PkiCert::RootCa)});
    auto inChild = [](auto change) {
        pid_t child = fork();
        if (child == 0) _exit(change() == 0 ? 0 : 1);
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    const std::vector<uint8_t>& server = Pki(PkiCert::Server).der;
    EXPECT_EQ(Build(server).errors, (DWORD)CERT_TRUST_IS_PARTIAL_CHAIN);
    EXPECT_EQ(Build(server).errors, (DWORD)CERT_TRUST_IS_PARTIAL_CHAIN);
    inChild([&] {
        return NbkCertAddEncodedToSystemStore(u"CA", intermediate.der.data(), (DWORD)intermediate.der.size(), nullptr);
    });
    EXPECT_EQ(Build(server).errors, 0u) << "added by another process";
    EXPECT_EQ(Build(server).elements, 3u);
    inChild([] { return NbkCertClearSystemStore(u"CA"); });
    EXPECT_EQ(Build(server).errors, (DWORD)CERT_TRUST_IS_PARTIAL_CHAIN) << "removed by another process";

    ASSERT_EQ(NbkRegBeginTransaction(), 0u);
    Install(u"CA", {&intermediate});
    EXPECT_EQ(Build(server).errors, 0u) << "inside the unit of writes";
    ASSERT_EQ(NbkRegEndTransaction(FALSE), 0u);
    EXPECT_EQ(Build(server).errors, (DWORD)CERT_TRUST_IS_PARTIAL_CHAIN) << "rolled back";
    Install(u"CA", {&intermediate});
    EXPECT_EQ(Build(server).errors, 0u);
    ASSERT_EQ(NbkRegBeginTransaction(), 0u);
    ASSERT_EQ(NbkCertClearSystemStore(u"CA"), 0u);
    EXPECT_EQ(Build(server).errors, (DWORD)CERT_TRUST_IS_PARTIAL_CHAIN);
    ASSERT_EQ(NbkRegEndTransaction(FALSE), 0u);
    EXPECT_EQ(Build(server).errors, 0u) << "a removal rolled back";
}

// The leaf's DER: issued by `issuer` under the name `issuerName`, for the
// root's own key (only the signature and the names matter here).
std::vector<uint8_t> LeafNamingItsIssuer(const TestCert& issuer, X509_NAME* issuerName) {
    X509* leaf = X509_new();
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const unsigned char*)"renamed.nimbrook.test", -1, -1, 0);
    EXPECT_EQ(X509_set_version(leaf, 2), 1);
    EXPECT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(leaf), 4242), 1);
    EXPECT_EQ(X509_set_issuer_name(leaf, issuerName), 1);
    EXPECT_EQ(X509_set_subject_name(leaf, subject), 1);
    X509_gmtime_adj(X509_getm_notBefore(leaf), -3600);
    X509_gmtime_adj(X509_getm_notAfter(leaf), 86400);
    EXPECT_EQ(X509_set_pubkey(leaf, issuer.key), 1);
    EXPECT_GT(X509_sign(leaf, issuer.key, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int length = i2d_X509(leaf, &der);
    std::vector<uint8_t> bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    X509_NAME_free(subject);
    X509_free(leaf);
    return bytes;
}

// A chain decodes only the certificates of the stores it can run through:
// those whose subject is a name on its way up, found as the verifier
// compares names, not byte for byte.
TEST_F(CertChain, DecodesOnlyTheStoredCertificatesOnItsWayUp) {
    const TestCert& root = Pki(PkiCert::RootCa);
    Install(u"ROOT", {&root});
    Install(u"CA", {&Pki(PkiCert::IntermediateCa)});
    std::vector<std::unique_ptr<TestCert>> unrelated;
    for (int i = 0; i < 6; ++i) {
        nbk_test::CertSpec spec;
        spec.commonName = "Unrelated CA " + std::to_string(i);
        spec.isCa = true;
        spec.key = Pki(PkiCert::UnknownCa).key;
        unrelated.push_back(nbk_test::MakeCert(spec));
        Install(i % 2 == 0 ? u"ROOT" : u"CA", {unrelated.back().get()});
    }
    ChainResult chain = Build(Pki(PkiCert::Server).der);
    EXPECT_EQ(chain.errors, 0u);
    EXPECT_EQ(chain.elements, 3u);
    EXPECT_EQ(NbkCertDecodedStoreCount(), 2u) << "the root and the intermediate, none of the six others";

    // The root's name spelled as PrintableString where its own subject has
    // UTF8String: another encoding, the same name to the verifier.
    X509_NAME* spelled = X509_NAME_new();
    const X509_NAME* own = X509_get_subject_name(root.cert);
    for (int i = 0; i < X509_NAME_entry_count(own); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(own, i);
        const ASN1_STRING* text = X509_NAME_ENTRY_get_data(entry);
        ASSERT_EQ(X509_NAME_add_entry_by_OBJ(spelled, X509_NAME_ENTRY_get_object(entry), V_ASN1_PRINTABLESTRING,
                                             ASN1_STRING_get0_data(text), ASN1_STRING_length(text), -1, 0),
                  1);
    }
    unsigned char* spelledDer = nullptr;
    unsigned char* ownDer = nullptr;
    int spelledLength = i2d_X509_NAME(spelled, &spelledDer);
    int ownLength = i2d_X509_NAME(own, &ownDer);
    EXPECT_FALSE(spelledLength == ownLength && std::memcmp(spelledDer, ownDer, (size_t)ownLength) == 0)
        << "the fixture needs two encodings";
    OPENSSL_free(spelledDer);
    OPENSSL_free(ownDer);
    ChainResult renamed = Build(LeafNamingItsIssuer(root, spelled));
    X509_NAME_free(spelled);
    EXPECT_EQ(renamed.errors, 0u);
    EXPECT_EQ(renamed.elements, 2u);
}

// A "ROOT" entry in the registry as the device files one, under `name`.
void FileRootEntry(const std::u16string& name, const std::vector<uint8_t>& certificate) {
    std::vector<uint8_t> blob;
    for (uint32_t v : {32u, 1u, (uint32_t)certificate.size()}) {
        for (int i = 0; i < 4; ++i) blob.push_back((uint8_t)(v >> (8 * i)));
    }
    blob.insert(blob.end(), certificate.begin(), certificate.end());
    std::u16string path = u"Comm\\Security\\SystemCertificates\\ROOT\\Certificates\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob.data(), (DWORD)blob.size()), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Entries whose subject names the root but that are not a root the chain
// can use: the root filed under another certificate's thumbprint, and an
// outline of the root (its signed part alone) under its own. The engine
// takes them by their subject, finds them wanting when it decodes them, and
// leaves them out, as a reading of the whole store does.
TEST_F(CertChain, StoreEntriesThatAreNotWhatTheySayAreLeftOut) {
    const TestCert& root = Pki(PkiCert::RootCa);
    unsigned char* signedPart = nullptr;
    int signedLength = i2d_re_X509_tbs(root.cert, &signedPart);
    ASSERT_GT(signedLength, 0);
    ASSERT_LT(signedLength, 65536);
    std::vector<uint8_t> outline = {0x30, 0x82, (uint8_t)(signedLength >> 8), (uint8_t)signedLength};
    outline.insert(outline.end(), signedPart, signedPart + signedLength);
    OPENSSL_free(signedPart);
    FileRootEntry(nbk_test::ThumbprintName(Pki(PkiCert::IntermediateCa).der), root.der);
    FileRootEntry(nbk_test::ThumbprintName(outline), outline);
    const std::vector<uint8_t>& server = Pki(PkiCert::ServerByRoot).der;
    EXPECT_EQ(Build(server).errors, (DWORD)CERT_TRUST_IS_PARTIAL_CHAIN);
    EXPECT_EQ(NbkCertDecodedStoreCount(), 0u);
    Install(u"ROOT", {&root});
    ChainResult chain = Build(server);
    EXPECT_EQ(chain.errors, 0u);
    EXPECT_EQ(chain.elements, 2u);
    EXPECT_EQ(NbkCertDecodedStoreCount(), 1u);
}

// Shapes a chain engine must refuse although every signature in them holds.
TEST_F(CertChain, RefusesChainsThatAreSignedButNotSound) {
    using nbk_test::CertSpec;
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    // A CA (or, with the change, something else) under `issuer`.
    auto issuerUnder = [](const char* name, const TestCert* issuer, void (*change)(CertSpec&)) {
        CertSpec spec;
        spec.commonName = name;
        spec.isCa = true;
        spec.issuer = issuer;
        // The change runs last so it can overrule the settings above it; the No Constraints issuer
        // switches isCa off again this way. It is a plain function pointer, so the lambdas passed
        // in cannot capture anything.
        change(spec);
        return nbk_test::MakeCert(spec);
    };
    auto leafUnder = [](const TestCert* issuer, void (*change)(CertSpec&)) {
        CertSpec spec;
        spec.commonName = "below.nimbrook.test";
        spec.issuer = issuer;
        // These leaves share one name and the server's key, so cases differ only by the issuer and
        // by the change applied.
        spec.key = Pki(PkiCert::Server).key;
        change(spec);
        return nbk_test::MakeCert(spec);
    };
    // For cases where the fault lies with an issuer and the leaf itself is to be ordinary.
    auto asIs = [](CertSpec&) {};

    // A server certificate used as a CA: it carries CA:FALSE.
    std::unique_ptr<TestCert> underLeaf = leafUnder(&Pki(PkiCert::Server), asIs);
    // A v3 issuer without basic constraints is no CA either.
    std::unique_ptr<TestCert> noConstraints = issuerUnder("Nimbrook No Constraints", &root, [](CertSpec& spec) {
        spec.isCa = false;
        spec.basicConstraints = false;
        spec.usage = nbk_test::KeyUsage::None;
    });
    std::unique_ptr<TestCert> underNoConstraints = leafUnder(noConstraints.get(), asIs);
    // A CA that may not issue CAs, issuing one.
    std::unique_ptr<TestCert> pathZero =
        issuerUnder("Nimbrook Path Zero CA", &root, [](CertSpec& spec) { spec.pathLength = 0; });
    // A path length of 0 allows no further CA below, only end certificates. Here one CA stands
    // between the limited CA and the leaf, and 1 exceeds 0. The limit is broken by this
    // certificate, yet it only shows when a chain runs through it.
    std::unique_ptr<TestCert> belowPathZero = issuerUnder("Nimbrook Below Path Zero CA", pathZero.get(), asIs);
    std::unique_ptr<TestCert> underPathZero = leafUnder(belowPathZero.get(), asIs);
    // A CA whose key usage does not allow certificate signing.
    std::unique_ptr<TestCert> noCertSign =
        issuerUnder("Nimbrook No CertSign CA", &root, [](CertSpec& spec) { spec.caCertSign = false; });
    std::unique_ptr<TestCert> underNoCertSign = leafUnder(noCertSign.get(), asIs);
    // A self-signed non-CA certificate installed as a root, issuing.
    std::unique_ptr<TestCert> leafRoot = issuerUnder("Nimbrook Leaf As Root", nullptr, [](CertSpec& spec) {
        spec.isCa = false;
        spec.usage = nbk_test::KeyUsage::None;
    });
    // Being installed in ROOT makes the issuer trusted but does not make it a CA; the case expects
    // the CA checks to apply to the root element as well.
    std::unique_ptr<TestCert> underLeafRoot = leafUnder(leafRoot.get(), asIs);
    // An intermediate that has expired, a leaf not yet valid, and a leaf with
    // a critical extension the engine does not know.
    std::unique_ptr<TestCert> expiredCa = issuerUnder("Nimbrook Expired CA", &root, [](CertSpec& spec) {
        // Both limits are offsets in seconds from now: valid from 63,072,000 seconds ago, two
        // years of 365 days, until one day ago.
        spec.notBeforeSeconds = -2L * 365L * 86400L;
        spec.notAfterSeconds = -86400L;
    });
    std::unique_ptr<TestCert> underExpiredCa = leafUnder(expiredCa.get(), asIs);
    std::unique_ptr<TestCert> notYetValid =
        leafUnder(&intermediate, [](CertSpec& spec) { spec.notBeforeSeconds = 86400L; });
    // The standard for X.509 demands that a certificate be refused when it has a critical
    // extension the reader cannot process, so this must not pass as merely unknown.
    std::unique_ptr<TestCert> unknownCritical =
        leafUnder(&intermediate, [](CertSpec& spec) { spec.unknownCriticalExtension = true; });

    // The pointers borrow from the unique_ptrs above, which live until the test ends. No element
    // count is kept, because these cases are about the verdict alone.
    struct Case {
        const char* what;
        const TestCert* leaf;
        std::vector<const TestCert*> roots;
        std::vector<const TestCert*> intermediates;
        // Four cases expect two bits, since their issuer is no CA or may not sign certificates,
        // which also makes it unfit for its role. In the path length case both issuers are proper
        // CAs, so only the constraints bit is set.
        DWORD errors;
    } cases[] = {
        {"issuer is a server certificate", underLeaf.get(), {&root}, {&intermediate, &Pki(PkiCert::Server)},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {"issuer without basic constraints", underNoConstraints.get(), {&root}, {noConstraints.get()},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {"path length exceeded", underPathZero.get(), {&root}, {pathZero.get(), belowPathZero.get()},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
        {"issuer may not sign certificates", underNoCertSign.get(), {&root}, {noCertSign.get()},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {"non-CA root", underLeafRoot.get(), {leafRoot.get()}, {},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {"intermediate expired", underExpiredCa.get(), {&root}, {expiredCa.get()}, CERT_TRUST_IS_NOT_TIME_VALID},
        {"leaf not yet valid", notYetValid.get(), {&root}, {&intermediate}, CERT_TRUST_IS_NOT_TIME_VALID},
        {"unknown critical extension", unknownCritical.get(), {&root}, {&intermediate},
         CERT_TRUST_INVALID_EXTENSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (LPCWSTR name : {u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
        Install(u"ROOT", c.roots);
        Install(u"CA", c.intermediates);
        // No usage is requested, so a CERT_TRUST_IS_NOT_VALID_FOR_USAGE bit here can only come
        // from an issuer's role in the chain and not from the leaf's own list.
        ChainResult result = Build(c.leaf->der);
        ASSERT_TRUE(result.built);
        EXPECT_EQ(result.errors, c.errors);
    }
}

// An expired leaf is used on purpose: with one faulty element, the test can tell whether the error
// stays at index 0 or spreads to the issuers.
TEST_F(CertChain, ElementsRunFromTheLeafToTheRoot) {
    Install(u"ROOT", {&Pki(PkiCert::RootCa)});
    Install(u"CA", {&Pki(PkiCert::IntermediateCa)});
    ChainResult result = Build(Pki(PkiCert::ServerExpired).der);
    // Must stop the test on a mismatch, because index 2 is read further down.
    ASSERT_EQ(result.elements, 3u);
    EXPECT_EQ(result.names, (std::vector<std::u16string>{u"radius.nimbrook.test", u"Nimbrook Test Intermediate CA",
                                                         u"Nimbrook Test Root CA"}));
    EXPECT_EQ(result.elementErrors, (std::vector<DWORD>{CERT_TRUST_IS_NOT_TIME_VALID, 0, 0}));
    // Info bits are tested one at a time, so other bits the engine may set do not matter.
    EXPECT_TRUE(result.elementInfo[2] & CERT_TRUST_IS_SELF_SIGNED);
    EXPECT_FALSE(result.elementInfo[0] & CERT_TRUST_IS_SELF_SIGNED);
    EXPECT_TRUE(result.elementInfo[0] & CERT_TRUST_HAS_NAME_MATCH_ISSUER);
}

// Signatures verify with the digests the device's certificate checks know,
// MD5, SHA-1 and SHA-2; one over a digest it does not know (SHA-3) does not.
TEST_F(CertChain, SignaturesOverTheDigestsTheDeviceKnows) {
    Install(u"ROOT", {&Pki(PkiCert::RootCa)});
    struct Case {
        const char* name;
        const EVP_MD* digest;
        DWORD errors;
    } cases[] = {
        {"MD5", EVP_md5(), 0},
        {"SHA-1", EVP_sha1(), 0},
        {"SHA-224", EVP_sha224(), 0},
        {"SHA-256", EVP_sha256(), 0},
        {"SHA-384", EVP_sha384(), 0},
        {"SHA-512", EVP_sha512(), 0},
        {"SHA3-256", EVP_sha3_256(), CERT_TRUST_IS_NOT_SIGNATURE_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nbk_test::CertSpec spec;
        spec.issuer = &Pki(PkiCert::RootCa);
        spec.digest = c.digest;
        std::unique_ptr<TestCert> server = nbk_test::MakeCert(spec);
        ChainResult result = Build(server->der);
        ASSERT_TRUE(result.built);
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_EQ(result.elements, 2u);
    }
}

TEST_F(CertChain, TimeAndRequestedUsage) {
    Install(u"ROOT", {&Pki(PkiCert::RootCa)});
    Install(u"CA", {&Pki(PkiCert::IntermediateCa)});
    auto fileTime = [](long long unixSeconds) {
        // FILETIME counts ticks of 100 ns since 1601, and 11644473600 seconds lie between that
        // start and 1970. Unix second 0 therefore becomes 116444736000000000 ticks, which needs 64
        // bits.
        unsigned long long ticks = (unsigned long long)(unixSeconds + 11644473600LL) * 10000000ULL;
        // The low half comes first in FILETIME; the cast to DWORD simply drops the upper 32 bits.
        return FILETIME{(DWORD)ticks, (DWORD)(ticks >> 32)};
    };
    FILETIME now = fileTime((long long)time(nullptr));
    FILETIME inTwoYears = fileTime((long long)time(nullptr) + 2LL * 365 * 86400);
    FILETIME longAgo = fileTime((long long)time(nullptr) - 3LL * 365 * 86400);
    EXPECT_EQ(Build(Pki(PkiCert::Server).der, &now).errors, 0u);
    // Stores and leaf are the same as in the call before. Only the time handed to the engine
    // differs, so the verdict must follow that time and not the system clock.
    EXPECT_EQ(Build(Pki(PkiCert::Server).der, &inTwoYears).errors, (DWORD)CERT_TRUST_IS_NOT_TIME_VALID);
    EXPECT_EQ(Build(Pki(PkiCert::Server).der, &longAgo).errors, (DWORD)CERT_TRUST_IS_NOT_TIME_VALID);

    // Arrays rather than literals, because LPSTR points to writable characters.
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    char clientAuth[] = szOID_PKIX_KP_CLIENT_AUTH;
    EXPECT_EQ(Build(Pki(PkiCert::Server).der, nullptr, USAGE_MATCH_TYPE_AND, {serverAuth}).errors, 0u);
    // The server certificate lists server authentication only. AND needs both usages and fails;
    // OR, with the same two, is satisfied by the first.
    EXPECT_EQ(Build(Pki(PkiCert::Server).der, nullptr, USAGE_MATCH_TYPE_AND, {serverAuth, clientAuth}).errors,
              (DWORD)CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    EXPECT_EQ(Build(Pki(PkiCert::Server).der, nullptr, USAGE_MATCH_TYPE_OR, {serverAuth, clientAuth}).errors, 0u);
    EXPECT_EQ(Build(Pki(PkiCert::ServerNoEku).der, nullptr, USAGE_MATCH_TYPE_AND, {clientAuth}).errors, 0u)
        << "no extension: good for every usage";
}

TEST_F(CertChain, RefusedCallsAndTestControls) {
    Install(u"ROOT", {&Pki(PkiCert::RootCa)});
    PCCERT_CONTEXT leaf = CertCreateCertificateContext(kEncoding, Pki(PkiCert::ServerByRoot).der.data(),
                                                       (DWORD)Pki(PkiCert::ServerByRoot).der.size());
    CERT_CHAIN_PARA parameters = {};
    parameters.cbSize = sizeof(parameters);
    // A non-null junk value, never followed, so that the null found after the refused call must
    // have been written by the function.
    PCCERT_CHAIN_CONTEXT chain = (PCCERT_CHAIN_CONTEXT)1;
    // From here each refused call has one wrong argument and is otherwise valid, so a refusal can
    // be put down to that argument.
    EXPECT_FALSE(CertGetCertificateChain((HCERTCHAINENGINE)5, leaf, nullptr, nullptr, &parameters, 0, nullptr, &chain));
    EXPECT_EQ(chain, nullptr) << "output cleared first";
    EXPECT_FALSE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, nullptr, nullptr, 0, nullptr, &chain));
    EXPECT_FALSE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, nullptr, nullptr, nullptr, &parameters, 0, nullptr, &chain));
    parameters.cbSize = 4;
    EXPECT_FALSE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, nullptr, &parameters, 0, nullptr, &chain));
    // Has to be put back, or the calls below would be refused for their size and not for the
    // reason under test.
    parameters.cbSize = sizeof(parameters);

    // The fault is used up by one call: the call after the next control succeeds without
    // NbkClearFaults.
    NbkFailNext("CertGetCertificateChain", ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_FALSE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, nullptr, &parameters, 0, nullptr, &chain));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);

    // This leaf directly under an installed root gets a verdict of 0 on its own, so the status
    // read back must be exactly the added bit.
    NbkCertSetExtraChainErrors(CERT_TRUST_IS_OFFLINE_REVOCATION);
    // Extra error bits change the verdict, not the return value. The ASSERT protects the read
    // through chain on the next line.
    ASSERT_TRUE(CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf, nullptr, nullptr, &parameters, 0, nullptr, &chain));
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, (DWORD)CERT_TRUST_IS_OFFLINE_REVOCATION);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(leaf);
}

}  // namespace
