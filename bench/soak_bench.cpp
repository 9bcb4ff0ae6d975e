// A soak: 10,000 authentications of the loaded module in one process against
// the in-process test server, every second one resuming the session of the
// one before, with the test PKI in the device's stores and the profile's
// trusted CA list (so the trust checks run). The heap in use, open file
// descriptors and open CryptoAPI and registry handles are sampled after the
// first hundred and after the last; they must not grow between the two.
//
//   bin/soak_bench [--benchmark_...]   (one iteration of 10,000 runs)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/device_root.h"
#include "platform/hooks.h"
#include "support/trust_deployments.h"
#include "tests/exchange_driver.h"

namespace {

constexpr int kAuthentications = 10000;
constexpr int kWarmUp = 100;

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
        for (int n = 1; n <= kAuthentications; ++n) {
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
        state.counters["heap_after_10000"] = last.HeapBytes;
        state.counters["fds_after_100"] = first.Descriptors;
        state.counters["fds_after_10000"] = last.Descriptors;
        state.counters["crypt_handles_after_100"] = first.CryptHandles;
        state.counters["crypt_handles_after_10000"] = last.CryptHandles;
        state.counters["reg_handles_after_100"] = first.RegistryHandles;
        state.counters["reg_handles_after_10000"] = last.RegistryHandles;
        std::fprintf(stderr,
                     "soak: %d authentications, %d failed, %d resumed\n"
                     "  heap in use        after 100: %.0f bytes, after %d: %.0f bytes\n"
                     "  file descriptors   after 100: %.0f, after %d: %.0f\n"
                     "  CryptoAPI handles  after 100: %.0f, after %d: %.0f\n"
                     "  registry handles   after 100: %.0f, after %d: %.0f\n",
                     kAuthentications, failures, resumed, first.HeapBytes, kAuthentications, last.HeapBytes,
                     first.Descriptors, kAuthentications, last.Descriptors, first.CryptHandles, kAuthentications,
                     last.CryptHandles, first.RegistryHandles, kAuthentications, last.RegistryHandles);
        // Flat: a few kilobytes of allocator noise, nothing per authentication.
        bool flat = last.HeapBytes <= first.HeapBytes + 64 * 1024 && last.Descriptors <= first.Descriptors &&
                    last.CryptHandles <= first.CryptHandles && last.RegistryHandles <= first.RegistryHandles;
        if (failures != 0 || !flat) state.SkipWithError("the soak did not stay flat");
    }
    UnloadMethodModule(&method);
}

BENCHMARK(Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
