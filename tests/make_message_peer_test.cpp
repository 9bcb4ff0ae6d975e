// Whole EAP-TTLS authentications with inner PAP: TV_NBK_CE.dll loaded and
// driven as the framework drives it, OpenSSL's TLS server on the other side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "support/stored_fixture.h"
#include "tests/exchange_driver.h"

namespace {

using nbk_exchange::Authenticate;
using nbk_exchange::Bytes;
using nbk_exchange::Hooks;
using nbk_exchange::Outcome;
using nbk_test::PkiCert;
using nbk_test::TtlsTestServer;

// Each test starts with the DLL newly loaded and a default profile in the store, so settings
// stored by one test do not leak into the next. A test that needs other settings calls
// StoreProfile again before it authenticates. The module handle lives as long as the test, because
// every exchange runs through its entry points.
class ExchangePeerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadMethodModule(&method_));
        nbk_exchange::StoreProfile();
    }
    void TearDown() override { UnloadMethodModule(&method_); }

    // Compares the two keys the method handed to the framework with the ones the server derived on
    // its own side, each direction separately so that swapped halves are noticed. The ASSERT
    // leaves only this helper, so the calling test runs on after a failure here.
    void ExpectKeysMatch(const Outcome& outcome, const TtlsTestServer& server, const std::string& label) {
        ASSERT_TRUE(server.observed().haveKeyingMaterial) << label;
        EXPECT_EQ(2, outcome.attributeCount) << label;
        EXPECT_EQ(nbk_exchange::ServerSendKey(server), outcome.sendKey) << label;
        EXPECT_EQ(nbk_exchange::ServerReceiveKey(server), outcome.receiveKey) << label;
    }

    MethodModule method_;
};

// The size of the server's first flight, from an unfragmented run.
size_t FirstFlightSize(const MethodModule& method, bool certificateRequest) {
    // The run leaves fragmentSize at its default. Packet 0 is the Start and packet 1 carries the
    // flight. The 10 bytes taken off are the EAP-TTLS framing: code, identifier, two length bytes,
    // type and flags make 6, and the TLS message length adds 4. A run that stops early yields 0,
    // which the caller's lower bound on the size rejects.
    TtlsTestServer server;
    server.config().requestClientCertificate = certificateRequest;
    Outcome outcome = Authenticate(method, server);
    if (outcome.serverPackets.size() < 2) return 0;
    return outcome.serverPackets[1].size() - 10;
}

TEST_F(ExchangePeerTest, FullHandshakeWithPapInOneOrManyFragments) {
    for (bool certificateRequest : {false, true}) {
        // Measured anew for each setting, because a CertificateRequest makes the flight longer and
        // the fragment sizes below are derived from this number.
        size_t flight = FirstFlightSize(method_, certificateRequest);
        ASSERT_GT(flight, 1000u);
        // The divisions round up, so the remainder does not spill into an extra piece. For a
        // flight of 3001 bytes, two pieces use (3001 + 1) / 2 = 1501 and give 1501 + 1500, where
        // 1500 would leave a third piece of one byte. Three pieces use 1001 and give 1001 + 1001 +
        // 999.
        struct Case {
            const char* name;
            size_t fragmentSize;
            size_t firstFlightPieces;  // 0: not checked exactly
        } cases[] = {
            {"whole", 0, 1},
            {"two pieces", (flight + 1) / 2, 2},
            {"three pieces", (flight + 2) / 3, 3},
            {"many pieces", 64, 0},
        };
        for (const Case& c : cases) {
            std::string label = std::string(c.name) + (certificateRequest ? " with CertificateRequest" : "");
            TtlsTestServer server;
            server.config().fragmentSize = c.fragmentSize;
            server.config().requestClientCertificate = certificateRequest;
            Outcome outcome = Authenticate(method_, server);
            ASSERT_TRUE(outcome.done) << label << ": " << server.observed().error;
            EXPECT_EQ(0u, outcome.resultCode) << label;
            EXPECT_TRUE(server.observed().success) << label;
            EXPECT_TRUE(server.observed().papAccepted) << label;
            EXPECT_EQ("alice", server.observed().innerUserName) << label;
            // The index is the TLS handshake message type: 11 is Certificate, 15
            // CertificateVerify, 16 ClientKeyExchange and 20 Finished. A client that is asked for
            // a certificate must answer with a Certificate message even if it has none to give,
            // hence one message with the request and none without it.
            EXPECT_EQ(certificateRequest ? 1 : 0, server.observed().clientHandshake[11]) << label;
            EXPECT_EQ(0, server.observed().clientHandshake[15]) << label << ": never a CertificateVerify";
            EXPECT_EQ(1, server.observed().clientHandshake[16]) << label;
            if (c.firstFlightPieces) {
                // Every piece but the last is acknowledged; the last one is answered with the
                // client's own next flight. One piece therefore means 0 acknowledgements, and
                // three pieces mean 2.
                EXPECT_EQ(c.firstFlightPieces - 1, server.observed().acksReceived) << label;
            } else {
                // Only a lower bound, because at 64 bytes the server's later flights may be split
                // too and add acknowledgements. A flight of 3000 bytes makes 46 full pieces and
                // one of 56, so it accounts for 46 acknowledgements by itself, which equals 3000 /
                // 64.
                EXPECT_GE(server.observed().acksReceived, flight / 64) << label;
            }
            ExpectKeysMatch(outcome, server, label);
            // Has to stop the test on a mismatch, because the cast below reads the block as a
            // whole UserData.
            ASSERT_EQ(sizeof(UserData), outcome.userData.size()) << label;
            const UserData* user = (const UserData*)outcome.userData.data();
            EXPECT_EQ((DWORD)LAST_RESULT_SUCCESS, user->LastResult) << label;
            EXPECT_EQ(server.observed().sessionId.size(), user->SessionIdLength) << label;
        }
    }
}

