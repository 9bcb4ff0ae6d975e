// Cost of the TLS engine's cryptography over the CryptoAPI stand-in, with
// OpenSSL's own 3DES-CBC, HMAC-SHA1, SHA-256 and PRFs on the same sizes
// beside it so the price of the layering shows as a ratio.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/crypto_oracle.h"
#include "support/keyed_session.h"
#include "tls/key_import.h"
#include "tls/prf.h"
#include "tls/record_layer.h"
#include "tls/sha256.h"

namespace {

using nbk_test::Bytes;

// A provider context for one benchmark, acquired before the timed loop and released at scope exit,
// so neither cost is measured. CRYPT_VERIFYCONTEXT asks for no persisted key container. Keys made
// from the handle must be destroyed before it goes, as the loops below do.
struct Context {
    HCRYPTPROV Handle = 0;
    Context() { CryptAcquireContextW(&Handle, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); }
    ~Context() { CryptReleaseContext(Handle, 0); }
};

void BM_TlsPrfKeyBlock(benchmark::State& state) {
    Context provider;
    const Bytes master = nbk_test::PatternBytes(48, 1), seed = nbk_test::PatternBytes(64, 2);
    // 104 bytes is what two directions need with a 20-byte MAC secret, a 24-byte 3DES key and an
    // 8-byte IV each: 2 * (20 + 24 + 8). BM_OpenSslTls1PrfKeyBlock derives the same amount from
    // the same inputs.
    BYTE keyBlock[104];
    for (auto _ : state) {
        DWORD error = TlsPrf(provider.Handle, master.data(), 48, TLS_LABEL_KEY_EXPANSION,
                             TLS_LABEL_LENGTH(TLS_LABEL_KEY_EXPANSION), seed.data(), 64, keyBlock, sizeof(keyBlock));
        if (error != 0) state.SkipWithError("TlsPrf failed");
        benchmark::DoNotOptimize(keyBlock);
    }
}
BENCHMARK(BM_TlsPrfKeyBlock);

// Every handshake after the first: the kept pair imported.
void BM_CreateExponentOneKey(benchmark::State& state) {
    Context provider;
    for (auto _ : state) {
        HCRYPTKEY key = 0;
        if (!CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &key)) state.SkipWithError("failed");
        // Only the imported handle is destroyed, and that inside the timing; the kept pair stays
        // for the next iteration. If no pair is kept yet, the first iteration also pays for
        // generating one.
        CryptDestroyKey(key);
    }
}
BENCHMARK(BM_CreateExponentOneKey)->Unit(benchmark::kMicrosecond);

// The first handshake of a process: the pair generated, then imported.
void BM_CreateExponentOneKeyFirstUse(benchmark::State& state) {
    Context provider;
    for (auto _ : state) {
        // Dropped inside the loop: done once before it, only the first iteration would generate a
        // pair and the rest would measure the import alone.
        ReleaseKeptExchangeKeys();
        HCRYPTKEY key = 0;
        if (!CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &key)) state.SkipWithError("failed");
        CryptDestroyKey(key);
    }
}
BENCHMARK(BM_CreateExponentOneKeyFirstUse)->Unit(benchmark::kMillisecond);

void BM_DeriveSessionKeys(benchmark::State& state) {
    // The session is made once, so the loop times the derivation alone, run again and again on the
    // same session.
    auto keyed = nbk_test::MakeKeyedSession(3);
    EapSession* session = keyed->Session.get();
    for (auto _ : state) {
        if (DeriveSessionKeys(session) != 0) state.SkipWithError("DeriveSessionKeys failed");
        // The next derivation replaces the pair; nothing to clear in between.
    }
}
BENCHMARK(BM_DeriveSessionKeys)->Unit(benchmark::kMillisecond);

// The record protections benchmarked: range(1) picks one.
struct BenchProtection {
    const BYTE* Suite;
    BYTE VersionMinor;
};
const BenchProtection kBenchProtections[] = {
    {TLS_SUITE_RSA_3DES_EDE_CBC_SHA, TLS_VERSION_MINOR_TLS10},  // 0: TLS 1.0, 3DES
    {TLS_SUITE_RSA_AES_128_CBC_SHA, TLS_VERSION_MINOR_TLS12},   // 1: TLS 1.2, AES-128
};

std::unique_ptr<nbk_test::KeyedSession> KeyedFor(uint8_t seed, const benchmark::State& state) {
    const BenchProtection& protection = kBenchProtections[state.range(1)];
    return nbk_test::MakeKeyedSession(seed, protection.Suite, protection.VersionMinor);
}

void BM_ProtectRecord(benchmark::State& state) {
    auto keyed = KeyedFor(4, state);
    EapSession* session = keyed->Session.get();
    DeriveSessionKeys(session);
    const size_t length = (size_t)state.range(0);
    Bytes record = {23, 3, session->TlsVersionMinor, (uint8_t)(length >> 8), (uint8_t)length};
    Bytes plain = nbk_test::PatternBytes(length, 5);
    record.insert(record.end(), plain.begin(), plain.end());
    for (auto _ : state) {
        BYTE* fragment = nullptr;
        DWORD fragmentLength = 0;
        const RecordDirection client = ClientDirection(session);
        if (ProtectRecord(&client, record.data(), (DWORD)record.size(), &fragment, &fragmentLength) != 0) {
            state.SkipWithError("ProtectRecord failed");
        }
        LocalFree(fragment);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)length);
}
BENCHMARK(BM_ProtectRecord)->ArgsProduct({{64, 1024, 1400}, {0, 1}});

