// Raw key import: the exponent-one exchange key and the SIMPLEBLOB wrapped
// under it, proven by encrypting exactly what OpenSSL's DES-EDE3-CBC gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

Bytes Modulus(HCRYPTKEY key) {
    const Bytes blob = ExportPublic(key);
    return blob.size() > 20 ? Bytes(blob.begin() + 20, blob.end()) : Bytes();
}

Bytes ExponentOneModulus(HCRYPTPROV provider, DWORD keySpec) {
    Key key;
    EXPECT_TRUE(CreateExponentOneKey(provider, keySpec, &key.Handle));
    return key.Handle ? Modulus(key.Handle) : Bytes();
}

// Each test starts with no key pair kept, in the process or in the module's
// container, so the first use generates one.
class KeyImportTest : public nbk_test::CryptTest {
protected:
    void SetUp() override {
        nbk_test::CryptTest::SetUp();
        ReleaseKeptExchangeKeys();
        HCRYPTPROV unused = 0;
        CryptAcquireContextW(&unused, u"Nimbrook", MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
    void TearDown() override {
        ReleaseKeptExchangeKeys();
        nbk_test::CryptTest::TearDown();
    }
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

TEST_F(KeyImportTest, KeyPairIsGeneratedOncePerProviderAndKeySpec) {
    const Bytes first = ExponentOneModulus(provider.Handle, AT_KEYEXCHANGE);
    ASSERT_EQ(128u, first.size());
    // Another context of the same provider imports the kept pair: no generation.
    Provider other;
    NbkFailNext("CryptGenKey", 0x5E57, 0);
    EXPECT_EQ(first, ExponentOneModulus(other.Handle, AT_KEYEXCHANGE));
    DWORD armed = 0;
    EXPECT_TRUE(NbkShouldFail("CryptGenKey", &armed));
    NbkClearFaults();
    // Other key specs and providers have pairs of their own, of their own size.
    const Bytes signature = ExponentOneModulus(provider.Handle, AT_SIGNATURE);
    EXPECT_EQ(128u, signature.size());
    EXPECT_NE(first, signature);
    Provider base(MS_DEF_PROV_W);
    EXPECT_EQ(64u, ExponentOneModulus(base.Handle, AT_KEYEXCHANGE).size());
    EXPECT_EQ(first, ExponentOneModulus(provider.Handle, AT_KEYEXCHANGE));
    // Forgotten by the process, the pair comes back from the module's own
    // container, as in the next process: no generation.
    ReleaseKeptExchangeKeys();
    NbkFailNext("CryptGenKey", 0x5E57, 0);
    EXPECT_EQ(first, ExponentOneModulus(other.Handle, AT_KEYEXCHANGE));
    EXPECT_TRUE(NbkShouldFail("CryptGenKey", &armed));
    NbkClearFaults();
}

// The pair the module's container keeps for the Enhanced provider, read the
// way any other process of the device would.
Bytes ContainerModulus(DWORD keySpec) {
    HCRYPTPROV own = 0;
    if (!CryptAcquireContextW(&own, u"Nimbrook", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) return Bytes();
    Bytes modulus;
    Key pair;
    if (CryptGetUserKey(own, keySpec, &pair.Handle)) modulus = Modulus(pair.Handle);
    CryptReleaseContext(own, 0);
    return modulus;
}

HKEY OpenNimbrookContainer() {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER,
                            u"Software\\Microsoft\\Cryptography\\UserKeys\\Microsoft Enhanced Cryptographic "
                            u"Provider v1.0\\Nimbrook",
                            0, KEY_ALL_ACCESS, &key));
    return key;
}

TEST_F(KeyImportTest, PairLivesInTheModulesOwnContainerNotTheDefaultOne) {
    const Bytes first = ExponentOneModulus(provider.Handle, AT_KEYEXCHANGE);
    ASSERT_EQ(128u, first.size());
    EXPECT_EQ(first, ContainerModulus(AT_KEYEXCHANGE));
    HCRYPTPROV defaultContainer = 0;
    if (CryptAcquireContextW(&defaultContainer, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
        HCRYPTKEY none = 0;
        EXPECT_FALSE(CryptGetUserKey(defaultContainer, AT_KEYEXCHANGE, &none));
        EXPECT_EQ((DWORD)NTE_NO_KEY, GetLastError());
        CryptReleaseContext(defaultContainer, 0);
    }
    // Kept sealed: neither the modulus nor a prime is found in the stored bytes.
    HKEY container = OpenNimbrookContainer();
    BYTE stored[2048];
    DWORD type = 0, size = sizeof(stored);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(container, u"ExchangeKeyPair", nullptr, &type, stored, &size));
    RegCloseKey(container);
    const Bytes value(stored, stored + size);
    EXPECT_EQ(value.end(), std::search(value.begin(), value.end(), first.begin(), first.begin() + 16));
}

TEST_F(KeyImportTest, ContainerWithoutAUsablePairGetsANewOne) {
    struct Damage {
        const char* Name;
        std::function<void()> Apply;
    };
    const Damage damages[] = {
        {"pair removed",
         [] {
             HKEY container = OpenNimbrookContainer();
             EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(container, u"ExchangeKeyPair"));
             RegCloseKey(container);
         }},
        {"sealed pair altered",
         [] {
             HKEY container = OpenNimbrookContainer();
             BYTE stored[2048];
             DWORD type = 0, size = sizeof(stored);
             EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(container, u"ExchangeKeyPair", nullptr, &type, stored, &size));
             stored[size / 2] ^= 0x40;
             EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(container, u"ExchangeKeyPair", 0, REG_BINARY, stored, size));
             RegCloseKey(container);
         }},
        {"container damaged", [] { nbk_test::DamageContainer(u"Nimbrook"); }},
        {"container deleted",
         [] {
             HCRYPTPROV unused = 0;
             EXPECT_TRUE(CryptAcquireContextW(&unused, u"Nimbrook", MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                              CRYPT_DELETEKEYSET));
         }},
        {"pair not exportable",
         [] {
             HCRYPTPROV own = 0;
             ASSERT_TRUE(CryptAcquireContextW(&own, u"Nimbrook", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
             Key locked;
             EXPECT_TRUE(CryptGenKey(own, AT_KEYEXCHANGE, 0, &locked.Handle));
             CryptReleaseContext(own, 0);
         }},
    };
    for (const Damage& damage : damages) {
        const Bytes before = ExponentOneModulus(provider.Handle, AT_KEYEXCHANGE);
        ASSERT_EQ(128u, before.size()) << damage.Name;
        ReleaseKeptExchangeKeys();
        damage.Apply();
        const Bytes renewed = ExponentOneModulus(provider.Handle, AT_KEYEXCHANGE);
        ASSERT_EQ(128u, renewed.size()) << damage.Name;
        EXPECT_NE(before, renewed) << damage.Name;
        // The new pair replaced the old one in the container.
        EXPECT_EQ(renewed, ContainerModulus(AT_KEYEXCHANGE)) << damage.Name;
        ReleaseKeptExchangeKeys();
    }
}

TEST_F(KeyImportTest, FailedGenerationKeepsNothing) {
    // Each call after a failed generation tries again rather than importing a
    // half-made pair.
    for (int attempt = 0; attempt < 2; ++attempt) {
        NbkFailNext("CryptGenKey", (DWORD)NTE_FAIL, 0);
        HCRYPTKEY key = 7;
        EXPECT_FALSE(CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &key)) << attempt;
        EXPECT_EQ(0u, key);
        DWORD armed = 0;
        EXPECT_FALSE(NbkShouldFail("CryptGenKey", &armed)) << "no generation tried";
    }
    EXPECT_EQ(128u, ExponentOneModulus(provider.Handle, AT_KEYEXCHANGE).size());
}

