// One whole EAP-TTLS authentication with inner PAP, full and resumed, at
// TLS 1.0 with 3DES and at TLS 1.2 with AES-128, and full ones with the
// device's EAP-MD5 and EAP-MSCHAPv2 hosted inside the tunnel (and a resumed
// one with EAP-MSCHAPv2), of the loaded TV_NBK_CE.dll against the in-process
// test server; a
// full one that validates the server as a real profile does, beside the
// crypto floor of the same handshake done with libcrypto alone (the printed
// multiple is the module's cost over that floor, both measured in the same
// iterations). Reported per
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

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/device.h"
#include "support/device_root.h"
#include "support/inner_eap_server.h"
#include "support/test_pki.h"
#include "support/trust_deployments.h"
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
    nbk_exchange::Bytes resumableInner;  // a session of the EAP-MSCHAPv2 profile, made by its run
    bool ready = false;
};

// The block RasEapGetIdentity makes for an inner method's user.
nbk_exchange::Bytes InnerUserData() {
    UserData user = {};
    lstrcpyW(user.UserName, u"alice");
    lstrcpyW(user.UserPassword, u"wonderland");
    lstrcpyW(user.InnerIdentity, u"alice");
    return nbk_exchange::Bytes((const uint8_t*)&user, (const uint8_t*)&user + sizeof(user));
}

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
                p->AllowSessionResumption = 1;
            },
            name.c_str());
    }
    // The stores and profile of a device that trusts the test server's CA.
    const nbk_trust_test::Deployment trusted = nbk_trust_test::Standard();
    nbk_trust_test::InstallDeviceStores(trusted);
    nbk_exchange::StoreProfile([&trusted](ProfileData* p) { nbk_trust_test::ApplyToProfile(trusted, p); },
                               u"VALIDATED");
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

