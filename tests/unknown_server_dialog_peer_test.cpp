// Whole authentications against OpenSSL's TLS server whose chain the device
// does not trust: the module asks, the framework calls
// RasEapInvokeInteractiveUI, the person answers the unknown-server dialog
// through the scripted driver, and the answer goes back to the exchange.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/resource.h"
#include "support/trust_deployments.h"
#include "tests/exchange_driver.h"
#include "tests/interactive_ui_driver.h"

namespace {

using nbk_exchange::Bytes;
using nbk_exchange::Hooks;
using nbk_exchange::ModuleSession;
using nbk_exchange::Outcome;
using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TtlsTestServer;
using nbk_trust_test::Deployment;

// The device knows nothing of the server's chain, which the server sends up
// to its root; the profile asks the user.
Deployment UnknownChain() {
    Deployment d = nbk_trust_test::Standard();
    // The device's own lists are emptied below, which leaves the handshake as the source of the
    // root.
    d.chain.push_back(&Pki(PkiCert::RootCa));
    d.trusted = {};
    d.roots = {};
    d.intermediates = {};
    d.prompt = 1;
    return d;
}

// Runs the loaded method module against a TLS server in the same process, with the base fixture
// supplying the dialog side through ui_. The module is loaded after the base is set up and
// unloaded before the base is torn down.
class UnknownServerPeerTest : public nbk_interactive::InteractiveUiTest {
protected:
    void SetUp() override {
        nbk_interactive::InteractiveUiTest::SetUp();
        ASSERT_TRUE(LoadMethodModule(&method_));
    }
    void TearDown() override {
        UnloadMethodModule(&method_);
        nbk_interactive::InteractiveUiTest::TearDown();
    }

    // Sets the device stores, the stored profile and the server's chain from one deployment so
    // that they agree. It must run before Authenticate, and calling it again puts the device back
    // to the state in d.
    void Prepare(const Deployment& d, TtlsTestServer* server) {
        nbk_trust_test::InstallDeviceStores(d);
        nbk_exchange::StoreProfile([&](ProfileData* p) { nbk_trust_test::ApplyToProfile(d, p); });
        server->config().chain = d.chain;
    }

    // One authentication as the framework runs it; every interactive-UI
    // request goes to RasEapInvokeInteractiveUI with a copy of the context.
    Outcome Authenticate(TtlsTestServer& server, int* questions) {
        Outcome outcome;
        *questions = 0;
        PPP_EAP_OUTPUT request = {};
        Hooks hooks;
        // Returning false breaks off the exchange when the module wants a dialog. Only the output
        // structure is copied, so the context it points to must stay valid until Invoke has used
        // it.
        hooks.afterCall = [&](void*, const PPP_EAP_OUTPUT& output) {
            if (!output.fInvokeInteractiveUI) return true;
            request = output;
            return false;
        };
        ModuleSession session(method_, hooks);
        outcome.beginResult = session.Begin(nullptr, u"alice", u"wonderland");
        if (outcome.beginResult != 0) return outcome;
        Bytes packet = server.Start();
        while (true) {
            // Cleared on each round; otherwise the question already answered would be seen again
            // after the exchange finishes.
            request = PPP_EAP_OUTPUT{};
            nbk_exchange::RunExchange(session, server, packet, &outcome, hooks);
            // Without a new question the exchange is over and RunExchange has filled in the
            // outcome. The cap stops a module that keeps asking: a fourth request is returned
            // unanswered with the count at 3, so the tests fail instead of hanging.
            if (!request.fInvokeInteractiveUI || *questions >= 3) return outcome;
            ++*questions;
            nbk_interactive::Answer answer = ui_.Invoke(21, request.pUIContextData, request.dwSizeOfUIContextData);
            EXPECT_EQ(answer.Result, 0u);
            session.input()->fDataReceivedFromInteractiveUI = TRUE;
            // The input holds only a pointer into answer, so the call that reads it has to come in
            // this same iteration. An empty answer is passed as null with size 0.
            session.input()->pDataFromInteractiveUI = answer.Data.empty() ? nullptr : answer.Data.data();
            session.input()->dwSizeOfDataFromInteractiveUI = (DWORD)answer.Data.size();
            // No packet goes with this call, because the server has sent nothing new; the dialog's
            // answer alone moves the module on.
            PPP_EAP_OUTPUT decided = session.Call(nullptr);
            outcome.lastAction = decided.Action;
            // A refusal ends here, outside RunExchange, so the result has to be copied into the
            // outcome by hand.
            if (decided.Action == EAPACTION_Done) {
                outcome.done = true;
                outcome.resultCode = decided.dwAuthResultCode;
                return outcome;
            }
            if (decided.Action != EAPACTION_Send) return outcome;
            // The response held back by the question now reaches the server, and its reply starts
            // the next round of the exchange.
            packet = server.Receive(session.response());
        }
    }

