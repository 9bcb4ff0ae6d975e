// Whole authentications against OpenSSL's TLS server with server validation
// on: TV_NBK_CE.dll driven as the framework drives it, the test PKI in the
// device's stores and the profile's trusted CA list, and the user's decision
// fed back as the framework would.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "platform/cert_store_admin.h"
#include "platform/hooks.h"
#include "tests/exchange_driver.h"
#include "tests/trust_test_certificates.h"

namespace {

using nbk_exchange::Bytes;
using nbk_exchange::Hooks;
using nbk_exchange::ModuleSession;
using nbk_exchange::Outcome;
using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;
using nbk_test::TtlsTestServer;

// Runs whole authentications in process and checks which server certificates let the client go on
// to its key exchange. A Deployment describes one situation; Prepare turns it into store contents,
// a stored profile and the server's chain, and must run before the exchange begins. The first test
// runs a table of deployments to their end and compares result codes. The second stops where the
// module asks for the user, puts an answer into the session's input and resumes the same
// handshake. Stores and injected chain errors outlive a test, so the fixture and Prepare reset
// them.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A failed assertion returns from this helper alone: the test is marked as failed, but the caller
// goes on with the store incomplete.
void Install(LPCWSTR store, const TestCert& certificate) {
    ASSERT_EQ(NbkCertAddEncodedToSystemStore(store, certificate.der.data(), (DWORD)certificate.der.size(), nullptr), 0u);
}

// What the device holds and what the profile says.
struct Deployment {
    std::vector<const TestCert*> chain;  // sent by the server, leaf first
    // Written to the profile as thumbprints. This is independent of roots: a certificate can be
    // listed here and still be unknown to the device, or the other way round.
    std::vector<const TestCert*> trusted;
    std::vector<const TestCert*> roots = {&Pki(PkiCert::RootCa)};
    std::vector<const TestCert*> intermediates = {&Pki(PkiCert::IntermediateCa)};
    // Goes into MY, where a server that sends a single certificate has to be found.
    std::vector<const TestCert*> installed;
    DWORD prompt = 0;
    const char16_t* serverName = u"nimbrook.test";
    // CERT_TRUST_* bits injected into the chain result, for states such as offline revocation that
    // would otherwise need a revocation server.
    DWORD extraChainErrors = 0;
};

// The baseline that validation accepts. Cases change as little of it as they can, so that the
// expected code can be put down to that change.
Deployment Standard() {
    Deployment d;
    d.chain = {&Pki(PkiCert::Server), &Pki(PkiCert::IntermediateCa)};
    d.trusted = {&Pki(PkiCert::IntermediateCa)};
    return d;
}

class TrustPeerTest : public testing::Test {
protected:
    void SetUp() override {
        NbkClearFaults();
        NbkCertSetExtraChainErrors(0);
        ASSERT_TRUE(LoadMethodModule(&method_));
    }
    void TearDown() override {
        // Injected chain errors are process-wide and would otherwise reach the next test.
        NbkCertSetExtraChainErrors(0);
        UnloadMethodModule(&method_);
    }

    void Prepare(const Deployment& d, TtlsTestServer* server) {
        // The stores are emptied first because Prepare runs once per case: a root left over from
        // the previous case could turn an expected refusal into a success.
        for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
        for (const TestCert* c : d.roots) Install(u"ROOT", *c);
        for (const TestCert* c : d.intermediates) Install(u"CA", *c);
        for (const TestCert* c : d.installed) Install(u"MY", *c);
        NbkCertSetExtraChainErrors(d.extraChainErrors);
        nbk_exchange::StoreProfile([&](ProfileData* p) {
            p->VerifyServerCertificate = 1;
            p->VerifyServerKeyUsage = 1;
            p->VerifyServerName = 1;
            // Stays 0 for every case, yet the single-certificate cases still depend on MY: a
            // server that sends nothing but its own certificate must be installed whatever this
            // switch says.
            p->VerifyInstalledServerCertificate = 0;
            p->PromptUnknownServer = d.prompt;
            // The copy below writes no terminator, so the zeroed field supplies it. The name must
            // therefore be shorter than the field.
            std::memset(p->ServerName, 0, sizeof(p->ServerName));
            std::u16string name = d.serverName;
            name.copy(p->ServerName, name.size());
            p->TrustedCaCount = (DWORD)d.trusted.size();
            for (size_t i = 0; i < d.trusted.size(); ++i) {
                // Entry i is written without a bounds check, so a deployment may list no more
                // certificates than the profile's table holds.
                nbk_trust_test::Thumbprint(d.trusted[i]->der, p->TrustedCaHashes[i]);
            }
        });
        server->config().chain = d.chain;
    }