// The states an authentication passes through, as the exchange leaves them
// after each call (repeats, such as while fragments are acknowledged, once).
struct StatePath {
    std::vector<DWORD> states;
    // Puts the recorder in front of any afterCall hook already set and passes that hook's return
    // value on, so both take effect. The lambda holds a pointer to this object, so the StatePath
    // must outlive the exchange that uses the hooks.
    void Watch(Hooks* hooks) {
        auto previous = hooks->afterCall;
        hooks->afterCall = [this, previous](void* work, const PPP_EAP_OUTPUT& output) {
            DWORD state = ((const EapSession*)work)->State;
            // Drops a state only when it equals the one just before it. A state that is left and
            // entered again shows up twice, so a step backwards would not be hidden from the
            // comparison.
            if (states.empty() || states.back() != state) states.push_back(state);
            return previous ? previous(work, output) : true;
        };
    }
};

// Compares complete state sequences, not just the final state, so a skipped or additional state
// fails even when the authentication ends with the right result.
TEST_F(ExchangePeerTest, EveryAuthenticationTakesItsPathThroughTheStates) {
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    const std::vector<DWORD> full = {TTLS_HELLO_SENT, TTLS_FINISHED_SENT, TTLS_TUNNEL, TTLS_DONE};
    struct Case {
        const char* name;
        size_t fragmentSize;
        bool resume;
        // Matters only together with resume: the server then sends EAP-Success straight after the
        // resumed handshake, and the path goes to TTLS_DONE without passing TTLS_TUNNEL.
        bool successDirectly;
        bool unknownInner;  // the profile names an inner method the tunnel does not know
        std::vector<DWORD> path;
        DWORD result;
    } cases[] = {
        {"full handshake", 0, false, false, false, full, 0},
        {"first flight in fragments", 200, false, false, false, full, 0},
        {"resumed", 0, true, false, false, {TTLS_HELLO_SENT, TTLS_RESUMED_FINISHED_SENT, TTLS_TUNNEL, TTLS_DONE}, 0},
        {"resumed, Success at once", 0, true, true, false, {TTLS_HELLO_SENT, TTLS_RESUMED_FINISHED_SENT, TTLS_DONE},
         0},
        // The server's Finished put the exchange into the tunnel before the
        // inner method failed.
        {"inner method refused", 0, false, false, true, {TTLS_HELLO_SENT, TTLS_FINISHED_SENT, TTLS_TUNNEL},
         ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        TtlsTestServer server;
        server.config().fragmentSize = c.fragmentSize;
        server.config().resumedSuccessDirectly = c.successDirectly;
        Bytes kept;
        const Bytes* userData = nullptr;
        // A session can only be resumed after a full run against the same server object, since
        // that server must still know the session. The user data is copied to kept because first
        // ends with this block while the pointer is used further down.
        if (c.resume) {
            Outcome first = Authenticate(method_, server);
            ASSERT_TRUE(first.done && first.resultCode == 0) << c.name << ": " << server.observed().error;
            kept = first.userData;
            userData = &kept;
        }
        Hooks hooks;
        if (c.unknownInner) {
            hooks.beforeCall = [](void* work, Bytes*, PPP_EAP_INPUT*) {
                EapSession* session = (EapSession*)work;
                // The state is still TTLS_FINISHED_SENT when the call that brings the server's
                // Finished begins, so the name changes just before the tunnel comes up. Only the
                // session's own copy of the profile is altered, not the stored one.
                if (session->State == TTLS_FINISHED_SENT) lstrcpyW(session->Profile->InnerMethod, u"CHAP");
            };
        }
        StatePath path;
        path.Watch(&hooks);
        Outcome outcome = Authenticate(method_, server, userData, hooks);
        ASSERT_TRUE(outcome.done) << c.name << ": " << server.observed().error;
        EXPECT_EQ(c.result, outcome.resultCode) << c.name;
        EXPECT_EQ(c.resume, server.observed().resumed) << c.name;
        EXPECT_EQ(c.path, path.states) << c.name;
    }
}

TEST_F(ExchangePeerTest, SecondAuthenticationResumesTheSession) {
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    // The server can close a resumed handshake in two ways, with EAP-Success at once or with a
    // further exchange first. Keys and message counts must come out the same in both.
    for (bool successDirectly : {false, true}) {
        TtlsTestServer server;
        server.config().resumedSuccessDirectly = successDirectly;
        Outcome first = Authenticate(method_, server);
        ASSERT_TRUE(first.done && first.resultCode == 0) << server.observed().error;
        ExpectKeysMatch(first, server, "first");

        Hooks watch;
        bool untouched = true;
        // Looks at the session after every call and not just at the end, so a secret or
        // certificate that was kept for a while and then wiped is noticed as well. Once untouched
        // is false, the && keeps it false.
        watch.afterCall = [&](void* work, const PPP_EAP_OUTPUT&) {
            const EapSession* session = (const EapSession*)work;
            for (BYTE b : session->PreMasterSecret) untouched = untouched && b == 0;
            untouched = untouched && session->ServerCertificateCount == 0;
            return true;
        };
        Outcome second = Authenticate(method_, server, &first.userData, watch);
        ASSERT_TRUE(second.done) << server.observed().error;
        EXPECT_TRUE(untouched) << "a resumed handshake keeps no pre-master secret and no certificate";
        EXPECT_EQ(0u, second.resultCode);
        EXPECT_TRUE(server.observed().resumed);
        // These counts have to describe the second run alone, since the first run on the same
        // server already sent a ClientKeyExchange. The client's only counted message here besides
        // its hello is the Finished, type 20.
        EXPECT_EQ(0, server.observed().clientHandshake[11]);
        EXPECT_EQ(0, server.observed().clientHandshake[16]) << "no key exchange on a resumed session";
        EXPECT_EQ(1, server.observed().clientHandshake[20]);
        ExpectKeysMatch(second, server, "resumed");
        // Both runs share one master secret, but the keys also depend on the random values of each
        // handshake. Equal keys would mean that the new randoms were not used.
        EXPECT_NE(first.sendKey, second.sendKey);

        // After a failed authentication the session is not offered again.
        Bytes failed = second.userData;
        ((UserData*)failed.data())->LastResult = LAST_RESULT_FAILURE;
        // The block differs from the one the second run returned only in LastResult. The session
        // id and master secret are still in it, so that one field is what forces the full
        // handshake.
        Outcome third = Authenticate(method_, server, &failed);
        ASSERT_TRUE(third.done && third.resultCode == 0) << server.observed().error;
        EXPECT_FALSE(server.observed().resumed);
        EXPECT_EQ(1, server.observed().clientHandshake[16]);
        ExpectKeysMatch(third, server, "after LastResult 1");
    }
}

// The client offers TLS 1.2; servers of TLS 1.0 answer with 3,1 and the
// handshake goes on at TLS 1.0 with the suite they pick, full and resumed.
// A server that speaks both gets 1.2 unless someone on the way lowered the
// ClientHello's version, which both Finished messages then give away.
TEST_F(ExchangePeerTest, TlsVersionsAndSuitesTheServerChooses) {
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    struct Case {
        const char* name;
        int maxVersion;
        const char* cipherList;
        uint16_t clientHelloVersion;  // rewritten on the way; 0: as sent
        int version;                  // what the handshake ends at; 0: it fails
        uint16_t suite;
    } cases[] = {
        {"TLS 1.0 with 3DES", TLS1_VERSION, "DES-CBC3-SHA@SECLEVEL=0", 0, TLS1_VERSION, 0x000A},
        {"TLS 1.0 with AES-128", TLS1_VERSION, "AES128-SHA@SECLEVEL=0", 0, TLS1_VERSION, 0x002F},
        {"TLS 1.0 with AES-256", TLS1_VERSION, "AES256-SHA@SECLEVEL=0", 0, TLS1_VERSION, 0x0035},
        {"TLS 1.0 to 1.2 with 3DES", TLS1_2_VERSION, "DES-CBC3-SHA@SECLEVEL=0", 0, TLS1_2_VERSION, 0x000A},
        {"TLS 1.0 to 1.2, the ClientHello lowered to 3,1", TLS1_2_VERSION, "AES128-SHA:DES-CBC3-SHA@SECLEVEL=0",
         0x0301, 0, 0},
    };
    for (const Case& c : cases) {
        nbk_test::TtlsServerConfig config;
        config.maxVersion = c.maxVersion;
        config.cipherList = c.cipherList;
        config.clientHelloVersion = c.clientHelloVersion;
        TtlsTestServer configured(config);
        Outcome first = Authenticate(method_, configured);
        if (c.version == 0) {
            // The server took TLS 1.0 and its Finished covers a ClientHello
            // the client never sent: one side refuses the other's Finished.
            EXPECT_EQ(1, configured.observed().serverHandshake[2]) << c.name << ": the lowered hello was answered";
            EXPECT_EQ(1, configured.observed().clientHandshake[16]) << c.name << ": the client went on to its Finished";
            EXPECT_FALSE(configured.observed().handshakeComplete) << c.name;
            EXPECT_EQ(0, first.attributeCount) << c.name;
            EXPECT_TRUE(first.done) << c.name;
            EXPECT_EQ((DWORD)ERROR_NOT_AUTHENTICATED, first.resultCode) << c.name << ": the server's alert";
            continue;
        }
        ASSERT_TRUE(first.done) << c.name << ": " << configured.observed().error;
        EXPECT_EQ(0u, first.resultCode) << c.name;
        EXPECT_EQ(c.version, configured.observed().version) << c.name;
        EXPECT_EQ(c.suite, configured.observed().cipherSuite) << c.name;
        EXPECT_TRUE(configured.observed().extendedMasterSecret) << c.name << ": offered, and taken at TLS 1.0 too";
        ExpectKeysMatch(first, configured, c.name);

        Outcome second = Authenticate(method_, configured, &first.userData);
        ASSERT_TRUE(second.done) << c.name << ", resumed: " << configured.observed().error;
        EXPECT_EQ(0u, second.resultCode) << c.name;
        EXPECT_TRUE(configured.observed().resumed) << c.name;
        ExpectKeysMatch(second, configured, std::string(c.name) + ", resumed");
    }
}

// A block kept by the module before it spoke TLS 1.2 has zeros where the
// session's version, suite and kind of master secret are now kept: it
// resumes as the TLS 1.0, 3DES session without the extended master secret
// it was.
TEST_F(ExchangePeerTest, ABlockKeptBeforeTls12ResumesItsSession) {
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    nbk_test::TtlsServerConfig config;
    config.extendedMasterSecret = false;
    TtlsTestServer configured(config);
    Outcome first = Authenticate(method_, configured);
    ASSERT_TRUE(first.done && first.resultCode == 0) << configured.observed().error;
    Bytes old = first.userData;
    UserData* user = (UserData*)old.data();
    EXPECT_EQ(1, user->SessionVersionMinor);
    EXPECT_EQ(0, user->SessionFlags);
    user->SessionVersionMinor = 0;
    user->SessionFlags = 0;
    user->SessionSuite[0] = user->SessionSuite[1] = 0;
    Outcome resumed = Authenticate(method_, configured, &old);
    ASSERT_TRUE(resumed.done) << configured.observed().error;
    EXPECT_EQ(0u, resumed.resultCode);
    EXPECT_TRUE(configured.observed().resumed);
    ExpectKeysMatch(resumed, configured, "resumed from the old block");

    // The same block claiming an extended master secret the session never
    // had is not resumed with it.
    user->SessionFlags = SESSION_FLAG_EXTENDED_MASTER_SECRET;
    Outcome refused = Authenticate(method_, configured, &old);
    EXPECT_FALSE(configured.observed().success);
    EXPECT_EQ(0, refused.attributeCount);
}

TEST_F(ExchangePeerTest, ResumptionNotAllowedByTheProfile) {
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    TtlsTestServer server;
    Outcome first = Authenticate(method_, server);
    ASSERT_TRUE(first.done && first.resultCode == 0);

    // A profile without resumption offers no session: a full handshake.
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 0; });
    // The user data still describes a successful session, so the profile setting is the only thing
    // that keeps it from being offered.
    Outcome full = Authenticate(method_, server, &first.userData);
    ASSERT_TRUE(full.done && full.resultCode == 0) << server.observed().error;
    EXPECT_FALSE(server.observed().resumed);
    ExpectKeysMatch(full, server, "no resumption");

    // A server that resumes anyway (here: the setting changes after the
    // session was offered) has its early ChangeCipherSpec refused.
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    Hooks hooks;
    // Runs once the session exists, when the stored setting of 1 has already been loaded, and
    // clears the flag in the session's copy before every call. The client thus meets the server's
    // shortened handshake with resumption switched off.
    hooks.beforeCall = [](void* work, Bytes*, PPP_EAP_INPUT*) {
        ((EapSession*)work)->Profile->AllowSessionResumption = 0;
    };
    Outcome refused = Authenticate(method_, server, &full.userData, hooks);
    // An early ChangeCipherSpec is dropped like a malformed packet: the exchange stops without a
    // Done action, and so without a result code.
    EXPECT_TRUE(refused.dropped);
    EXPECT_FALSE(refused.done);
    // No Certificate message from the server together with one Finished is the mark of a shortened
    // handshake. Without this check the refusal could have had some other cause.
    EXPECT_EQ(0, server.observed().serverHandshake[11]) << "the server did resume";
    EXPECT_EQ(1, server.observed().serverHandshake[20]);
}