// A protected record into the Response: built as a block of its own and
// copied in (range(1) 0), or protected where it lands (range(1) 1).
void BM_SendApplicationRecord(benchmark::State& state) {
    auto keyed = nbk_test::MakeKeyedSession(5);
    EapSession* session = keyed->Session.get();
    DeriveSessionKeys(session);
    const Bytes data = nbk_test::PatternBytes((size_t)state.range(0), 5);
    const bool inPlace = state.range(1) != 0;
    Bytes send(4096);
    for (auto _ : state) {
        const RecordDirection client = ClientDirection(session);
        // The Response is started afresh each time, in both variants; otherwise the records would
        // pile up in the 4096-byte buffer until one no longer fit.
        DWORD error = StartTtlsResponse(1, send.data(), (DWORD)send.size());
        if (inPlace) {
            error = error ? error
                          : AppendTlsRecord(&client, TLS_CONTENT_APPLICATION_DATA, data.data(), (DWORD)data.size(),
                                            TRUE, send.data(), (DWORD)send.size());
        } else {
            // Starts as null so that the LocalFree below is harmless when an earlier step failed
            // and no record was built.
            BYTE* record = nullptr;
            DWORD length = 0;
            if (error == 0) {
                error = BuildApplicationRecord(&client, data.data(), (DWORD)data.size(), &record, &length, TRUE);
            }
            if (error == 0) error = AppendTlsData(record, length, send.data(), (DWORD)send.size());
            LocalFree(record);
        }
        if (error != 0) state.SkipWithError("the record was not sent");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
// Four runs: 64 and 1400 bytes of data, each with the separate block (0) and in place (1).
BENCHMARK(BM_SendApplicationRecord)->ArgsProduct({{64, 1400}, {0, 1}});

// The same record made by OpenSSL: the server side of the direction (in
// TLS 1.2 with an explicit IV ahead of it).
Bytes ProtectWithOpenSsl(const nbk_test::KeyedSession& keyed, const Bytes& plain) {
    const EapSession* session = keyed.Session.get();
    const BYTE minor = session->TlsVersionMinor;
    const size_t block = session->CipherBlockSize;
    Bytes input = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, minor, (uint8_t)(plain.size() >> 8), (uint8_t)plain.size()};
    input.insert(input.end(), plain.begin(), plain.end());
    Bytes padded = plain;
    Bytes mac = nbk_test::OracleHmac("SHA1", keyed.ServerMac(), input);
    padded.insert(padded.end(), mac.begin(), mac.end());
    size_t padding = (block - (padded.size() + 1) % block) % block;
    padded.insert(padded.end(), padding + 1, (uint8_t)padding);
    const EVP_CIPHER* cipher = block == 8 ? EVP_des_ede3_cbc() : EVP_aes_128_cbc();
    if (minor < TLS_VERSION_MINOR_TLS12) {
        return nbk_test::OracleCbc(cipher, keyed.ServerKey(), keyed.ServerIv(), padded, true);
    }
    Bytes fragment = nbk_test::PatternBytes(block, 9);
    Bytes sealed = nbk_test::OracleCbc(cipher, keyed.ServerKey(), fragment, padded, true);
    fragment.insert(fragment.end(), sealed.begin(), sealed.end());
    return fragment;
}

void BM_UnprotectRecord(benchmark::State& state) {
    auto keyed = KeyedFor(6, state);
    EapSession* session = keyed->Session.get();
    DeriveSessionKeys(session);
    const size_t length = (size_t)state.range(0);
    Bytes iv = keyed->ServerIv();
    iv.resize(session->CipherBlockSize, 0);  // TLS 1.2: the key's IV is zeros and each record brings its own
    const Bytes fragment = ProtectWithOpenSsl(*keyed, nbk_test::PatternBytes(length, 7));
    for (auto _ : state) {
        // The same first record each time: the chain and the sequence start over.
        CryptSetKeyParam(session->ServerWriteKey, KP_IV, iv.data(), 0);
        session->ServerSequence = 0;
        BYTE* plain = nullptr;
        DWORD plainLength = 0;
        const RecordDirection server = ServerDirection(session);
        if (UnprotectRecord(&server, 23, fragment.data(), (DWORD)fragment.size(), &plain, &plainLength) != 0) {
            state.SkipWithError("UnprotectRecord failed");
        }
        LocalFree(plain);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)length);
}
BENCHMARK(BM_UnprotectRecord)->ArgsProduct({{64, 1024, 1400}, {0, 1}});

