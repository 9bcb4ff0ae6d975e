// The TLS engine's crypto services: provider recovery, random bytes, digests
// and HMAC, checked against OpenSSL and under every CryptoAPI failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/hooks.h"
#include "support/crypt_fault_sweep.h"
#include "support/crypt_test_handles.h"
#include "support/crypto_oracle.h"
#include "tls/crypto_services.h"

using nbk_test::Bytes;
using Provider = nbk_test::VerifyContext;

namespace {

// Returns "?" when the query fails, which matches neither "Default" nor "Nimbrook", so a bad
// handle shows up as an ordinary mismatch in the caller's expectation.
std::string ContainerOf(HCRYPTPROV provider) {
    char name[300] = {};
    DWORD size = sizeof(name);
    if (!CryptGetProvParam(provider, PP_CONTAINER, (BYTE*)name, &size, 0)) return "?";
    return name;
}

// The result is ignored because the container may well not exist. CRYPT_DELETEKEYSET hands back no
// usable context, so there is nothing to release. A null name means the default container.
void DeleteContainer(LPCWSTR container) {
    HCRYPTPROV unused = 0;
    CryptAcquireContextW(&unused, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

// Key containers outlive the handles that made them, so both are removed before each test.
// Otherwise a container left by one test would turn another's creation path into a plain open.
class TlsCryptoTest : public nbk_test::CryptTest {
protected:
    void SetUp() override {
        nbk_test::CryptTest::SetUp();
        DeleteContainer(nullptr);
        DeleteContainer(NIMBROOK_CONTAINER_NAME);
    }
};

// Each case queues failures for the first calls, lets the rest reach the real provider, and then
// checks the result, the container chosen, the handle count and the exact number of
// CryptAcquireContextW calls.
TEST_F(TlsCryptoTest, AcquireProviderWalksTheContainerRecovery) {
    const DWORD bad = (DWORD)NTE_BAD_KEYSET, exists = (DWORD)NTE_EXISTS, refused = (DWORD)NTE_PERM;
    struct Case {
        const char* what;
        bool defaultExists;           // the default container is there before the call
        // The order follows the recovery: open, create, delete, create again. With {bad, exists,
        // refused} the open, the creation and the deletion fail in turn. The two real calls left
        // then open Nimbrook, which is absent, and create it.
        std::vector<DWORD> injected;  // failures of the first CryptAcquireContextW calls; 0 lets one through
        DWORD realCallsAfter;         // calls the recovery still makes after the injected ones
        LPCWSTR container;
        DWORD expected;
        const char* containerUsed;
    } cases[] = {
        {"fresh default container is created", false, {}, 2, nullptr, 0, "Default"},
        {"existing default container is opened", true, {}, 1, nullptr, 0, "Default"},
        {"open fails otherwise", true, {(DWORD)NTE_BAD_PROVIDER}, 0, nullptr, ERROR_ENCRYPTION_FAILED, nullptr},
        {"creation fails otherwise", false, {bad, (DWORD)NTE_FAIL}, 0, nullptr, ERROR_ENCRYPTION_FAILED, nullptr},
        {"unopenable container is deleted and re-created", true, {bad, exists}, 2, nullptr, 0, "Default"},
        {"re-creation after deletion fails", true, {bad, exists, 0, (DWORD)NTE_FAIL}, 0, nullptr,
         ERROR_ENCRYPTION_FAILED, nullptr},
        {"refused deletion falls back to Nimbrook", true, {bad, exists, refused}, 2, nullptr, 0, "Nimbrook"},
        {"Nimbrook beyond repair too", true, {bad, exists, refused, bad, exists, refused}, 0, nullptr,
         ERROR_ENCRYPTION_FAILED, nullptr},
        {"Nimbrook asked for has no fallback", true, {bad, exists, refused}, 0, NIMBROOK_CONTAINER_NAME,
         ERROR_ENCRYPTION_FAILED, nullptr},
    };
    for (const Case& c : cases) {
        // Earlier cases leave containers behind, so every case starts from none. This setup must
        // come before any fault is queued, since it goes through CryptAcquireContextW too and
        // would use the faults up.
        DeleteContainer(nullptr);
        DeleteContainer(NIMBROOK_CONTAINER_NAME);
        if (c.defaultExists) {
            HCRYPTPROV made = 0;
            ASSERT_TRUE(CryptAcquireContextW(&made, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
            CryptReleaseContext(made, 0);
        }
        // A 0 queues nothing itself but raises the skip count of the next failure. For {bad,
        // exists, 0, NTE_FAIL} the last is queued with a skip of 1: the deletion succeeds and the
        // creation after it fails. A 0 at the end of a list would be lost, so calls let through
        // there belong in realCallsAfter.
        DWORD pendingSkip = 0;
        for (DWORD error : c.injected) {
            if (error == 0) {
                ++pendingSkip;
                continue;
            }
            NbkFailNext("CryptAcquireContextW", error, pendingSkip);
            pendingSkip = 0;
        }
        // A sentinel after the expected calls shows no further attempt was made.
        NbkFailNext("CryptAcquireContextW", 0x5E57, c.realCallsAfter);
        // Starts nonzero so that the zero expected after a failure proves AcquireProvider cleared
        // the handle itself.
        HCRYPTPROV provider = 77;
        const DWORD before = NbkCryptOpenHandleCount();
        DWORD result = AcquireProvider(&provider, c.container, MS_ENHANCED_PROV_W, PROV_RSA_FULL);
        EXPECT_EQ(c.expected, result) << c.what;
        if (result == 0) {
            EXPECT_EQ(c.containerUsed, ContainerOf(provider)) << c.what;
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        } else {
            EXPECT_EQ(0u, provider) << c.what;
        }
        // By now a successful case has released its provider, so an unchanged count holds for both
        // outcomes and covers contexts opened along the way during recovery.
        EXPECT_EQ(before, NbkCryptOpenHandleCount()) << c.what;
        HCRYPTPROV probe = 0;
        // This call must be the one that meets the sentinel. An extra attempt inside
        // AcquireProvider would have used it up, and a missing one would leave it still waiting;
        // either way the probe would succeed, because CRYPT_VERIFYCONTEXT depends on no container.
        EXPECT_FALSE(CryptAcquireContextW(&probe, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            << c.what << ": more attempts than expected";
        EXPECT_EQ(0x5E57u, GetLastError()) << c.what;
        NbkClearFaults();
    }
}

// Covers the same repair without injected errors: the stored container itself is damaged, so the
// failures come from the provider.
TEST_F(TlsCryptoTest, AcquireProviderRepairsAReallyDamagedDefaultContainer) {
    HCRYPTPROV provider = 0;
    ASSERT_EQ(0u, AcquireProvider(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL));
    CryptReleaseContext(provider, 0);
    nbk_test::DamageContainer(u"Default");
    // Confirms that the damage really blocks a plain open; without this the repair below could
    // pass with nothing to repair.
    ASSERT_FALSE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));

    ASSERT_EQ(0u, AcquireProvider(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL));
    EXPECT_EQ("Default", ContainerOf(provider));
    CryptReleaseContext(provider, 0);
    // Opening without AcquireProvider shows that the repair lasted in the store and was not just a
    // usable handle for one caller.
    EXPECT_TRUE(CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    CryptReleaseContext(provider, 0);
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, AcquireProvider(&provider, nullptr, u"No Such Provider", PROV_RSA_FULL));
}

TEST_F(TlsCryptoTest, RandomBytesAndSecretsHaveTheirFixedShape) {
    BYTE first[32] = {}, second[32] = {};
    ASSERT_EQ(0u, MakeClientRandom(first));
    ASSERT_EQ(0u, MakeClientRandom(second));
    EXPECT_NE(0, memcmp(first, second, 32));
    // Random bytes neither need nor make a key container.
    HCRYPTPROV container = 0;
    // SetUp deleted the default container, so NTE_BAD_KEYSET here means that neither call above
    // created one.
    EXPECT_FALSE(CryptAcquireContextW(&container, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    EXPECT_EQ((DWORD)NTE_BAD_KEYSET, GetLastError());
    // Random bytes would give 3, 3 by chance once in 65536 tries; four rounds in a row make such a
    // pass negligible.
    for (int round = 0; round < 4; ++round) {
        BYTE secret[48] = {};
        ASSERT_EQ(0u, MakePreMasterSecret(secret));
        EXPECT_EQ(3, secret[0]);
        EXPECT_EQ(3, secret[1]) << "the version offered, whatever the server chooses";
    }
    // Failures leave nothing half-written and no context open.
    const DWORD before = NbkCryptOpenHandleCount();
    for (const char* call : {"CryptAcquireContextW", "CryptGenRandom"}) {
        BYTE buffer[48];
        // The 0xAA fill makes clearing visible: the zeros expected afterwards can only have been
        // written by the call under test.
        memset(buffer, 0xAA, sizeof(buffer));
        NbkFailNext(call, (DWORD)NTE_FAIL, 0);
        EXPECT_EQ(ERROR_ENCRYPTION_FAILED, MakePreMasterSecret(buffer)) << call;
        EXPECT_EQ(Bytes(48, 0), Bytes(buffer, buffer + 48)) << call;
        memset(buffer, 0xAA, sizeof(buffer));
        // Armed again because the secret above already consumed the first failure.
        NbkFailNext(call, (DWORD)NTE_FAIL, 0);
        EXPECT_EQ(ERROR_ENCRYPTION_FAILED, GenerateRandom(buffer, 20)) << call;
        // GenerateRandom's buffer is checked only when the generator itself fails; its content
        // after a failed acquire is not pinned down here.
        if (std::string(call) == "CryptGenRandom") {
            EXPECT_EQ(Bytes(20, 0), Bytes(buffer, buffer + 20));
        }
        NbkClearFaults();
    }
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

TEST_F(TlsCryptoTest, DigestsMatchOpenSslAndFailCleanly) {
    Provider provider;
    // 55 and 56 straddle the padding limit of a 64-byte block: 55 + 1 marker byte + 8 length bytes
    // fill it exactly, while 56 spills into a second block. 0 covers empty input and 1000 many
    // blocks.
    for (size_t length : {0u, 1u, 55u, 56u, 1000u}) {
        const Bytes data = nbk_test::PatternBytes(length, (uint8_t)length);
        BYTE* digest = nullptr;
        DWORD digestLength = 0;
        ASSERT_EQ(0u, HashSha1(provider.Handle, data.data(), (DWORD)data.size(), &digest, &digestLength));
        EXPECT_EQ(nbk_test::OracleDigest("SHA1", data), Bytes(digest, digest + digestLength));
        // The digest comes back in a buffer the caller owns and must release with LocalFree.
        LocalFree(digest);
        ASSERT_EQ(0u, HashMd5(provider.Handle, data.data(), (DWORD)data.size(), &digest, &digestLength));
        EXPECT_EQ(nbk_test::OracleDigest("MD5", data), Bytes(digest, digest + digestLength));
        LocalFree(digest);
    }
    const Bytes data = nbk_test::PatternBytes(100, 1);
    for (bool sha1 : {true, false}) {
        const DWORD before = NbkCryptOpenHandleCount();
        BYTE* digest = nullptr;
        DWORD digestLength = 0;
        int runs = nbk_test::SweepCryptFailures(
            [&] {
                if (digest != nullptr && digest != (BYTE*)1) LocalFree(digest);  // a run the fault missed
                // 1 and 99 are values no failed run may leave behind, so the null and 0 checked
                // below prove that both outputs were reset. The pointer 1 is a marker, not memory,
                // hence the guard before each LocalFree.
                digest = (BYTE*)1;
                digestLength = 99;
                return sha1 ? HashSha1(provider.Handle, data.data(), 100, &digest, &digestLength)
                            : HashMd5(provider.Handle, data.data(), 100, &digest, &digestLength);
            },
            [&](const char* call, DWORD, DWORD result) {
                // The expected code depends on which call failed, unlike the HMAC sweeps below,
                // where every failure gives ERROR_ENCRYPTION_FAILED.
                EXPECT_EQ(nbk_test::ExpectedCodeFor(call), result) << call;
                EXPECT_EQ(nullptr, digest) << call;
                EXPECT_EQ(0u, digestLength) << call;
            });
        EXPECT_EQ(5, runs);  // create, hash, size query, value, allocation
        if (digest != nullptr && digest != (BYTE*)1) LocalFree(digest);
        EXPECT_EQ(before, NbkCryptOpenHandleCount());
    }
}

TEST_F(TlsCryptoTest, HmacMatchesOpenSslForEveryKeyLength) {
    Provider provider;
    for (ALG_ID algorithm : {CALG_MD5, CALG_SHA1}) {
        const char* digest = algorithm == CALG_MD5 ? "MD5" : "SHA1";
        const DWORD size = algorithm == CALG_MD5 ? 16 : 20;
        // HMAC pads keys up to the 64-byte block and hashes longer ones first, so 63, 64 and 65
        // surround the switch; 16 and 20 are the two digest sizes.
        for (size_t keyLength : {0u, 16u, 20u, 63u, 64u, 65u, 200u}) {
            const Bytes key = nbk_test::PatternBytes(keyLength, 11);
            // One prepared key serves all the MACs below, each as if alone.
            HmacKey prepared;
            ASSERT_EQ(0u, PrepareHmacKey(provider.Handle, algorithm, key.data(), (DWORD)key.size(), &prepared));
            // 13 comes again after 1000 to show that a longer message leaves no trace in the
            // prepared key.
            for (size_t dataLength : {0u, 13u, 1000u, 13u}) {
                const Bytes data = nbk_test::PatternBytes(dataLength, 12);
                BYTE mac[32] = {}, keyed[32] = {};
                ASSERT_EQ(0u, ComputeHmac(provider.Handle, algorithm, key.data(), (DWORD)key.size(), data.data(),
                                          (DWORD)data.size(), mac, sizeof(mac)));
                EXPECT_EQ(nbk_test::OracleHmac(digest, key, data), Bytes(mac, mac + size))
                    << digest << " key " << keyLength << " data " << dataLength;
                ASSERT_EQ(0u, ComputeKeyedHmac(prepared, data.data(), (DWORD)data.size(), keyed, size));
                EXPECT_EQ(Bytes(mac, mac + size), Bytes(keyed, keyed + size))
                    << digest << " key " << keyLength << " data " << dataLength;
                // Written over its own input, as the PRF makes A(i+1) from A(i).
                Bytes inPlace = data;
                // The buffer must hold the larger of input and MAC: 13 bytes of data grow to 20
                // for SHA1. The call still passes dataLength, so the added bytes are not hashed.
                inPlace.resize(std::max<size_t>(dataLength, size));
                ASSERT_EQ(0u, ComputeKeyedHmac(prepared, inPlace.data(), (DWORD)dataLength, inPlace.data(), size));
                EXPECT_EQ(Bytes(mac, mac + size), Bytes(inPlace.begin(), inPlace.begin() + size))
                    << digest << " key " << keyLength << " data " << dataLength;
            }
        }
        // A key above the block size is the same as its digest.
        const Bytes longKey = nbk_test::PatternBytes(65, 5);
        const Bytes keyDigest = nbk_test::OracleDigest(digest, longKey);
        BYTE viaLong[20] = {}, viaDigest[20] = {};
        ASSERT_EQ(0u, ComputeHmac(provider.Handle, algorithm, longKey.data(), 65, (const BYTE*)"x", 1, viaLong, 20));
        ASSERT_EQ(0u, ComputeHmac(provider.Handle, algorithm, keyDigest.data(), size, (const BYTE*)"x", 1,
                                  viaDigest, 20));
        EXPECT_EQ(0, memcmp(viaLong, viaDigest, size));
    }
}

TEST_F(TlsCryptoTest, HmacRefusesOtherAlgorithmsAndFailsWithoutAMac) {
    Provider provider;
    BYTE mac[20];
    for (ALG_ID algorithm : {(ALG_ID)CALG_3DES, (ALG_ID)CALG_SHA_512, (ALG_ID)0}) {
        NbkFailNext("CryptCreateHash", 0x5E57, 0);  // must stay armed: no hash object is made
        EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, ComputeHmac(provider.Handle, algorithm, mac, 4, mac, 4, mac, 20));
        HCRYPTHASH hash = 0;
        // Failure here shows the queued fault was still waiting, so ComputeHmac refused the
        // algorithm before creating a hash. Had it made one, this valid SHA1 request would
        // succeed.
        EXPECT_FALSE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &hash));
        NbkClearFaults();
    }
    // One byte short of a SHA1 MAC: a small buffer is refused rather than given a truncated MAC.
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, ComputeHmac(provider.Handle, CALG_SHA1, mac, 4, mac, 4, mac, 19));

    // 80 bytes exceed the block, so the sweep also reaches the calls that digest the key.
    const Bytes longKey = nbk_test::PatternBytes(80, 3);
    const DWORD before = NbkCryptOpenHandleCount();
    int runs = nbk_test::SweepCryptFailures(
        [&] {
            memset(mac, 0xAA, sizeof(mac));
            return ComputeHmac(provider.Handle, CALG_SHA1, longKey.data(), 80, longKey.data(), 80, mac, 20);
        },
        [&](const char* call, DWORD, DWORD result) {
            EXPECT_EQ(ERROR_ENCRYPTION_FAILED, result) << call;
            EXPECT_EQ(Bytes(20, 0), Bytes(mac, mac + 20)) << call;
        });
    // A digest costs one create, one call per piece and one value read: 3 for the key, 4 for each
    // of the other two, 11 in all.
    EXPECT_EQ(3 + 4 + 4, runs);  // key digest (one piece), inner and outer digests (two pieces each)
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

TEST_F(TlsCryptoTest, PreparedHmacKeyRefusesOtherAlgorithmsAndFailsWithoutAMac) {
    Provider provider;
    BYTE mac[20];
    for (ALG_ID algorithm : {(ALG_ID)CALG_3DES, (ALG_ID)CALG_SHA_512, (ALG_ID)0}) {
        NbkFailNext("CryptCreateHash", 0x5E57, 0);  // must stay armed: no hash object is made
        HmacKey refused;
        EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, PrepareHmacKey(provider.Handle, algorithm, mac, 4, &refused));
        HCRYPTHASH hash = 0;
        EXPECT_FALSE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &hash));
        NbkClearFaults();
        // A key whose preparation was refused must give an error when used, not a MAC.
        EXPECT_EQ((DWORD)ERROR_ENCRYPTION_FAILED, ComputeKeyedHmac(refused, mac, 4, mac, 20));
    }
    {
        HmacKey prepared;
        ASSERT_EQ(0u, PrepareHmacKey(provider.Handle, CALG_SHA1, mac, 4, &prepared));
        EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, ComputeKeyedHmac(prepared, mac, 4, mac, 19));
    }

    const Bytes longKey = nbk_test::PatternBytes(80, 3);
    const Bytes expected = nbk_test::OracleHmac("SHA1", longKey, longKey);
    const DWORD before = NbkCryptOpenHandleCount();
    int runs = nbk_test::SweepCryptFailures(
        [&] {
            memset(mac, 0, sizeof(mac));  // preparing writes no MAC
            HmacKey prepared;
            DWORD error = PrepareHmacKey(provider.Handle, CALG_SHA1, longKey.data(), 80, &prepared);
            if (error != 0) return error;
            // Once the key is ready, the fill changes from zeros to 0xAA, so from here on only
            // ComputeKeyedHmac can produce the zeros checked after a failure.
            memset(mac, 0xAA, sizeof(mac));
            error = ComputeKeyedHmac(prepared, longKey.data(), 80, mac, 20);
            // A wrong MAC is turned into a code that the check below does not accept, so it cannot
            // pass as a success.
            if (error == 0 && Bytes(mac, mac + 20) != expected) return (DWORD)ERROR_INVALID_DATA;
            // The second MAC reuses the key over a buffer holding the first, so a failure in it
            // must wipe a valid earlier result as well.
            return error != 0 ? error : ComputeKeyedHmac(prepared, longKey.data(), 80, mac, 20);
        },
        [&](const char* call, DWORD, DWORD result) {
            EXPECT_EQ(ERROR_ENCRYPTION_FAILED, result) << call;
            EXPECT_EQ(Bytes(20, 0), Bytes(mac, mac + 20)) << call;
        });
    // Preparing: key digest (3 calls), two blocks (2 each); each MAC: two
    // duplicates with one piece each (3 calls each).
    EXPECT_EQ(3 + 4 + 6 + 6, runs);
    // Each run's key goes out of scope inside the lambda, so this also covers keys abandoned
    // halfway through preparation.
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

}  // namespace
