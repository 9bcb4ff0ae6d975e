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
#include "support/trust_deployments.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

using nbk_trust_test::Deployment;
using nbk_trust_test::Standard;

// A certificate the server sent that does not decode.
const TestCert& Undecodable(size_t size) {
    // Deployments keep pointers to these certificates, so both objects are static and outlive any
    // one test. Sizes above 200 share one object and the rest share the other, and the first call
    // for an object fixes its length: after Undecodable(400), Undecodable(300) would still return
    // 400 bytes.
    static TestCert large, small;
    TestCert& c = size > 200 ? large : small;
    if (c.der.empty()) c.der.assign(size, 0x30);
    return c;
}

// Each test describes a deployment and passes it to Run, which rebuilds the session, profile and
// output and calls ValidateServer directly, with no TLS exchange. The members stay readable until
// the next Run, so the assertions look at the last call only.
class ValidateServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NbkClearFaults();
        NbkCertSetExtraChainErrors(0);
        session_ = std::make_unique<EapSession>();
        profile_ = std::make_unique<ProfileData>();
        // Baseline for TearDown: every test in this fixture also checks that certificate contexts
        // were released, on the refusal paths and the injected failures as well.
        contextsBefore_ = NbkCertLiveContextCount();
    }
    void TearDown() override {
        NbkClearFaults();
        EXPECT_EQ(NbkCertLiveContextCount(), contextsBefore_) << "validation left a certificate context behind";
    }

    // Returns what ValidateServer returned. A result of 0 covers both an accepted server and a
    // question to the user, so callers need AskedUser to tell them apart. Run clears no faults
    // itself, which lets a test arm one just before calling it.
    DWORD Run(const Deployment& d) {
        nbk_trust_test::InstallDeviceStores(d);
        *session_ = EapSession{};
        *profile_ = ProfileData{};
        // Has to follow the reset above, which replaces the whole record and with it the profile
        // pointer.
        session_->Profile = profile_.get();
        session_->State = TTLS_HELLO_SENT;
        session_->ServerCertificateCount = (DWORD)d.chain.size();
        // Certificates keep the order in which they were sent: index 0 is the server's own and the
        // last index is the one the trusted-CA step judges.
        for (size_t i = 0; i < d.chain.size(); ++i) {
            const std::vector<uint8_t>& der = d.chain[i]->der;
            EXPECT_LE(der.size(), (size_t)MAX_CERTIFICATE_SIZE);
            std::memcpy(session_->ServerCertificates[i], der.data(), der.size());
            session_->ServerCertificateLengths[i] = (DWORD)der.size();
        }
        nbk_trust_test::ApplyToProfile(d, profile_.get());
        // A fresh output for each run keeps a question raised by an earlier run from showing up in
        // AskedUser.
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
    std::vector<nbk_trust_test::Case> cases = nbk_trust_test::ServersThatEndWithoutAsking();
    {
        // OpenSSL's server cannot send these; the session record can hold them.
        Deployment d = Standard();
        d.chain[0] = &Undecodable(400);
        // Prompting is on, yet a refusal is expected: a server certificate that cannot be decoded
        // never becomes a question. The next case turns prompting off because a broken last
        // certificate would otherwise be put to the user.
        d.prompt = 1;
        cases.push_back({"server's own certificate does not decode", d, ERROR_NOT_ENOUGH_MEMORY});
        d.chain[0] = &Pki(PkiCert::Server);
        d.chain[1] = &Undecodable(400);
        d.prompt = 0;
        cases.push_back({"last certificate does not decode", d, ERROR_NOT_ENOUGH_MEMORY});
    }
    for (const nbk_trust_test::Case& c : cases) {
        EXPECT_EQ(Run(c.deployment), c.expected) << c.what;
        EXPECT_FALSE(AskedUser()) << c.what;
        // ValidateServer reports through its result and the output; it does not move the state
        // itself, whether it accepts or refuses.
        EXPECT_EQ(session_->State, (DWORD)TTLS_HELLO_SENT) << c.what;
        EXPECT_EQ(output_.Action, EAPACTION_NoAction) << c.what;
        if (c.expected != 0) {
            EXPECT_EQ(session_->RefusalAlert, nbk_trust_test::ExpectedAlert(c)) << c.what;
        }
    }
}