TEST_F(ExchangePeerTest, FailuresEndWithTheirCodes) {
    struct Case {
        const char* name;
        // A function rather than a ready configuration, so that each case changes a few settings
        // on a new server and inherits the defaults for the rest.
        std::function<void(nbk_test::TtlsServerConfig*)> configure;
        bool done;      // false: the packet is dropped
        DWORD code;
    } cases[] = {
        {"wrong password", [](auto* c) { c->password = "other"; }, true, ERROR_AUTHENTICATION_FAILURE},
        {"alert instead of the first flight", [](auto* c) { c->alert = nbk_test::AlertPoint::InsteadOfFirstFlight; },
         true, ERROR_NOT_AUTHENTICATED},
        {"warning alert instead of the second flight",
         [](auto* c) {
             c->alert = nbk_test::AlertPoint::InsteadOfSecondFlight;
             // Level 1 is a warning in TLS, yet it ends the authentication with the same code as
             // the other alert cases, which leave the level at its default.
             c->alertLevel = 1;
         },
         true, ERROR_NOT_AUTHENTICATED},
        {"alert in the tunnel", [](auto* c) { c->alert = nbk_test::AlertPoint::InTunnel; }, true,
         ERROR_NOT_AUTHENTICATED},
        {"corrupted protected record", [](auto* c) { c->corruptProtectedRecord = true; }, true,
         ERROR_ENCRYPTION_FAILED},
        {"wrong server Finished", [](auto* c) { c->tamperFinished = true; }, true, ERROR_ENCRYPTION_FAILED},
        {"suite 0x00,0x13", [](auto* c) { c->cipherSuiteOverride = 0x0013; }, true, ERROR_NOT_SUPPORTED},
        {"announced length over 16384", [](auto* c) { c->announcedLength = 16385; }, true, ERROR_NOT_ENOUGH_MEMORY},
        {"certificate of 2049 bytes", [](auto* c) { c->chain = {&nbk_test::Pki(PkiCert::ServerOversize)}; }, true,
         ERROR_NOT_ENOUGH_MEMORY},
        {"Start without S", [](auto* c) { c->startWithoutS = true; }, false, 0},
        {"announced length larger than sent",
         [](auto* c) {
             c->fragmentSize = 500;
             // The announced total is 40 bytes more than the pieces add up to. A flight of 2000
             // bytes would be announced as 2040, and the last piece would arrive with 40 bytes
             // still outstanding, so the message can never be complete and the packet is dropped.
             c->announcedLengthDelta = 40;
         },
         false, 0},
    };
    for (const Case& c : cases) {
        TtlsTestServer server;
        c.configure(&server.config());
        Outcome outcome = Authenticate(method_, server);
        EXPECT_EQ(c.done, outcome.done) << c.name;
        EXPECT_EQ(!c.done, outcome.dropped) << c.name;
        if (c.done) {
            EXPECT_EQ(c.code, outcome.resultCode) << c.name;
        }
        // Keys are handed over on success only, so neither a failed nor a dropped exchange may
        // carry attributes.
        EXPECT_EQ(0, outcome.attributeCount) << c.name;
        ASSERT_EQ(sizeof(UserData), outcome.userData.size()) << c.name << ": the user data is offered on failure too";
    }
}

