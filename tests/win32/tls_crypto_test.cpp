// The TLS engine's cryptography on a real CryptoAPI (Wine's rsaenh): the AES
// provider chosen and what it offers, its SHA-256 against the module's own,
// AES session keys imported raw, and TLS 1.2 records through them; and the
// enhanced provider the device has, which the module falls back to.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "tls/cipher_suites.h"
#include "tls/client_flight.h"
#include "tls/key_import.h"
#include "tls/prf.h"
#include "tls/record_layer.h"
#include "tls/sha256.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Pattern(size_t length, BYTE seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = (BYTE)(seed + 7 * i);
    return out;
}

struct Context {
    HCRYPTPROV Handle = 0;
    Context(LPCWSTR name, DWORD type) {
        EXPECT_TRUE(CryptAcquireContextW(&Handle, nullptr, name, type, CRYPT_VERIFYCONTEXT)) << GetLastError();
    }
    ~Context() {
        if (Handle) CryptReleaseContext(Handle, 0);
    }
};

const wchar_t kAesProvider[] = L"Microsoft Enhanced RSA and AES Cryptographic Provider";

// A session as RasEapBegin leaves it, released with its provider and keys.
struct Session {
    EapSession* S = new EapSession();
    UserData* User = new UserData();
    Session() {
        std::memset(S, 0, sizeof(*S));
        std::memset(User, 0, sizeof(*User));
        S->User = User;
        S->ClientSequence = 0xFFFFFFFF;
    }
    ~Session() {
        if (S->ClientWriteKey) CryptDestroyKey(S->ClientWriteKey);
        if (S->ServerWriteKey) CryptDestroyKey(S->ServerWriteKey);
        if (S->Provider) CryptReleaseContext(S->Provider, 0);
        delete User;
        delete S;
    }
};

TEST(WineTlsCrypto, TheSessionProviderIsTheAesProviderWithSha256) {
    Session session;
    ASSERT_EQ(0u, OpenSessionProvider(session.S));
    char name[128] = {};
    DWORD size = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(session.S->Provider, PP_NAME, (BYTE*)name, &size, 0));
    EXPECT_STREQ("Microsoft Enhanced RSA and AES Cryptographic Provider", name);
    EXPECT_EQ(CipherSuiteBit(0) | CipherSuiteBit(1) | CipherSuiteBit(2), session.S->OfferedSuites);
    EXPECT_TRUE(session.S->ProviderSha256);
}

TEST(WineTlsCrypto, TheEnhancedProviderIsTheFallbackAndRunsWhatItLists) {
    // Where there is no AES provider (the device) the enhanced one is opened:
    // it must run at least the 3DES suite, and a SHA-256 it does not list is
    // the module's to compute.
    Context enhanced(MS_ENHANCED_PROV_W, PROV_RSA_FULL);
    BOOL sha256 = TRUE;
    const DWORD suites = RunnableCipherSuites(enhanced.Handle, &sha256);
    EXPECT_NE(0u, suites & CipherSuiteBit(2));
    for (DWORD i = 0; i < TLS_CIPHER_SUITE_COUNT; ++i) {
        if ((suites & CipherSuiteBit(i)) == 0) continue;
        // Every suite it is offered for imports its keys there.
        HCRYPTKEY exchange = 0, key = 0;
        ASSERT_TRUE(CreateExponentOneKey(enhanced.Handle, AT_KEYEXCHANGE, &exchange));
        const Bytes raw = Pattern(TLS_CIPHER_SUITES[i].CipherKeyLength, 3);
        EXPECT_TRUE(ImportPlainSessionKey(enhanced.Handle, exchange, TLS_CIPHER_SUITES[i].CipherAlgorithm, raw.data(),
                                          (DWORD)raw.size(), &key))
            << TLS_CIPHER_SUITES[i].Name;
        if (key) CryptDestroyKey(key);
        CryptDestroyKey(exchange);
    }
}

