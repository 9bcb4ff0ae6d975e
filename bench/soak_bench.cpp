// A soak: 10,000 authentications of the loaded module in one process against
// the in-process test server, every second one resuming the session of the
// one before, with the test PKI in the device's stores and the profile's
// trusted CA list (so the trust checks run). The heap in use, open file
// descriptors and open CryptoAPI and registry handles are sampled after the
// first hundred and after the last; they must not grow between the two.
//
//   bin/soak_bench [--authentications=N] [--benchmark_...]
//
// One iteration of 10,000 authentications, or of N (more than the first
// hundred). Exits non-zero when an authentication failed or anything grew.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/device_root.h"
#include "platform/hooks.h"
#include "support/trust_deployments.h"
#include "tests/exchange_driver.h"

namespace {

int g_authentications = 10000;
constexpr int kWarmUp = 100;
bool g_failed = false;

struct Sample {
    double HeapBytes;
    double Descriptors;
    double CryptHandles;
    double RegistryHandles;
};

double OpenDescriptors() {
    DIR* fds = opendir("/proc/self/fd");
    double count = 0;
    while (fds != nullptr && readdir(fds) != nullptr) ++count;
    if (fds != nullptr) closedir(fds);
    return count - 3;  // ".", ".." and the directory's own
}

Sample Take() {
    malloc_trim(0);
    struct mallinfo2 heap = mallinfo2();
    return Sample{(double)heap.uordblks, OpenDescriptors(), (double)NbkCryptOpenHandleCount(),
                  (double)NbkRegOpenHandleCount()};
}

void Soak(benchmark::State& state) {
    if (!nbk_test::UsePrivateDeviceRoot("soak")) abort();
    MethodModule method;
    if (!LoadMethodModule(&method)) {
        g_failed = true;
        state.SkipWithError("cannot load TV_NBK_CE.dll");
        return;
    }
    nbk_trust_test::Deployment deployment = nbk_trust_test::Standard();
    nbk_trust_test::InstallDeviceStores(deployment);
    nbk_exchange::StoreProfile([&](ProfileData* p) {
        nbk_trust_test::ApplyToProfile(deployment, p);
        p->AllowSessionResumption = 1;
    });
    nbk_test::TtlsTestServer server;
    server.config().chain = deployment.chain;
    // The server's own cache would otherwise keep every full handshake's
    // session and grow the heap the soak watches.
    server.config().sessionCacheSize = 16;
    for (auto _ : state) {
        Sample first{}, last{};
        nbk_exchange::Bytes kept;
        int failures = 0, resumed = 0;
        for (int n = 1; n <= g_authentications; ++n) {
            bool resume = n % 2 == 0 && !kept.empty();
            nbk_exchange::Outcome outcome = nbk_exchange::Authenticate(method, server, resume ? &kept : nullptr);
            if (!outcome.done || outcome.resultCode != 0) ++failures;
            resumed += server.observed().resumed ? 1 : 0;
            kept = outcome.userData;
            if (n == kWarmUp) first = Take();
        }
        last = Take();
        state.counters["failures"] = failures;
        state.counters["resumed"] = resumed;
        state.counters["heap_after_100"] = first.HeapBytes;
        state.counters["heap_at_end"] = last.HeapBytes;
        state.counters["fds_after_100"] = first.Descriptors;
        state.counters["fds_at_end"] = last.Descriptors;
        state.counters["crypt_handles_after_100"] = first.CryptHandles;
        state.counters["crypt_handles_at_end"] = last.CryptHandles;
        state.counters["reg_handles_after_100"] = first.RegistryHandles;
        state.counters["reg_handles_at_end"] = last.RegistryHandles;
        std::fprintf(stderr,
                     "soak: %d authentications, %d failed, %d resumed\n"
                     "  heap in use        after 100: %.0f bytes, after %d: %.0f bytes\n"
                     "  file descriptors   after 100: %.0f, after %d: %.0f\n"
                     "  CryptoAPI handles  after 100: %.0f, after %d: %.0f\n"
                     "  registry handles   after 100: %.0f, after %d: %.0f\n",
                     g_authentications, failures, resumed, first.HeapBytes, g_authentications, last.HeapBytes,
                     first.Descriptors, g_authentications, last.Descriptors, first.CryptHandles, g_authentications,
                     last.CryptHandles, first.RegistryHandles, g_authentications, last.RegistryHandles);
        // Flat: a few kilobytes of allocator noise, nothing per authentication.
        bool flat = last.HeapBytes <= first.HeapBytes + 64 * 1024 && last.Descriptors <= first.Descriptors &&
                    last.CryptHandles <= first.CryptHandles && last.RegistryHandles <= first.RegistryHandles;
        if (failures != 0 || !flat) {
            g_failed = true;
            state.SkipWithError("the soak did not stay flat");
        }
    }
    UnloadMethodModule(&method);
}

BENCHMARK(Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    static const char kFlag[] = "--authentications=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) {
            g_authentications = std::atoi(argv[i] + sizeof(kFlag) - 1);
            if (g_authentications <= kWarmUp) {
                std::fprintf(stderr, "soak_bench: --authentications must be more than %d\n", kWarmUp);
                return 2;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