// A sent link the chain engine verified on a chain without error is not
// verified again: a signature check that would fail now changes nothing.
// Where the engine's chain failed, or does not run through the sent link,
// the trusted-CA step verifies that link itself.
TEST_F(ValidateServerTest, EachSentLinkIsVerifiedOnce) {
    struct Case {
        const char* what;
        Deployment deployment;
        DWORD expected;  // with a signature check that fails
        DWORD unfaulted;
    };
    std::vector<Case> cases;
    cases.push_back({"trusted chain", Standard(), 0, 0});
    Deployment rootSent = Standard();
    rootSent.chain.push_back(&Pki(PkiCert::RootCa));
    rootSent.trusted = {&Pki(PkiCert::RootCa)};
    cases.push_back({"root sent too, the profile trusts the root", rootSent, 0, 0});
    Deployment rootTrusted = Standard();
    rootTrusted.trusted = {&Pki(PkiCert::RootCa)};
    cases.push_back({"the profile trusts the root the server did not send: the engine's chain reached it", rootTrusted,
                     0, 0});
    // Two steps fail here when the fault is armed, and the differing results show which one is
    // reported: the bad link's ERROR_INVALID_DOMAINNAME takes the place of the chain's
    // SEC_E_UNTRUSTED_ROOT.
    Deployment noRoot = Standard();
    noRoot.roots = {};
    cases.push_back({"root not on the device: the link is verified by the trusted-CA step", noRoot,
                     ERROR_INVALID_DOMAINNAME, (DWORD)SEC_E_UNTRUSTED_ROOT});
    // The sent root did not sign this server certificate, so the link fails with or without the
    // fault and both columns agree. Having both roots on the device lets the engine build a good
    // chain that bypasses the sent root, so trusting that root must not be enough.
    Deployment impostor = Standard();
    impostor.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::RootCa)};
    impostor.trusted = {&Pki(PkiCert::RootCa)};
    impostor.roots = {&Pki(PkiCert::RootCa), &Pki(PkiCert::UnknownCa)};
    cases.push_back({"impostor: the engine's chain leaves out the sent link", impostor, ERROR_INVALID_DOMAINNAME,
                     ERROR_INVALID_DOMAINNAME});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkFailNext("CryptVerifyCertificateSignatureEx", (DWORD)NTE_BAD_SIGNATURE, 0);
        EXPECT_EQ(Run(c.deployment), c.expected);
        // Where the link is not verified again the armed fault is never used up, so it must be
        // dropped before the second run.
        NbkClearFaults();
        EXPECT_EQ(Run(c.deployment), c.unfaulted) << "without the fault";
    }
}

// Each deployment has one failing check and prompt set to 1. The failure code is then replaced by
// 0 together with a request for the interactive UI.
TEST_F(ValidateServerTest, AFailedCheckBecomesAQuestionWhenTheProfileAllows) {
    struct Case {
        const char* what;
        Deployment deployment;
    };
    std::vector<Case> cases;
    Deployment untrusted = Standard();
    untrusted.trusted = {};
    untrusted.prompt = 1;
    untrusted.verifyInstalled = 1;
    // Differs from the standard deployment's 1, so the comparison with the session's copy below is
    // made with both values.
    untrusted.verifyUsage = 0;
    cases.push_back({"last certificate not trusted", untrusted});
    Deployment noRoot = Standard();
    noRoot.roots = {};
    noRoot.prompt = 1;
    cases.push_back({"root not on the device", noRoot});
    Deployment wrongUsage = Standard();
    wrongUsage.chain[0] = &Pki(PkiCert::ServerClientAuthOnly);
    wrongUsage.prompt = 1;
    cases.push_back({"wrong usage", wrongUsage});
    Deployment lastBroken = Standard();
    lastBroken.chain[1] = &Undecodable(100);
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
        EXPECT_EQ(session_->State, (DWORD)TTLS_HELLO_SENT) << "the exchange's dispatch moves to TTLS_WAIT_USER";
        EXPECT_EQ(session_->VerifyServerKeyUsage, c.deployment.verifyUsage);
        EXPECT_EQ(session_->VerifyInstalledServerCertificate, c.deployment.verifyInstalled);
    }
}

// The same deployment runs twice and only the window differs: PENDING and no question while it
// exists, then the usual question once it is destroyed.
TEST_F(ValidateServerTest, AnOpenDecisionWindowDropsThePacket) {
    Deployment s = Standard();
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
    Deployment s = Standard();
    // The default container is missing: made anew, validation goes on.
    HCRYPTPROV deleted = 0;
    // A null container name means the default one. Deleting it leaves no handle to release.
    CryptAcquireContextW(&deleted, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    EXPECT_EQ(Run(s), 0u);
    // No context at all: the step fails with 6000, which the user may overrule.
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_BAD_KEYSET, 0);
    // Two faults are needed: the first makes the container look missing, the second fails the
    // attempt to create it. NTE_BAD_PROVIDER below needs only one, since that error is not
    // followed by a second attempt.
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