// What a run leaves stored: the profile's credentials and PromptUser, and in
// the user data offered for saving the last result and whether the next
// authentication offers a session to resume. Only a completed success
// stores entered credentials, and only when asked to.
TEST_F(ExchangePeerTest, WhatARunLeavesStoredInTheProfileAndTheUserData) {
    enum class Steer { None, RefusedServer, FailureAfterHello, SuccessAfterHello, CutOffInTunnel };
    struct Case {
        const char* name;
        DWORD promptUser;            // the profile's before the run
        const char16_t* stored;      // the profile's password before the run
        const char16_t* entered;     // the password in the user data
        Steer steer;
        bool done;
        DWORD code;
        bool storesWhenAsked;        // a completed success
        DWORD promptUserAfter;       // when nothing is stored
        DWORD lastResult;
        bool offersSessionNext;
    } cases[] = {
        {"success", 1, u"", u"wonderland", Steer::None, true, 0, true, 1, LAST_RESULT_SUCCESS, true},
        {"wrong password", 1, u"", u"wrong", Steer::None, true, ERROR_AUTHENTICATION_FAILURE, false, 1,
         LAST_RESULT_FAILURE, false},
        // The stored password replaces the entered one, and the next
        // identity request asks again.
        {"stored password refused", 0, u"stored", u"wonderland", Steer::None, true, ERROR_AUTHENTICATION_FAILURE,
         false, 1, LAST_RESULT_FAILURE, false},
        // The refused server answers the client's alert with its EAP-Failure.
        {"refused server", 1, u"", u"wonderland", Steer::RefusedServer, true, ERROR_INVALID_DOMAINNAME, false, 1,
         LAST_RESULT_FAILURE, false},
        {"failure after the ClientHello", 1, u"", u"wonderland", Steer::FailureAfterHello, true, ERROR_AUTH_INTERNAL,
         false, 1, LAST_RESULT_FAILURE, false},
        {"success after the ClientHello", 1, u"", u"wonderland", Steer::SuccessAfterHello, false, 0, false, 1,
         LAST_RESULT_NONE, false},
        {"cut off in the tunnel", 1, u"", u"wonderland", Steer::CutOffInTunnel, false, 0, false, 1,
         LAST_RESULT_NONE, false},
    };
    for (const Case& c : cases) {
        for (DWORD save : {0u, 1u}) {
            const std::string label = std::string(c.name) + (save ? ", credentials to be saved" : "");
            nbk_exchange::StoreProfile([&](ProfileData* p) {
                p->AllowSessionResumption = 1;
                p->PromptUser = c.promptUser;
                lstrcpyW(p->UserPassword, (LPCWSTR)c.stored);
                if (c.steer == Steer::RefusedServer) {
                    p->VerifyServerCertificate = 1;  // no trusted CA is configured
                    p->PromptUnknownServer = 0;
                }
            });
            UserData user = {};
            lstrcpyW(user.UserName, u"alice");
            lstrcpyW(user.UserPassword, (LPCWSTR)c.entered);
            user.SaveCredentials = save;
            const Bytes block((const uint8_t*)&user, (const uint8_t*)&user + sizeof(user));
            TtlsTestServer server;
            Hooks hooks;
            int calls = 0;
            hooks.beforeCall = [&](void*, Bytes* packet, PPP_EAP_INPUT*) {
                if (++calls != 2) return;
                if (c.steer == Steer::FailureAfterHello) *packet = server.Failure();
                if (c.steer == Steer::SuccessAfterHello) *packet = nbk_test::BuildEapPacket(3, server.identifier());
            };
            hooks.afterCall = [&](void* work, const PPP_EAP_OUTPUT&) {
                return c.steer != Steer::CutOffInTunnel || ((const EapSession*)work)->State != TTLS_TUNNEL;
            };
            Outcome outcome = Authenticate(method_, server, &block, hooks);
            ASSERT_EQ(0u, outcome.beginResult) << label;
            EXPECT_EQ(c.done, outcome.done) << label << ": " << server.observed().error;
            if (c.done) {
                EXPECT_EQ(c.code, outcome.resultCode) << label;
            }

            const bool stores = save && c.storesWhenAsked;
            const ProfileData profile = nbk_exchange::LoadStoredProfile();
            EXPECT_EQ(std::u16string(stores ? c.entered : c.stored), std::u16string(profile.UserPassword)) << label;
            EXPECT_EQ(stores ? 0u : c.promptUserAfter, profile.PromptUser) << label;
            if (stores) {
                EXPECT_EQ(std::u16string(u"alice"), std::u16string(profile.UserName)) << label;
            }

            ASSERT_EQ(sizeof(UserData), outcome.userData.size()) << label;
            EXPECT_EQ(c.lastResult, ((const UserData*)outcome.userData.data())->LastResult) << label;
            nbk_exchange::ModuleSession next(method_);
            ASSERT_EQ(0u, next.Begin(&outcome.userData)) << label;
            const DWORD offered = ((const EapSession*)next.work())->User->SessionIdLength;
            EXPECT_EQ(c.offersSessionNext, offered != 0) << label;
        }
    }
}