TEST(WineTlsCrypto, ProviderSha256IsTheModulesOwn) {
    Context aes(kAesProvider, PROV_RSA_AES);
    const TlsPrfSource provider(aes.Handle, TLS_VERSION_MINOR_TLS12, TRUE);
    const TlsPrfSource module(aes.Handle, TLS_VERSION_MINOR_TLS12, FALSE);
    // FIPS 180-4 "abc" through the provider's hash.
    const BYTE abc[] = {'a', 'b', 'c'};
    const BYTE* parts[] = {abc};
    const DWORD lengths[] = {3};
    BYTE hash[MAX_HANDSHAKE_HASH_SIZE];
    DWORD hashLength = 0;
    ASSERT_EQ(0u, HandshakeHash(provider, 1, parts, lengths, hash, &hashLength));
    const BYTE expected[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    ASSERT_EQ(32u, hashLength);
    EXPECT_EQ(0, std::memcmp(expected, hash, 32));
    // The PRF over the provider's HMAC-SHA256 and over the module's.
    for (DWORD secretLength : {48u, 64u, 65u}) {
        for (DWORD outputLength : {12u, 48u, 64u, 104u}) {
            const Bytes secret = Pattern(secretLength, 1), seed = Pattern(64, 2);
            Bytes viaProvider(outputLength), viaModule(outputLength);
            ASSERT_EQ(0u, VersionPrf(provider, secret.data(), secretLength, TLS_LABEL_KEY_EXPANSION,
                                     TLS_LABEL_LENGTH(TLS_LABEL_KEY_EXPANSION), seed.data(), 64, viaProvider.data(),
                                     outputLength));
            ASSERT_EQ(0u, VersionPrf(module, secret.data(), secretLength, TLS_LABEL_KEY_EXPANSION,
                                     TLS_LABEL_LENGTH(TLS_LABEL_KEY_EXPANSION), seed.data(), 64, viaModule.data(),
                                     outputLength));
            EXPECT_EQ(viaModule, viaProvider) << secretLength << " " << outputLength;
        }
    }
}

// TLS 1.2 records under AES session keys imported into the provider: a
// record the client protects opens with the same key and MAC secret, each
// on its own IV whatever the key's chain holds.
TEST(WineTlsCrypto, Tls12AesRecordsOpenOnTheirOwnIv) {
    for (const BYTE* suite : {TLS_SUITE_RSA_AES_128_CBC_SHA, TLS_SUITE_RSA_AES_256_CBC_SHA}) {
        Session session;
        ASSERT_EQ(0u, OpenSessionProvider(session.S));
        EapSession* s = session.S;
        const TlsCipherSuite* row = FindCipherSuite(suite);
        ASSERT_NE(nullptr, row);
        std::memcpy(s->CipherSuite, suite, 2);
        s->TlsVersionMinor = TLS_VERSION_MINOR_TLS12;
        s->CipherAlgorithm = row->CipherAlgorithm;
        s->CipherKeyLength = row->CipherKeyLength;
        s->CipherBlockSize = row->BlockSize;
        s->MacAlgorithm = row->MacAlgorithm;
        s->MacLength = row->MacLength;
        const Bytes master = Pattern(48, 9);
        std::memcpy(s->User->MasterSecret, master.data(), 48);
        ASSERT_EQ(0u, DeriveSessionKeys(s)) << row->Name;
        const RecordDirection client = ClientDirection(s);
        DWORD opened = 0;
        RecordDirection reader = client;
        reader.Sequence = &opened;
        for (DWORD length : {16u, 1u, 300u}) {
            const Bytes data = Pattern(length, (BYTE)length);
            BYTE* record = nullptr;
            DWORD recordLength = 0;
            ASSERT_EQ(0u, BuildApplicationRecord(&client, data.data(), length, &record, &recordLength, true));
            ASSERT_EQ(3, record[2]);
            BYTE* plain = nullptr;
            DWORD plainLength = 0;
            EXPECT_EQ(0u, UnprotectRecord(&reader, TLS_CONTENT_APPLICATION_DATA, record + 5, recordLength - 5,
                                          &plain, &plainLength))
                << row->Name << " " << length;
            EXPECT_EQ(data, Bytes(plain, plain + plainLength));
            LocalFree(plain);
            LocalFree(record);
        }
        EXPECT_EQ(3u, opened);
    }
}

}  // namespace
