// The command line's verdict on a refused server, against certificates made
// for the test and the device's stores: each line says the real reason of its
// case, and its advice is true there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/command_connect_diagnosis.h"
#include "platform/cert_reader.h"
#include "platform/cert_store_admin.h"
#include "profile/profile_store.h"
#include "support/test_pki.h"
#include "support/trust_deployments.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;
using nbk_trust_test::Deployment;

std::vector<std::vector<uint8_t>> Sent(const Deployment& d) {
    std::vector<std::vector<uint8_t>> sent;
    for (const TestCert* c : d.chain) sent.push_back(c->der);
    return sent;
}

NbkCertNames NamesOf(const TestCert& c) {
    NbkCertNames names{};
    EXPECT_EQ(NbkCertReadNames(c.der.data(), (DWORD)c.der.size(), &names), 0u);
    return names;
}

const TestCert& NotYetValidServer() {
    static std::unique_ptr<TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.issuer = &Pki(PkiCert::IntermediateCa);
        spec.notBeforeSeconds = 30L * 86400L;
        spec.notAfterSeconds = 60L * 86400L;
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

class ConnectDiagnosis : public ::testing::Test {
protected:
    void TearDown() override { NbkCertSetExtraChainErrors(0); }
};

TEST_F(ConnectDiagnosis, ChainVerdictNamesTheLinkAndTheReason) {
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    const std::string cannotAdd = "nimbrook cert add";
    struct Case {
        const char* what;
        Deployment deployment;
        std::vector<std::string> says;
        std::vector<std::string> saysNot;
    };
    std::vector<Case> cases;
    {
        Deployment d = nbk_trust_test::Standard();
        d.intermediates = {};
        cases.push_back({"clean: the intermediate only sent", d, {}, {}});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.chain[0] = &Pki(PkiCert::ServerExpired);
        NbkCertNames names = NamesOf(*d.chain[0]);
        cases.push_back({"expired", d,
                         {"'radius.nimbrook.test' expired on " + std::string(names.NotAfter),
                          "valid from " + std::string(names.NotBefore)},
                         {cannotAdd, "not valid before"}});
        d.chain[0] = &NotYetValidServer();
        names = NamesOf(*d.chain[0]);
        cases.push_back({"not yet valid", d,
                         {"'radius.nimbrook.test' is not valid before " + std::string(names.NotBefore)},
                         {cannotAdd, "expired"}});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.chain = {&Pki(PkiCert::Server)};
        d.intermediates = {};
        cases.push_back({"issuer neither sent nor on the device", d,
                         {"the issuer '" + intermediate.name + "' of 'radius.nimbrook.test' was not sent and is not on "
                          "the device: add it with 'nimbrook cert add ROOT FILE' (a root CA) or 'nimbrook cert add CA "
                          "FILE' (an intermediate)"},
                         {"expired", "was sent"}});
        d.chain = {&Pki(PkiCert::Server), &intermediate};
        d.roots = {};
        cases.push_back({"the root neither sent nor on the device", d,
                         {"the issuer '" + root.name + "' of '" + intermediate.name + "' was not sent"},
                         {"radius.nimbrook.test"}});
        d.chain.push_back(&root);
        cases.push_back({"the root sent, not in ROOT", d,
                         {"the root '" + root.name + "' was sent but is not in the device's ROOT store"},
                         {"was not sent"}});
    }
    {
        // Named like the trusted root, another key: by name the chain leads
        // there, by signature not.
        Deployment d = nbk_trust_test::Standard();
        d.chain = {&nbk_trust_test::ServerOfRootNameImpostor()};
        d.intermediates = {};
        cases.push_back({"an issuer of that name, another key", d,
                         {"'radius.nimbrook.test' names '" + root.name +
                          "' as its issuer, but no certificate of that name sent or on the device signed it"},
                         {cannotAdd, "was not sent"}});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.extraChainErrors = CERT_TRUST_IS_REVOKED;
        cases.push_back({"revoked", d, {"a certificate of the chain is revoked"}, {cannotAdd}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nbk_trust_test::InstallDeviceStores(c.deployment);
        std::string verdict = DiagnoseChain(Sent(c.deployment));
        if (c.says.empty()) EXPECT_EQ(verdict, "");
        for (const std::string& part : c.says) EXPECT_NE(verdict.find(part), std::string::npos) << verdict;
        for (const std::string& part : c.saysNot) EXPECT_EQ(verdict.find(part), std::string::npos) << verdict;
    }
}

// The verdict on 1212 follows the module: a CA anywhere on the verified path,
// names from the subjectAltName by the module's own rule.
TEST_F(ConnectDiagnosis, TrustedCaAndNameVerdictsFollowTheModulesRules) {
    const std::u16string profileName = u"diagnosed";
    struct Case {
        const char* what;
        Deployment deployment;
        std::string says;
    };
    std::vector<Case> cases;
    {
        Deployment d = nbk_trust_test::Standard();
        d.trusted = {};
        cases.push_back({"nothing trusted", d,
                         "trusted-CA check: no trusted CA among 'Nimbrook Test Intermediate CA', 'Nimbrook Test Root "
                         "CA'; profile 'diagnosed' trusts 0 CAs"});
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::RootCa)};
        d.trusted = {&Pki(PkiCert::RootCa)};
        cases.push_back({"a copy of the trusted root sent by another server", d,
                         "the certificates the server sent are not signed down from it"});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.chain[0] = &nbk_trust_test::AlternativeNameServer();
        d.serverName = u"something-else.example";
        cases.push_back({"the CN beside a DNS name", d,
                         "server name check: certificate is for radius.test.invalid, profile 'diagnosed' expects "
                         "something-else.example"});
        d.serverName = u"dius.test.invalid";
        cases.push_back({"a tail that is not whole labels", d, "expects dius.test.invalid (the whole name, or a tail"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nbk_trust_test::InstallDeviceStores(c.deployment);
        ProfileData profile;
        SetProfileDefaults(&profile);
        nbk_trust_test::ApplyToProfile(c.deployment, &profile);
        ASSERT_EQ(SaveProfile(profileName.c_str(), nullptr, &profile), 0u);
        AuthenticationOutcome outcome{};  // what a run that reached the server's certificates leaves
        outcome.ResultCode = ERROR_INVALID_DOMAINNAME;
        outcome.ProfileName = "diagnosed";
        outcome.ServerCertificates = Sent(c.deployment);
        std::string verdict = DiagnoseServerRefusal(outcome);
        EXPECT_NE(verdict.find(c.says), std::string::npos) << verdict;
    }
}

}  // namespace