// The pre-master secret opens with the version the ClientHello offered.
void ExpectPreMasterVersionIsTheClientHellos(const TtlsTestServer& server, const std::string& label) {
    const Bytes& secret = server.observed().preMasterSecret;
    ASSERT_GE(secret.size(), 2u) << label;
    EXPECT_EQ(server.observed().clientHelloVersion, (uint16_t)(secret[0] << 8 | secret[1])) << label;
}

// What the server decrypts of each full handshake's ClientKeyExchange: after
// the two version bytes, 46 bytes none of which stays the same from one
// handshake to the next. Four handshakes, so that a byte of a working
// generator is alike in all of them once in some ten million runs.
TEST_F(ExchangePeerTest, ThePreMasterSecretIsFreshInEveryPosition) {
    constexpr size_t kHandshakes = 4;
    std::vector<Bytes> secrets;
    for (size_t n = 0; n < kHandshakes; ++n) {
        TtlsTestServer server;
        Outcome outcome = Authenticate(method_, server);
        std::string label = "handshake " + std::to_string(n);
        ASSERT_TRUE(outcome.done && outcome.resultCode == 0) << label << ": " << server.observed().error;
        ASSERT_FALSE(server.observed().resumed) << label;
        ASSERT_EQ(48u, server.observed().preMasterSecret.size()) << label;
        ExpectPreMasterVersionIsTheClientHellos(server, label);
        secrets.push_back(server.observed().preMasterSecret);
    }
    for (size_t position = 2; position < 48; ++position) {
        bool changed = false;
        for (const Bytes& secret : secrets) changed = changed || secret[position] != secrets[0][position];
        EXPECT_TRUE(changed) << "byte " << position << " is " << (int)secrets[0][position] << " in every handshake";
    }
}

