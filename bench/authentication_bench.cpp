// One whole EAP-TTLS authentication with inner PAP, full and resumed, at
// TLS 1.0 with 3DES and at TLS 1.2 with AES-128, and full ones with the
// device's EAP-MD5 and EAP-MSCHAPv2 hosted inside the tunnel, of the loaded
// TV_NBK_CE.dll against the in-process test server. Reported per
// authentication: the client's own CPU time (module calls only; the manual
// time of the benchmark), the server's CPU time apart, and the peak heap of
// one session (every allocation made during module calls, platform and
// OpenSSL included, live at the same time).
//
// Run with the private OpenSSL first on the library path, e.g.
//   LD_LIBRARY_PATH=$(scripts/build-weak-openssl.sh | tail -n1)/lib bin/authentication_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/device.h"
#include "support/device_root.h"
#include "support/inner_eap_server.h"
#include "tests/exchange_driver.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);

namespace {

// Heap accounting of the module's calls; the benchmark runs on one thread.
bool g_inModule = false;
long long g_live = 0;
long long g_peak = 0;

void Gain(void* block) {
    if (!g_inModule || block == nullptr) return;
    g_live += (long long)malloc_usable_size(block);
    g_peak = std::max(g_peak, g_live);
}

void Lose(void* block) {
    if (g_inModule && block != nullptr) g_live -= (long long)malloc_usable_size(block);
}

}  // namespace

extern "C" void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    Gain(block);
    return block;
}

extern "C" void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    Gain(block);
    return block;
}

extern "C" void* realloc(void* block, size_t size) {
    Lose(block);
    void* moved = __libc_realloc(block, size);
    Gain(moved != nullptr ? moved : (size != 0 ? block : nullptr));
    return moved;
}

extern "C" void free(void* block) {
    Lose(block);
    __libc_free(block);
}