    MethodModule method_;
};

TEST_F(UnknownServerPeerTest, InstallingTheChainAndAcceptingCompletesItAndTheNextRunAsksNothing) {
    TtlsTestServer server;
    Prepare(UnknownChain(), &server);
    // The steps are queued before the run and used in order, so this look at the dialog comes
    // before the install click and proves that accepting is not possible until then.
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_FALSE(IsWindowEnabled(NbkFindDialogControl(dialog, IDC_ACCEPT_SERVER)));
    });
    NbkScriptClick(IDC_INSTALL_CHAIN);
    NbkScriptAnswer(IDOK);
    NbkScriptClick(IDC_ACCEPT_SERVER);
    int questions = 0;
    Outcome first = Authenticate(server, &questions);
    EXPECT_EQ(questions, 1);
    ASSERT_TRUE(first.done) << server.observed().error;
    EXPECT_EQ(first.resultCode, 0u);
    EXPECT_TRUE(server.observed().papAccepted);
    // The server's keys can be compared only once it has keying material. Equal keys on both sides
    // show that they finished the same handshake.
    ASSERT_TRUE(server.observed().haveKeyingMaterial);
    EXPECT_EQ(first.sendKey, nbk_exchange::ServerSendKey(server));
    EXPECT_EQ(first.receiveKey, nbk_exchange::ServerReceiveKey(server));

    // Prepare is deliberately not called for the second server: it would empty the stores and
    // rewrite the profile, wiping out what the first run saved. Only the chain is set.
    TtlsTestServer again;
    again.config().chain = UnknownChain().chain;
    Outcome second = Authenticate(again, &questions);
    EXPECT_EQ(questions, 0) << "the installed chain and the extended list are trusted";
    ASSERT_TRUE(second.done) << again.observed().error;
    EXPECT_EQ(second.resultCode, 0u);
    EXPECT_EQ(second.sendKey, nbk_exchange::ServerSendKey(again));
    // The count spans both runs, so 1 means the second opened no dialog.
    EXPECT_EQ(NbkInitDialogCount(), 1u);
}

// Installing the chain is not consent: the second case installs it and then cancels, and must end
// just like a plain cancel. Prepare runs for each case, so nothing installed carries over.
TEST_F(UnknownServerPeerTest, RefusingTheServerEndsItBeforeThePasswordIsSent) {
    struct Case {
        const char* what;
        std::vector<int> steps;  // buttons, or IDCANCEL as a command
    } cases[] = {
        {"cancel", {IDCANCEL}},
        {"install, then cancel", {IDC_INSTALL_CHAIN, IDCANCEL}},
    };
    for (const Case& c : cases) {
        TtlsTestServer server;
        Prepare(UnknownChain(), &server);
        for (int step : c.steps) {
            if (step == IDCANCEL) {
                NbkScriptCommand(IDCANCEL);
            } else {
                NbkScriptClick(step);
                NbkScriptAnswer(IDOK);
            }
        }
        int questions = 0;
        Outcome outcome = Authenticate(server, &questions);
        EXPECT_EQ(questions, 1) << c.what;
        ASSERT_TRUE(outcome.done) << c.what;
        EXPECT_EQ(outcome.resultCode, (DWORD)ERROR_CANCELLED) << c.what;
        // Handshake type 16 is ClientKeyExchange, which the client would send only after accepting
        // the server's certificate.
        EXPECT_EQ(server.observed().clientHandshake[16], 0) << c.what << ": no key exchange";
        EXPECT_FALSE(server.observed().papChecked) << c.what << ": no password reached the server";
    }
}

// The profile still allows asking, but a name mismatch is settled before any question. The user
// therefore can't override it, and the result is the name error instead of ERROR_CANCELLED.
TEST_F(UnknownServerPeerTest, AServerWithoutThePinnedNameIsRefusedWithoutAWindow) {
    Deployment d = UnknownChain();
    d.serverName = u"other.test";
    TtlsTestServer server;
    Prepare(d, &server);
    int questions = 0;
    Outcome outcome = Authenticate(server, &questions);
    EXPECT_EQ(questions, 0);
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.resultCode, (DWORD)ERROR_INVALID_DOMAINNAME);
    EXPECT_EQ(NbkInitDialogCount(), 0u) << "no window opened";
    EXPECT_FALSE(server.observed().papChecked);
}

}  // namespace