// The UserData block an earlier build offered for saving after a successful
// authentication (tests/stored/user-data.hex), as the framework keeps it:
// every field is where that build wrote it, and the next authentication
// offers its session id and sends its credentials.
TEST_F(ExchangePeerTest, AUserDataBlockAnEarlierBuildKeptIsReadFieldByField) {
    const Bytes block = nbk_test::StoredFixture("user-data.hex");
    ASSERT_EQ(sizeof(UserData), block.size());
    const Bytes sessionId = nbk_test::FromHex("57d21eef878c074270f7336dd6835b11b554ef5035b62cecf1520d7dce9f1bd2");
    const Bytes masterSecret = nbk_test::FromHex(
        "fc633d583e0ff44ebeae8a2e89443be22c078ffb718dfe1348f55644c8cbfd085e9b0dbcf07dbe93a728853f2a768f31");
    UserData kept;
    std::memcpy(&kept, block.data(), sizeof(kept));
    EXPECT_EQ(std::u16string(u"alice"), std::u16string(kept.UserName));
    EXPECT_EQ(std::u16string(u"wonderland"), std::u16string(kept.UserPassword));
    EXPECT_EQ(std::u16string(u""), std::u16string(kept.UserDomain));
    EXPECT_EQ(1u, kept.SaveCredentials);
    ASSERT_EQ(32u, kept.SessionIdLength);
    EXPECT_EQ(sessionId, Bytes(kept.SessionId, kept.SessionId + 32));
    EXPECT_EQ(masterSecret, Bytes(kept.MasterSecret, kept.MasterSecret + sizeof(kept.MasterSecret)));
    // Written before the session's version, suite and kind of master secret
    // were kept: zeros, read as TLS 1.0, 3DES, no extended master secret.
    EXPECT_EQ(0, kept.SessionVersionMinor);
    EXPECT_EQ(0, kept.SessionFlags);
    EXPECT_EQ(Bytes(2, 0), Bytes(kept.SessionSuite, kept.SessionSuite + 2));
    EXPECT_EQ((DWORD)LAST_RESULT_SUCCESS, kept.LastResult);
    EXPECT_EQ(std::u16string(u""), std::u16string(kept.InnerIdentity));
    EXPECT_EQ(0u, kept.InnerUserDataSize);

    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    TtlsTestServer server;
    Outcome outcome = Authenticate(method_, server, &block);
    ASSERT_TRUE(outcome.done && outcome.resultCode == 0) << server.observed().error;
    EXPECT_EQ(sessionId, server.observed().clientHelloSessionId);
    EXPECT_TRUE(server.observed().papAccepted);
    EXPECT_EQ("alice", server.observed().innerUserName);
}

