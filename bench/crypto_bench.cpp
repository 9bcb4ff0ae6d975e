// Cost of the TLS engine's cryptography over the CryptoAPI stand-in, with
// OpenSSL's own 3DES-CBC and HMAC-SHA1 on the same sizes beside it so the
// price of the layering shows as a ratio.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "support/crypto_oracle.h"
#include "support/keyed_session.h"
#include "tls/key_import.h"
#include "tls/prf.h"
#include "tls/record_layer.h"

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

void BM_ProtectRecord(benchmark::State& state) {
    auto keyed = nbk_test::MakeKeyedSession(4);
    EapSession* session = keyed->Session.get();
    // The write keys must exist before ClientDirection is used to protect anything, so the
    // derivation comes first and stays outside the timing.
    DeriveSessionKeys(session);
    const size_t length = (size_t)state.range(0);
    // A plaintext TLS record: content type 23 (application data), version 3.1 (TLS 1.0) and a
    // big-endian length, then the content. For 1400 bytes the length field is 05 78.
    Bytes record = {23, 3, 1, (uint8_t)(length >> 8), (uint8_t)length};
    Bytes plain = nbk_test::PatternBytes(length, 5);
    record.insert(record.end(), plain.begin(), plain.end());
    // Nothing is reset between iterations, unlike in BM_UnprotectRecord: a sender can go on from
    // whatever chain and sequence it has reached, while a receiver has to match the one a fixed
    // record was made with.
    for (auto _ : state) {
        BYTE* fragment = nullptr;
        DWORD fragmentLength = 0;
        const RecordDirection client = ClientDirection(session);
        if (ProtectRecord(&client, record.data(), (DWORD)record.size(), &fragment, &fragmentLength) != 0) {
            state.SkipWithError("ProtectRecord failed");
        }
        LocalFree(fragment);
    }
    // Throughput counts the content only, not the header, MAC or padding, so the figures compare
    // directly with the bare OpenSSL ones.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)length);
}
BENCHMARK(BM_ProtectRecord)->Arg(64)->Arg(1400);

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

// The same record made by OpenSSL: the server side of the direction.
Bytes ProtectWithOpenSsl(const Bytes& key, const Bytes& iv, const Bytes& macSecret, const Bytes& plain) {
    // The MAC covers the 8-byte sequence number, here 0, then type, version and content length,
    // then the content. The record therefore verifies only as the first of its direction.
    Bytes input = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 1, (uint8_t)(plain.size() >> 8), (uint8_t)plain.size()};
    input.insert(input.end(), plain.begin(), plain.end());
    Bytes block = plain;
    Bytes mac = nbk_test::OracleHmac("SHA1", macSecret, input);
    block.insert(block.end(), mac.begin(), mac.end());
    // The padding length byte counts towards the 8-byte block too. For 64 bytes of content, 64 +
    // 20 + 1 = 85 leaves 5 over, so padding is 3 and four bytes of value 3 bring the block to 88.
    // The outer % 8 turns 8 into 0 when the length already fits.
    size_t padding = (8 - (block.size() + 1) % 8) % 8;
    block.insert(block.end(), padding + 1, (uint8_t)padding);
    return nbk_test::OracleTripleDes(key, iv, block, true);
}

void BM_UnprotectRecord(benchmark::State& state) {
    auto keyed = nbk_test::MakeKeyedSession(6);
    EapSession* session = keyed->Session.get();
    DeriveSessionKeys(session);
    const size_t length = (size_t)state.range(0);
    const Bytes iv = keyed->ServerIv();
    // Encrypted once, outside the timing, under the server's keys and first IV; the loop opens
    // this same fragment every time.
    const Bytes fragment =
        ProtectWithOpenSsl(keyed->ServerKey(), iv, keyed->ServerMac(), nbk_test::PatternBytes(length, 7));
    for (auto _ : state) {
        // The same first record each time: the chain and the sequence start over.
        CryptSetKeyParam(session->ServerWriteKey, KP_IV, iv.data(), 0);
        // Must go back to 0 together with the IV: the MAC in the fragment was computed over
        // sequence 0, and a counter that had moved on would make the check fail.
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
BENCHMARK(BM_UnprotectRecord)->Arg(64)->Arg(1400);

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

void BM_OpenSslTls1PrfKeyBlock(benchmark::State& state) {
    const Bytes master = nbk_test::PatternBytes(48, 1), seed = nbk_test::PatternBytes(64, 2);
    // OpenSSL's TLS1-PRF has no separate label parameter: the label goes in front of the seed, 13
    // + 64 = 77 bytes here, with no terminator between them.
    Bytes labelSeed = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // MD5-SHA1 selects the TLS 1.0 form of the PRF, which XORs an MD5 and a SHA-1 expansion. The
    // array only points at master and labelSeed, so both must outlive the call that sets the
    // parameters.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)"MD5-SHA1", 0),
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
BENCHMARK(BM_OpenSslTls1PrfKeyBlock);

void BM_OpenSslRsa1024KeyGeneration(benchmark::State& state) {
    // Each iteration generates a new 1024-bit key and frees it. It shows how much of
    // BM_CreateExponentOneKeyFirstUse may be put down to RSA generation as such.
    for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(1024));
}
BENCHMARK(BM_OpenSslRsa1024KeyGeneration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