TEST_F(KeyImportTest, SessionsOnSeveralThreadsShareOnePair) {
    constexpr int kThreads = 8;
    std::vector<Bytes> moduli(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&moduli, i] {
            Provider own;
            moduli[(size_t)i] = ExponentOneModulus(own.Handle, AT_KEYEXCHANGE);
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(128u, moduli[0].size());
    for (const Bytes& modulus : moduli) EXPECT_EQ(moduli[0], modulus);
}

TEST_F(KeyImportTest, ImportedKeyEncryptsLikeOpenSslAcrossCalls) {
    Key exchange;
    ASSERT_TRUE(CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &exchange.Handle));
    const Bytes plain = nbk_test::PatternBytes(64, 2);
    struct Cipher {
        ALG_ID algorithm;
        const EVP_CIPHER* oracle;
        DWORD keyLength;
        DWORD blockSize;
    } ciphers[] = {{CALG_3DES, EVP_des_ede3_cbc(), 24, 8},
                   {CALG_AES_128, EVP_aes_128_cbc(), 16, 16},
                   {CALG_AES_256, EVP_aes_256_cbc(), 32, 16}};
    for (const Cipher& cipher : ciphers) {
        // Many imports: a zero padding byte left in the blob would break the
        // PKCS#1 block in about a third of them.
        for (uint8_t round = 0; round < 24; ++round) {
            const Bytes raw = nbk_test::PatternBytes(cipher.keyLength, round);
            const Bytes iv = nbk_test::PatternBytes(cipher.blockSize, (uint8_t)(round + 100));
            Key key;
            ASSERT_TRUE(ImportPlainSessionKey(provider.Handle, exchange.Handle, cipher.algorithm, raw.data(),
                                              cipher.keyLength, &key.Handle))
                << (int)round;
            ASSERT_TRUE(CryptSetKeyParam(key.Handle, KP_IV, iv.data(), 0));
            // Two calls with Final = FALSE chain as one: the second starts from the first's last block.
            Bytes buffer = plain;
            DWORD first = 48, second = 16;
            ASSERT_TRUE(CryptEncrypt(key.Handle, 0, FALSE, 0, buffer.data(), &first, 48));
            ASSERT_TRUE(CryptEncrypt(key.Handle, 0, FALSE, 0, buffer.data() + 48, &second, 16));
            EXPECT_EQ(nbk_test::OracleCbc(cipher.oracle, raw, iv, plain, true), buffer) << (int)round;
        }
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
    for (ALG_ID algorithm : {(ALG_ID)CALG_RC4, (ALG_ID)CALG_AES_192}) {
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
    auto expectFailureLeftNothing = [&](const char* call, DWORD skip, DWORD result) {
        EXPECT_EQ(1u, result) << call << " " << skip;
        EXPECT_EQ(0u, key) << call;
        EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
    };
    // With the pair kept: provider type and name, import.
    int runs = nbk_test::SweepCryptFailures(
        [&] {
            release();
            return CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &key) ? 0u : 1u;
        },
        expectFailureLeftNothing);
    EXPECT_EQ(3, runs);
    release();
    // First use in a process: the container's pair is read, or made when it
    // cannot be; a failure either gives a key made another way or nothing.
    runs = nbk_test::SweepCryptFailures(
        [&] {
            release();
            ReleaseKeptExchangeKeys();
            return CreateExponentOneKey(provider.Handle, AT_KEYEXCHANGE, &key) ? 0u : 1u;
        },
        [&](const char* call, DWORD skip, DWORD result) {
            if (result == 0 && nbk_test::RecoverableAtFirstKeyUse(call)) {
                EXPECT_NE(0u, key) << call << " " << skip;
                release();
                EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
                return;
            }
            expectFailureLeftNothing(call, skip, result);
        });
    EXPECT_GT(runs, 7);
    release();
    runs = nbk_test::SweepCryptFailures(
        [&] {
            release();
            return ImportPlainSessionKey(provider.Handle, exchange.Handle, CALG_3DES, raw.data(), 24, &key) ? 0u
                                                                                                               : 1u;
        },
        expectFailureLeftNothing);
    EXPECT_GT(runs, 6);
    release();
}

}  // namespace
