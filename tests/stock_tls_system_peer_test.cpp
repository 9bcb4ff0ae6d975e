// Whole authentications against a TLS server as libssl ships it: Debian's
// own libssl (no private OpenSSL on the library path), TLS 1.2 and up, its
// DEFAULT suites at the system's security level. The module speaks TLS 1.2
// with AES to it; the TLS 1.0 fallback has its peers in the other peer tests.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "host/handshake_observer.h"
#include "host/tls_hello_text.h"
#include "method/eap_session.h"
#include "tests/exchange_driver.h"

namespace {

using nbk_exchange::Authenticate;
using nbk_exchange::Bytes;
using nbk_exchange::Outcome;
using nbk_test::StockTlsConfig;
using nbk_test::TtlsServerConfig;
using nbk_test::TtlsTestServer;

// What the framework stand-in makes of the hellos the authentication carried.
TlsHelloSummary HellosSeen(const TtlsTestServer& server) {
    // The summary is rebuilt from the recorded transcript, so it depends on nothing but the
    // packets that crossed. The observation is reset before the first packet goes in.
    HandshakeObservation observation;
    ResetObservation(&observation);
    for (const auto& packet : server.observed().transcript) {
        // The packets are replayed in recorded order, and the sender decides which observer gets
        // each one.
        if (packet.fromServer) ObserveServerPacket(&observation, packet.bytes.data(), packet.bytes.size());
        else ObserveClientPacket(&observation, packet.bytes.data(), packet.bytes.size());
    }
    return observation.Hello;
}

// The refusal tests append this text to their verdict and compare the whole string, so a change to
// the offered suites, their order or the wording has to be made here as well.
const char kOffer[] =
    "the module offered TLS 1.2 with TLS_RSA_WITH_AES_128_CBC_SHA, TLS_RSA_WITH_AES_256_CBC_SHA, "
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA, extended master secret";

class StockTlsPeerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadMethodModule(&method_));
        // Resumption has to be allowed in the stored profile, or the second authentication of the
        // resumption test could not be a resumed one.
        nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    }
    void TearDown() override { UnloadMethodModule(&method_); }

    // The checks shared by full and resumed runs. An ASSERT in here leaves only this helper, so
    // the calling test carries on with its own checks after a failure.
    void ExpectSuccessWithTheServersKeys(const Outcome& outcome, const TtlsTestServer& server,
                                         const std::string& label) {
        ASSERT_TRUE(outcome.done) << label << ": " << server.observed().error;
        EXPECT_EQ(0u, outcome.resultCode) << label;
        // Exactly one of the two may be true: a full handshake has to carry an accepted PAP login,
        // and a resumed one has to do without it.
        EXPECT_EQ(!server.observed().resumed, server.observed().papAccepted) << label << ": PAP on a full handshake";
        ASSERT_TRUE(server.observed().haveKeyingMaterial) << label;
        EXPECT_EQ(2, outcome.attributeCount) << label;
        // Success alone is not enough: both keys handed out must equal the ones taken from the
        // server's side, which shows that the two ends derived the same secrets.
        EXPECT_EQ(nbk_exchange::ServerSendKey(server), outcome.sendKey) << label;
        EXPECT_EQ(nbk_exchange::ServerReceiveKey(server), outcome.receiveKey) << label;
        EXPECT_EQ(TLS1_2_VERSION, server.observed().version) << label;
    }

    MethodModule method_;
};

TEST_F(StockTlsPeerTest, TheServerLibraryIsTheStockOne) {
    // What these tests stand for: a libssl with no 3DES suite, at security
    // level 2. Run with the weak OpenSSL on the path they would prove nothing.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(2, SSL_CTX_get_security_level(ctx));
    // The call returns 1 if the string selects a suite. Level 0 is part of the string, so the
    // security level cannot be the reason for a refusal. It also changes the level of this
    // context, which is why the level is read first.
    EXPECT_NE(1, SSL_CTX_set_cipher_list(ctx, "DES-CBC3-SHA@SECLEVEL=0")) << "this libssl still has 3DES";
    SSL_CTX_free(ctx);
}

