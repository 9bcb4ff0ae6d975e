// The validation step on a session holding the certificates a server sent:
// the order of the checks, which failures become a question to the user, and
// the interactive-UI request itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "method/validate_server.h"
#include "platform/cert_store_admin.h"
#include "platform/hooks.h"
#include "support/test_pki.h"
#include "tests/trust_test_certificates.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void Install(LPCWSTR store, const std::vector<uint8_t>& der) {
    ASSERT_EQ(NbkCertAddEncodedToSystemStore(store, der.data(), (DWORD)der.size(), nullptr), 0u);
}

struct Deployment {
    std::vector<std::vector<uint8_t>> sent;
    std::vector<const TestCert*> trusted;  // the profile's trusted CAs
    std::vector<const TestCert*> roots;
    std::vector<const TestCert*> intermediates;
    std::vector<const TestCert*> installed;  // "MY"
    DWORD verifyInstalled = 0;
    DWORD verifyUsage = 1;
    DWORD verifyName = 1;
    const char16_t* serverName = u"nimbrook.test";
    DWORD prompt = 0;
};

// The deployment every case starts from: a server under the intermediate,
// root and intermediate on the device, the intermediate trusted by the
// profile (it is the last certificate the server sends).
Deployment GoodDeployment() {
    Deployment s;
    s.sent = {Pki(PkiCert::Server).der, Pki(PkiCert::IntermediateCa).der};
    s.trusted = {&Pki(PkiCert::IntermediateCa)};
    s.roots = {&Pki(PkiCert::RootCa)};
    s.intermediates = {&Pki(PkiCert::IntermediateCa)};
    return s;
}

class ValidateServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NbkClearFaults();
        NbkCertSetExtraChainErrors(0);
        session_ = std::make_unique<EapSession>();
        profile_ = std::make_unique<ProfileData>();
        contextsBefore_ = NbkCertLiveContextCount();
    }
    void TearDown() override {
        NbkClearFaults();
        EXPECT_EQ(NbkCertLiveContextCount(), contextsBefore_) << "validation left a certificate context behind";
    }

    DWORD Run(const Deployment& s) {
        for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) EXPECT_EQ(NbkCertClearSystemStore(name), 0u);
        for (const TestCert* c : s.roots) Install(u"ROOT", c->der);
        for (const TestCert* c : s.intermediates) Install(u"CA", c->der);
        for (const TestCert* c : s.installed) Install(u"MY", c->der);
        *session_ = EapSession{};
        *profile_ = ProfileData{};
        session_->Profile = profile_.get();
        session_->State = TTLS_HELLO_SENT;
        session_->ServerCertificateCount = (DWORD)s.sent.size();
        for (size_t i = 0; i < s.sent.size(); ++i) {
            EXPECT_LE(s.sent[i].size(), (size_t)MAX_CERTIFICATE_SIZE);
            std::memcpy(session_->ServerCertificates[i], s.sent[i].data(), s.sent[i].size());
            session_->ServerCertificateLengths[i] = (DWORD)s.sent[i].size();
        }
        profile_->VerifyServerCertificate = 1;
        profile_->VerifyInstalledServerCertificate = s.verifyInstalled;
        profile_->VerifyServerKeyUsage = s.verifyUsage;
        profile_->VerifyServerName = s.verifyName;
        profile_->PromptUnknownServer = s.prompt;
        std::u16string name = s.serverName;
        name.copy(profile_->ServerName, name.size());
        profile_->TrustedCaCount = (DWORD)s.trusted.size();
        for (size_t i = 0; i < s.trusted.size(); ++i) {
            nbk_trust_test::Thumbprint(s.trusted[i]->der, profile_->TrustedCaHashes[i]);
        }
        output_ = PPP_EAP_OUTPUT{};
        output_.dwSizeInBytes = sizeof(output_);
        return ValidateServer(session_.get(), &output_);
    }

    bool AskedUser() const { return output_.fInvokeInteractiveUI == TRUE; }

    std::unique_ptr<EapSession> session_;
    std::unique_ptr<ProfileData> profile_;
    PPP_EAP_OUTPUT output_{};
    DWORD contextsBefore_ = 0;
};

