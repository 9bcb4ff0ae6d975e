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

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void Install(LPCWSTR store, const TestCert& certificate) {
    ASSERT_EQ(NbkCertAddEncodedToSystemStore(store, certificate.der.data(), (DWORD)certificate.der.size(), nullptr), 0u);
}

// What the device holds and what the profile says.
struct Deployment {
    std::vector<const TestCert*> chain;  // sent by the server, leaf first
    std::vector<const TestCert*> trusted;
    std::vector<const TestCert*> roots = {&Pki(PkiCert::RootCa)};
    std::vector<const TestCert*> intermediates = {&Pki(PkiCert::IntermediateCa)};
    std::vector<const TestCert*> installed;
    DWORD prompt = 0;
    const char16_t* serverName = u"nimbrook.test";
    DWORD extraChainErrors = 0;
    bool emptyCertificateList = false;  // the first flight's Certificate message carries no certificate
};

// Rewrites an unfragmented first flight so that its Certificate message holds
// an empty list, fixing every length around it. OpenSSL's server cannot be
// made to send that itself.
bool EmptyCertificateList(Bytes* packet) {
    Bytes& p = *packet;
    auto read = [&](size_t at, int width) {
        size_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | p[at + i];
        return value;
    };
    auto write = [&](size_t at, int width, size_t value) {
        for (int i = width - 1; i >= 0; --i, value >>= 8) p[at + i] = (BYTE)value;
    };
    // Request, TTLS, L set and M clear, then the records.
    if (p.size() < 10 || p[0] != 1 || p[4] != 21 || (p[5] & 0xC0) != 0x80) return false;
    for (size_t record = 10; record + 5 <= p.size(); record += 5 + read(record + 3, 2)) {
        if (p[record] != 22) continue;
        size_t end = record + 5 + read(record + 3, 2);
        for (size_t message = record + 5; message + 4 <= end; message += 4 + read(message + 1, 3)) {
            size_t body = read(message + 1, 3);
            if (p[message] != 11 || body < 3 || message + 4 + body > end) continue;
            size_t removed = body - 3;
            p.erase(p.begin() + (long)(message + 7), p.begin() + (long)(message + 4 + body));
            write(message + 1, 3, 3);
            write(message + 4, 3, 0);
            write(record + 3, 2, read(record + 3, 2) - removed);
            write(6, 4, read(6, 4) - removed);
            write(2, 2, read(2, 2) - removed);
            return true;
        }
    }
    return false;
}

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
        NbkCertSetExtraChainErrors(0);
        UnloadMethodModule(&method_);
    }

    void Prepare(const Deployment& d, TtlsTestServer* server) {
        for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
        for (const TestCert* c : d.roots) Install(u"ROOT", *c);
        for (const TestCert* c : d.intermediates) Install(u"CA", *c);
        for (const TestCert* c : d.installed) Install(u"MY", *c);
        NbkCertSetExtraChainErrors(d.extraChainErrors);
        nbk_exchange::StoreProfile([&](ProfileData* p) {
            p->VerifyServerCertificate = 1;
            p->VerifyServerKeyUsage = 1;
            p->VerifyServerName = 1;
            p->VerifyInstalledServerCertificate = 0;
            p->PromptUnknownServer = d.prompt;
            std::memset(p->ServerName, 0, sizeof(p->ServerName));
            std::u16string name = d.serverName;
            name.copy(p->ServerName, name.size());
            p->TrustedCaCount = (DWORD)d.trusted.size();
            for (size_t i = 0; i < d.trusted.size(); ++i) {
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
        d.roots = {};
        cases.push_back({"root not on the device", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment d = Standard();
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::UnknownCa)};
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
        cases.push_back({"expired", d, (DWORD)SEC_E_UNTRUSTED_ROOT});
    }
    {
        Deployment d = Standard();
        d.serverName = u"other.test";
        d.prompt = 1;
        cases.push_back({"name mismatch, even when the user may be asked", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
        d.chain = {&Pki(PkiCert::ServerByRoot)};
        d.trusted = {&Pki(PkiCert::ServerByRoot)};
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
        d.chain = {&Pki(PkiCert::ServerUnknownCa), &Pki(PkiCert::RootCa)};
        d.trusted = {&Pki(PkiCert::RootCa)};
        d.roots = {&Pki(PkiCert::RootCa), &Pki(PkiCert::UnknownCa)};
        cases.push_back({"impostor sending a copy of the trusted root", d, ERROR_INVALID_DOMAINNAME});
    }
    {
        Deployment d = Standard();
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
    {
        Deployment d = Standard();
        d.emptyCertificateList = true;
        cases.push_back({"no certificate at all", d, ERROR_NOT_ENOUGH_MEMORY});
        d.prompt = 1;
        cases.push_back({"no certificate at all, even when the user may be asked", d, ERROR_NOT_ENOUGH_MEMORY});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TtlsTestServer server;
        Prepare(c.deployment, &server);
        bool askedUser = false;
        Hooks hooks;
        hooks.afterCall = [&](void*, const PPP_EAP_OUTPUT& output) {
            askedUser = askedUser || output.fInvokeInteractiveUI;
            return true;
        };
        bool emptied = false;
        if (c.deployment.emptyCertificateList) {
            hooks.beforeCall = [&](void* work, Bytes* packet, PPP_EAP_INPUT*) {
                if (((const EapSession*)work)->State == TTLS_HELLO_SENT) emptied = EmptyCertificateList(packet);
            };
        }
        Outcome outcome = nbk_exchange::Authenticate(method_, server, nullptr, hooks);
        EXPECT_EQ(emptied, c.deployment.emptyCertificateList);
        ASSERT_EQ(outcome.beginResult, 0u);
        EXPECT_TRUE(outcome.done) << server.observed().error;
        EXPECT_EQ(outcome.resultCode, c.expected);
        EXPECT_FALSE(askedUser);
        if (c.expected == 0) {
            EXPECT_TRUE(server.observed().success);
            EXPECT_EQ(outcome.attributeCount, 2);
        } else {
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
    Answer answers[] = {
        {"accepted", true, u"ERROR_OK", 0},
        {"no data", false, u"", 0},
        {"refused", true, u"ERROR_CANCELLED", ERROR_CANCELLED},
        {"anything else", true, u"ERROR_OKAY", ERROR_CANCELLED},
    };
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.what);
        Deployment d = Standard();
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
            return false;
        };
        ModuleSession session(method_, hooks);
        ASSERT_EQ(session.Begin(nullptr), 0u);
        nbk_exchange::RunExchange(session, server, server.Start(), &outcome, hooks);
        ASSERT_TRUE(request.fInvokeInteractiveUI) << server.observed().error;
        EXPECT_EQ(request.Action, EAPACTION_NoAction);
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

        std::u16string data = answer.text;
        session.input()->fDataReceivedFromInteractiveUI = TRUE;
        session.input()->pDataFromInteractiveUI = answer.hasData ? (PBYTE)data.c_str() : nullptr;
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
        nbk_exchange::RunExchange(session, server, server.Receive(session.response()), &rest);
        EXPECT_TRUE(rest.done) << server.observed().error;
        EXPECT_EQ(rest.resultCode, 0u);
        EXPECT_TRUE(server.observed().success);
        EXPECT_EQ(rest.attributeCount, 2);
    }
}

}  // namespace
