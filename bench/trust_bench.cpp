// Cost of the server checks: the whole validation step, and the chain and
// installed-certificate checks as the device's stores grow, beside OpenSSL's
// own verifier on a store built once.
#include <benchmark/benchmark.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "method/validate_server.h"
#include "platform/cert_store_admin.h"
#include "platform/device.h"
#include "support/device_root.h"
#include "support/test_pki.h"
#include "support/trust_deployments.h"
#include "trust/certificate_checks.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Stores hold our root and intermediate plus `extra` unrelated CAs in each
// of ROOT and MY.
void PrepareDevice(int extra) {
    // The device root belongs to the process, so the first benchmark to get here makes it and
    // later ones reuse it. A root already set is kept.
    if (nbk_test::PrivateDeviceRoot().empty() && !nbk_test::UsePrivateDeviceRoot("trust-bench")) abort();
    // The benchmark library may call a function several times while it settles the iteration
    // count, and all benchmarks share these stores. Emptying them first makes their content depend
    // on `extra` alone.
    for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) NbkCertClearSystemStore(name);
    auto install = [](LPCWSTR store, const std::vector<uint8_t>& der) {
        if (NbkCertAddEncodedToSystemStore(store, der.data(), (DWORD)der.size(), nullptr) != 0) abort();
    };
    install(u"ROOT", Pki(PkiCert::RootCa).der);
    install(u"CA", Pki(PkiCert::IntermediateCa).der);
    install(u"MY", Pki(PkiCert::Server).der);
    // Made certificates are kept for the life of the process and the list only grows. After a run
    // with 20, a call with 0 makes none and installs none, because the loop below stops at
    // `extra`, not at the list's size.
    static std::vector<std::unique_ptr<nbk_test::TestCert>> others;
    while ((int)others.size() < extra) {
        nbk_test::CertSpec spec;
        spec.commonName = "Unrelated CA " + std::to_string(others.size());
        spec.isCa = true;
        // The unrelated CAs share one key; the number in the name tells them apart.
        spec.key = Pki(PkiCert::UnknownCa).key;
        others.push_back(nbk_test::MakeCert(spec));
    }
    // With `extra` = 20, ROOT and MY each end up with 21 certificates, while CA keeps its one.
    for (int i = 0; i < extra; ++i) {
        install(u"ROOT", others[(size_t)i]->der);
        install(u"MY", others[(size_t)i]->der);
    }
}

// Owns one certificate context for a scope. Lend out the handle rather than copying the holder,
// since each destructor frees the handle it has.
struct ContextHolder {
    PCCERT_CONTEXT handle;
    explicit ContextHolder(const std::vector<uint8_t>& der)
        : handle(CertCreateCertificateContext(kEncoding, der.data(), (DWORD)der.size())) {}
    ~ContextHolder() { CertFreeCertificateContext(handle); }
};

// The whole validation step; the profile trusts the intermediate the server
// sends (range 0 = 0) or only the root above it (range 0 = 1), with range 1
// unrelated CAs in ROOT.
void BM_ValidateServer(benchmark::State& state) {
    PrepareDevice((int)state.range(1));
    auto session = std::make_unique<EapSession>();
    auto profile = std::make_unique<ProfileData>();
    session->Profile = profile.get();
    const std::vector<uint8_t>* sent[] = {&Pki(PkiCert::Server).der, &Pki(PkiCert::IntermediateCa).der};
    session->ServerCertificateCount = 2;
    for (int i = 0; i < 2; ++i) {
        std::memcpy(session->ServerCertificates[i], sent[i]->data(), sent[i]->size());
        session->ServerCertificateLengths[i] = (DWORD)sent[i]->size();
    }
    profile->VerifyServerKeyUsage = 1;
    profile->VerifyServerName = 1;
    std::u16string name = u"nimbrook.test";
    name.copy(profile->ServerName, name.size());
    profile->TrustedCaCount = 1;
    const nbk_test::TestCert& trusted = Pki(state.range(0) == 0 ? PkiCert::IntermediateCa : PkiCert::RootCa);
    nbk_trust_test::Thumbprint(trusted.der, profile->TrustedCaHashes[0]);
    for (auto _ : state) {
        PPP_EAP_OUTPUT output = {};
        if (ValidateServer(session.get(), &output) != 0) state.SkipWithError("validation failed");
    }
}

