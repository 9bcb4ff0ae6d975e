// How long refusing a corrupted CBC record takes, beside accepting a good
// one: with the padding right or wrong, short or as long as TLS allows, and
// with the MAC wrong. The times must not tell these apart (a padding oracle
// in time, of the Lucky Thirteen kind). Every record is 512 bytes.
#include <benchmark/benchmark.h>

#include "support/crypto_oracle.h"
#include "support/keyed_session.h"
#include "tls/prf.h"
#include "tls/record_layer.h"

namespace {

using nbk_test::Bytes;

constexpr size_t kFragment = 512;
constexpr size_t kMac = 20;

enum Corruption { GOOD, BAD_MAC, BAD_PADDING_BYTE };

struct Fixture {
    std::unique_ptr<nbk_test::KeyedSession> Keys;
    Bytes Iv;
    Bytes Fragment;
};

// A record of `padding` padding bytes, its MAC right unless corrupted.
Fixture Make(DWORD padding, Corruption corruption) {
    Fixture f;
    f.Keys = nbk_test::MakeKeyedSession(9);
    DeriveSessionKeys(f.Keys->Session.get());
    f.Iv = f.Keys->ServerIv();
    size_t content = kFragment - kMac - 1 - padding;
    Bytes plain = nbk_test::PatternBytes(content, 3);
    Bytes input = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 1, (uint8_t)(content >> 8), (uint8_t)content};
    input.insert(input.end(), plain.begin(), plain.end());
    Bytes mac = nbk_test::OracleHmac("SHA1", f.Keys->ServerMac(), input);
    if (corruption == BAD_MAC) mac[0] ^= 1;
    Bytes block = plain;
    block.insert(block.end(), mac.begin(), mac.end());
    block.insert(block.end(), padding + 1, (uint8_t)padding);
    if (corruption == BAD_PADDING_BYTE) block[block.size() - 2] ^= 1;
    f.Fragment = nbk_test::OracleTripleDes(f.Keys->ServerKey(), f.Iv, block, true);
    return f;
}

void Refuse(benchmark::State& state) {
    Fixture f = Make((DWORD)state.range(0), (Corruption)state.range(1));
    EapSession* session = f.Keys->Session.get();
    RecordDirection server = ServerDirection(session);
    DWORD expected = state.range(1) == GOOD ? 0 : (DWORD)ERROR_ENCRYPTION_FAILED;
    for (auto _ : state) {
        CryptSetKeyParam(session->ServerWriteKey, KP_IV, f.Iv.data(), 0);
        session->ServerSequence = 0;
        BYTE* plain = nullptr;
        DWORD length = 0;
        DWORD result = UnprotectRecord(&server, 23, f.Fragment.data(), (DWORD)f.Fragment.size(), &plain, &length);
        if (plain != nullptr) LocalFree(plain);
        if (result != expected) {
            state.SkipWithError("unexpected outcome");
            break;
        }
    }
}

// Arguments: padding bytes, corruption.
BENCHMARK(Refuse)
    ->ArgNames({"padding", "corruption"})
    ->Args({3, GOOD})
    ->Args({251, GOOD})
    ->Args({3, BAD_MAC})
    ->Args({251, BAD_MAC})
    ->Args({3, BAD_PADDING_BYTE})
    ->Args({251, BAD_PADDING_BYTE})
    ->Args({255, BAD_MAC})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
