// Raw key import: the exponent-one exchange key and the SIMPLEBLOB wrapped
// under it, proven by encrypting exactly what OpenSSL's DES-EDE3-CBC gives.
#include <gtest/gtest.h>

#include <string>

#include "platform/hooks.h"
#include "support/crypt_fault_sweep.h"
#include "support/crypt_test_handles.h"
#include "support/crypto_oracle.h"
#include "tls/key_import.h"

using nbk_test::Bytes;
using Provider = nbk_test::VerifyContext;
using Key = nbk_test::TestKey;

namespace {

Bytes ExportPublic(HCRYPTKEY key) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    return blob;
}

class KeyImportTest : public nbk_test::CryptTest {
protected:
    Provider provider;
};

TEST_F(KeyImportTest, ExponentOneKeyKeepsTheModulusAndHasExponentOne) {
    for (DWORD keySpec : {(DWORD)AT_KEYEXCHANGE, (DWORD)AT_SIGNATURE}) {
        Key key;
        ASSERT_TRUE(CreateExponentOneKey(provider.Handle, keySpec, &key.Handle));
        ASSERT_NE(0u, key.Handle);
        const Bytes blob = ExportPublic(key.Handle);
        ASSERT_EQ(20u + 128u, blob.size());
        EXPECT_EQ(1024u, (DWORD)(blob[12] | (blob[13] << 8)));
        EXPECT_EQ(Bytes({1, 0, 0, 0}), Bytes(blob.begin() + 16, blob.begin() + 20));
        DWORD algorithm = 0, size = 4;
        ASSERT_TRUE(CryptGetKeyParam(key.Handle, KP_ALGID, (BYTE*)&algorithm, &size, 0));
        EXPECT_EQ(keySpec == AT_KEYEXCHANGE ? (DWORD)CALG_RSA_KEYX : (DWORD)CALG_RSA_SIGN, algorithm);
    }
    for (DWORD keySpec : {0u, 3u}) {
        NbkFailNext("CryptGenKey", 0x5E57, 0);  // stays armed: the provider is not called
        HCRYPTKEY key = 99;
        EXPECT_FALSE(CreateExponentOneKey(provider.Handle, keySpec, &key));
        EXPECT_EQ(0u, key);
        HCRYPTKEY probe = 0;
        EXPECT_FALSE(CryptGenKey(provider.Handle, CALG_3DES, 0, &probe));
        NbkClearFaults();
    }
}

TEST_F(KeyImportTest, ImportedKeyEncryptsLikeOpenSslAcrossCalls) {
    Key exchange;
    ASSERT_TRUE(CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &exchange.Handle));
    const Bytes plain = nbk_test::PatternBytes(64, 2);
    // Many imports: a zero padding byte left in the blob would break the
    // PKCS#1 block in about a third of them.
    for (uint8_t round = 0; round < 24; ++round) {
        const Bytes raw = nbk_test::PatternBytes(24, round);
        const Bytes iv = nbk_test::PatternBytes(8, (uint8_t)(round + 100));
        Key key;
        ASSERT_TRUE(ImportPlainSessionKey(provider.Handle, exchange.Handle, CALG_3DES, raw.data(), 24, &key.Handle))
            << (int)round;
        ASSERT_TRUE(CryptSetKeyParam(key.Handle, KP_IV, iv.data(), 0));
        Bytes buffer = plain;
        DWORD first = 40, second = 24;
        ASSERT_TRUE(CryptEncrypt(key.Handle, 0, FALSE, 0, buffer.data(), &first, 40));
        ASSERT_TRUE(CryptEncrypt(key.Handle, 0, FALSE, 0, buffer.data() + 40, &second, 24));
        EXPECT_EQ(nbk_test::OracleTripleDes(raw, iv, plain, true), buffer) << (int)round;
    }
}

TEST_F(KeyImportTest, ImportNeedsAnExponentOneExchangeKeyAndAListedAlgorithm) {
    const Bytes raw = nbk_test::PatternBytes(24, 1);
    HCRYPTKEY key = 5;
    // A normal key pair really decrypts the blob, which then is no PKCS#1 block.
    Key ordinary;
    ASSERT_TRUE(CryptGenKey(provider.Handle, AT_KEYEXCHANGE, 0, &ordinary.Handle));
    EXPECT_FALSE(ImportPlainSessionKey(provider.Handle, ordinary.Handle, CALG_3DES, raw.data(), 24, &key));
    EXPECT_EQ(0u, key);

    Key exchange;
    ASSERT_TRUE(CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &exchange.Handle));
    for (ALG_ID algorithm : {(ALG_ID)CALG_RC4, (ALG_ID)CALG_AES_128}) {
        NbkFailNext("CryptGenKey", 0x5E57, 0);  // stays armed: no probe key, no blob
        EXPECT_FALSE(ImportPlainSessionKey(provider.Handle, exchange.Handle, algorithm, raw.data(), 24, &key));
        EXPECT_EQ(0u, key);
        HCRYPTKEY probe = 0;
        EXPECT_FALSE(CryptGenKey(provider.Handle, CALG_3DES, 0, &probe));
        NbkClearFaults();
    }
    // The Base provider has no triple DES.
    Provider base(MS_DEF_PROV_W);
    Key baseExchange;
    ASSERT_TRUE(CreateExponentOneKey(base.Handle, AT_KEYEXCHANGE, &baseExchange.Handle));
    EXPECT_FALSE(ImportPlainSessionKey(base.Handle, baseExchange.Handle, CALG_3DES, raw.data(), 24, &key));
    // A key too long for the exchange key's modulus is refused before any blob.
    const Bytes huge = nbk_test::PatternBytes(120, 1);
    EXPECT_FALSE(ImportPlainSessionKey(provider.Handle, exchange.Handle, CALG_3DES, huge.data(), 120, &key));
}

TEST_F(KeyImportTest, FailuresLeaveNoHandleBehind) {
    const Bytes raw = nbk_test::PatternBytes(24, 3);
    Key exchange;
    ASSERT_TRUE(CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &exchange.Handle));
    const DWORD before = NbkCryptOpenHandleCount();
    HCRYPTKEY key = 0;
    auto release = [&] {
        if (key) CryptDestroyKey(key);
        key = 0;
    };
    int runs = nbk_test::SweepCryptFailures(
        [&] {
            release();
            return CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &key) ? 0u : 1u;
        },
        [&](const char* call, DWORD skip, DWORD result) {
            EXPECT_EQ(1u, result) << call << " " << skip;
            EXPECT_EQ(0u, key) << call;
            EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
        });
    EXPECT_EQ(5, runs);  // generate, size query, export, blob allocation, import
    release();
    runs = nbk_test::SweepCryptFailures(
        [&] {
            release();
            return ImportPlainSessionKey(provider.Handle, exchange.Handle, CALG_3DES, raw.data(), 24, &key) ? 0u
                                                                                                               : 1u;
        },
        [&](const char* call, DWORD skip, DWORD result) {
            EXPECT_EQ(1u, result) << call << " " << skip;
            EXPECT_EQ(0u, key) << call;
            EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
        });
    EXPECT_GT(runs, 6);
    release();
}

}  // namespace
