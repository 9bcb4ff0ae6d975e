/*
 * Builds the table of server trust cases and puts a case's certificates and settings in place for
 * a test. Cases start from a copy of Standard(), change a few fields and are pushed with the code
 * validation should end with; ExpectedAlert derives the alert from that code unless the case names
 * one. InstallDeviceStores fills the system stores while ApplyToProfile writes what the profile
 * trusts, so device trust and profile trust vary independently. The special certificates are built
 * on first use and kept in function statics, so the bare pointers held by the cases stay valid.
 */
#include "support/trust_deployments.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "platform/cert_store_admin.h"
#include "tls/tls_wire.h"

namespace nbk_trust_test {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

// The same intermediate plays three parts here: sent in the chain, listed by the profile and held
// in the CA store. A case can drop it from one list and leave the others, which isolates a single
// condition.
Deployment Standard() {
    Deployment d;
    d.chain = {&Pki(PkiCert::Server), &Pki(PkiCert::IntermediateCa)};
    d.trusted = {&Pki(PkiCert::IntermediateCa)};
    d.roots = {&Pki(PkiCert::RootCa)};
    d.intermediates = {&Pki(PkiCert::IntermediateCa)};
    return d;
}

// Pushing copies `d`, so a block can go on changing the same deployment afterwards. Later cases in
// a block inherit every earlier change that was not undone, so the order of lines inside a block
// matters. A case pushed with three values keeps alert -1.
std::vector<Case> ServersThatEndWithoutAsking() {
    std::vector<Case> cases;
    cases.push_back({"trusted chain", Standard(), 0});
    {
        Deployment d = Standard();
        d.chain.push_back(&Pki(PkiCert::RootCa));
        d.trusted = {&Pki(PkiCert::RootCa)};
        cases.push_back({"chain up to a trusted root", d, 0});
    }
    {
        Deployment d = Standard();
        // The device could still build a path to its own root; only the profile's list is empty.
        // That refusal has its own code, distinct from the one for a missing device root.
        d.trusted = {};
        cases.push_back({"last certificate not trusted", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        d.roots = {};
        cases.push_back({"root not on the device", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment d = Standard();
        // With the CA store empty, the path from the server to the root can only be joined by the
        // intermediate in the sent chain.
        d.intermediates = {};
        cases.push_back({"intermediate sent but unknown to the device", d, 0});
        d.roots = {};
        cases.push_back({"intermediate sent, root nowhere", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        // The usual deployment: the root on the device and in the profile,
        // the intermediate only sent.
        Deployment d = Standard();
        d.trusted = {&Pki(PkiCert::RootCa)};
        d.intermediates = {};
        cases.push_back({"trusted root on the device, intermediate only sent", d, 0});
        d.chain.push_back(&Pki(PkiCert::RootCa));
        d.trusted = {&Pki(PkiCert::IntermediateCa)};
        cases.push_back({"root sent too, the profile trusts the intermediate", d, 0});
        d.trusted = {&Pki(PkiCert::RootCa)};
        cases.push_back({"root sent too, the profile trusts the root", d, 0});
        // Nothing becomes trusted by being sent: the anchor is the device's.
        d.roots = {};
        cases.push_back({"root sent but not on the device", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
        d.roots = {&Pki(PkiCert::RootCa)};
        // The list now names the leaf, not a CA above it, and with a longer chain that is refused.
        // The single certificate case further down lists the leaf too and is accepted once it is
        // installed.
        d.trusted = {&Pki(PkiCert::Server)};
        cases.push_back({"the profile trusts only the server's own certificate", d, ERROR_INVALID_DOMAINNAME});
        // The trusted intermediate must have signed what is below it.
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::IntermediateCa), &Pki(PkiCert::RootCa)};
        d.trusted = {&Pki(PkiCert::IntermediateCa)};
        cases.push_back({"trusted intermediate sent above a server it did not sign", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::UnknownCa)};
        // Neither the profile nor the device knows UnknownCa at this point, and the profile's code
        // is the one expected. Only after the next line adds it to the profile does the missing
        // device root show.
        cases.push_back({"unknown CA, not in the profile", d, ERROR_INVALID_DOMAINNAME});
        d.trusted = {&Pki(PkiCert::UnknownCa)};
        cases.push_back({"unknown CA trusted by the profile only", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &Pki(PkiCert::ServerExpired);
        // An expired certificate shares its code with a missing root, from which ExpectedAlert
        // would derive unknown_ca, so the alert is given explicitly.
        cases.push_back({"expired", d, (DWORD)SEC_E_UNTRUSTED_ROOT, TLS_ALERT_CERTIFICATE_EXPIRED});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &Pki(PkiCert::ServerClientAuthOnly);
        cases.push_back({"client authentication only", d, (DWORD)CERT_E_WRONG_USAGE});
        d.verifyUsage = 0;
        cases.push_back({"client authentication only, usage not checked", d, 0});
        d.chain[0] = &Pki(PkiCert::ServerNoEku);
        d.verifyUsage = 1;
        // With the check on, a certificate that lacks the extension is refused just like one with
        // the wrong usage; absence does not mean "any usage".
        cases.push_back({"no usage extension", d, (DWORD)CERT_E_WRONG_USAGE});
    }
    {
        Deployment d = Standard();
        d.verifyInstalled = 1;
        cases.push_back({"must be installed and is not", d, ERROR_NO_DATA});
        d.installed = {&Pki(PkiCert::Server)};
        cases.push_back({"must be installed and is", d, 0});
    }
    {
        Deployment d = Standard();
        // verifyInstalled stays 0 in this block: a certificate sent alone has to be in MY even
        // when the profile does not ask for that.
        d.chain = {&Pki(PkiCert::ServerByRoot)};
        d.trusted = {&Pki(PkiCert::ServerByRoot)};
        cases.push_back({"single certificate not installed", d, ERROR_NO_DATA});
        d.installed = {&Pki(PkiCert::ServerByRoot)};
        cases.push_back({"single certificate installed in MY", d, 0});
    }
    {
        Deployment d = Standard();
        d.serverName = u"other.test";
        // The code is the same as for an untrusted CA, so only the alert, bad_certificate instead
        // of unknown_ca, shows that the name was the reason.
        cases.push_back({"other name", d, ERROR_INVALID_DOMAINNAME, TLS_ALERT_BAD_CERTIFICATE});
        d.prompt = 1;
        cases.push_back({"a wrong name is never the user's decision", d, ERROR_INVALID_DOMAINNAME,
                         TLS_ALERT_BAD_CERTIFICATE});
        d.prompt = 0;
        d.verifyName = 0;
        cases.push_back({"other name, name not checked", d, 0});
    }
    {
        Deployment d = Standard();
        // The chain errors are bits. Offline revocation is tolerated alone, but it must not hide
        // another bit that is set beside it, as the second case shows.
        d.extraChainErrors = CERT_TRUST_IS_OFFLINE_REVOCATION;
        cases.push_back({"offline revocation alone", d, 0});
        d.extraChainErrors = CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_UNTRUSTED_ROOT;
        cases.push_back({"offline revocation and an untrusted root", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        // The device trusts the impostor's CA, the profile does not: only the
        // link between the sent certificates tells them apart.
        Deployment d = Standard();
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::RootCa)};
        d.trusted = {&Pki(PkiCert::RootCa)};
        // UnknownCa is among the device's roots, so the engine can build a valid path for the
        // leaf, and the trusted root is present in the message. The refusal has to come from the
        // root not having signed the leaf.
        d.roots = {&Pki(PkiCert::RootCa), &Pki(PkiCert::UnknownCa)};
        cases.push_back({"impostor sending a copy of the trusted root", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &BadNameServer();
        cases.push_back({"impostor whose name only ends like the server's", d, ERROR_INVALID_DOMAINNAME,
                         TLS_ALERT_BAD_CERTIFICATE});
        // Names match by whole labels: "radius.badnimbrook.test" ends in ".badnimbrook.test" and
        // is accepted, while before "nimbrook.test" it has a "d" where a dot is needed.
        d.serverName = u"badnimbrook.test";
        cases.push_back({"that name asked for", d, 0});
    }
    {
        Deployment d = Standard();
        d.prompt = 1;
        d.serverName = u"other.test";
        // Checked before the user would be asked about an untrusted server.
        d.trusted = {};
        cases.push_back({"untrusted server with a wrong name, prompting", d, ERROR_INVALID_DOMAINNAME,
                         TLS_ALERT_BAD_CERTIFICATE});
        d.trusted = {&Pki(PkiCert::IntermediateCa)};
        d.roots = {};
        cases.push_back({"root not on the device, wrong name, prompting", d, ERROR_INVALID_DOMAINNAME,
                         TLS_ALERT_BAD_CERTIFICATE});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &MixedCaseServer();
        d.serverName = u"radius.example.org";
        cases.push_back({"server name in another letter case", d, 0});
        d.serverName = u"EXAMPLE.org";
        cases.push_back({"tail in another letter case", d, 0});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &AlternativeNameServer();
        d.serverName = u"radius.test.invalid";
        cases.push_back({"name only in the subjectAltName", d, 0});
        d.serverName = u"something-else.example";
        // Once the certificate has a DNS name in its subjectAltName, the CN no longer counts, even
        // though it equals the name asked for.
        cases.push_back({"the CN beside a DNS name", d, ERROR_INVALID_DOMAINNAME, TLS_ALERT_BAD_CERTIFICATE});
        d.serverName = u"dius.test.invalid";
        cases.push_back({"a tail that is not whole labels", d, ERROR_INVALID_DOMAINNAME, TLS_ALERT_BAD_CERTIFICATE});
        d.chain[0] = &WildcardServer();
        // The star stands for exactly one label: "radius" fits, "a.radius" is two labels and does
        // not.
        d.serverName = u"radius.nimbrook.test";
        cases.push_back({"wildcard for one label", d, 0});
        d.serverName = u"a.radius.nimbrook.test";
        cases.push_back({"wildcard for two labels", d, ERROR_INVALID_DOMAINNAME, TLS_ALERT_BAD_CERTIFICATE});
    }
    {
        // The profile trusts the root, which the server does not send.
        Deployment d = Standard();
        d.trusted = {&Pki(PkiCert::RootCa)};
        cases.push_back({"trusted root above the intermediate sent", d, 0});
        d.chain = {&Pki(PkiCert::ServerByRoot), &Pki(PkiCert::RootCa)};
        cases.push_back({"trusted root sent too", d, 0});
        // A lone certificate must be installed; then the root two steps up vouches for it.
        d.chain = {&Pki(PkiCert::Server)};
        d.installed = {&Pki(PkiCert::Server)};
        cases.push_back({"only the server sent, intermediate on the device", d, 0});
        // Install puts every CA of a chain into ROOT, intermediates too: the
        // path climbs on past one that is not its own issuer.
        d.roots = {&Pki(PkiCert::RootCa), &Pki(PkiCert::IntermediateCa)};
        d.intermediates = {};
        cases.push_back({"only the server sent, intermediate installed in ROOT", d, 0});
        d.roots = {&Pki(PkiCert::RootCa)};
        d.intermediates = {&Pki(PkiCert::IntermediateCa)};
        d.installed = {};
        d.intermediates = {};
        d.chain = {&Pki(PkiCert::Server), &Pki(PkiCert::IntermediateCa)};
        cases.push_back({"trusted root, intermediate only sent", d, 0});
    }
    {
        Deployment d = Standard();
        d.trusted = {&Pki(PkiCert::RootCa)};
        d.chain = {&Pki(PkiCert::ServerUnknownCa)};
        // The leaf is installed and chains to a root the device holds, so everything on the
        // device's side is in order; only the profile, which lists RootCa alone, can refuse it.
        d.roots = {&Pki(PkiCert::RootCa), &Pki(PkiCert::UnknownCa)};
        d.installed = {&Pki(PkiCert::ServerUnknownCa)};
        cases.push_back({"chain to another root of the device", d, ERROR_INVALID_DOMAINNAME});
        d.installed = {};
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::UnknownCa)};
        cases.push_back({"chain to another root, that root sent", d, ERROR_INVALID_DOMAINNAME});
        // Only the signature tells the trusted root from a CA of its name.
        d.chain = {&ServerOfRootNameImpostor()};
        d.installed = {&ServerOfRootNameImpostor()};
        d.roots = {&Pki(PkiCert::RootCa)};
        cases.push_back({"issuer named like the trusted root, another key", d, ERROR_INVALID_DOMAINNAME});
        // Now the leaf's real issuer can be found, and its signature on the leaf is valid.
        // Comparing that issuer with the trusted root by name alone would accept the server.
        d.intermediates = {&RootNameImpostorCa()};
        cases.push_back({"that issuer in the CA store", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &Pki(PkiCert::ServerMaxSize);
        cases.push_back({"certificate of 2048 bytes", d, 0});
    }
    {
        Deployment d = Standard();
        d.chain = {};
        cases.push_back({"no certificate at all", d, ERROR_NOT_ENOUGH_MEMORY});
        // Prompting does not change the result, since there is no certificate to ask the user
        // about.
        d.prompt = 1;
        cases.push_back({"no certificate at all, even when the user may be asked", d, ERROR_NOT_ENOUGH_MEMORY});
    }
    return cases;
}

// ASSERT_EQ returns only from the function or lambda it stands in. A failed add therefore ends the
// loop for that store, while the stores after it are still filled; the failure itself stays
// recorded in the test.
void InstallDeviceStores(const Deployment& deployment) {
    for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
    auto install = [](LPCWSTR store, const std::vector<const TestCert*>& certificates) {
        for (const TestCert* c : certificates)
            ASSERT_EQ(NbkCertAddEncodedToSystemStore(store, c->der.data(), (DWORD)c->der.size(), nullptr), 0u);
    };
    install(u"ROOT", deployment.roots);
    install(u"CA", deployment.intermediates);
    install(u"MY", deployment.installed);
    // Set on every call, zero included, so that the bits of an earlier case do not leak into this
    // one.
    NbkCertSetExtraChainErrors(deployment.extraChainErrors);
}

void ApplyToProfile(const Deployment& deployment, ProfileData* profile) {
    profile->VerifyServerCertificate = 1;
    profile->VerifyInstalledServerCertificate = deployment.verifyInstalled;
    profile->VerifyServerKeyUsage = deployment.verifyUsage;
    profile->VerifyServerName = deployment.verifyName;
    profile->PromptUnknownServer = deployment.prompt;
    // The copy below writes no terminator; these zeros supply it, so the name has to be shorter
    // than the array.
    std::memset(profile->ServerName, 0, sizeof(profile->ServerName));
    std::u16string name = deployment.serverName;
    name.copy(profile->ServerName, name.size());
    profile->TrustedCaCount = (DWORD)deployment.trusted.size();
    // Each hash goes in the row of its index and the count is set from the same list, so the two
    // agree. The list must not be longer than the profile's array.
    for (size_t i = 0; i < deployment.trusted.size(); ++i)
        Thumbprint(deployment.trusted[i]->der, profile->TrustedCaHashes[i]);
}

// The initialiser runs once, on the first call, and asks Pki for the issuer itself, so callers
// need no set-up order. No dnsNames are given, so the DNS name follows the common name.
const TestCert& BadNameServer() {
    static std::unique_ptr<TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.commonName = "radius.badnimbrook.test";
        spec.issuer = &Pki(PkiCert::IntermediateCa);
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

// No issuer makes it self-signed, and no key makes MakeCert generate a fresh one, so it shares
// only the name with the real root.
const TestCert& RootNameImpostorCa() {
    static std::unique_ptr<TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.commonName = Pki(PkiCert::RootCa).name;
        spec.isCa = true;
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

// The common name is left at the default, the good server name, so the name check passes and only
// the issuer can cause a refusal.
const TestCert& ServerOfRootNameImpostor() {
    static std::unique_ptr<TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.issuer = &RootNameImpostorCa();
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

const TestCert& AlternativeNameServer() {
    static std::unique_ptr<TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.commonName = "something-else.example";
        spec.dnsNames = {"radius.test.invalid"};
        spec.issuer = &Pki(PkiCert::IntermediateCa);
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

const TestCert& WildcardServer() {
    static std::unique_ptr<TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.commonName = "*.nimbrook.test";
        spec.issuer = &Pki(PkiCert::IntermediateCa);
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

// An alert given in the case wins, and 0 counts as given. Otherwise the code decides:
// ERROR_NO_DATA, for example, has no label of its own and falls to certificate_unknown.
int ExpectedAlert(const Case& c) {
    if (c.alert >= 0) return c.alert;
    switch (c.expected) {
        case 0: return 0;
        case ERROR_INVALID_DOMAINNAME:
        case (DWORD)SEC_E_UNTRUSTED_ROOT: return TLS_ALERT_UNKNOWN_CA;
        case (DWORD)CERT_E_WRONG_USAGE: return TLS_ALERT_BAD_CERTIFICATE;
        default: return TLS_ALERT_CERTIFICATE_UNKNOWN;
    }
}

const TestCert& MixedCaseServer() {
    static std::unique_ptr<TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.commonName = "RADIUS.Example.ORG";
        spec.issuer = &Pki(PkiCert::IntermediateCa);
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

// `digest` needs room for the 20 bytes of a SHA-1 hash; the length written is not passed back.
void Thumbprint(const std::vector<uint8_t>& der, uint8_t* digest) {
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
}

}  // namespace nbk_trust_test