TEST_F(StockTlsPeerTest, FullAndResumedWithAndWithoutTheExtendedMasterSecret) {
    struct Case {
        const char* name;
        size_t fragmentSize;
        bool extendedMasterSecret;
    } cases[] = {
        {"whole", 0, true},
        {"in 300-byte fragments", 300, true},
        {"without the extended master secret", 0, false},
        {"in 64-byte fragments, without the extended master secret", 64, false},
    };
    for (const Case& c : cases) {
        TtlsServerConfig config = StockTlsConfig();
        config.fragmentSize = c.fragmentSize;
        config.extendedMasterSecret = c.extendedMasterSecret;
        // One server serves both runs of a case, because the second run resumes the session that
        // the first one set up.
        TtlsTestServer server(config);
        Outcome first = Authenticate(method_, server);
        ExpectSuccessWithTheServersKeys(first, server, std::string(c.name) + ", full");
        EXPECT_EQ(std::string("TLS 1.2, TLS_RSA_WITH_AES_128_CBC_SHA, ") +
                      (c.extendedMasterSecret ? "extended master secret" : "no extended master secret"),
                  DescribeNegotiation(HellosSeen(server)))
            << c.name;
        // 0x002F is TLS_RSA_WITH_AES_128_CBC_SHA, which heads the list in kOffer.
        EXPECT_EQ(0x002F, server.observed().cipherSuite) << c.name << ": the first suite offered";
        EXPECT_EQ(c.extendedMasterSecret, server.observed().extendedMasterSecret) << c.name;
        // The size has to be right before the bytes are read as a UserData below. That pointer
        // refers into first.userData, so first must stay alive and unchanged while it is used.
        ASSERT_EQ(sizeof(UserData), first.userData.size());
        const UserData* kept = (const UserData*)first.userData.data();
        // TLS 1.2 is version 3.3 on the wire, hence minor version 3.
        EXPECT_EQ(3, kept->SessionVersionMinor) << c.name;
        // The flags are compared as a whole, so any further bit set there fails the test too.
        EXPECT_EQ(c.extendedMasterSecret ? SESSION_FLAG_EXTENDED_MASTER_SECRET : 0, kept->SessionFlags) << c.name;
        EXPECT_EQ((Bytes{0x00, 0x2F}), Bytes(kept->SessionSuite, kept->SessionSuite + 2)) << c.name;

        Outcome second = Authenticate(method_, server, &first.userData);
        ExpectSuccessWithTheServersKeys(second, server, std::string(c.name) + ", resumed");
        EXPECT_TRUE(server.observed().resumed) << c.name;
        // Index 16 is the handshake type of ClientKeyExchange. The full run before did send one,
        // so the zero has to describe the latest run alone.
        EXPECT_EQ(0, server.observed().clientHandshake[16]) << c.name << ": no key exchange on a resumed session";
        // Resumption reuses the master secret, but new hello randoms go into the derivation, so
        // equal keys would mean that stale ones were handed out.
        EXPECT_NE(first.sendKey, second.sendKey) << c.name;
    }
}

TEST_F(StockTlsPeerTest, EachAesSuiteTheServerMayChoose) {
    struct Case {
        const char* cipherList;
        uint16_t suite;
    } cases[] = {{"AES128-SHA", 0x002F}, {"AES256-SHA", 0x0035}};
    for (const Case& c : cases) {
        TtlsServerConfig config = StockTlsConfig();
        // With a single suite allowed, the server cannot take the module's first choice by
        // default; this is how 0x0035, second in the offer, gets picked.
        config.cipherList = c.cipherList;
        TtlsTestServer server(config);
        Outcome outcome = Authenticate(method_, server);
        ExpectSuccessWithTheServersKeys(outcome, server, c.cipherList);
        EXPECT_EQ(c.suite, server.observed().cipherSuite) << c.cipherList;
    }
}

TEST_F(StockTlsPeerTest, ServersThatWantMoreRefuseTheHelloWithAnAlert) {
    struct Case {
        const char* name;
        int minVersion;
        std::string cipherList;
        std::string verdict;  // what the framework stand-in tells of it
    } cases[] = {
        {"TLS 1.3 only", TLS1_3_VERSION, "",
         "the server refused the hello with the alert protocol_version (70): it wants another TLS version; "},
        {"ephemeral key exchange only", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256",
         "the server refused the hello with the alert handshake_failure (40): it wants a suite or setting the "
         "module does not offer; "},
    };
    for (const Case& c : cases) {
        TtlsServerConfig config = StockTlsConfig();
        config.minVersion = c.minVersion;
        config.cipherList = c.cipherList;
        TtlsTestServer server(config);
        Outcome outcome = Authenticate(method_, server);
        EXPECT_FALSE(server.observed().handshakeComplete) << c.name;
        EXPECT_EQ(0, outcome.attributeCount) << c.name;
        ASSERT_TRUE(outcome.done) << c.name;
        // A refusal by alert still brings the authentication to an end, with an error code and no
        // attributes, instead of leaving it waiting.
        EXPECT_EQ((DWORD)ERROR_NOT_AUTHENTICATED, outcome.resultCode) << c.name;
        // Each verdict ends in "; " so that kOffer can follow it directly.
        EXPECT_EQ(c.verdict + kOffer, DiagnoseHelloRefusal(HellosSeen(server))) << c.name;
    }
}

TEST_F(StockTlsPeerTest, AServerHelloChoosingWhatWasNotOfferedEndsBeforeAnyKeyExchange) {
    TtlsServerConfig config = StockTlsConfig();
    // 0x0013 is TLS_DHE_DSS_WITH_3DES_EDE_CBC_SHA, which is missing from kOffer, so the module has
    // to turn the ServerHello down itself.
    config.cipherSuiteOverride = 0x0013;
    TtlsTestServer server(config);
    Outcome outcome = Authenticate(method_, server);
    ASSERT_TRUE(outcome.done);
    // This code differs from the ERROR_NOT_AUTHENTICATED of a server's alert, so the two kinds of
    // refusal can be told apart.
    EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, outcome.resultCode);
    EXPECT_EQ(0, server.observed().clientHandshake[16]) << "no ClientKeyExchange";
    EXPECT_EQ(std::string("the server chose TLS_DHE_DSS_WITH_3DES_EDE_CBC_SHA, which was not offered; ") + kOffer,
              DiagnoseHelloRefusal(HellosSeen(server)));
}

}  // namespace
