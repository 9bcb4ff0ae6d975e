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
#include "support/trust_deployments.h"

namespace {

using nbk_exchange::Bytes;
using nbk_exchange::Hooks;
using nbk_exchange::ModuleSession;
using nbk_exchange::Outcome;
using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;
using nbk_test::TtlsTestServer;

using nbk_trust_test::Deployment;
using nbk_trust_test::Standard;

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

class ValidateServerPeerTest : public testing::Test {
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

    // An empty chain is sent as the standard one with its certificates taken
    // out of the Certificate message on the way.
    void Prepare(const Deployment& d, TtlsTestServer* server) {
        nbk_trust_test::InstallDeviceStores(d);
        nbk_exchange::StoreProfile([&](ProfileData* p) { nbk_trust_test::ApplyToProfile(d, p); });
        server->config().chain = d.chain.empty() ? Standard().chain : d.chain;
    }

    MethodModule method_;
};

TEST_F(ValidateServerPeerTest, EachServerEndsAsValidationSays) {
    std::vector<nbk_trust_test::Case> cases = nbk_trust_test::ServersThatEndWithoutAsking();
    {
        // The session record cannot hold this one; only the wire can carry it.
        Deployment d = Standard();
        d.chain[0] = &Pki(PkiCert::ServerOversize);
        // Refused while the flight is read, before validation: no alert.
        cases.push_back({"certificate over 2048 bytes", d, ERROR_NOT_ENOUGH_MEMORY, 0});
    }
    for (const nbk_trust_test::Case& c : cases) {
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
        if (c.deployment.chain.empty()) {
            hooks.beforeCall = [&](void* work, Bytes* packet, PPP_EAP_INPUT*) {
                if (((const EapSession*)work)->State == TTLS_HELLO_SENT) emptied = EmptyCertificateList(packet);
            };
        }
        Outcome outcome = nbk_exchange::Authenticate(method_, server, nullptr, hooks);
        EXPECT_EQ(emptied, c.deployment.chain.empty());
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
        // A refused server hears why before it sends its EAP-Failure.
        int alert = nbk_trust_test::ExpectedAlert(c);
        EXPECT_EQ(server.observed().clientAlert, alert == 0 ? -1 : alert);
    }
}

// The alert goes out in a record of the version the server chose, and
// libssl on the other side reads it.
TEST_F(ValidateServerPeerTest, TheRefusalAlertSpeaksTheNegotiatedVersion) {
    struct Case {
        const char* what;
        int version;
        const char* ciphers;
        BYTE recordMinor;
    } cases[] = {
        {"TLS 1.0", TLS1_VERSION, "DES-CBC3-SHA@SECLEVEL=0", 1},
        {"TLS 1.2", TLS1_2_VERSION, "AES128-SHA@SECLEVEL=0", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Deployment d = Standard();
        d.trusted = {};
        nbk_test::TtlsServerConfig config;
        config.minVersion = c.version;
        config.maxVersion = c.version;
        config.cipherList = c.ciphers;
        TtlsTestServer server(config);
        Prepare(d, &server);
        Outcome outcome = nbk_exchange::Authenticate(method_, server);
        EXPECT_TRUE(outcome.done);
        EXPECT_EQ(outcome.resultCode, (DWORD)ERROR_INVALID_DOMAINNAME);
        EXPECT_EQ(server.observed().clientAlert, 48);
        // The client's last Response: TTLS header with L, then the alert record.
        const nbk_test::TtlsServerObservation::Packet* last = nullptr;
        for (const auto& packet : server.observed().transcript)
            if (!packet.fromServer) last = &packet;
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last->bytes.size(), 17u);
        EXPECT_EQ(Bytes(last->bytes.begin() + 10, last->bytes.end()),
                  (Bytes{21, 3, c.recordMinor, 0, 2, 2, 48}));
    }
}

// The user's answer, as the framework hands it to the next call.
struct Answer {
    const char* what;
    bool hasData;
    std::u16string text;  // sent with its terminator
    DWORD expected;       // 0: the authentication completes
};

TEST_F(ValidateServerPeerTest, UnknownServerIsTheUsersDecision) {
    Answer answers[] = {
        {"accepted", true, u"ERROR_OK", 0},
        {"no data", false, u"", ERROR_CANCELLED},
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
            // The server hears access_denied; its EAP-Failure ends it with 1223.
            ASSERT_EQ(decided.Action, EAPACTION_Send);
            Outcome refused;
            nbk_exchange::RunExchange(session, server, server.Receive(session.response()), &refused);
            EXPECT_TRUE(refused.done);
            EXPECT_EQ(refused.resultCode, answer.expected);
            EXPECT_EQ(server.observed().clientAlert, 49);
            EXPECT_TRUE(server.observed().finished && !server.observed().success);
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