// The crypto a TLS 1.0 DES-CBC3-SHA handshake of the test PKI cannot avoid,
// with libcrypto alone and every algorithm fetched once: for a full one the
// two signatures of the sent chain and the pre-master secret encrypted to the
// server's key (3 RSA public operations) and the master secret; for both the
// key block, the MD5 and SHA-1 transcript hashes, both Finished values, three
// protected records (the two Finished and the inner credentials) and the MPPE
// keying material. HMAC is built here on the fetched digests, so no
// operation looks an algorithm up by name again.
class CryptoFloor {
public:
    CryptoFloor()
        : md5_(EVP_MD_fetch(nullptr, "MD5", nullptr)),
          sha1_(EVP_MD_fetch(nullptr, "SHA1", nullptr)),
          des3_(EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr)),
          inner_(EVP_MD_CTX_new()),
          outer_(EVP_MD_CTX_new()) {
        using nbk_test::Pki;
        using nbk_test::PkiCert;
        if (md5_ == nullptr || sha1_ == nullptr || des3_ == nullptr || inner_ == nullptr || outer_ == nullptr) abort();
        // ClientHello, ServerHello, Certificate (the chain sent), ServerHelloDone, ClientKeyExchange.
        fullTranscript_ = 120 + 80 + 10 + Pki(PkiCert::Server).der.size() + Pki(PkiCert::IntermediateCa).der.size() +
                          4 + 4 + 130;
        transcript_.assign(fullTranscript_, 0x5a);
    }
    ~CryptoFloor() {
        EVP_MD_CTX_free(outer_);
        EVP_MD_CTX_free(inner_);
        EVP_CIPHER_free(des3_);
        EVP_MD_free(sha1_);
        EVP_MD_free(md5_);
    }
    CryptoFloor(const CryptoFloor&) = delete;
    CryptoFloor& operator=(const CryptoFloor&) = delete;

    bool Handshake(bool full) {
        using nbk_test::Pki;
        using nbk_test::PkiCert;
        uint8_t master[48] = {};
        uint8_t random[64] = {};
        if (full) {
            X509* server = Pki(PkiCert::Server).cert;
            X509* intermediate = Pki(PkiCert::IntermediateCa).cert;
            if (X509_verify(server, X509_get0_pubkey(intermediate)) != 1) return false;
            if (X509_verify(intermediate, X509_get0_pubkey(Pki(PkiCert::RootCa).cert)) != 1) return false;
            uint8_t preMaster[48] = {3, 1};
            uint8_t encrypted[512];
            size_t encryptedLength = sizeof(encrypted);
            EVP_PKEY_CTX* rsa = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(server), nullptr);
            bool sealed = rsa != nullptr && EVP_PKEY_encrypt_init(rsa) == 1 &&
                          EVP_PKEY_CTX_set_rsa_padding(rsa, RSA_PKCS1_PADDING) == 1 &&
                          EVP_PKEY_encrypt(rsa, encrypted, &encryptedLength, preMaster, sizeof(preMaster)) == 1;
            EVP_PKEY_CTX_free(rsa);
            if (!sealed) return false;
            if (!Prf(preMaster, sizeof(preMaster), "master secret", random, 64, master, sizeof(master))) return false;
        }
        uint8_t keyBlock[104];  // two MAC keys, two 3DES keys, two IVs
        if (!Prf(master, sizeof(master), "key expansion", random, 64, keyBlock, sizeof(keyBlock))) return false;
        size_t transcriptLength = full ? fullTranscript_ : 200;
        EVP_MD_CTX* md5 = EVP_MD_CTX_new();
        EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        uint8_t hashes[2][36];
        unsigned int ignored = 0;
        bool hashed = EVP_DigestInit_ex(md5, md5_, nullptr) == 1 && EVP_DigestInit_ex(sha1, sha1_, nullptr) == 1 &&
                      EVP_DigestUpdate(md5, transcript_.data(), transcriptLength) == 1 &&
                      EVP_DigestUpdate(sha1, transcript_.data(), transcriptLength) == 1;
        for (int side = 0; hashed && side < 2; ++side) {
            // Each Finished hashes the transcript so far; the first goes into the second's.
            hashed = EVP_MD_CTX_copy_ex(copy, md5) == 1 && EVP_DigestFinal_ex(copy, hashes[side], &ignored) == 1 &&
                     EVP_MD_CTX_copy_ex(copy, sha1) == 1 &&
                     EVP_DigestFinal_ex(copy, hashes[side] + 16, &ignored) == 1 &&
                     EVP_DigestUpdate(md5, transcript_.data(), 16) == 1 &&
                     EVP_DigestUpdate(sha1, transcript_.data(), 16) == 1;
        }
        EVP_MD_CTX_free(copy);
        EVP_MD_CTX_free(sha1);
        EVP_MD_CTX_free(md5);
        if (!hashed) return false;
        uint8_t finished[2][12];
        if (!Prf(master, sizeof(master), "client finished", hashes[0], 36, finished[0], 12)) return false;
        if (!Prf(master, sizeof(master), "server finished", hashes[1], 36, finished[1], 12)) return false;
        if (!Record(keyBlock, keyBlock + 40, keyBlock + 88, 16, true)) return false;
        if (!Record(keyBlock + 20, keyBlock + 64, keyBlock + 96, 16, false)) return false;
        if (!Record(keyBlock, keyBlock + 40, keyBlock + 88, 64, true)) return false;
        uint8_t keying[64];
        return Prf(master, sizeof(master), "ttls keying material", random, 64, keying, sizeof(keying));
    }

