// Which suites the client offers: those whose algorithms the provider lists,
// in the table's order; and which provider it takes.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/hooks.h"
#include "support/crypt_test_handles.h"
#include "tests/exchange_test_session.h"
#include "tls/cipher_suites.h"
#include "tls/client_flight.h"

namespace {

using nbk_exchange_test::Bytes;
using nbk_exchange_test::TestSession;

// Follows the suites from the crypto provider to the ClientHello. RunnableCipherSuites turns the
// provider's algorithms into a mask whose bit i stands for entry i of TLS_CIPHER_SUITES,
// OpenSessionProvider keeps that mask in the session, and BuildClientHello writes the suites of a
// mask into the message. An empty mask means there is nothing to offer, which the last two answer
// with ERROR_NOT_SUPPORTED.
constexpr DWORD kAllSuites = CipherSuiteBit(0) | CipherSuiteBit(1) | CipherSuiteBit(2);

using CipherSuitesTest = nbk_test::CryptTest;

TEST_F(CipherSuitesTest, TheTableIsTheOrderOffered) {
    const BYTE expected[][2] = {{0x00, 0x2F}, {0x00, 0x35}, {0x00, 0x0A}};
    ASSERT_EQ(3u, TLS_CIPHER_SUITE_COUNT);
    for (DWORD i = 0; i < TLS_CIPHER_SUITE_COUNT; ++i) {
        // Outside the table, so a match below shows that the call wrote the index.
        DWORD index = 99;
        EXPECT_EQ(&TLS_CIPHER_SUITES[i], FindCipherSuite(expected[i], &index));
        EXPECT_EQ(i, index);
        EXPECT_EQ((DWORD)TLS_KEY_EXCHANGE_RSA, TLS_CIPHER_SUITES[i].KeyExchange);
        EXPECT_EQ((ALG_ID)CALG_SHA1, TLS_CIPHER_SUITES[i].MacAlgorithm);
    }
    EXPECT_EQ(nullptr, FindCipherSuite(TLS_SUITE_DHE_DSS_3DES_EDE_CBC_SHA));
    // A signalling value that the client sends but that names no algorithms, so it must not be
    // found as a suite.
    EXPECT_EQ(nullptr, FindCipherSuite(TLS_SUITE_EMPTY_RENEGOTIATION_INFO_SCSV));
}

TEST_F(CipherSuitesTest, EachProviderRunsWhatItLists) {
    struct Case {
        const char16_t* name;
        DWORD type;
        DWORD suites;
    } cases[] = {
        // The device's enhanced provider: AES and 3DES, no SHA-256.
        {MS_ENHANCED_PROV_W, PROV_RSA_FULL, kAllSuites},
        // The base provider has neither AES nor 3DES.
        {MS_DEF_PROV_W, PROV_RSA_FULL, 0},
        // The DSS and Diffie-Hellman provider has 3DES but no RSA key exchange.
        {MS_ENH_DSS_DH_PROV_W, PROV_DH_SCHANNEL, 0},
    };
    for (const Case& c : cases) {
        nbk_test::VerifyContext provider(c.name, c.type);
        // Starts as TRUE so that the FALSE expected below must come from the call.
        BOOL sha256 = TRUE;
        EXPECT_EQ(c.suites, RunnableCipherSuites(provider.Handle, &sha256));
        EXPECT_FALSE(sha256);
    }
    // An enumeration that fails offers nothing.
    nbk_test::VerifyContext provider;
    NbkFailNext("CryptGetProvParam", (DWORD)NTE_FAIL, 0);
    BOOL sha256 = TRUE;
    EXPECT_EQ(0u, RunnableCipherSuites(provider.Handle, &sha256));
    EXPECT_FALSE(sha256);
}

TEST_F(CipherSuitesTest, TheSessionProviderIsTheEnhancedOneWithoutAnAesProvider) {
    TestSession s;
    ASSERT_EQ(0u, OpenSessionProvider(s.session.get()));
    char name[128] = {};
    DWORD size = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(s->Provider, PP_NAME, (BYTE*)name, &size, 0));
    EXPECT_STREQ("Microsoft Enhanced Cryptographic Provider v1.0", name);
    EXPECT_EQ(kAllSuites, s->OfferedSuites);
    EXPECT_FALSE(s->ProviderSha256);

    // A provider that can run no suite is not kept: nothing is offered.
    const DWORD before = NbkCryptOpenHandleCount();
    TestSession none;
    NbkFailNext("CryptGetProvParam", (DWORD)NTE_FAIL, 0);
    EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, OpenSessionProvider(none.session.get()));
    EXPECT_EQ(0u, none->Provider);
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

TEST_F(CipherSuitesTest, TheClientHelloOffersOnlyTheSuitesGiven) {
    // The field holds a two-byte length, two bytes for each suite in table order and the closing
    // 00 FF: three suites give a length of 8, one gives 4.
    struct Case {
        DWORD suites;
        Bytes offered;  // the cipher_suites field, length first
        DWORD result;
    } cases[] = {
        {kAllSuites, {0, 8, 0x00, 0x2F, 0x00, 0x35, 0x00, 0x0A, 0x00, 0xFF}, 0},
        {CipherSuiteBit(2), {0, 4, 0x00, 0x0A, 0x00, 0xFF}, 0},
        {CipherSuiteBit(1), {0, 4, 0x00, 0x35, 0x00, 0xFF}, 0},
        {0, {}, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        BYTE random[32];
        BYTE* hello = nullptr;
        DWORD length = 0;
        ASSERT_EQ(c.result, BuildClientHello(random, nullptr, 0, c.suites, &hello, &length));
        if (c.result != 0) {
            EXPECT_EQ(nullptr, hello);
            continue;
        }
        const Bytes message(hello, hello + length);
        LocalFree(hello);
        // The field starts at 39 when no session id is sent: 4 bytes of header, 2 of version, 32
        // of random and 1 for the id's length.
        ASSERT_GT(message.size(), 39 + c.offered.size());
        EXPECT_EQ(c.offered, Bytes(message.begin() + 39, message.begin() + 39 + (long)c.offered.size()));
        // The random is handed back to the caller as well, and has to equal the one in the
        // message.
        EXPECT_EQ(0, memcmp(random, message.data() + 6, 32));
    }
}

}  // namespace