namespace {

double ThreadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

struct Shared {
    MethodModule method;
    std::unique_ptr<nbk_test::TtlsTestServer> server;
    std::unique_ptr<nbk_test::TtlsTestServer> innerServer;  // its tunnel runs inner EAP
    std::unique_ptr<nbk_test::TtlsTestServer> tls12Server;  // TLS 1.2, AES-128
    nbk_exchange::Bytes resumable;
    nbk_exchange::Bytes tls12Resumable;
    bool ready = false;
};

Shared& Fixture() {
    static Shared shared;
    if (shared.ready) return shared;
    if (!nbk_test::UsePrivateDeviceRoot("bench")) abort();
    if (!LoadMethodModule(&shared.method)) {
        fprintf(stderr, "cannot load TV_NBK_CE.dll\n");
        abort();
    }
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    for (DWORD type : {4u, 26u}) {
        std::u16string name = type == 4 ? u"INNER4" : u"INNER26";
        nbk_exchange::StoreProfile(
            [type](ProfileData* p) {
                lstrcpyW(p->InnerMethod, u"EAP");
                p->InnerEapType = type;
                p->PromptUser = 1;  // the password comes with the user data
            },
            name.c_str());
    }
    shared.innerServer = std::make_unique<nbk_test::TtlsTestServer>();
    shared.server = std::make_unique<nbk_test::TtlsTestServer>();
    nbk_test::TtlsServerConfig tls12;
    tls12.maxVersion = TLS1_2_VERSION;
    tls12.cipherList = "AES128-SHA@SECLEVEL=0";
    shared.tls12Server = std::make_unique<nbk_test::TtlsTestServer>(tls12);
    for (auto [server, resumable] : {std::pair{shared.server.get(), &shared.resumable},
                                     std::pair{shared.tls12Server.get(), &shared.tls12Resumable}}) {
        nbk_exchange::Outcome first = nbk_exchange::Authenticate(shared.method, *server);
        if (!first.done || first.resultCode != 0) {
            fprintf(stderr, "authentication failed: %s\n", server->observed().error.c_str());
            abort();
        }
        *resumable = first.userData;
    }
    shared.ready = true;
    return shared;
}

// The block RasEapGetIdentity makes for an inner method's user.
nbk_exchange::Bytes InnerUserData() {
    UserData user = {};
    lstrcpyW(user.UserName, u"alice");
    lstrcpyW(user.UserPassword, u"wonderland");
    lstrcpyW(user.InnerIdentity, u"alice");
    return nbk_exchange::Bytes((const uint8_t*)&user, (const uint8_t*)&user + sizeof(user));
}

// innerType 0: PAP; 4 or 26: that inner EAP method (full handshakes only,
// TLS 1.0).
void RunAuthentication(benchmark::State& state, bool resumed, uint8_t innerType = 0, bool tls12 = false) {
    Shared& shared = Fixture();
    const nbk_exchange::Bytes innerUserData = InnerUserData();
    nbk_test::TtlsTestServer& server =
        innerType != 0 ? *shared.innerServer : tls12 ? *shared.tls12Server : *shared.server;
    const nbk_exchange::Bytes& resumable = tls12 ? shared.tls12Resumable : shared.resumable;
    double clientTotal = 0;
    double serverTotal = 0;
    long long peak = 0;
    double enteredAt = 0;
    nbk_exchange::Hooks hooks;
    double clientThis = 0;
    hooks.enterModule = [&] {
        g_inModule = true;
        enteredAt = ThreadCpuSeconds();
    };
    hooks.leaveModule = [&] {
        clientThis += ThreadCpuSeconds() - enteredAt;
        g_inModule = false;
    };
    for (auto _ : state) {
        clientThis = 0;
        g_live = 0;
        g_peak = 0;
        nbk_test::InnerEapServerConfig innerConfig;
        innerConfig.method = innerType;
        nbk_test::InnerEapServer inner(innerConfig);
        if (innerType != 0) inner.Attach(&server.config());
        double started = ThreadCpuSeconds();
        nbk_exchange::Outcome outcome =
            innerType != 0
                ? nbk_exchange::Authenticate(shared.method, server, &innerUserData, hooks, u"alice", u"wonderland",
                                             innerType == 4 ? u"INNER4" : u"INNER26")
                : nbk_exchange::Authenticate(shared.method, server, resumed ? &resumable : nullptr, hooks);
        double whole = ThreadCpuSeconds() - started;
        if (!outcome.done || outcome.resultCode != 0 || server.observed().resumed != resumed) {
            state.SkipWithError("authentication did not go as planned");
            break;
        }
        state.SetIterationTime(clientThis);
        clientTotal += clientThis;
        serverTotal += whole - clientThis;
        peak = std::max(peak, g_peak);
    }
    double n = (double)std::max<int64_t>(1, state.iterations());
    state.counters["client_cpu_ms"] = clientTotal / n * 1e3;
    state.counters["server_cpu_ms"] = serverTotal / n * 1e3;
    state.counters["session_peak_bytes"] = (double)peak;
}

void BM_FullAuthentication(benchmark::State& state) { RunAuthentication(state, false); }
void BM_ResumedAuthentication(benchmark::State& state) { RunAuthentication(state, true); }
void BM_FullAuthenticationTls12(benchmark::State& state) { RunAuthentication(state, false, 0, true); }
void BM_ResumedAuthenticationTls12(benchmark::State& state) { RunAuthentication(state, true, 0, true); }
void BM_FullAuthenticationInnerMd5(benchmark::State& state) { RunAuthentication(state, false, 4); }
void BM_FullAuthenticationInnerMsChapV2(benchmark::State& state) { RunAuthentication(state, false, 26); }

BENCHMARK(BM_FullAuthentication)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedAuthentication)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullAuthenticationTls12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedAuthenticationTls12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullAuthenticationInnerMd5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullAuthenticationInnerMsChapV2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