private:
    // HMAC with a key of at most one block.
    bool Hmac(const EVP_MD* md, const uint8_t* key, size_t keyLength, const uint8_t* a, size_t aLength,
              const uint8_t* b, size_t bLength, uint8_t* out) {
        uint8_t pad[2][64];
        for (size_t i = 0; i < 64; ++i) {
            uint8_t k = i < keyLength ? key[i] : 0;
            pad[0][i] = (uint8_t)(k ^ 0x36);
            pad[1][i] = (uint8_t)(k ^ 0x5c);
        }
        uint8_t inner[EVP_MAX_MD_SIZE];
        unsigned int innerLength = 0;
        unsigned int outLength = 0;
        return keyLength <= 64 && EVP_DigestInit_ex(inner_, md, nullptr) == 1 &&
               EVP_DigestUpdate(inner_, pad[0], 64) == 1 && EVP_DigestUpdate(inner_, a, aLength) == 1 &&
               (bLength == 0 || EVP_DigestUpdate(inner_, b, bLength) == 1) &&
               EVP_DigestFinal_ex(inner_, inner, &innerLength) == 1 && EVP_DigestInit_ex(outer_, md, nullptr) == 1 &&
               EVP_DigestUpdate(outer_, pad[1], 64) == 1 && EVP_DigestUpdate(outer_, inner, innerLength) == 1 &&
               EVP_DigestFinal_ex(outer_, out, &outLength) == 1;
    }

    // P_hash of the TLS 1.0 PRF, XORed into out.
    bool PHash(const EVP_MD* md, const uint8_t* secret, size_t secretLength, const uint8_t* seed, size_t seedLength,
               uint8_t* out, size_t outLength) {
        const size_t size = (size_t)EVP_MD_get_size(md);
        uint8_t a[EVP_MAX_MD_SIZE];
        uint8_t block[EVP_MAX_MD_SIZE];
        if (!Hmac(md, secret, secretLength, seed, seedLength, nullptr, 0, a)) return false;
        for (size_t done = 0; done < outLength; done += size) {
            if (!Hmac(md, secret, secretLength, a, size, seed, seedLength, block)) return false;
            for (size_t i = 0; i < size && done + i < outLength; ++i) out[done + i] ^= block[i];
            if (!Hmac(md, secret, secretLength, a, size, nullptr, 0, a)) return false;
        }
        return true;
    }

    bool Prf(const uint8_t* secret, size_t secretLength, const char* label, const uint8_t* seed, size_t seedLength,
             uint8_t* out, size_t outLength) {
        uint8_t labelled[128];
        const size_t labelLength = strlen(label);
        if (labelLength + seedLength > sizeof(labelled) || outLength > 128) return false;
        memcpy(labelled, label, labelLength);
        memcpy(labelled + labelLength, seed, seedLength);
        const size_t half = (secretLength + 1) / 2;
        memset(out, 0, outLength);
        return PHash(md5_, secret, half, labelled, labelLength + seedLength, out, outLength) &&
               PHash(sha1_, secret + secretLength - half, half, labelled, labelLength + seedLength, out, outLength);
    }

    // MAC then encrypt (or decrypt then MAC) one record of `length` bytes.
    bool Record(const uint8_t* macKey, const uint8_t* key, const uint8_t* iv, size_t length, bool seal) {
        uint8_t plain[128] = {};
        uint8_t sealed[160];
        const uint8_t header[13] = {};  // sequence number, type, version, length
        if (!Hmac(sha1_, macKey, 20, header, sizeof(header), plain, length, plain + length)) return false;
        size_t padded = (length + 20 + 8) / 8 * 8;
        EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
        int written = 0;
        bool done = cipher != nullptr && EVP_CipherInit_ex(cipher, des3_, nullptr, key, iv, seal ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
                    EVP_CipherUpdate(cipher, sealed, &written, plain, (int)padded) == 1;
        EVP_CIPHER_CTX_free(cipher);
        return done;
    }

    EVP_MD* md5_;
    EVP_MD* sha1_;
    EVP_CIPHER* des3_;
    EVP_MD_CTX* inner_;
    EVP_MD_CTX* outer_;
    size_t fullTranscript_ = 0;
    std::vector<uint8_t> transcript_;
};

struct Run {
    bool resumed = false;
    uint8_t innerType = 0;  // 0: PAP; 4 or 26: that inner EAP method (TLS 1.0)
    bool tls12 = false;
    const char16_t* profile = nbk_exchange::kProfileName;
    bool floor = false;  // also the crypto floor of the same handshake, each iteration
};