    MethodModule method_;
};

TEST_F(TrustPeerTest, EachServerEndsAsValidationSays) {
    struct Case {
        const char* what;
        Deployment deployment;
        DWORD expected;
    };
    std::vector<Case> cases;
    cases.push_back({"trusted chain", Standard(), 0});
    {
        Deployment d = Standard();
        d.chain.push_back(&Pki(PkiCert::RootCa));
        d.trusted = {&Pki(PkiCert::RootCa)};
        cases.push_back({"chain up to the trusted root", d, 0});
    }
    {
        Deployment d = Standard();
        // The profile still lists the intermediate, so this refusal comes from the device's chain
        // check and not from the profile's list.
        d.roots = {};
        cases.push_back({"root not on the device", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment d = Standard();
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::UnknownCa)};
        // Neither the profile nor the device knows this CA, and the code reported is the
        // profile's. Once the profile lists the CA, as in the next case, the device's refusal
        // shows instead. Cases hold copies, so changing d afterwards leaves this one as it was.
        cases.push_back({"unknown CA, not in the profile", d, ERROR_INVALID_DOMAINNAME});
        d.trusted = {&Pki(PkiCert::UnknownCa)};
        cases.push_back({"unknown CA trusted by the profile only", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &Pki(PkiCert::ServerClientAuthOnly);
        cases.push_back({"client authentication only", d, (DWORD)CERT_E_WRONG_USAGE});
        d.chain[0] = &Pki(PkiCert::ServerNoEku);
        cases.push_back({"no usage extension", d, (DWORD)CERT_E_WRONG_USAGE});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &Pki(PkiCert::ServerExpired);
        // Expiry is reported with the same code as an untrusted root: the chain check does not
        // tell the two apart.
        cases.push_back({"expired", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment d = Standard();
        d.serverName = u"other.test";
        // Prompting is on to show that the question to the user covers an unknown CA, not a wrong
        // name; askedUser must stay false here too.
        d.prompt = 1;
        cases.push_back({"name mismatch, even when the user may be asked", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        d.chain = {&Pki(PkiCert::ServerByRoot)};
        d.trusted = {&Pki(PkiCert::ServerByRoot)};
        // The certificate's own hash is in the profile, its root is on the device and the name
        // fits, so the missing MY entry alone decides. Adding it below turns the result into 0.
        cases.push_back({"single certificate, not installed", d, ERROR_NO_DATA});
        d.installed = {&Pki(PkiCert::ServerByRoot)};
        cases.push_back({"single certificate installed in MY", d, 0});
    }
    {
        Deployment d = Standard();
        d.extraChainErrors = CERT_TRUST_IS_OFFLINE_REVOCATION;
        cases.push_back({"offline revocation alone", d, 0});
        d.extraChainErrors = CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_UNTRUSTED_ROOT;
        cases.push_back({"offline revocation and an untrusted root", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        // The device trusts the impostor's CA; the profile trusts only our
        // root, whose certificate the impostor sends after its own.
        Deployment d = Standard();
        // Taken one at a time the checks would pass: the leaf chains to a root the device has, and
        // the last certificate sent is on the profile's list. The refusal comes from requiring
        // that the certificates sent link to one another.
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::RootCa)};
        d.trusted = {&Pki(PkiCert::RootCa)};
        d.roots = {&Pki(PkiCert::RootCa), &Pki(PkiCert::UnknownCa)};
        cases.push_back({"impostor sending a copy of the trusted root", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        // A configured name matches a whole name or a tail that follows a dot, so sharing the last
        // letters is not enough.
        d.chain[0] = &nbk_trust_test::BadNameServer();
        cases.push_back({"impostor whose name merely ends like ours", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        d.chain[0] = &Pki(PkiCert::ServerMaxSize);
        cases.push_back({"certificate of 2048 bytes", d, 0});
        d.chain[0] = &Pki(PkiCert::ServerOversize);
        cases.push_back({"certificate over 2048 bytes", d, ERROR_NOT_ENOUGH_MEMORY});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server per case has an empty session cache. A resumed handshake sends no
        // certificate, so a session left from an earlier case would leave nothing to validate.
        TtlsTestServer server;
        Prepare(c.deployment, &server);
        bool askedUser = false;
        Hooks hooks;
        hooks.afterCall = [&](void*, const PPP_EAP_OUTPUT& output) {
            // Gathered over all calls of the exchange, since a request for the user could come in
            // any of them. Returning true lets the exchange go on.
            askedUser = askedUser || output.fInvokeInteractiveUI;
            return true;
        };
        Outcome outcome = nbk_exchange::Authenticate(method_, server, nullptr, hooks);
        ASSERT_EQ(outcome.beginResult, 0u);
        EXPECT_TRUE(outcome.done) << server.observed().error;
        EXPECT_EQ(outcome.resultCode, c.expected);
        EXPECT_FALSE(askedUser);
        if (c.expected == 0) {
            EXPECT_TRUE(server.observed().success);
            EXPECT_EQ(outcome.attributeCount, 2);
        } else {
            // Index 16 is ClientKeyExchange. A refusal must come before it, so that no key
            // material is sent to a server that failed validation.
            EXPECT_EQ(server.observed().clientHandshake[16], 0) << "no key exchange for a refused server";
        }
    }
}

// The user's answer, as the framework hands it to the next call.
struct Answer {
    const char* what;
    bool hasData;
    std::u16string text;  // sent with its terminator
    DWORD expected;       // 0: the authentication completes
};

TEST_F(TrustPeerTest, UnknownServerIsTheUsersDecision) {
    // An answer without data counts as consent. "ERROR_OKAY" begins with the accepted text, so it
    // would pass if only a prefix were compared; anything but the exact word ends as a
    // cancellation.
    Answer answers[] = {
        {"accepted", true, u"ERROR_OK", 0},
        {"no data", false, u"", 0},
        {"refused", true, u"ERROR_CANCELLED", ERROR_CANCELLED},
        {"anything else", true, u"ERROR_OKAY", ERROR_CANCELLED},
    };
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.what);
        Deployment d = Standard();
        // With an empty list no CA is known to the profile, while the device's stores still
        // validate the chain. Together with prompt this leads to the question instead of
        // ERROR_INVALID_DOMAINNAME.
        d.trusted = {};
        d.prompt = 1;
        TtlsTestServer server;
        Prepare(d, &server);

        Outcome outcome;
        PPP_EAP_OUTPUT request = {};
        Hooks hooks;
        hooks.afterCall = [&](void*, const PPP_EAP_OUTPUT& output) {
            if (!output.fInvokeInteractiveUI) return true;
            request = output;
            // Returning false ends RunExchange at the request for the user, with the server still
            // waiting for the client's next flight.
            return false;
        };
        ModuleSession session(method_, hooks);
        ASSERT_EQ(session.Begin(nullptr), 0u);
        nbk_exchange::RunExchange(session, server, server.Start(), &outcome, hooks);
        ASSERT_TRUE(request.fInvokeInteractiveUI) << server.observed().error;
        EXPECT_EQ(request.Action, EAPACTION_NoAction);
        // The context for the dialog is a whole EapSession, so the fields below can be read from
        // it directly. The count of 2 is the leaf and the intermediate from Standard().
        EXPECT_EQ(request.dwSizeOfUIContextData, (DWORD)sizeof(EapSession));
        ASSERT_NE(request.pUIContextData, nullptr);
        const EapSession* context = (const EapSession*)request.pUIContextData;
        EXPECT_EQ(context->UiRequest, UI_REQUEST_SERVER);
        EXPECT_EQ(context->State, (DWORD)TTLS_WAIT_USER);
        EXPECT_EQ(context->ServerCertificateCount, 2u);
        EXPECT_EQ(context->VerifyServerKeyUsage, 1u);

        // Before the answer arrives the framework may call again: nothing moves.
        PPP_EAP_OUTPUT waiting = session.Call(nullptr);
        EXPECT_EQ(waiting.Action, EAPACTION_NoAction);

        // The input keeps a bare pointer into this string, so it has to live until the call that
        // reads it returns.
        std::u16string data = answer.text;
        session.input()->fDataReceivedFromInteractiveUI = TRUE;
        session.input()->pDataFromInteractiveUI = answer.hasData ? (PBYTE)data.c_str() : nullptr;
        // A size in bytes with the terminator: "ERROR_OK" gives (8 + 1) * 2 = 18.
        session.input()->dwSizeOfDataFromInteractiveUI =
            answer.hasData ? (DWORD)((data.size() + 1) * sizeof(char16_t)) : 0;
        PPP_EAP_OUTPUT decided = session.Call(nullptr);
        if (answer.expected != 0) {
            EXPECT_EQ(decided.Action, EAPACTION_Done);
            EXPECT_EQ(decided.dwAuthResultCode, answer.expected);
            EXPECT_EQ(server.observed().clientHandshake[16], 0);
            continue;
        }
        ASSERT_EQ(decided.Action, EAPACTION_Send) << "the key exchange goes out";
        Outcome rest;
        // The same session and server carry on with the handshake that was held up; a new Start()
        // here would test another authentication.
        nbk_exchange::RunExchange(session, server, server.Receive(session.response()), &rest);
        EXPECT_TRUE(rest.done) << server.observed().error;
        EXPECT_EQ(rest.resultCode, 0u);
        EXPECT_TRUE(server.observed().success);
        EXPECT_EQ(rest.attributeCount, 2);
    }
}

}  // namespace