// OpenSSL alone, contexts kept: the floor the layering is measured against.
void BM_OpenSslTripleDesCbc(benchmark::State& state) {
    // Rounded down to whole 8-byte blocks, since padding is off and no final call is made. Both
    // sizes used, 64 and 1400, are already multiples of 8 and stay as they are.
    const size_t length = (size_t)state.range(0) / 8 * 8;
    Bytes key = nbk_test::PatternBytes(24, 1), iv = nbk_test::PatternBytes(8, 2);
    Bytes data = nbk_test::PatternBytes(length, 3), out(length + 8);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(context, cipher, key.data(), iv.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    for (auto _ : state) {
        int written = 0;
        EVP_EncryptUpdate(context, out.data(), &written, data.data(), (int)length);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)length);
}
BENCHMARK(BM_OpenSslTripleDesCbc)->Arg(64)->Arg(1400);

void BM_OpenSslHmacSha1(benchmark::State& state) {
    const size_t length = (size_t)state.range(0);
    Bytes key = nbk_test::PatternBytes(20, 1), data = nbk_test::PatternBytes(length, 2);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char*)"SHA1", 0),
                           OSSL_PARAM_construct_end()};
    BYTE out[20];
    for (auto _ : state) {
        size_t size = 0;
        // Giving the key again restarts the MAC for a new message, so each iteration includes the
        // key set-up as well as the hashing, with only the context reused.
        EVP_MAC_init(context, key.data(), key.size(), params);
        EVP_MAC_update(context, data.data(), data.size());
        EVP_MAC_final(context, out, &size, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)length);
}
BENCHMARK(BM_OpenSslHmacSha1)->Arg(64)->Arg(1400);

// The module's SHA-256 (TLS 1.2's handshake hash where the provider has
// none) and OpenSSL's.
void BM_ModuleSha256(benchmark::State& state) {
    const Bytes data = nbk_test::PatternBytes((size_t)state.range(0), 1);
    BYTE digest[32];
    for (auto _ : state) {
        Sha256(data.data(), (DWORD)data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_ModuleSha256)->Arg(64)->Arg(1024)->Arg(16384);

void BM_OpenSslSha256(benchmark::State& state) {
    const Bytes data = nbk_test::PatternBytes((size_t)state.range(0), 1);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    BYTE digest[32];
    for (auto _ : state) {
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_OpenSslSha256)->Arg(64)->Arg(1024)->Arg(16384);

// The TLS 1.2 PRF of an AES-256 key block (104 bytes) with the module's
// HMAC-SHA256, as the device runs it.
void BM_Tls12PrfKeyBlock(benchmark::State& state) {
    Context provider;
    const TlsPrfSource source(provider.Handle, TLS_VERSION_MINOR_TLS12, FALSE);
    const Bytes master = nbk_test::PatternBytes(48, 1), seed = nbk_test::PatternBytes(64, 2);
    BYTE keyBlock[104];
    for (auto _ : state) {
        DWORD error = VersionPrf(source, master.data(), 48, TLS_LABEL_KEY_EXPANSION,
                                 TLS_LABEL_LENGTH(TLS_LABEL_KEY_EXPANSION), seed.data(), 64, keyBlock,
                                 sizeof(keyBlock));
        if (error != 0) state.SkipWithError("VersionPrf failed");
        benchmark::DoNotOptimize(keyBlock);
    }
}
BENCHMARK(BM_Tls12PrfKeyBlock);

// OpenSSL's TLS1-PRF over `digest` ("MD5-SHA1": TLS 1.0, "SHA256": TLS 1.2)
// for the same 104-byte key block.
void RunOpenSslPrfKeyBlock(benchmark::State& state, const char* digest) {
    const Bytes master = nbk_test::PatternBytes(48, 1), seed = nbk_test::PatternBytes(64, 2);
    Bytes labelSeed = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, (void*)master.data(), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, (void*)labelSeed.data(), labelSeed.size()),
        OSSL_PARAM_construct_end()};
    // Parameters once: given to every derive, the seed would grow by itself
    // each time until the KDF refuses it.
    if (context == nullptr || EVP_KDF_CTX_set_params(context, params) != 1) state.SkipWithError("TLS1-PRF set-up failed");
    BYTE keyBlock[104];
    for (auto _ : state) {
        if (EVP_KDF_derive(context, keyBlock, sizeof(keyBlock), nullptr) != 1) {
            state.SkipWithError("TLS1-PRF failed");
            break;
        }
        benchmark::DoNotOptimize(keyBlock);
    }
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
}

void BM_OpenSslTls1PrfKeyBlock(benchmark::State& state) { RunOpenSslPrfKeyBlock(state, "MD5-SHA1"); }
BENCHMARK(BM_OpenSslTls1PrfKeyBlock);

void BM_OpenSslTls12PrfKeyBlock(benchmark::State& state) { RunOpenSslPrfKeyBlock(state, "SHA256"); }
BENCHMARK(BM_OpenSslTls12PrfKeyBlock);

void BM_OpenSslRsa1024KeyGeneration(benchmark::State& state) {
    // Each iteration generates a new 1024-bit key and frees it. It shows how much of
    // BM_CreateExponentOneKeyFirstUse may be put down to RSA generation as such.
    for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(1024));
}
BENCHMARK(BM_OpenSslRsa1024KeyGeneration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