TEST_F(ExchangePeerTest, MoreThanFiveCertificatesKeepsTheFirstFive) {
    TtlsTestServer server;
    server.config().chain = nbk_test::DeepChain();
    ASSERT_GT(server.config().chain.size(), 5u);
    // The server's own certificate comes first in the chain. Its size is compared with the first
    // stored length to show that the five kept are the front of the chain and not its end.
    size_t leafSize = server.config().chain[0]->der.size();
    Hooks hooks;
    DWORD kept = 0;
    DWORD firstLength = 0;
    hooks.afterCall = [&](void* work, const PPP_EAP_OUTPUT&) {
        const EapSession* session = (const EapSession*)work;
        // The server's certificates have been taken in by the time the client has sent its
        // Finished. The values are copied out here because the session is not reachable after
        // Authenticate returns.
        if (session->State == TTLS_FINISHED_SENT) {
            kept = session->ServerCertificateCount;
            firstLength = session->ServerCertificateLengths[0];
        }
        return true;
    };
    Outcome outcome = Authenticate(method_, server, nullptr, hooks);
    ASSERT_TRUE(outcome.done && outcome.resultCode == 0) << server.observed().error;
    EXPECT_EQ(5u, kept);
    EXPECT_EQ(leafSize, firstLength);
    ExpectKeysMatch(outcome, server, "deep chain");
}

// An inner method the tunnel does not know ends the authentication with 50
// once the tunnel is up, instead of sending nothing and leaving the server
// waiting; a profile switched to EAP after RasEapBegin has its hosted method
// started there, and with no type registered that start ends it with 1011.
TEST_F(ExchangePeerTest, AnInnerMethodTheTunnelCannotRunEndsTheAuthentication) {
    struct Case {
        const char16_t* innerMethod;
        DWORD result;
    } cases[] = {{u"CHAP", ERROR_NOT_SUPPORTED}, {u"", ERROR_NOT_SUPPORTED}, {u"eap", ERROR_NOT_SUPPORTED},
                 {u"EAP", ERROR_CANTOPEN}};
    for (const Case& c : cases) {
        TtlsTestServer server;
        Hooks hooks;
        hooks.beforeCall = [innerMethod = c.innerMethod](void* work, Bytes*, PPP_EAP_INPUT*) {
            EapSession* session = (EapSession*)work;
            if (session->State == TTLS_FINISHED_SENT) lstrcpyW(session->Profile->InnerMethod, innerMethod);
        };
        hooks.afterCall = [](void* work, const PPP_EAP_OUTPUT&) {
            lstrcpyW(((EapSession*)work)->Profile->InnerMethod, u"PAP");
            return true;
        };
        Outcome outcome = Authenticate(method_, server, nullptr, hooks);
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(c.result, outcome.resultCode);
        EXPECT_FALSE(server.observed().papChecked);
    }
}

TEST_F(ExchangePeerTest, UserDecisionAcceptsOrRefusesTheServer) {
    static const WCHAR kOk[] = u"ERROR_OK";
    static const WCHAR kCancelled[] = u"ERROR_CANCELLED";
    // No trusted CA is configured, so validation fails and the user decides.
    nbk_exchange::StoreProfile([](ProfileData* p) {
        p->VerifyServerCertificate = 1;
        p->PromptUnknownServer = 1;
    });
    struct Case {
        const char* name;
        const WCHAR* answer;
        DWORD size;
        bool accepted;
    } cases[] = {
        {"ERROR_OK", kOk, sizeof(kOk), true},
        {"no answer data", nullptr, 0, false},
        {"ERROR_CANCELLED", kCancelled, sizeof(kCancelled), false},
    };
    for (const Case& c : cases) {
        TtlsTestServer server;
        nbk_exchange::ModuleSession session(method_);
        ASSERT_EQ(0u, session.Begin(nullptr));
        Bytes start = server.Start();
        ASSERT_EQ(EAPACTION_Send, session.Call(&start).Action) << c.name;
        Bytes flight = server.Receive(session.response());
        PPP_EAP_OUTPUT output = session.Call(&flight);
        EapSession* state = (EapSession*)session.work();
        ASSERT_TRUE(output.fInvokeInteractiveUI) << c.name;
        EXPECT_EQ(EAPACTION_NoAction, output.Action) << c.name;
        EXPECT_EQ((PBYTE)state, output.pUIContextData) << c.name;
        EXPECT_EQ(sizeof(EapSession), output.dwSizeOfUIContextData) << c.name;
        ASSERT_EQ((DWORD)TTLS_WAIT_USER, state->State) << c.name;

        // No answer yet: the call is dropped and the state kept.
        output = session.Call(nullptr);
        EXPECT_EQ(EAPACTION_NoAction, output.Action) << c.name;
        EXPECT_EQ((DWORD)TTLS_WAIT_USER, state->State) << c.name;

        session.input()->fDataReceivedFromInteractiveUI = TRUE;
        session.input()->pDataFromInteractiveUI = (PBYTE)c.answer;
        session.input()->dwSizeOfDataFromInteractiveUI = c.size;
        output = session.Call(nullptr);
        if (!c.accepted) {
            // The refused server hears access_denied; its Failure ends the run with 1223.
            ASSERT_EQ(EAPACTION_Send, output.Action) << c.name;
            EXPECT_EQ((DWORD)TTLS_REFUSED, state->State) << c.name;
            Bytes failure = server.Receive(session.response());
            EXPECT_EQ(49, server.observed().clientAlert) << c.name;
            ASSERT_FALSE(failure.empty()) << c.name << ": " << server.observed().error;
            EXPECT_EQ(EAPCODE_Failure, failure[0]) << c.name;
            output = session.Call(&failure);
            EXPECT_EQ(EAPACTION_Done, output.Action) << c.name;
            EXPECT_EQ((DWORD)ERROR_CANCELLED, output.dwAuthResultCode) << c.name;
            EXPECT_EQ(0, server.observed().clientHandshake[16]) << c.name;
            continue;
        }
        ASSERT_EQ(EAPACTION_Send, output.Action) << c.name;
        EXPECT_EQ((DWORD)TTLS_FINISHED_SENT, state->State) << c.name;
        Outcome outcome;
        nbk_exchange::RunExchange(session, server, server.Receive(session.response()), &outcome);
        ASSERT_TRUE(outcome.done) << c.name << ": " << server.observed().error;
        EXPECT_EQ(0u, outcome.resultCode) << c.name;
        ExpectKeysMatch(outcome, server, c.name);
    }
}

