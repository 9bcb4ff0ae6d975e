// A whole authentication through the exported entry points against OpenSSL's
// server, full and resumed, with every platform call failing in turn: the
// first call, then the second, and so on to the last one the authentication
// makes (every allocation, CryptoAPI, CRYPT32, registry and window call the
// stand-in counts). Each run ends with a clear code, leaves no handle open
// and leaves a store that still loads; under the sanitizer build, nothing
// leaks. A run the failure did not stop must still hand out the server's keys.
#include <gtest/gtest.h>

#include <string>

#include "platform/hooks.h"
#include "platform/reg_file.h"
#include "support/trust_deployments.h"
#include "tests/exchange_driver.h"

namespace {

using nbk_exchange::Bytes;
using nbk_exchange::Outcome;
using nbk_test::TtlsTestServer;

class EntryPointsFaultSweep : public testing::Test {
protected:
    void SetUp() override {
        NbkClearFaults();
        ASSERT_TRUE(LoadMethodModule(&method_));
        deployment_ = nbk_trust_test::Standard();
        nbk_trust_test::InstallDeviceStores(deployment_);
        nbk_exchange::StoreProfile([&](ProfileData* p) {
            nbk_trust_test::ApplyToProfile(deployment_, p);
            p->AllowSessionResumption = 1;
        });
        stored_ = nbk_exchange::LoadStoredProfile();
        server_.config().chain = deployment_.chain;
    }
    void TearDown() override {
        NbkClearFaults();
        UnloadMethodModule(&method_);
    }

    // One authentication with the n-th counted call failing (0: none);
    // *counted is the number of calls it made.
    Outcome Run(const Bytes* userData, DWORD n, DWORD* counted, std::string* failed) {
        NbkFailNthCall(n, ERROR_NOT_ENOUGH_MEMORY);
        Outcome outcome = nbk_exchange::Authenticate(method_, server_, userData);
        *counted = NbkCountedCalls();
        const char* name = NbkFailedCallName();
        *failed = name != nullptr ? name : "";
        NbkClearFaults();
        return outcome;
    }

    // Every call of one kind of authentication failing in turn.
    void Sweep(const char* kind, const Bytes* userData) {
        DWORD total = 0;
        std::string none;
        Outcome clean = Run(userData, 0, &total, &none);
        ASSERT_TRUE(clean.done && clean.resultCode == 0) << kind << ": " << clean.resultCode;
        ASSERT_GT(total, 20u) << kind;
        DWORD cryptHandles = NbkCryptOpenHandleCount(), regHandles = NbkRegOpenHandleCount();
        int stopped = 0;
        for (DWORD n = 1; n <= total; ++n) {
            DWORD counted = 0;
            std::string call;
            Outcome outcome = Run(userData, n, &counted, &call);
            std::string where = std::string(kind) + ", call " + std::to_string(n) + " (" + call + ")";
            // A clear end: Begin refused, the module said Done, or it dropped
            // the packet it could not handle.
            bool ended = outcome.beginResult != 0 || outcome.done || outcome.dropped;
            EXPECT_TRUE(ended) << where;
            bool succeeded = outcome.beginResult == 0 && outcome.done && outcome.resultCode == 0;
            if (succeeded) {
                EXPECT_EQ(outcome.sendKey, nbk_exchange::ServerSendKey(server_)) << where;
                EXPECT_EQ(outcome.receiveKey, nbk_exchange::ServerReceiveKey(server_)) << where;
            } else {
                ++stopped;
            }
            EXPECT_EQ(NbkCryptOpenHandleCount(), cryptHandles) << where;
            EXPECT_EQ(NbkRegOpenHandleCount(), regHandles) << where;
            ProfileData loaded = nbk_exchange::LoadStoredProfile();
            EXPECT_EQ(loaded.TrustedCaCount, stored_.TrustedCaCount) << where;
            EXPECT_EQ(loaded.VerifyServerCertificate, stored_.VerifyServerCertificate) << where;
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_EQ(NbkRegCheckStore(), (DWORD)ERROR_SUCCESS) << kind;
        EXPECT_GT(stopped, 0) << kind;
        RecordProperty(std::string(kind) + " calls", (int)total);
    }

    MethodModule method_;
    nbk_trust_test::Deployment deployment_;
    ProfileData stored_;
    TtlsTestServer server_;
};

TEST_F(EntryPointsFaultSweep, FullAuthentication) { Sweep("full", nullptr); }

TEST_F(EntryPointsFaultSweep, ResumedAuthentication) {
    DWORD counted = 0;
    std::string none;
    Outcome first = Run(nullptr, 0, &counted, &none);
    ASSERT_TRUE(first.done && first.resultCode == 0);
    ASSERT_FALSE(first.userData.empty());
    Sweep("resumed", &first.userData);
}

}  // namespace