// The trusted-CA step when the profile trusts the certificate sent last
// (range 0 = 0) or only the root above it, found in the device's stores
// (range 0 = 1), with range 1 unrelated CAs in ROOT.
void BM_TrustedCaStep(benchmark::State& state) {
    PrepareDevice((int)state.range(1));
    auto session = std::make_unique<EapSession>();
    auto profile = std::make_unique<ProfileData>();
    session->Profile = profile.get();
    const std::vector<uint8_t>* sent[] = {&Pki(PkiCert::Server).der, &Pki(PkiCert::IntermediateCa).der};
    session->ServerCertificateCount = 2;
    for (int i = 0; i < 2; ++i) {
        std::memcpy(session->ServerCertificates[i], sent[i]->data(), sent[i]->size());
        session->ServerCertificateLengths[i] = (DWORD)sent[i]->size();
    }
    profile->TrustedCaCount = 1;
    // The root is not among the certificates sent, so its thumbprint can match only through the
    // device's stores.
    const nbk_test::TestCert& trusted = Pki(state.range(0) == 0 ? PkiCert::IntermediateCa : PkiCert::RootCa);
    nbk_trust_test::Thumbprint(trusted.der, profile->TrustedCaHashes[0]);
    for (auto _ : state) {
        if (CheckTrustedCaStep(session.get()) != 0) state.SkipWithError("not trusted");
    }
}

void BM_CheckCertificateChain(benchmark::State& state) {
    PrepareDevice((int)state.range(0));
    // The context carries the server certificate alone, so its issuers have to come from the
    // stores filled above.
    ContextHolder server(Pki(PkiCert::Server).der);
    for (auto _ : state) {
        if (CheckCertificateChain(server.handle) != 0) state.SkipWithError("chain refused");
    }
}

// The first chain after the registry changed (as the first one of a
// process): the stores are read again, and each certificate decoded that
// the chain can run through.
void BM_CheckCertificateChainAfterAStoreChange(benchmark::State& state) {
    PrepareDevice((int)state.range(0));
    ContextHolder server(Pki(PkiCert::Server).der);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nimbrook\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        abort();
    }
    DWORD round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        if (RegSetValueExW(key, u"Round", 0, REG_DWORD, (const BYTE*)&round, sizeof(round)) != ERROR_SUCCESS) abort();
        state.ResumeTiming();
        if (CheckCertificateChain(server.handle) != 0) state.SkipWithError("chain refused");
    }
    RegCloseKey(key);
}

void BM_CheckInstalledCertificate(benchmark::State& state) {
    PrepareDevice((int)state.range(0));
    // This certificate was put in MY before the unrelated ones, so the benchmark times a
    // successful lookup.
    ContextHolder server(Pki(PkiCert::Server).der);
    for (auto _ : state) {
        if (CheckInstalledCertificate(server.handle) != 0) state.SkipWithError("not found");
    }
}

// The floor: OpenSSL verifying the same chain against a store built once.
void BM_OpenSslVerifyOnly(benchmark::State& state) {
    X509_STORE* anchors = X509_STORE_new();
    X509_STORE_add_cert(anchors, Pki(PkiCert::RootCa).cert);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The push takes no reference, unlike X509_STORE_add_cert, so the test PKI still owns the
    // certificate.
    sk_X509_push(untrusted, Pki(PkiCert::IntermediateCa).cert);
    for (auto _ : state) {
        // A context serves one verification, so making and freeing it is timed too. It borrows the
        // store and the stack, which must outlive it.
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        X509_STORE_CTX_init(context, anchors, Pki(PkiCert::Server).cert, untrusted);
        if (X509_verify_cert(context) != 1) state.SkipWithError("OpenSSL refused");
        X509_STORE_CTX_free(context);
    }
    // Frees the stack but not its certificate; sk_X509_pop_free would release one the test PKI
    // still uses.
    sk_X509_free(untrusted);
    X509_STORE_free(anchors);
}

}  // namespace

BENCHMARK(BM_ValidateServer)->Args({0, 0})->Args({1, 0})->Args({1, 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrustedCaStep)->Args({0, 0})->Args({1, 0})->Args({1, 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckCertificateChain)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckCertificateChainAfterAStoreChange)->Arg(0)->Arg(20)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckInstalledCertificate)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslVerifyOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