// EAP-Success travels unprotected. One slipped in while the user is asked
// about an untrusted server must not mark the unfinished session, whose id the
// server chose, as one to resume: the next run would offer it with a master
// secret nobody derived.
TEST_F(ExchangePeerTest, ASpoofedSuccessDuringTheServerDecisionLeavesNothingToResume) {
    nbk_exchange::StoreProfile([](ProfileData* p) {
        p->VerifyServerCertificate = 1;
        p->PromptUnknownServer = 1;
        p->AllowSessionResumption = 1;
    });
    static const WCHAR kCancelled[] = u"ERROR_CANCELLED";
    TtlsTestServer server;
    Bytes saved;
    {
        nbk_exchange::ModuleSession session(method_);
        ASSERT_EQ(0u, session.Begin(nullptr));
        Bytes start = server.Start();
        ASSERT_EQ(EAPACTION_Send, session.Call(&start).Action);
        Bytes flight = server.Receive(session.response());
        ASSERT_TRUE(session.Call(&flight).fInvokeInteractiveUI);
        const UserData* user = (const UserData*)session.userData().data();
        ASSERT_GT(user->SessionIdLength, 0u) << "the server's session id is in the user data";

        Bytes spoofed = {EAPCODE_Success, flight[1], 0, 4};
        session.Call(&spoofed);
        EXPECT_NE((DWORD)LAST_RESULT_SUCCESS, ((const UserData*)session.userData().data())->LastResult);

        session.input()->fDataReceivedFromInteractiveUI = TRUE;
        session.input()->pDataFromInteractiveUI = (PBYTE)kCancelled;
        session.input()->dwSizeOfDataFromInteractiveUI = sizeof(kCancelled);
        PPP_EAP_OUTPUT output = session.Call(nullptr);
        ASSERT_EQ(EAPACTION_Send, output.Action) << "the alert";
        Bytes failure = server.Receive(session.response());
        output = session.Call(&failure);
        EXPECT_EQ((DWORD)ERROR_CANCELLED, output.dwAuthResultCode);
        saved = session.userData();
    }
    nbk_exchange::ModuleSession next(method_);
    ASSERT_EQ(0u, next.Begin(&saved));
    const EapSession* state = (const EapSession*)next.work();
    EXPECT_EQ(0u, state->User->SessionIdLength) << "no session of that run is offered again";
}

// The user data is offered for saving on every call, so a run that never
// finishes still leaves the session id its ServerHello named next to the last
// result of an earlier success. Such a run must leave nothing to resume: with
// resumption off while it ran, the master secret beside that id is all zeros,
// and a server, or anyone who injected the ServerHello, could later resume it.
TEST_F(ExchangePeerTest, ARunThatFailsAfterTheServerHelloLeavesNothingToResume) {
    // Both settings are needed because they leave different data beside the refused server's
    // session id, and neither kind may be offered later.
    for (DWORD allowWhileFailing : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "resumption allowed in the failing run: " << allowWhileFailing);
        nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
        TtlsTestServer genuine;
        // This run puts LAST_RESULT_SUCCESS into the user data. The failing run starts from it, so
        // a stale success could end up next to the other server's session id.
        Outcome first = Authenticate(method_, genuine);
        ASSERT_TRUE(first.done && first.resultCode == 0) << genuine.observed().error;

        // Another server (no trusted CA is configured): refused after its first flight.
        nbk_exchange::StoreProfile([&](ProfileData* p) {
            p->AllowSessionResumption = allowWhileFailing;
            p->VerifyServerCertificate = 1;
            // With no prompt allowed, the failed validation ends the run at once with
            // ERROR_INVALID_DOMAINNAME instead of waiting for the user.
            p->PromptUnknownServer = 0;
        });
        TtlsTestServer other;
        Outcome refused = Authenticate(method_, other, &first.userData);
        ASSERT_TRUE(refused.done);
        EXPECT_EQ((DWORD)ERROR_INVALID_DOMAINNAME, refused.resultCode);
        ASSERT_EQ(sizeof(UserData), refused.userData.size());
        const UserData* saved = (const UserData*)refused.userData.data();
        ASSERT_GT(saved->SessionIdLength, 0u) << "the refused server's session id is in the user data";

        // Resumption is switched on again in both rounds, so the empty session id below must come
        // from the saved data and not from a profile that forbids the offer.
        nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
        nbk_exchange::ModuleSession next(method_);
        // Begin alone is enough: it decides whether the saved session is kept, before any packet
        // is exchanged, and a length of 0 leaves nothing for the ClientHello to offer.
        ASSERT_EQ(0u, next.Begin(&refused.userData));
        const EapSession* state = (const EapSession*)next.work();
        EXPECT_EQ(0u, state->User->SessionIdLength) << "the refused server's session is not offered";
    }
}

}  // namespace