void RunAuthentication(benchmark::State& state, const Run& run) {
    Shared& shared = Fixture();
    const nbk_exchange::Bytes innerUserData = InnerUserData();
    nbk_test::TtlsTestServer& server =
        run.innerType != 0 ? *shared.innerServer : run.tls12 ? *shared.tls12Server : *shared.server;
    nbk_exchange::Bytes& resumable =
        run.innerType != 0 ? shared.resumableInner : run.tls12 ? shared.tls12Resumable : shared.resumable;
    const nbk_exchange::Bytes* userData = nullptr;
    if (run.resumed) userData = &resumable;
    else if (run.innerType != 0) userData = &innerUserData;
    if (run.resumed) {
        // A session of its own: the full runs before may have pushed the
        // fixture's out of the server's cache.
        nbk_test::InnerEapServerConfig innerConfig;
        innerConfig.method = run.innerType;
        nbk_test::InnerEapServer inner(innerConfig);
        if (run.innerType != 0) inner.Attach(&server.config());
        nbk_exchange::Outcome fresh =
            nbk_exchange::Authenticate(shared.method, server, run.innerType != 0 ? &innerUserData : nullptr,
                                       nbk_exchange::Hooks(), u"alice", u"wonderland", run.profile);
        if (!fresh.done || fresh.resultCode != 0) {
            state.SkipWithError("the full authentication before the resumed ones failed");
            return;
        }
        resumable = fresh.userData;
    }
    CryptoFloor floor;
    double clientTotal = 0;
    double serverTotal = 0;
    double floorTotal = 0;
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
        innerConfig.method = run.innerType;
        nbk_test::InnerEapServer inner(innerConfig);
        if (run.innerType != 0) inner.Attach(&server.config());
        double started = ThreadCpuSeconds();
        nbk_exchange::Outcome outcome =
            nbk_exchange::Authenticate(shared.method, server, userData, hooks, u"alice", u"wonderland", run.profile);
        double whole = ThreadCpuSeconds() - started;
        if (!outcome.done || outcome.resultCode != 0 || server.observed().resumed != run.resumed) {
            state.SkipWithError("authentication did not go as planned");
            break;
        }
        if (run.floor) {
            double floorStarted = ThreadCpuSeconds();
            if (!floor.Handshake(!run.resumed)) {
                state.SkipWithError("the crypto floor failed");
                break;
            }
            floorTotal += ThreadCpuSeconds() - floorStarted;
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
    if (run.floor && floorTotal > 0) {
        state.counters["floor_cpu_ms"] = floorTotal / n * 1e3;
        state.counters["x_floor"] = clientTotal / floorTotal;
    }
}

// The crypto floor alone, for its own figure.
void BM_CryptoFloor(benchmark::State& state) {
    CryptoFloor floor;
    for (auto _ : state) {
        if (!floor.Handshake(state.range(0) != 0)) state.SkipWithError("the crypto floor failed");
    }
}

void BM_FullAuthentication(benchmark::State& state) { RunAuthentication(state, Run{}); }
void BM_FullAuthenticationValidated(benchmark::State& state) {
    Run run;
    run.profile = u"VALIDATED";
    run.floor = true;
    RunAuthentication(state, run);
}
void BM_ResumedAuthentication(benchmark::State& state) {
    Run run;
    run.resumed = true;
    run.floor = true;
    RunAuthentication(state, run);
}
void BM_FullAuthenticationTls12(benchmark::State& state) {
    Run run;
    run.tls12 = true;
    RunAuthentication(state, run);
}
void BM_ResumedAuthenticationTls12(benchmark::State& state) {
    Run run;
    run.tls12 = true;
    run.resumed = true;
    RunAuthentication(state, run);
}
void BM_InnerEap(benchmark::State& state, uint8_t type, bool resumed) {
    Run run;
    run.innerType = type;
    run.resumed = resumed;
    run.profile = type == 4 ? u"INNER4" : u"INNER26";
    RunAuthentication(state, run);
}
void BM_FullAuthenticationInnerMd5(benchmark::State& state) { BM_InnerEap(state, 4, false); }
void BM_FullAuthenticationInnerMsChapV2(benchmark::State& state) { BM_InnerEap(state, 26, false); }
void BM_ResumedAuthenticationInnerMsChapV2(benchmark::State& state) { BM_InnerEap(state, 26, true); }

BENCHMARK(BM_FullAuthentication)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullAuthenticationValidated)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedAuthentication)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullAuthenticationTls12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedAuthenticationTls12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullAuthenticationInnerMd5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullAuthenticationInnerMsChapV2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedAuthenticationInnerMsChapV2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptoFloor)->ArgName("full")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