TEST_F(ValidateServerTest, EachServerEndsAsItShould) {
    std::vector<uint8_t> garbage(400, 0x30);
    struct Case {
        const char* what;
        Deployment deployment;
        DWORD expected;
    };
    std::vector<Case> cases;
    cases.push_back({"trusted chain", GoodDeployment(), 0});
    {
        Deployment s = GoodDeployment();
        s.sent.push_back(Pki(PkiCert::RootCa).der);
        s.trusted = {&Pki(PkiCert::RootCa)};
        cases.push_back({"chain up to a trusted root", s, 0});
    }
    {
        Deployment s = GoodDeployment();
        s.trusted = {};
        cases.push_back({"last certificate not trusted", s, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment s = GoodDeployment();
        s.roots = {};
        cases.push_back({"root not on the device", s, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment s = GoodDeployment();
        s.intermediates = {};
        cases.push_back({"intermediate sent but unknown to the device", s, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment s = GoodDeployment();
        s.sent[0] = Pki(PkiCert::ServerExpired).der;
        cases.push_back({"expired", s, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment s = GoodDeployment();
        s.sent[0] = Pki(PkiCert::ServerClientAuthOnly).der;
        cases.push_back({"client authentication only", s, (DWORD)CERT_E_WRONG_USAGE});
        s.verifyUsage = 0;
        cases.push_back({"client authentication only, usage not checked", s, 0});
    }
    {
        Deployment s = GoodDeployment();
        s.sent[0] = Pki(PkiCert::ServerNoEku).der;
        cases.push_back({"no usage extension", s, (DWORD)CERT_E_WRONG_USAGE});
    }
    {
        Deployment s = GoodDeployment();
        s.verifyInstalled = 1;
        cases.push_back({"must be installed and is not", s, ERROR_NO_DATA});
        s.installed = {&Pki(PkiCert::Server)};
        cases.push_back({"must be installed and is", s, 0});
    }
    {
        Deployment s = GoodDeployment();
        s.sent = {Pki(PkiCert::ServerByRoot).der};
        s.trusted = {&Pki(PkiCert::ServerByRoot)};
        cases.push_back({"single certificate not installed", s, ERROR_NO_DATA});
        s.installed = {&Pki(PkiCert::ServerByRoot)};
        cases.push_back({"single certificate installed", s, 0});
    }
    {
        Deployment s = GoodDeployment();
        s.serverName = u"other.test";
        cases.push_back({"other name", s, ERROR_INVALID_DOMAINNAME});
        s.serverName = u"other.test";
        s.verifyName = 0;
        cases.push_back({"other name, name not checked", s, 0});
    }
    {
        // The device trusts the impostor's CA, the profile does not: only the
        // link between the sent certificates tells them apart.
        Deployment s = GoodDeployment();
        s.sent = {Pki(PkiCert::ServerUnknownCa).der, Pki(PkiCert::RootCa).der};
        s.trusted = {&Pki(PkiCert::RootCa)};
        s.roots = {&Pki(PkiCert::RootCa), &Pki(PkiCert::UnknownCa)};
        cases.push_back({"impostor with a copy of the trusted root", s, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment s = GoodDeployment();
        s.sent[0] = nbk_trust_test::BadNameServer().der;
        cases.push_back({"impostor whose name only ends like the server's", s, ERROR_INVALID_DOMAINNAME});
        s.serverName = u"badnimbrook.test";
        cases.push_back({"that name asked for", s, 0});
    }
    {
        Deployment s = GoodDeployment();
        s.sent = {};
        cases.push_back({"no certificate at all", s, ERROR_NOT_ENOUGH_MEMORY});
        s.prompt = 1;
        cases.push_back({"no certificate at all, prompting", s, ERROR_NOT_ENOUGH_MEMORY});
    }
    {
        Deployment s = GoodDeployment();
        s.sent[0] = garbage;
        s.prompt = 1;
        cases.push_back({"server's own certificate does not decode", s, ERROR_NOT_ENOUGH_MEMORY});
        s.sent[0] = Pki(PkiCert::Server).der;
        s.sent[1] = garbage;
        s.prompt = 0;
        cases.push_back({"last certificate does not decode", s, ERROR_NOT_ENOUGH_MEMORY});
    }
    {
        Deployment s = GoodDeployment();
        s.prompt = 1;
        s.serverName = u"other.test";
        cases.push_back({"wrong name is never the user's decision", s, ERROR_INVALID_DOMAINNAME});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.deployment), c.expected) << c.what;
        EXPECT_FALSE(AskedUser()) << c.what;
        EXPECT_EQ(session_->State, (DWORD)TTLS_HELLO_SENT) << c.what;
        EXPECT_EQ(output_.Action, EAPACTION_NoAction) << c.what;
    }
}

TEST_F(ValidateServerTest, AFailedCheckBecomesAQuestionWhenTheProfileAllows) {
    struct Case {
        const char* what;
        Deployment deployment;
    };
    std::vector<Case> cases;
    Deployment untrusted = GoodDeployment();
    untrusted.trusted = {};
    untrusted.prompt = 1;
    untrusted.verifyInstalled = 1;
    untrusted.verifyUsage = 0;
    cases.push_back({"last certificate not trusted", untrusted});
    Deployment noRoot = GoodDeployment();
    noRoot.roots = {};
    noRoot.prompt = 1;
    cases.push_back({"root not on the device", noRoot});
    Deployment wrongUsage = GoodDeployment();
    wrongUsage.sent[0] = Pki(PkiCert::ServerClientAuthOnly).der;
    wrongUsage.prompt = 1;
    cases.push_back({"wrong usage", wrongUsage});
    Deployment lastBroken = GoodDeployment();
    lastBroken.sent[1] = std::vector<uint8_t>(100, 0x30);
    lastBroken.prompt = 1;
    cases.push_back({"last certificate does not decode", lastBroken});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Run(c.deployment), 0u);
        EXPECT_TRUE(AskedUser());
        EXPECT_EQ(output_.Action, EAPACTION_NoAction);
        EXPECT_EQ(output_.pUIContextData, (PBYTE)session_.get()) << "the whole session record is the context";
        EXPECT_EQ(output_.dwSizeOfUIContextData, (DWORD)sizeof(EapSession));
        EXPECT_EQ(session_->UiRequest, 0x20);
        EXPECT_EQ(session_->State, (DWORD)TTLS_WAIT_USER);
        EXPECT_EQ(session_->VerifyServerKeyUsage, c.deployment.verifyUsage);
        EXPECT_EQ(session_->VerifyInstalledServerCertificate, c.deployment.verifyInstalled);
    }
}

TEST_F(ValidateServerTest, AnOpenDecisionWindowDropsThePacket) {
    Deployment s = GoodDeployment();
    s.trusted = {};
    s.prompt = 1;
    HWND window = CreateWindowExW(0, u"Dialog", u"Nimbrook Unknown Server", 0, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Run(s), (DWORD)PENDING);
    EXPECT_FALSE(AskedUser());
    EXPECT_EQ(session_->State, (DWORD)TTLS_HELLO_SENT);
    DestroyWindow(window);
    EXPECT_EQ(Run(s), 0u);
    EXPECT_TRUE(AskedUser());
}

TEST_F(ValidateServerTest, ProviderContextForTheTrustedCaStep) {
    Deployment s = GoodDeployment();
    // The default container is missing: made anew, validation goes on.
    HCRYPTPROV deleted = 0;
    CryptAcquireContextW(&deleted, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    EXPECT_EQ(Run(s), 0u);
    // No context at all: the step fails with 6000, which the user may overrule.
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_BAD_KEYSET, 0);
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_BAD_KEYSET, 0);
    EXPECT_EQ(Run(s), (DWORD)ERROR_ENCRYPTION_FAILED);
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_BAD_PROVIDER, 0);
    EXPECT_EQ(Run(s), (DWORD)ERROR_ENCRYPTION_FAILED);
    s.prompt = 1;
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_BAD_PROVIDER, 0);
    EXPECT_EQ(Run(s), 0u);
    EXPECT_TRUE(AskedUser());
    // A failed SHA-1 is the step's result.
    s.prompt = 0;
    NbkFailNext("CryptCreateHash", (DWORD)NTE_NO_MEMORY, 0);
    EXPECT_NE(Run(s), 0u);
}

}  // namespace
