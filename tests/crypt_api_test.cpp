// The CryptoAPI stand-in: providers and containers, hashes, RSA and 3DES
// keys, key blobs, CBC chaining and RSA encryption, checked against OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hooks.h"
#include "platform/win32.h"
#include "process_helper.h"
#include "support/crypt_test_handles.h"
#include "support/crypto_oracle.h"
#include "support/test_pki.h"

using nbk_test::Bytes;
using Provider = nbk_test::VerifyContext;
using Key = nbk_test::TestKey;

namespace {

// The call under test is written as the argument, so it has finished before the body reads the
// last error. Success gives 0 without looking at the last error, which may still hold the code of
// an older failure.
DWORD LastErrorOf(BOOL result) { return result ? 0 : GetLastError(); }

// Fits only parameters that are four bytes wide. The value starts at 0, so a failed query that
// writes nothing returns 0 besides recording the failure.
DWORD KeyDword(HCRYPTKEY key, DWORD parameter) {
    DWORD value = 0, size = sizeof(value);
    EXPECT_TRUE(CryptGetKeyParam(key, parameter, (BYTE*)&value, &size, 0));
    return value;
}

// Asks for the size with a null buffer, then exports into a buffer of that size. The final resize
// trims the blob if the second call reports fewer bytes than the first.
Bytes Export(HCRYPTKEY key, DWORD type) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(key, 0, type, 0, nullptr, &size)) << std::hex << GetLastError();
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(key, 0, type, 0, blob.data(), &size));
    blob.resize(size);
    return blob;
}

// Returns a newly allocated number that the caller must free. The range is not checked here, so
// the caller has to verify the blob's length before it picks offsets.
BIGNUM* LittleEndian(const Bytes& blob, size_t offset, size_t size) {
    return BN_lebin2bn(blob.data() + offset, (int)size, nullptr);
}

using CryptApiTest = nbk_test::CryptTest;

// The table separates four refusals: an unknown name, a known name with the wrong type, a type of
// 0, and a valid type that has no default provider. The lower-case row shows that names match
// without regard to case, and the null name selects the default of the type.
TEST_F(CryptApiTest, ProvidersAreFoundByNameAndType) {
    struct Case {
        LPCWSTR name;
        DWORD type;
        DWORD expected;
    } cases[] = {
        {MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0},
        {MS_DEF_PROV_W, PROV_RSA_FULL, 0},
        {MS_ENH_DSS_DH_PROV_W, PROV_DH_SCHANNEL, 0},
        {u"microsoft enhanced cryptographic provider v1.0", PROV_RSA_FULL, 0},
        {nullptr, PROV_RSA_FULL, 0},
        {u"Nimbrook Imaginary Provider", PROV_RSA_FULL, (DWORD)NTE_KEYSET_NOT_DEF},
        {MS_ENHANCED_PROV_W, PROV_DH_SCHANNEL, (DWORD)NTE_PROV_TYPE_NO_MATCH},
        {MS_ENHANCED_PROV_W, 0, (DWORD)NTE_BAD_PROV_TYPE},
        {nullptr, PROV_DSS, (DWORD)NTE_PROV_TYPE_NOT_DEF},
    };
    for (const Case& c : cases) {
        // A nonzero start value makes it visible that a failed call resets the handle to 0.
        HCRYPTPROV provider = 77;
        DWORD error = LastErrorOf(CryptAcquireContextW(&provider, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT));
        EXPECT_EQ(c.expected, error) << std::hex << error;
        if (error == 0) {
            EXPECT_NE(0u, provider);
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        } else {
            EXPECT_EQ(0u, provider);
        }
    }
    EXPECT_EQ((DWORD)NTE_BAD_UID, LastErrorOf(CryptReleaseContext(0x4242, 0)));
}

TEST_F(CryptApiTest, KeyContainersPersistUntilDeleted) {
    LPCWSTR container = u"Lifecycle";
    HCRYPTPROV provider = 0;
    // Releases the context at once, so what the next call finds is the stored container and not an
    // open context. Afterwards provider keeps only the number of a closed handle, useful for
    // nothing but the comparison with 0.
    auto acquire = [&](DWORD flags) {
        provider = 0;
        DWORD error = LastErrorOf(CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, flags));
        if (error == 0 && provider != 0) CryptReleaseContext(provider, 0);
        return error;
    };
    EXPECT_EQ((DWORD)NTE_BAD_KEYSET, acquire(0));
    EXPECT_EQ(0u, acquire(CRYPT_NEWKEYSET));
    // Creation fails this time because releasing the context after the first creation left the
    // container in place.
    EXPECT_EQ((DWORD)NTE_EXISTS, acquire(CRYPT_NEWKEYSET));
    EXPECT_EQ(0u, acquire(0));
    // The container lives in the device registry, not in the process.
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER,
                            u"Software\\Microsoft\\Cryptography\\UserKeys\\Microsoft Enhanced Cryptographic "
                            u"Provider v1.0\\Lifecycle",
                            0, KEY_READ, &key));
    if (key) RegCloseKey(key);
    // Containers are per provider.
    EXPECT_EQ((DWORD)NTE_BAD_KEYSET,
              LastErrorOf(CryptAcquireContextW(&provider, container, MS_DEF_PROV_W, PROV_RSA_FULL, 0)));
    EXPECT_EQ(0u, acquire(CRYPT_DELETEKEYSET));
    EXPECT_EQ(0u, provider);  // deletion hands out no context
    EXPECT_EQ((DWORD)NTE_BAD_KEYSET, acquire(0));
    EXPECT_EQ((DWORD)NTE_BAD_KEYSET, acquire(CRYPT_DELETEKEYSET));
    // Creating and deleting contradict each other, so the combination is refused for its flags,
    // before the absence of the container could matter.
    EXPECT_EQ((DWORD)NTE_BAD_FLAGS, acquire(CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET));
    EXPECT_EQ((DWORD)NTE_BAD_FLAGS, acquire(CRYPT_VERIFYCONTEXT));  // a container name with a verify context
}

TEST_F(CryptApiTest, ContainerKeepsItsKeyPairsSealedUntilReplacedOrDeleted) {
    // The returned context belongs to the caller, who has to release it. A failure is recorded and
    // gives 0.
    auto open = [](LPCWSTR container, DWORD flags) {
        HCRYPTPROV provider = 0;
        EXPECT_TRUE(CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, flags))
            << std::hex << GetLastError();
        return provider;
    };
    // Only the error code matters here, so a key that was handed out is destroyed at once and 0 is
    // returned.
    auto userKeyError = [](HCRYPTPROV provider, DWORD keySpec) {
        HCRYPTKEY key = 0;
        DWORD error = LastErrorOf(CryptGetUserKey(provider, keySpec, &key));
        if (key) CryptDestroyKey(key);
        return error;
    };
    // Two handles with equal public blobs hold the same pair. The public half can be exported even
    // from a pair made without export rights, which lets the signature pair be compared as well.
    auto publicBlob = [](HCRYPTKEY key) {
        DWORD size = 0;
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
        Bytes blob(size);
        EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
        return blob;
    };
    // A verify context has no container, so it has no kept pair to hand out. A new container gives
    // the same error until a pair is generated in it, while a key specification of 3 gives a
    // different one, since it names neither kind of pair.
    Provider verify;
    EXPECT_EQ((DWORD)NTE_NO_KEY, userKeyError(verify.Handle, AT_KEYEXCHANGE));
    HCRYPTPROV first = open(u"Keeper", CRYPT_NEWKEYSET);
    EXPECT_EQ((DWORD)NTE_NO_KEY, userKeyError(first, AT_KEYEXCHANGE));
    EXPECT_EQ((DWORD)NTE_BAD_KEY, userKeyError(first, 3));
    Key made, signature;
    // The exchange pair is made exportable and the signature pair is not. The second context must
    // later show exactly this difference.
    ASSERT_TRUE(CryptGenKey(first, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &made.Handle));
    ASSERT_TRUE(CryptGenKey(first, AT_SIGNATURE, 0, &signature.Handle));
    // The context is closed while both key handles stay open. They are still used below for
    // comparison, so a key must outlive the context that made it.
    CryptReleaseContext(first, 0);

    // Another context (as another process would) gets the same pairs, with
    // their export rights.
    HCRYPTPROV second = open(u"Keeper", 0);
    Key exchange, signing;
    ASSERT_TRUE(CryptGetUserKey(second, AT_KEYEXCHANGE, &exchange.Handle));
    ASSERT_TRUE(CryptGetUserKey(second, AT_SIGNATURE, &signing.Handle));
    EXPECT_EQ(publicBlob(made.Handle), publicBlob(exchange.Handle));
    EXPECT_EQ(publicBlob(signature.Handle), publicBlob(signing.Handle));
    DWORD size = 0;
    // A size query is enough to test the right to export: it succeeds for the exchange pair and is
    // already refused for the signature pair.
    EXPECT_TRUE(CryptExportKey(exchange.Handle, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ((DWORD)NTE_BAD_KEY_STATE, LastErrorOf(CryptExportKey(signing.Handle, 0, PRIVATEKEYBLOB, 0, nullptr,
                                                                   &size)));
    // A new pair replaces the kept one.
    Key replacement;
    // Generating again with the same key specification overwrites the kept pair without any
    // deletion. The pair read back must therefore equal the replacement and no longer the one from
    // the first context.
    ASSERT_TRUE(CryptGenKey(second, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &replacement.Handle));
    Key reread;
    ASSERT_TRUE(CryptGetUserKey(second, AT_KEYEXCHANGE, &reread.Handle));
    EXPECT_EQ(publicBlob(replacement.Handle), publicBlob(reread.Handle));

    // The sealed pair is bound to its container: copied into another, it does not open.
    const std::u16string root =
        u"Software\\Microsoft\\Cryptography\\UserKeys\\Microsoft Enhanced Cryptographic Provider v1.0\\";
    // This container starts without pairs, so the only exchange pair it can hold is the one copied
    // in below.
    HCRYPTPROV other = open(u"Other", CRYPT_NEWKEYSET);
    HKEY from = nullptr, to = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (root + u"Keeper").c_str(), 0, KEY_READ, &from));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (root + u"Other").c_str(), 0, KEY_ALL_ACCESS, &to));
    BYTE stored[2048];
    DWORD type = 0;
    size = sizeof(stored);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(from, u"ExchangeKeyPair", nullptr, &type, stored, &size));
    // The value is copied byte for byte, so nothing but the container around it differs from the
    // original.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(to, u"ExchangeKeyPair", 0, REG_BINARY, stored, size));
    RegCloseKey(from);
    RegCloseKey(to);
    // This error differs from the one for a missing pair: the entry is found, but it cannot be
    // opened here.
    EXPECT_EQ((DWORD)NTE_KEYSET_ENTRY_BAD, userKeyError(other, AT_KEYEXCHANGE));
    CryptReleaseContext(other, 0);

    // Deleted, the container and its pairs are gone, also for a context still open.
    HCRYPTPROV unused = 0;
    // The second context on this container is deliberately still open. Its next request for a key
    // must fail because the container is gone, so pairs cannot be served from a copy held by the
    // context.
    ASSERT_TRUE(CryptAcquireContextW(&unused, u"Keeper", MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ((DWORD)NTE_BAD_KEYSET, userKeyError(second, AT_KEYEXCHANGE));
    CryptReleaseContext(second, 0);
    // A container made again under the old name must start empty; finding a pair here would mean
    // that the deletion left something behind.
    HCRYPTPROV fresh = open(u"Keeper", CRYPT_NEWKEYSET);
    EXPECT_EQ((DWORD)NTE_NO_KEY, userKeyError(fresh, AT_KEYEXCHANGE));
    CryptReleaseContext(fresh, 0);
}

// Damage makes a container unreadable but does not free its name. Opening reports a bad key set,
// creating reports that it exists, and deletion is the way out, after which the same name can be
// created again.
TEST_F(CryptApiTest, DamagedContainerCannotBeOpenedOrCreatedButCanBeDeleted) {
    LPCWSTR container = u"Damaged";
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(provider, 0);
    nbk_test::DamageContainer(container);

    EXPECT_EQ((DWORD)NTE_BAD_KEYSET,
              LastErrorOf(CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)));
    EXPECT_EQ((DWORD)NTE_EXISTS, LastErrorOf(CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W,
                                                                  PROV_RSA_FULL, CRYPT_NEWKEYSET)));
    EXPECT_TRUE(CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_TRUE(CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(provider, 0);
    CryptAcquireContextW(&provider, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

// The provider context keeps the position of the enumeration, so one loop must run to its end
// before another starts on the same context. The final error is handed back for the caller to
// judge. If 100 entries come without an end, the loop stops and reports 0, which fails the
// caller's check for the no-more-items code.
std::vector<PROV_ENUMALGS_EX> EnumerateAlgorithms(HCRYPTPROV provider, DWORD* endError) {
    std::vector<PROV_ENUMALGS_EX> result;
    DWORD flags = CRYPT_FIRST;
    for (int guard = 0; guard < 100; ++guard) {
        PROV_ENUMALGS_EX entry = {};
        DWORD size = sizeof(entry);
        if (!CryptGetProvParam(provider, PP_ENUMALGS_EX, (BYTE*)&entry, &size, flags)) {
            *endError = GetLastError();
            return result;
        }
        EXPECT_EQ(sizeof(entry), size);
        result.push_back(entry);
        // From the second call on the enumeration must continue; with the first-entry flag still
        // set it would return the first algorithm again until the guard ran out.
        flags = 0;
    }
    *endError = 0;
    return result;
}

// The rows differ in two algorithms: the default provider lacks 3DES and the DSS provider lacks
// RSA key exchange. MD5 and SHA-1 must be present in the three of them.
TEST_F(CryptApiTest, AlgorithmEnumerationListsWhatEachProviderOffers) {
    struct Case {
        LPCWSTR name;
        DWORD type;
        bool tripleDes;
        bool rsa;
    } cases[] = {
        {MS_ENHANCED_PROV_W, PROV_RSA_FULL, true, true},
        {MS_DEF_PROV_W, PROV_RSA_FULL, false, true},
        {MS_ENH_DSS_DH_PROV_W, PROV_DH_SCHANNEL, true, false},
    };
    for (const Case& c : cases) {
        Provider provider(c.name, c.type);
        DWORD endError = 0;
        std::vector<PROV_ENUMALGS_EX> all = EnumerateAlgorithms(provider.Handle, &endError);
        EXPECT_EQ((DWORD)ERROR_NO_MORE_ITEMS, endError);
        auto has = [&](ALG_ID id) {
            for (const auto& entry : all) {
                if (entry.aiAlgid == id) return true;
            }
            return false;
        };
        EXPECT_TRUE(has(CALG_MD5) && has(CALG_SHA1));
        EXPECT_EQ(c.tripleDes, has(CALG_3DES));
        EXPECT_EQ(c.rsa, has(CALG_RSA_KEYX));
        // CRYPT_FIRST starts again; a size query tells the record size.
        DWORD size = 0;
        EXPECT_TRUE(CryptGetProvParam(provider.Handle, PP_ENUMALGS_EX, nullptr, &size, CRYPT_FIRST));
        EXPECT_EQ(sizeof(PROV_ENUMALGS_EX), size);
        // The context was already enumerated to its end above, and a size query has touched it
        // since. An equal count shows that a new enumeration is not shortened by either.
        EXPECT_EQ(all.size(), EnumerateAlgorithms(provider.Handle, &endError).size());
        PROV_ENUMALGS_EX entry;
        // One byte less than a record must be refused as too small rather than filled in part.
        size = sizeof(entry) - 1;
        EXPECT_EQ((DWORD)ERROR_MORE_DATA,
                  LastErrorOf(CryptGetProvParam(provider.Handle, PP_ENUMALGS_EX, (BYTE*)&entry, &size, CRYPT_FIRST)));
    }
}

TEST_F(CryptApiTest, HashesMatchOpenSsl) {
    Provider provider;
    const Bytes data = nbk_test::PatternBytes(1000, 1);
    for (ALG_ID algorithm : {CALG_MD5, CALG_SHA1}) {
        // The lengths cover no data, less than a block, exactly one 64-byte block, and many blocks
        // with a remainder. Halving splits 3 into 1 and 2 and 1000 into 500 and 500, so the second
        // piece starts inside a block; for 0 both pieces are empty.
        for (size_t length : {0u, 3u, 64u, 1000u}) {
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(CryptCreateHash(provider.Handle, algorithm, 0, 0, &hash));
            // In two pieces, with a size query in between that must not end the hash.
            DWORD size = 0;
            EXPECT_TRUE(CryptHashData(hash, data.data(), (DWORD)(length / 2), 0));
            EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
            EXPECT_EQ(algorithm == CALG_MD5 ? 16u : 20u, size);
            EXPECT_TRUE(CryptHashData(hash, data.data() + length / 2, (DWORD)(length - length / 2), 0));
            Bytes value(size);
            // One byte too few, 15 for MD5 or 19 for SHA-1. The refusal must write the needed size
            // back and must not finish the hash, because the full read that follows still has to
            // deliver the value.
            DWORD shortSize = size - 1;
            EXPECT_EQ((DWORD)ERROR_MORE_DATA,
                      LastErrorOf(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &shortSize, 0)));
            EXPECT_EQ(size, shortSize);
            EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0));
            Bytes input(data.begin(), data.begin() + (long)length);
            EXPECT_EQ(nbk_test::OracleDigest(algorithm == CALG_MD5 ? "MD5" : "SHA1", input), value);
            // The value ends the hash.
            EXPECT_EQ((DWORD)NTE_BAD_HASH_STATE, LastErrorOf(CryptHashData(hash, data.data(), 1, 0)));
            EXPECT_TRUE(CryptDestroyHash(hash));
            // The second destruction of the same handle must be refused, not silently accepted.
            EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptDestroyHash(hash)));
        }
    }
    // The start value of 5 shows that a refused creation resets the handle. SHA-256 is a hash that
    // this provider does not offer, 3DES is no hash, and HMAC is refused when asked for without a
    // key.
    HCRYPTHASH hash = 5;
    for (ALG_ID algorithm : {(ALG_ID)CALG_SHA_256, (ALG_ID)CALG_3DES, (ALG_ID)CALG_HMAC}) {
        EXPECT_EQ((DWORD)NTE_BAD_ALGID, LastErrorOf(CryptCreateHash(provider.Handle, algorithm, 0, 0, &hash)));
        EXPECT_EQ(0u, hash);
    }
}

namespace {

// Reading the value finishes the hash, so call this only when no more data is to be added. The
// buffer fits SHA-1's 20 bytes; for MD5 and MD4 the size comes back as 16 and the result is cut to
// that.
Bytes HashValue(HCRYPTHASH hash) {
    BYTE value[20] = {};
    DWORD size = sizeof(value);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0)) << std::hex << GetLastError();
    return Bytes(value, value + size);
}

}  // namespace

// A duplicate carries the data hashed so far and goes on alone: an HMAC key's
// padded block hashed once serves every MAC under that key.
TEST_F(CryptApiTest, DuplicateHashContinuesIndependentlyOfTheOriginal) {
    Provider provider;
    const Bytes key = nbk_test::PatternBytes(24, 7);
    const Bytes first = nbk_test::PatternBytes(77, 1), second = nbk_test::PatternBytes(3, 9);
    // Taken after the provider is open, so the provider is part of the baseline and only hashes
    // can change the count.
    const DWORD before = NbkCryptOpenHandleCount();
    for (ALG_ID algorithm : {CALG_MD5, CALG_SHA1}) {
        const char* name = algorithm == CALG_MD5 ? "MD5" : "SHA1";
        // Builds the inner block of an HMAC. The 24 key bytes are XORed into the first 24 of 64
        // bytes, and bytes 24 to 63 keep the value 0x36, as if the key had been padded with zeros.
        Bytes innerPad(64, 0x36);
        for (size_t i = 0; i < key.size(); ++i) innerPad[i] ^= key[i];
        HCRYPTHASH keyed = 0, one = 0, two = 0, again = 0;
        ASSERT_TRUE(CryptCreateHash(provider.Handle, algorithm, 0, 0, &keyed));
        ASSERT_TRUE(CryptHashData(keyed, innerPad.data(), (DWORD)innerPad.size(), 0));
        ASSERT_TRUE(CryptDuplicateHash(keyed, nullptr, 0, &one));
        ASSERT_TRUE(CryptDuplicateHash(keyed, nullptr, 0, &two));
        EXPECT_NE(one, two);
        EXPECT_TRUE(CryptHashData(one, first.data(), (DWORD)first.size(), 0));
        EXPECT_TRUE(CryptHashData(two, second.data(), (DWORD)second.size(), 0));
        // A duplicate of a duplicate holds the data of both steps.
        ASSERT_TRUE(CryptDuplicateHash(one, nullptr, 0, &again));
        // This hash has now seen the 64-byte pad, the 77 bytes of first and the 3 bytes of second,
        // 144 bytes together, although it was never given the first two directly.
        EXPECT_TRUE(CryptHashData(again, second.data(), (DWORD)second.size(), 0));

        // The joined input grows in two steps, so it yields both expected digests: pad and first
        // for one, then pad, first and second for again.
        Bytes joined = innerPad;
        joined.insert(joined.end(), first.begin(), first.end());
        const Bytes innerOne = nbk_test::OracleDigest(name, joined);
        joined.insert(joined.end(), second.begin(), second.end());
        EXPECT_EQ(nbk_test::OracleDigest(name, joined), HashValue(again));
        // The longer duplicate is read and destroyed before the hash it came from. That hash must
        // still give the digest of its own shorter input.
        EXPECT_TRUE(CryptDestroyHash(again));
        EXPECT_EQ(innerOne, HashValue(one));
        Bytes padAndSecond = innerPad;
        padAndSecond.insert(padAndSecond.end(), second.begin(), second.end());
        EXPECT_EQ(nbk_test::OracleDigest(name, padAndSecond), HashValue(two));
        // The original saw nothing of its duplicates and outlives them.
        EXPECT_TRUE(CryptDestroyHash(one));
        EXPECT_TRUE(CryptDestroyHash(two));
        // Reading finishes the original, so this must come after the duplicates that were to take
        // more data. The finished state is then used on purpose further down.
        EXPECT_EQ(nbk_test::OracleDigest(name, innerPad), HashValue(keyed));

        // The outer step of the HMAC, from a duplicate as well.
        Bytes outerPad(64, 0x5c);
        for (size_t i = 0; i < key.size(); ++i) outerPad[i] ^= key[i];
        HCRYPTHASH outerKeyed = 0, outer = 0;
        ASSERT_TRUE(CryptCreateHash(provider.Handle, algorithm, 0, 0, &outerKeyed));
        ASSERT_TRUE(CryptHashData(outerKeyed, outerPad.data(), (DWORD)outerPad.size(), 0));
        ASSERT_TRUE(CryptDuplicateHash(outerKeyed, nullptr, 0, &outer));
        // The outer hash covers the outer pad followed by the inner digest. The inner digest is
        // the one computed by OpenSSL, so this step does not depend on the value read from the
        // hash under test.
        EXPECT_TRUE(CryptHashData(outer, innerOne.data(), (DWORD)innerOne.size(), 0));
        EXPECT_EQ(nbk_test::OracleHmac(name, key, first), HashValue(outer));
        EXPECT_TRUE(CryptDestroyHash(outer));
        EXPECT_TRUE(CryptDestroyHash(outerKeyed));

        // A hash whose value was read duplicates into one with that value, as finished.
        ASSERT_TRUE(CryptDuplicateHash(keyed, nullptr, 0, &again));
        EXPECT_EQ(nbk_test::OracleDigest(name, innerPad), HashValue(again));
        EXPECT_EQ((DWORD)NTE_BAD_HASH_STATE, LastErrorOf(CryptHashData(again, first.data(), 1, 0)));
        DWORD algorithmOfCopy = 0, size = sizeof(algorithmOfCopy);
        // The algorithm can still be queried after the value was read, and it must have been
        // carried over to the duplicate.
        EXPECT_TRUE(CryptGetHashParam(again, HP_ALGID, (BYTE*)&algorithmOfCopy, &size, 0));
        EXPECT_EQ((DWORD)algorithm, algorithmOfCopy);
        EXPECT_TRUE(CryptDestroyHash(again));
        EXPECT_TRUE(CryptDestroyHash(keyed));
    }

    // The start value of 7 lets the first refusal show that the output is set to 0.
    HCRYPTHASH hash = 0, copy = 7;
    ASSERT_TRUE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &hash));
    DWORD reserved = 0;
    EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptDuplicateHash(0xDEAD0, nullptr, 0, &copy)));
    EXPECT_EQ(0u, copy);
    // The provider handle is open and valid, but of the wrong kind, and it must be refused just as
    // an invented number is.
    EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptDuplicateHash(provider.Handle, nullptr, 0, &copy)));
    // The reserved parameter must be null and the output pointer must not be. Both faults give the
    // same error, whereas a nonzero flag has an error of its own.
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, LastErrorOf(CryptDuplicateHash(hash, &reserved, 0, &copy)));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, LastErrorOf(CryptDuplicateHash(hash, nullptr, 0, nullptr)));
    EXPECT_EQ((DWORD)NTE_BAD_FLAGS, LastErrorOf(CryptDuplicateHash(hash, nullptr, 1, &copy)));
    EXPECT_EQ(0u, copy);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptDuplicateHash(hash, nullptr, 0, &copy)));
    // The refused duplications must not have left a handle open either.
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

// Many hashes open at once each keep their own state, and a destroyed hash's
// handle stays refused after its room was given to a new hash.
TEST_F(CryptApiTest, OpenHashesAreDistinctAndDestroyedOnesStayRefused) {
    Provider provider;
    const DWORD before = NbkCryptOpenHandleCount();
    constexpr size_t kOpen = 40;
    // Even positions hold MD5 and odd ones SHA-1, with 1 to 40 bytes of data from a different
    // pattern seed each. If two hashes shared state or were swapped, at least one digest would be
    // wrong.
    std::vector<HCRYPTHASH> first(kOpen, 0), second(kOpen, 0);
    for (size_t i = 0; i < kOpen; ++i) {
        ASSERT_TRUE(CryptCreateHash(provider.Handle, i % 2 ? CALG_SHA1 : CALG_MD5, 0, 0, &first[i]));
        const Bytes data = nbk_test::PatternBytes(i + 1, (uint8_t)i);
        ASSERT_TRUE(CryptHashData(first[i], data.data(), (DWORD)data.size(), 0));
    }
    // Exactly one handle is counted for each open hash, which the later return to the baseline
    // relies on.
    EXPECT_EQ(before + kOpen, NbkCryptOpenHandleCount());
    for (size_t i = 0; i < kOpen; ++i) {
        // Comparing with the earlier positions covers each pair once. The numbers of hashes
        // destroyed in earlier rounds are included, since the vector keeps them.
        for (size_t j = 0; j < i; ++j) ASSERT_NE(first[i], first[j]);
        EXPECT_EQ(nbk_test::OracleDigest(i % 2 ? "SHA1" : "MD5", nbk_test::PatternBytes(i + 1, (uint8_t)i)),
                  HashValue(first[i]))
            << i;
        EXPECT_TRUE(CryptDestroyHash(first[i]));
    }
    EXPECT_EQ(before, NbkCryptOpenHandleCount());

    // These hashes are created when the first 40 are gone, so they can take over their storage.
    // Their handle values must still be new ones; otherwise an old handle would reach a hash that
    // belongs to someone else.
    for (size_t i = 0; i < kOpen; ++i) ASSERT_TRUE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &second[i]));
    BYTE value[20] = {};
    DWORD size = sizeof(value);
    HCRYPTHASH copy = 7;
    for (size_t i = 0; i < kOpen; ++i) {
        for (size_t j = 0; j < kOpen; ++j) ASSERT_NE(second[i], first[j]);
        // Adding data, reading, duplicating and destroying are tried through each old handle. Any
        // of them succeeding could change or remove one of the new hashes.
        EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptHashData(first[i], value, 1, 0)));
        EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptGetHashParam(first[i], HP_HASHVAL, value, &size, 0)));
        EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptDuplicateHash(first[i], nullptr, 0, &copy)));
        EXPECT_EQ(0u, copy);
        EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptDestroyHash(first[i])));
    }
    // The last new hash was given no data, so it must still have the digest of an empty input
    // after the refused calls. The closing loop shows that the new hashes can still be destroyed
    // normally.
    EXPECT_EQ(nbk_test::OracleDigest("SHA1", Bytes()), HashValue(second[kOpen - 1]));
    for (HCRYPTHASH hash : second) EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

// MD4 duplicates as MD5 and SHA-1 do (RFC 1320's "abc" from both halves).
TEST_F(CryptApiTest, Md4HashDuplicatesIntoAnIndependentOne) {
    Provider provider;
    HCRYPTHASH hash = 0, copy = 0;
    ASSERT_TRUE(CryptCreateHash(provider.Handle, CALG_MD4, 0, 0, &hash)) << std::hex << GetLastError();
    ASSERT_TRUE(CryptHashData(hash, (const BYTE*)"a", 1, 0));
    ASSERT_TRUE(CryptDuplicateHash(hash, nullptr, 0, &copy));
    // The copy gets the rest of the input first and the original gets the same rest afterwards.
    // Sharing state would make one of them hash abcbc instead of abc.
    EXPECT_TRUE(CryptHashData(copy, (const BYTE*)"bc", 2, 0));
    EXPECT_TRUE(CryptHashData(hash, (const BYTE*)"bc", 2, 0));
    const Bytes expected = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                            0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
    EXPECT_EQ(expected, HashValue(copy));
    EXPECT_TRUE(CryptDestroyHash(copy));
    EXPECT_EQ(expected, HashValue(hash));
    // Here size receives the answer and length is the size of the buffer it is written to. The
    // query is made after the value was read, so the hash size stays available on a finished hash.
    DWORD size = 0, length = sizeof(size);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&size, &length, 0));
    EXPECT_EQ(16u, size);
    EXPECT_TRUE(CryptDestroyHash(hash));
}

// Threads that duplicate one shared keyed hash and open, use and destroy
// hashes of their own all at once get every value right and leave nothing open.
TEST_F(CryptApiTest, HashesUsedFromManyThreadsAtOnceKeepTheirOwnState) {
    Provider provider;
    const DWORD before = NbkCryptOpenHandleCount();
    // One block of 64 bytes that the threads inherit through duplication. While they run, the
    // shared hash is neither extended nor read.
    const Bytes pad = nbk_test::PatternBytes(64, 3);
    HCRYPTHASH shared = 0;
    ASSERT_TRUE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &shared));
    ASSERT_TRUE(CryptHashData(shared, pad.data(), (DWORD)pad.size(), 0));
    // Together the threads make 1200 duplicates and 1200 hashes of their own, enough overlap for
    // the handle bookkeeping to be exercised in parallel.
    constexpr size_t kThreads = 4, kRounds = 300;
    std::vector<Bytes> data, expectedShared, expectedOwn;
    for (size_t t = 0; t < kThreads; ++t) {
        // The four inputs are 37, 66, 95 and 124 bytes long with different seeds, so a value taken
        // from another thread does not match. The inputs and expected digests are complete before
        // a thread starts and are only read afterwards.
        data.push_back(nbk_test::PatternBytes(37 + t * 29, (uint8_t)(t + 1)));
        Bytes joined = pad;
        joined.insert(joined.end(), data[t].begin(), data[t].end());
        expectedShared.push_back(nbk_test::OracleDigest("SHA1", joined));
        expectedOwn.push_back(nbk_test::OracleDigest(t % 2 ? "SHA1" : "MD5", data[t]));
    }
    // Each thread counts its errors in its own element, so no lock is needed, and the checks are
    // made on the main thread after the joins.
    std::vector<size_t> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // thread runs. The rest is captured by reference, which holds because the threads are
        // joined before those objects go away.
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < kRounds; ++round) {
                HCRYPTHASH copy = 0, own = 0;
                BYTE value[20] = {};
                DWORD size = sizeof(value);
                // The conditions stop at the first failure, so a round adds at most one error
                // here. If the duplication itself fails, copy stays 0 and the clean-up below
                // passes over it.
                if (!CryptDuplicateHash(shared, nullptr, 0, &copy) ||
                    !CryptHashData(copy, data[t].data(), (DWORD)data[t].size(), 0) ||
                    !CryptGetHashParam(copy, HP_HASHVAL, value, &size, 0) ||
                    Bytes(value, value + size) != expectedShared[t]) {
                    ++wrong[t];
                }
                if (copy) CryptDestroyHash(copy);
                // The previous read overwrote the size, so it is set to the full buffer again
                // before the next one.
                size = sizeof(value);
                if (!CryptCreateHash(provider.Handle, t % 2 ? CALG_SHA1 : CALG_MD5, 0, 0, &own) ||
                    !CryptHashData(own, data[t].data(), (DWORD)data[t].size(), 0) ||
                    !CryptGetHashParam(own, HP_HASHVAL, value, &size, 0) ||
                    Bytes(value, value + size) != expectedOwn[t]) {
                    ++wrong[t];
                }
                if (own) CryptDestroyHash(own);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(0u, wrong[t]) << t;
    // Read only after the joins: finishing the shared hash earlier would make later duplicates
    // refuse their data. The digest of the pad alone shows that none of the thread data reached
    // the original.
    EXPECT_EQ(nbk_test::OracleDigest("SHA1", pad), HashValue(shared));
    EXPECT_TRUE(CryptDestroyHash(shared));
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

// The upper 16 bits of the flags carry the wanted key length, as the 2048-bit row shows. With
// those bits at 0 the provider's default applies, 1024 bits for the enhanced provider and 512 for
// the default one.
TEST_F(CryptApiTest, RsaKeyPairsHaveTheProviderDefaultSizeAndAValidPrivateKeyBlob) {
    struct Case {
        LPCWSTR name;
        DWORD flags;
        DWORD bits;
    } cases[] = {
        {MS_ENHANCED_PROV_W, CRYPT_EXPORTABLE, 1024},
        {MS_DEF_PROV_W, CRYPT_EXPORTABLE, 512},
        {MS_ENHANCED_PROV_W, CRYPT_EXPORTABLE | (2048u << 16), 2048},
    };
    for (const Case& c : cases) {
        Provider provider(c.name);
        Key key;
        ASSERT_TRUE(CryptGenKey(provider.Handle, AT_KEYEXCHANGE, c.flags, &key.Handle));
        EXPECT_EQ(c.bits, KeyDword(key.Handle, KP_KEYLEN));
        EXPECT_EQ((DWORD)CALG_RSA_KEYX, KeyDword(key.Handle, KP_ALGID));
        Bytes blob = Export(key.Handle, PRIVATEKEYBLOB);
        // m is the length of the modulus in bytes and h that of one prime. The blob has a 20-byte
        // header, two parts of length m and five of length h: for 1024 bits 20 + 256 + 320 = 596
        // bytes. This must hold before the offsets below are used.
        const size_t m = c.bits / 8, h = c.bits / 16;
        ASSERT_EQ(20 + 2 * m + 5 * h, blob.size());
        // The first 12 bytes are the private blob type 7, version 2, two reserved bytes, the
        // algorithm 0xA400 in little-endian order and the magic RSA2. The key length in bits and
        // the public exponent follow, four bytes each.
        EXPECT_EQ(Bytes({7, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2'}), Bytes(blob.begin(), blob.begin() + 12));
        EXPECT_EQ(c.bits, blob[12] | (blob[13] << 8) | (blob[14] << 16) | (blob[15] << 24));
        EXPECT_EQ(65537, blob[16] | (blob[17] << 8) | (blob[18] << 16) | (blob[19] << 24));

        // The little-endian components form a consistent RSA key.
        BN_CTX* bn = BN_CTX_new();
        // The parts follow one another without gaps: modulus, first prime, second prime, the two
        // reduced exponents, the coefficient and the private exponent. For 1024 bits they start at
        // 20, 148, 212, 276, 340, 404 and 468.
        BIGNUM* n = LittleEndian(blob, 20, m);
        BIGNUM* p = LittleEndian(blob, 20 + m, h);
        BIGNUM* q = LittleEndian(blob, 20 + m + h, h);
        BIGNUM* dp = LittleEndian(blob, 20 + m + 2 * h, h);
        BIGNUM* dq = LittleEndian(blob, 20 + m + 3 * h, h);
        BIGNUM* qinv = LittleEndian(blob, 20 + m + 4 * h, h);
        BIGNUM* d = LittleEndian(blob, 20 + m + 5 * h, m);
        BIGNUM* t = BN_new();
        BIGNUM* one = BN_new();
        BN_one(one);
        // The modulus has to be the product of the two primes; swapped or misplaced parts would
        // already show here.
        ASSERT_TRUE(BN_mul(t, p, q, bn));
        EXPECT_EQ(0, BN_cmp(t, n));
        // The first reduced exponent must equal the private exponent modulo p - 1.
        BIGNUM* pm1 = BN_dup(p);
        BN_sub_word(pm1, 1);
        ASSERT_TRUE(BN_mod(t, d, pm1, bn));
        EXPECT_EQ(0, BN_cmp(t, dp));
        // The coefficient is the inverse of q modulo p, so their product leaves 1. This also fixes
        // the order of the primes, since exchanging p and q would generally break it.
        ASSERT_TRUE(BN_mod_mul(t, qinv, q, p, bn));
        EXPECT_EQ(0, BN_cmp(t, one));
        (void)dq;
        for (BIGNUM* value : {n, p, q, dp, dq, qinv, d, t, one, pm1}) BN_free(value);
        BN_CTX_free(bn);

        // Import gives a key that exports the same blob.
        Key imported;
        // The key is imported as exportable, because otherwise reading it back would be refused as
        // it is for the locked key below.
        ASSERT_TRUE(
            CryptImportKey(provider.Handle, blob.data(), (DWORD)blob.size(), 0, CRYPT_EXPORTABLE, &imported.Handle));
        EXPECT_EQ(blob, Export(imported.Handle, PRIVATEKEYBLOB));
    }
    Provider provider;
    Key locked;
    // Without the exportable flag even the size query for the private blob is refused. The public
    // blob stays available: 20 bytes of header and the 128-byte modulus of a 1024-bit key.
    ASSERT_TRUE(CryptGenKey(provider.Handle, AT_SIGNATURE, 0, &locked.Handle));
    EXPECT_EQ((DWORD)CALG_RSA_SIGN, KeyDword(locked.Handle, KP_ALGID));
    DWORD size = 0;
    EXPECT_EQ((DWORD)NTE_BAD_KEY_STATE,
              LastErrorOf(CryptExportKey(locked.Handle, 0, PRIVATEKEYBLOB, 0, nullptr, &size)));
    EXPECT_TRUE(CryptExportKey(locked.Handle, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(20u + 128u, size);
}

TEST_F(CryptApiTest, MalformedKeyBlobsAreRefused) {
    Provider provider;
    EVP_PKEY* rsa = nbk_test::OracleRsaKey(1024);
    const Bytes good = nbk_test::OraclePrivateKeyBlob(rsa, CALG_RSA_KEYX);
    // Each row changes a copy of one good 596-byte blob, whose length field reads 0x0400. Setting
    // byte 13 to 8 makes that 0x0800, or 2048 bits, which would need 1172 bytes. Setting byte 12
    // to 8 gives 0x0408, or 1032 bits, which does not divide by 16 into whole bytes for the
    // primes. The unchanged row shows that the refusals come from the edits.
    struct Case {
        const char* what;
        std::function<void(Bytes*)> change;
        DWORD expected;
    } cases[] = {
        {"as made", [](Bytes*) {}, 0},
        {"one byte short", [](Bytes* b) { b->pop_back(); }, (DWORD)NTE_BAD_DATA},
        {"header only", [](Bytes* b) { b->resize(8); }, (DWORD)NTE_BAD_DATA},
        {"public magic", [](Bytes* b) { (*b)[11] = '1'; }, (DWORD)NTE_BAD_DATA},
        {"bit length beyond the blob", [](Bytes* b) { (*b)[13] = 0x08; }, (DWORD)NTE_BAD_DATA},
        {"odd bit length", [](Bytes* b) { (*b)[12] = 0x08; }, (DWORD)NTE_BAD_DATA},
        {"version 3", [](Bytes* b) { (*b)[1] = 3; }, (DWORD)NTE_BAD_VER},
        {"unknown type", [](Bytes* b) { (*b)[0] = 0x55; }, (DWORD)NTE_BAD_TYPE},
        {"cipher algorithm", [](Bytes* b) { (*b)[4] = 0x03; (*b)[5] = 0x66; }, (DWORD)NTE_BAD_ALGID},
    };
    for (const Case& c : cases) {
        Bytes blob = good;
        c.change(&blob);
        // The start value of 9 shows that a refused import sets the handle to 0.
        HCRYPTKEY key = 9;
        DWORD error = LastErrorOf(CryptImportKey(provider.Handle, blob.data(), (DWORD)blob.size(), 0, 0, &key));
        EXPECT_EQ(c.expected, error) << c.what << " " << std::hex << error;
        if (error == 0) CryptDestroyKey(key);
        else EXPECT_EQ(0u, key) << c.what;
    }
    EVP_PKEY_free(rsa);
}

TEST_F(CryptApiTest, SimpleBlobUnwrapsUnderTheExchangeKeyAndTheKeyChainsCbcLikeOpenSsl) {
    Provider provider;
    EVP_PKEY* rsa = nbk_test::OracleRsaKey(1024);
    const Bytes privateBlob = nbk_test::OraclePrivateKeyBlob(rsa, CALG_RSA_KEYX);
    Key exchange;
    ASSERT_TRUE(
        CryptImportKey(provider.Handle, privateBlob.data(), (DWORD)privateBlob.size(), 0, 0, &exchange.Handle));
    const Bytes secret = nbk_test::PatternBytes(24, 7);
    const Bytes simple = nbk_test::OracleSimpleBlob(rsa, CALG_3DES, secret);
    // The simple blob is 12 bytes of header, with the blob type and the wrapping algorithm,
    // followed by the wrapped key, which is as long as the 128-byte modulus.
    ASSERT_EQ(140u, simple.size());

    Key key;
    ASSERT_TRUE(CryptImportKey(provider.Handle, simple.data(), (DWORD)simple.size(), exchange.Handle,
                               CRYPT_EXPORTABLE | CRYPT_NO_SALT, &key.Handle))
        << std::hex << GetLastError();
    EXPECT_EQ((DWORD)CALG_3DES, KeyDword(key.Handle, KP_ALGID));
    // The length covers the 24 key bytes in full, parity bits included: 24 times 8 is 192.
    EXPECT_EQ(192u, KeyDword(key.Handle, KP_KEYLEN));
    const Bytes iv = nbk_test::PatternBytes(8, 9);
    ASSERT_TRUE(CryptSetKeyParam(key.Handle, KP_IV, iv.data(), 0));

    // Three calls with Final = FALSE are one CBC stream.
    const Bytes plain = nbk_test::PatternBytes(48, 3);
    const Bytes expected = nbk_test::OracleTripleDes(secret, iv, plain, true);
    Bytes stream = plain;
    // The data is encrypted in place, 16 bytes a call, and the chaining value stays in the key
    // handle between calls. If a call started from the IV again, the bytes from 16 on would differ
    // from the single-pass result.
    for (size_t at = 0; at < 48; at += 16) {
        DWORD length = 16;
        ASSERT_TRUE(CryptEncrypt(key.Handle, 0, FALSE, 0, stream.data() + at, &length, 16));
        EXPECT_EQ(16u, length);
    }
    EXPECT_EQ(expected, stream);
    // Without the final flag nothing is padded, so the length must be a multiple of the 8-byte
    // block, and 12 is refused.
    DWORD odd = 12;
    EXPECT_EQ((DWORD)NTE_BAD_DATA, LastErrorOf(CryptEncrypt(key.Handle, 0, FALSE, 0, stream.data(), &odd, 48)));

    // Decryption on a second handle of the same key, also in pieces.
    Key peer;
    // A second import gives a handle with a chaining value of its own. The first handle has moved
    // on by 48 bytes, and this one has to start from the IV set below.
    ASSERT_TRUE(CryptImportKey(provider.Handle, simple.data(), (DWORD)simple.size(), exchange.Handle, 0,
                               &peer.Handle));
    ASSERT_TRUE(CryptSetKeyParam(peer.Handle, KP_IV, iv.data(), 0));
    // Decrypts in two pieces of 24 where encryption used three of 16, so the result may not depend
    // on where the stream was divided.
    for (size_t at = 0; at < 48; at += 24) {
        DWORD length = 24;
        ASSERT_TRUE(CryptDecrypt(peer.Handle, 0, FALSE, 0, stream.data() + at, &length));
    }
    EXPECT_EQ(plain, stream);

    // Final = TRUE pads as PKCS#5 and starts the next message from the IV.
    ASSERT_TRUE(CryptSetKeyParam(key.Handle, KP_IV, iv.data(), 0));
    Bytes message = nbk_test::PatternBytes(13, 4);
    DWORD length = 13;
    // A null buffer asks for the size with padding. PKCS#5 fills 13 bytes up with three to reach
    // 16, the next full block.
    EXPECT_TRUE(CryptEncrypt(key.Handle, 0, TRUE, 0, nullptr, &length, 0));
    EXPECT_EQ(16u, length);
    message.resize(16);
    // The size query has replaced the length by 16, so the message length is restored before each
    // of the calls below.
    length = 13;
    EXPECT_EQ((DWORD)ERROR_MORE_DATA, LastErrorOf(CryptEncrypt(key.Handle, 0, TRUE, 0, message.data(), &length, 15)));
    // The encrypting key's IV is not set again between the rounds. The same ciphertext twice
    // therefore proves that the final call returned the chain to the IV. The peer is reset by
    // hand, since its chain depends on what it decrypted before.
    for (int round = 0; round < 2; ++round) {
        Bytes buffer = message;
        length = 13;
        ASSERT_TRUE(CryptEncrypt(key.Handle, 0, TRUE, 0, buffer.data(), &length, 16));
        EXPECT_EQ(nbk_test::OracleTripleDes(secret, iv, Bytes(message.begin(), message.begin() + 13), true, true),
                  buffer);
        ASSERT_TRUE(CryptSetKeyParam(peer.Handle, KP_IV, iv.data(), 0));
        length = 16;
        ASSERT_TRUE(CryptDecrypt(peer.Handle, 0, TRUE, 0, buffer.data(), &length));
        EXPECT_EQ(13u, length);
        EXPECT_EQ(Bytes(message.begin(), message.begin() + 13), Bytes(buffer.begin(), buffer.begin() + 13));
    }

    // The wrapped key must unwrap to a proper PKCS#1 type-2 block of a 3DES key.
    struct Case {
        const char* what;
        std::function<void(Bytes*)> change;
        DWORD expected;
    } cases[] = {
        {"flipped ciphertext", [](Bytes* b) { (*b)[50] ^= 0x01; }, (DWORD)NTE_BAD_DATA},
        {"one byte short", [](Bytes* b) { b->pop_back(); }, (DWORD)NTE_BAD_DATA},
        {"exchange algorithm", [](Bytes* b) { (*b)[9] = 0x24; }, (DWORD)NTE_BAD_ALGID},
        {"session algorithm", [](Bytes* b) { (*b)[4] = 0x01; (*b)[5] = 0x68; }, (DWORD)NTE_BAD_ALGID},
    };
    for (const Case& c : cases) {
        Bytes blob = simple;
        c.change(&blob);
        HCRYPTKEY bad = 0;
        EXPECT_EQ(c.expected, LastErrorOf(CryptImportKey(provider.Handle, blob.data(), (DWORD)blob.size(),
                                                         exchange.Handle, 0, &bad)))
            << c.what;
    }
    // This blob is wrapped correctly, but its key has 16 bytes where 3DES needs 24. The length
    // after unwrapping must be checked too, not just the padding.
    const Bytes shortKey = nbk_test::OracleSimpleBlob(rsa, CALG_3DES, nbk_test::PatternBytes(16, 1));
    HCRYPTKEY bad = 0;
    EXPECT_EQ((DWORD)NTE_BAD_DATA, LastErrorOf(CryptImportKey(provider.Handle, shortKey.data(),
                                                              (DWORD)shortKey.size(), exchange.Handle, 0, &bad)));
    // Without an exchange key there is nothing to unwrap the session key with, and the error
    // points at the key rather than at the data.
    EXPECT_EQ((DWORD)NTE_BAD_KEY,
              LastErrorOf(CryptImportKey(provider.Handle, simple.data(), (DWORD)simple.size(), 0, 0, &bad)));
    EVP_PKEY_free(rsa);
}

// An exchange key whose exponents are 1 leaves the wrapped block as it is, so
// a SIMPLEBLOB can carry a plain key; the block must still be a whole PKCS#1
// type-2 block of a 3DES key.
namespace {

// A PRIVATEKEYBLOB of a fresh 1024-bit modulus whose exponents are all 1.
Bytes ExponentOneBlob(ALG_ID algorithm) {
    // The fresh key supplies a real modulus with its primes and coefficient. The blob is a copy of
    // these numbers, so the OpenSSL key can be freed before the bytes are edited.
    EVP_PKEY* rsa = nbk_test::OracleRsaKey(1024);
    Bytes privateBlob = nbk_test::OraclePrivateKeyBlob(rsa, algorithm);
    EVP_PKEY_free(rsa);
    const size_t m = 128, h = 64, body = 20;
    // The numbers are little-endian, so the value 1 is a 1 in the first byte with zeros after it.
    // The offset and size must match a field exactly, or a neighbouring number is overwritten.
    auto setOne = [&](size_t offset, size_t size) {
        std::fill(privateBlob.begin() + (long)offset, privateBlob.begin() + (long)(offset + size), 0);
        privateBlob[offset] = 1;
    };
    // With 128 bytes for the modulus and 64 for a prime, the four fields start at 16, 276, 340 and
    // 468. The modulus, both primes and the coefficient are left as they were.
    setOne(16, 4);                // public exponent
    setOne(body + m + 2 * h, h);  // exponent 1
    setOne(body + m + 3 * h, h);  // exponent 2
    setOne(body + m + 5 * h, m);  // private exponent
    return privateBlob;
}

}  // namespace

TEST_F(CryptApiTest, ExponentOneExchangeKeyUnwrapsThePlainBlock) {
    Provider provider;
    Bytes privateBlob = ExponentOneBlob(CALG_RSA_KEYX);
    const size_t m = 128;
    Key exchange;
    ASSERT_TRUE(
        CryptImportKey(provider.Handle, privateBlob.data(), (DWORD)privateBlob.size(), 0, 0, &exchange.Handle));

    const Bytes secret = nbk_test::PatternBytes(24, 5);
    // The parts add up to the modulus length: 2 leading bytes, 101 bytes of padding, 1 separator
    // and 24 key bytes make 128.
    const Bytes whole = [&] {  // big-endian: 00 02, padding, 00, key
        Bytes block = {0, 2};
        block.insert(block.end(), m - 27, 0x5A);
        block.push_back(0);
        block.insert(block.end(), secret.begin(), secret.end());
        return block;
    }();
    // Works on a copy, so the whole block stays intact for the other rows.
    auto changed = [&](size_t at, BYTE value) {
        Bytes block = whole;
        block[at] = value;
        return block;
    };
    // A zero at index 8 ends the padding early: only indexes 2 to 7 are left, six bytes where at
    // least eight are required. A type of 1 in the second byte is refused even though the rest of
    // the block is unchanged.
    struct Case {
        const char* what;
        Bytes block;
        DWORD expected;
    } cases[] = {
        {"whole block", whole, 0},
        {"padding shorter than eight bytes", changed(8, 0), (DWORD)NTE_BAD_DATA},
        {"first byte not 0 (above the modulus)", changed(0, 0xFF), (DWORD)NTE_BAD_DATA},
        {"type 1", changed(1, 1), (DWORD)NTE_BAD_DATA},
        {"no separator", Bytes(m, 0x33), (DWORD)NTE_BAD_DATA},
    };
    const Bytes iv = nbk_test::PatternBytes(8, 6), plain = nbk_test::PatternBytes(16, 7);
    for (const Case& c : cases) {
        ASSERT_EQ(m, c.block.size()) << c.what;
        Bytes simple = {0x01, 0x02, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
        // The block is written big-endian above, but the blob carries it little-endian, so it is
        // appended from its last byte to its first.
        simple.insert(simple.end(), c.block.rbegin(), c.block.rend());
        Key key;
        DWORD error = LastErrorOf(CryptImportKey(provider.Handle, simple.data(), (DWORD)simple.size(),
                                                 exchange.Handle, 0, &key.Handle));
        EXPECT_EQ(c.expected, error) << c.what << " " << std::hex << error;
        // The refused blocks are done here. For the accepted one, encrypting and comparing with
        // OpenSSL shows that the imported key really is the secret, since a successful import
        // alone would not.
        if (error != 0) continue;
        ASSERT_TRUE(CryptSetKeyParam(key.Handle, KP_IV, iv.data(), 0));
        Bytes buffer = plain;
        DWORD length = 16;
        ASSERT_TRUE(CryptEncrypt(key.Handle, 0, FALSE, 0, buffer.data(), &length, 16));
        EXPECT_EQ(nbk_test::OracleTripleDes(secret, iv, plain, true), buffer) << c.what;
    }
}

// The same key pair imported again is a key of its own: it outlives the
// first, and other pairs, or the same pair for signatures, stay apart.
TEST_F(CryptApiTest, KeyPairImportedAgainIsAKeyOfItsOwn) {
    Provider provider;
    // Two calls give two different moduli, which makes the second a separate pair with the same
    // unusual exponents.
    const Bytes exchangeBlob = ExponentOneBlob(CALG_RSA_KEYX), otherBlob = ExponentOneBlob(CALG_RSA_KEYX);
    Bytes signatureBlob = exchangeBlob;
    // The algorithm sits in bytes 4 and 5, low byte first, so 00 24 reads as 0x2400. The numbers
    // of the pair are unchanged, and only the algorithm tells this blob from the exchange one.
    signatureBlob[4] = 0x00;  // CALG_RSA_SIGN
    signatureBlob[5] = 0x24;
    EVP_PKEY* rsa = nbk_test::OracleRsaKey(1024);
    const Bytes ordinaryBlob = nbk_test::OraclePrivateKeyBlob(rsa, CALG_RSA_KEYX);
    EVP_PKEY_free(rsa);
    struct Case {
        const char* what;
        const Bytes& blob;
        ALG_ID algorithm;
    } cases[] = {
        {"exponent one", exchangeBlob, CALG_RSA_KEYX},
        {"another exponent-one pair", otherBlob, CALG_RSA_KEYX},
        {"the first pair for signatures", signatureBlob, CALG_RSA_SIGN},
        {"an ordinary pair", ordinaryBlob, CALG_RSA_KEYX},
    };
    const DWORD before = NbkCryptOpenHandleCount();
    // The second round imports the same blobs after the handles of the first have been given back,
    // so an import must also work when its pair was used and released before.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Key first, second;
            ASSERT_TRUE(CryptImportKey(provider.Handle, c.blob.data(), (DWORD)c.blob.size(), 0, CRYPT_EXPORTABLE,
                                       &first.Handle));
            ASSERT_TRUE(CryptImportKey(provider.Handle, c.blob.data(), (DWORD)c.blob.size(), 0, CRYPT_EXPORTABLE,
                                       &second.Handle));
            EXPECT_NE(first.Handle, second.Handle);
            // The first handle goes while the second is still in use. The second must then still
            // report its algorithm and export the complete blob, so destroying one may not take
            // anything from the other.
            EXPECT_TRUE(CryptDestroyKey(first.Handle));
            // The handle was destroyed by hand, so the wrapper is left with 0 instead of a handle
            // that no longer exists.
            first.Handle = 0;
            EXPECT_EQ((DWORD)c.algorithm, KeyDword(second.Handle, KP_ALGID));
            EXPECT_EQ(c.blob, Export(second.Handle, PRIVATEKEYBLOB));
        }
    }
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
}

TEST_F(CryptApiTest, PublicKeyInfoEncryptsPkcs1LittleEndianForTheCertificateKey) {
    Provider provider;
    const nbk_test::TestCert& server = nbk_test::Pki(nbk_test::PkiCert::Server);
    // The info structure only points at these bytes, so they have to stay alive and unmoved for as
    // long as it is used.
    Bytes der = nbk_test::OracleRsaPublicKeyDer(server.key);
    CERT_PUBLIC_KEY_INFO info = {};
    info.Algorithm.pszObjId = (LPSTR)szOID_RSA_RSA;
    info.PublicKey.cbData = (DWORD)der.size();
    info.PublicKey.pbData = der.data();
    Key key;
    ASSERT_TRUE(
        CryptImportPublicKeyInfo(provider.Handle, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &info, &key.Handle));
    // RSA output is as long as the modulus whatever the message length, so this value is both the
    // expected size and the smallest sufficient buffer. The key length is the same number in bits.
    const DWORD modulus = (DWORD)EVP_PKEY_get_size(server.key);
    EXPECT_EQ(modulus * 8, KeyDword(key.Handle, KP_KEYLEN));

    DWORD length = 48;
    EXPECT_TRUE(CryptEncrypt(key.Handle, 0, TRUE, 0, nullptr, &length, 0));
    EXPECT_EQ(modulus, length);
    const Bytes secret = nbk_test::PatternBytes(48, 2);
    Bytes buffer(modulus);
    std::copy(secret.begin(), secret.end(), buffer.begin());
    length = 48;
    // The buffer size of 64 would hold the 48-byte message but not the encrypted block. The
    // refusal reports the needed size in length, which is why length is set to 48 again before the
    // real call.
    EXPECT_EQ((DWORD)ERROR_MORE_DATA, LastErrorOf(CryptEncrypt(key.Handle, 0, TRUE, 0, buffer.data(), &length, 64)));
    EXPECT_EQ(modulus, length);
    length = 48;
    ASSERT_TRUE(CryptEncrypt(key.Handle, 0, TRUE, 0, buffer.data(), &length, modulus));
    EXPECT_EQ(modulus, length);
    // CryptoAPI delivers the block little-endian while OpenSSL expects it big-endian, so the bytes
    // are reversed before decryption.
    EXPECT_EQ(secret, nbk_test::OracleRsaDecrypt(server.key, nbk_test::Reversed(buffer)));
    // The block is RFC 8017's type 2: 0, 2, nonzero random padding, 0, the
    // message; the padding is new each time. A message may take all but 11 bytes.
    for (DWORD messageLength : {0u, 1u, 48u, modulus - 11}) {
        SCOPED_TRACE(messageLength);
        const Bytes message = nbk_test::PatternBytes(messageLength, 5);
        // The same message is encrypted twice, and both blocks are kept so that their padding can
        // be compared.
        Bytes blocks[2];
        for (Bytes& block : blocks) {
            buffer.assign(modulus, 0);
            std::copy(message.begin(), message.end(), buffer.begin());
            length = messageLength;
            ASSERT_TRUE(CryptEncrypt(key.Handle, 0, TRUE, 0, buffer.data(), &length, modulus));
            // The last argument makes the result the whole block with its padding, as the size
            // check on the next line confirms, so that its layout can be examined.
            block = nbk_test::OracleRsaDecrypt(server.key, nbk_test::Reversed(buffer), true);
            ASSERT_EQ(modulus, block.size());
            // Two leading bytes and the separator take three. The longest message here, 11 less
            // than the modulus, leaves exactly 8 bytes of padding, and an empty one leaves all but
            // 3.
            const DWORD padding = modulus - 3 - messageLength;
            EXPECT_EQ(0, block[0]);
            EXPECT_EQ(2, block[1]);
            // The search returns the end of the padding only if it meets no zero there. An early
            // zero would be taken for the separator and shift the start of the message.
            EXPECT_EQ(block.begin() + 2 + padding, std::find(block.begin() + 2, block.begin() + 2 + padding, 0));
            EXPECT_EQ(0, block[2 + padding]);
            EXPECT_EQ(message, Bytes(block.begin() + 3 + padding, block.end()));
        }
        EXPECT_NE(blocks[0], blocks[1]);
    }
    // One byte more than the longest message would leave only 7 bytes of padding, so the length is
    // refused.
    length = modulus - 10;
    EXPECT_EQ((DWORD)NTE_BAD_LEN, LastErrorOf(CryptEncrypt(key.Handle, 0, TRUE, 0, buffer.data(), &length, modulus)));
    // A public key cannot export its private half or decrypt.
    DWORD size = 0;
    EXPECT_EQ((DWORD)NTE_BAD_KEY_STATE, LastErrorOf(CryptExportKey(key.Handle, 0, PRIVATEKEYBLOB, 0, nullptr, &size)));
    length = modulus;
    EXPECT_EQ((DWORD)NTE_BAD_KEY, LastErrorOf(CryptDecrypt(key.Handle, 0, TRUE, 0, buffer.data(), &length)));

    struct Case {
        const char* what;
        std::function<void(CERT_PUBLIC_KEY_INFO*)> change;
        DWORD expected;
    } cases[] = {
        {"other algorithm", [](CERT_PUBLIC_KEY_INFO* i) { i->Algorithm.pszObjId = (LPSTR) "1.2.840.10040.4.1"; },
         (DWORD)NTE_BAD_ALGID},
        {"truncated key", [](CERT_PUBLIC_KEY_INFO* i) { i->PublicKey.cbData -= 1; }, (DWORD)NTE_BAD_PUBLIC_KEY},
        {"unused bits", [](CERT_PUBLIC_KEY_INFO* i) { i->PublicKey.cUnusedBits = 1; }, (DWORD)NTE_BAD_PUBLIC_KEY},
        {"garbage", [](CERT_PUBLIC_KEY_INFO* i) { i->PublicKey.pbData[0] = 0x04; }, (DWORD)NTE_BAD_PUBLIC_KEY},
    };
    for (const Case& c : cases) {
        // The garbage row writes through the key pointer, so each row gets its own copy of the
        // encoding. With the shared bytes, the damage would stay for whatever uses them next.
        Bytes copy = der;
        CERT_PUBLIC_KEY_INFO changed = info;
        changed.PublicKey.pbData = copy.data();
        c.change(&changed);
        // The start value of 3 shows that a refused import resets the handle.
        HCRYPTKEY bad = 3;
        EXPECT_EQ(c.expected, LastErrorOf(CryptImportPublicKeyInfo(provider.Handle, X509_ASN_ENCODING, &changed, &bad)))
            << c.what;
        EXPECT_EQ(0u, bad);
    }
}

TEST_F(CryptApiTest, BadHandlesAreRefused) {
    Provider provider;
    HCRYPTHASH hash = 0;
    // An open hash serves as the handle of the wrong kind: the provider and key functions must
    // refuse it although it is a live handle.
    ASSERT_TRUE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &hash));
    BYTE buffer[64] = {};
    DWORD length = 8;
    const ULONG_PTR bogus = 0xDEAD0;
    EXPECT_EQ((DWORD)NTE_BAD_UID, LastErrorOf(CryptGenRandom(bogus, 8, buffer)));
    EXPECT_EQ((DWORD)NTE_BAD_UID, LastErrorOf(CryptGenRandom(hash, 8, buffer)));  // a hash is not a provider
    EXPECT_EQ((DWORD)NTE_BAD_HASH, LastErrorOf(CryptHashData(bogus, buffer, 1, 0)));
    EXPECT_EQ((DWORD)NTE_BAD_KEY, LastErrorOf(CryptEncrypt(hash, 0, FALSE, 0, buffer, &length, 64)));
    EXPECT_EQ((DWORD)NTE_BAD_KEY, LastErrorOf(CryptDecrypt(bogus, 0, FALSE, 0, buffer, &length)));
    EXPECT_EQ((DWORD)NTE_BAD_KEY, LastErrorOf(CryptGetKeyParam(bogus, KP_ALGID, buffer, &length, 0)));
    EXPECT_EQ((DWORD)NTE_BAD_KEY, LastErrorOf(CryptDestroyKey(hash)));
    // Destroying the hash still succeeds, so the refused calls, among them an attempt to destroy
    // it as a key, left it alone.
    EXPECT_TRUE(CryptDestroyHash(hash));
    // Random bytes come out different each time.
    BYTE first[32] = {}, second[32] = {};
    EXPECT_TRUE(CryptGenRandom(provider.Handle, 32, first));
    EXPECT_TRUE(CryptGenRandom(provider.Handle, 32, second));
    EXPECT_NE(0, memcmp(first, second, 32));
}

// Random bytes are served from a block per thread: a forked child, whose
// memory is a copy of its parent's, must still draw bytes of its own, as
// must every thread.
TEST_F(CryptApiTest, RandomBytesAreNeverHandedOutTwice) {
    Provider provider;
    BYTE warm[8];
    // Without this draw the process would have no filled block yet, and the child would have
    // nothing to inherit.
    ASSERT_TRUE(CryptGenRandom(provider.Handle, sizeof(warm), warm));  // the block is filled
    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    // From here both processes hold the same leftover bytes. The child sends what it draws through
    // the pipe and leaves by _exit, so that it does not run on into the parent's checks.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BYTE drawn[32] = {};
        bool ok = CryptGenRandom(provider.Handle, sizeof(drawn), drawn);
        _exit(ok && write(pipeEnds[1], drawn, sizeof(drawn)) == (ssize_t)sizeof(drawn) ? 0 : 1);
    }
    // The parent gives up its write end, so a child that dies without writing ends the read
    // instead of leaving it waiting for good.
    close(pipeEnds[1]);
    Bytes parent(32), childBytes(32);
    ASSERT_TRUE(CryptGenRandom(provider.Handle, 32, parent.data()));
    ASSERT_EQ(32, read(pipeEnds[0], childBytes.data(), childBytes.size()));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(parent, childBytes);

    // Each thread fills a vector of its own, and drawn is not resized until they are joined, since
    // that could move the vectors they write to.
    std::vector<Bytes> drawn(4, Bytes(32));
    std::vector<std::thread> threads;
    for (Bytes& bytes : drawn)
        threads.emplace_back([&provider, &bytes] { EXPECT_TRUE(CryptGenRandom(provider.Handle, 32, bytes.data())); });
    for (std::thread& thread : threads) thread.join();
    drawn.push_back(parent);
    for (size_t size : {1u, 256u, 257u, 1000u, 2000u}) {  // across the block's end and past its size
        Bytes bytes(size);
        ASSERT_TRUE(CryptGenRandom(provider.Handle, (DWORD)size, bytes.data()));
        // Only draws of at least 32 bytes are compared, by their first 32. Two equal single bytes
        // would be mere chance, whereas equal runs of 32 mean that bytes were repeated.
        if (size >= 32) drawn.push_back(Bytes(bytes.begin(), bytes.begin() + 32));
    }
    // Sorting puts equal runs next to each other, so one pass over neighbours compares the nine of
    // them: four from the threads, one from the parent and four from the larger sizes.
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn.end(), std::adjacent_find(drawn.begin(), drawn.end()));
}

TEST_F(CryptApiTest, EveryOperationCanBeMadeToFail) {
    Provider provider;
    Key rsa, des;
    // The real handles are made before a fault is set, so the calls below have valid objects to
    // work on. 512 bits keep the key generation short.
    ASSERT_TRUE(CryptGenKey(provider.Handle, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (512u << 16), &rsa.Handle));
    ASSERT_TRUE(CryptGenKey(provider.Handle, CALG_3DES, 0, &des.Handle));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider.Handle, CALG_MD5, 0, 0, &hash));
    BYTE buffer[256] = {};
    DWORD length = 0;
    HCRYPTPROV newProvider = 0;
    HCRYPTKEY newKey = 0;
    HCRYPTHASH newHash = 0;
    CERT_PUBLIC_KEY_INFO info = {};
    // The calls run when the loop reaches them, not when the table is built, so a lambda resets
    // length itself where the call before may have changed it. Some arguments, such as the empty
    // key info, would be refused anyway; only the injected code shows that the fault came first.
    struct Case {
        const char* name;
        std::function<BOOL()> call;
    } cases[] = {
        {"CryptAcquireContextW",
         [&] { return CryptAcquireContextW(&newProvider, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); }},
        {"CryptReleaseContext", [&] { return CryptReleaseContext(provider.Handle, 0); }},
        {"CryptGetProvParam",
         [&] { length = sizeof(buffer); return CryptGetProvParam(provider.Handle, PP_ENUMALGS_EX, buffer, &length, CRYPT_FIRST); }},
        {"CryptGenRandom", [&] { return CryptGenRandom(provider.Handle, 8, buffer); }},
        {"CryptCreateHash", [&] { return CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &newHash); }},
        {"CryptHashData", [&] { return CryptHashData(hash, buffer, 4, 0); }},
        {"CryptGetHashParam", [&] { length = sizeof(buffer); return CryptGetHashParam(hash, HP_HASHSIZE, buffer, &length, 0); }},
        {"CryptDestroyHash", [&] { return CryptDestroyHash(hash); }},
        {"CryptDuplicateHash", [&] { return CryptDuplicateHash(hash, nullptr, 0, &newHash); }},
        {"CryptGenKey", [&] { return CryptGenKey(provider.Handle, CALG_3DES, 0, &newKey); }},
        {"CryptExportKey", [&] { return CryptExportKey(rsa.Handle, 0, PUBLICKEYBLOB, 0, nullptr, &length); }},
        {"CryptImportKey", [&] { return CryptImportKey(provider.Handle, buffer, 8, 0, 0, &newKey); }},
        {"CryptDestroyKey", [&] { return CryptDestroyKey(des.Handle); }},
        {"CryptGetKeyParam", [&] { length = 4; return CryptGetKeyParam(des.Handle, KP_ALGID, buffer, &length, 0); }},
        {"CryptSetKeyParam", [&] { return CryptSetKeyParam(des.Handle, KP_IV, buffer, 0); }},
        {"CryptEncrypt", [&] { length = 8; return CryptEncrypt(des.Handle, 0, FALSE, 0, buffer, &length, 8); }},
        {"CryptDecrypt", [&] { length = 8; return CryptDecrypt(des.Handle, 0, FALSE, 0, buffer, &length); }},
        {"CryptImportPublicKeyInfo",
         [&] { return CryptImportPublicKeyInfo(provider.Handle, X509_ASN_ENCODING, &info, &newKey); }},
    };
    const DWORD before = NbkCryptOpenHandleCount();
    for (const Case& c : cases) {
        // The fault is set by the name of the function, so the string in a row must name the
        // function that its lambda calls.
        NbkFailNext(c.name, 0x1234, 0);
        // Clears the code left by the previous row, which is the same number and would otherwise
        // let a call pass that sets no error at all.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(0x1234u, GetLastError()) << c.name;
        // Removes a fault that the call did not use up, so that it cannot strike in a later row.
        NbkClearFaults();
    }
    // A failed creation may not leave a handle open, and a failed release or destruction must
    // leave its object in place. The provider, hash and key therefore stay usable for the rows
    // that follow their own.
    EXPECT_EQ(before, NbkCryptOpenHandleCount());
    CryptDestroyHash(hash);
}

}  // namespace

namespace {

// Takes two digits at a time, so 9d gives one byte of 0x9d. A single digit left at the end is
// dropped, and a pair that does not start with a hex digit makes stoul throw.
Bytes Hex(const char* text) {
    Bytes out;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) out.push_back((uint8_t)std::stoul(std::string(text + i, 2), nullptr, 16));
    return out;
}

// The digest of "abc" from a new hash object; empty when none could be made.
Bytes DigestOfAbc(HCRYPTPROV provider, ALG_ID algorithm, DWORD size) {
    HCRYPTHASH hash = 0;
    // Returns before another call is made, so the caller can still read the last error of the
    // refused creation.
    if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) return Bytes();
    Bytes digest(size);
    EXPECT_TRUE(CryptHashData(hash, (const BYTE*)"abc", 3, 0));
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &size, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    return digest;
}

// The 12-byte header holds the blob type, the version, two reserved bytes, the algorithm and the
// key length. Numbers are little-endian: CALG_DES, 0x6601, becomes 01 66 00 00. Only the lowest
// byte of the length is filled in, so the key must be shorter than 256 bytes.
Bytes PlaintextKeyBlob(ALG_ID algorithm, const Bytes& key) {
    Bytes blob = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, 0, (BYTE)algorithm, (BYTE)(algorithm >> 8), 0, 0,
                  (BYTE)key.size(), 0, 0, 0};
    blob.insert(blob.end(), key.begin(), key.end());
    return blob;
}

}  // namespace

// MD4 (RFC 1320's "abc") and single DES (FIPS 81's "Now is t") come from the
// legacy algorithms, which the Base and Enhanced providers offer and the DSS
// provider does not.
TEST_F(CryptApiTest, Md4AndSingleDesGiveThePublishedValues) {
    struct Case {
        LPCWSTR name;
        DWORD type;
        bool offered;
    } cases[] = {
        {MS_ENHANCED_PROV_W, PROV_RSA_FULL, true},
        {MS_DEF_PROV_W, PROV_RSA_FULL, true},
        {MS_ENH_DSS_DH_PROV_W, PROV_DH_SCHANNEL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.offered ? "offered" : "not offered") << " type " << c.type);
        Provider provider(c.name, c.type);
        Bytes digest = DigestOfAbc(provider.Handle, CALG_MD4, 16);
        // An empty digest means that no hash could be created, which must happen exactly where the
        // algorithm is not offered. For that provider the last error is checked next, before
        // another call can replace it.
        ASSERT_EQ(c.offered, !digest.empty());
        if (c.offered) EXPECT_EQ(Hex("a448017aaf21d8525fc10ae87aa6729d"), digest);
        else EXPECT_EQ((DWORD)NTE_BAD_ALGID, GetLastError());

        // The blob is well formed for each of the providers, so a refused import comes from the
        // provider and not from the data.
        Bytes blob = PlaintextKeyBlob(CALG_DES, Hex("0123456789abcdef"));
        Key key;
        BOOL imported = CryptImportKey(provider.Handle, blob.data(), (DWORD)blob.size(), 0, 0, &key.Handle);
        ASSERT_EQ(c.offered, imported != FALSE);
        if (!imported) continue;
        EXPECT_EQ((DWORD)CALG_DES, KeyDword(key.Handle, KP_ALGID));
        Bytes block = Hex("4e6f772069732074");
        DWORD length = 8;
        // No IV was set, so the key starts from zeros. The first CBC block then equals plain block
        // encryption, which is why the published single-block value applies.
        ASSERT_TRUE(CryptEncrypt(key.Handle, 0, FALSE, 0, block.data(), &length, 8));
        EXPECT_EQ(Hex("3fa40e8a984d4815"), block);
        // The chain moved on with the block; from the zero IV again it decrypts.
        const BYTE zeroIv[8] = {};
        ASSERT_TRUE(CryptSetKeyParam(key.Handle, KP_IV, zeroIv, 0));
        // The length still holds the 8 written by the encryption, and the block is decrypted in
        // place.
        ASSERT_TRUE(CryptDecrypt(key.Handle, 0, FALSE, 0, block.data(), &length));
        EXPECT_EQ(Hex("4e6f772069732074"), block);
    }
}

// The short DES row has a consistent header, since its length field says 7, but DES needs 8 bytes.
// The next row claims 24 bytes and carries 8. The RC4 row is whole but names an algorithm that is
// not taken this way, and in the last row only the nonzero exchange handle is at fault.
TEST_F(CryptApiTest, PlaintextKeyBlobsAreTakenOnlyWhole) {
    Provider provider;
    struct Case {
        const char* what;
        Bytes blob;
        HCRYPTKEY exchange;
        DWORD expected;
    } cases[] = {
        {"a 3DES key", PlaintextKeyBlob(CALG_3DES, nbk_test::PatternBytes(24, 3)), 0, 0},
        {"a DES blob one byte short", Bytes(PlaintextKeyBlob(CALG_DES, Bytes(7, 1))), 0, (DWORD)NTE_BAD_DATA},
        {"a DES blob that claims 24 bytes", [] { Bytes b = PlaintextKeyBlob(CALG_DES, Bytes(8, 1)); b[8] = 24; return b; }(),
         0, (DWORD)NTE_BAD_DATA},
        {"an RC4 key", PlaintextKeyBlob(CALG_RC4, Bytes(16, 1)), 0, (DWORD)NTE_BAD_ALGID},
        {"a key under an exchange key", PlaintextKeyBlob(CALG_DES, Bytes(8, 1)), 0x1234, (DWORD)NTE_BAD_KEY},
    };
    for (const Case& c : cases) {
        Key key;
        DWORD error = LastErrorOf(
            CryptImportKey(provider.Handle, c.blob.data(), (DWORD)c.blob.size(), c.exchange, 0, &key.Handle));
        EXPECT_EQ(c.expected, error) << c.what << std::hex << " " << error;
    }
}

namespace {

// Names the suite and test that the second process has to run, so it must be changed together with
// the test further down.
constexpr char kHelper[] = "CryptApiHelper.Run";

// A hash, a 3DES key, an RSA key pair and sealed data: each fetches its
// algorithms from libcrypto.
void UseEveryKindOfAlgorithm() {
    // The hash, the cipher, the key pair and the sealed data are used one after another, and a
    // failure prints the error code, because this normally runs in a process of its own where
    // little else can be seen.
    Provider provider;
    EXPECT_EQ(Hex("a9993e364706816aba3e25717850c26c9cd0d89d"), DigestOfAbc(provider.Handle, CALG_SHA1, 20))
        << std::hex << GetLastError();

    Bytes blob = PlaintextKeyBlob(CALG_3DES, nbk_test::PatternBytes(24, 3));
    Key des;
    ASSERT_TRUE(CryptImportKey(provider.Handle, blob.data(), (DWORD)blob.size(), 0, 0, &des.Handle))
        << std::hex << GetLastError();
    Bytes block(8, 0x5a);
    DWORD length = 8;
    EXPECT_TRUE(CryptEncrypt(des.Handle, 0, FALSE, 0, block.data(), &length, 8)) << std::hex << GetLastError();

    Key pair;
    EXPECT_TRUE(CryptGenKey(provider.Handle, AT_KEYEXCHANGE, 0, &pair.Handle)) << std::hex << GetLastError();

    BYTE secret[] = "kept for later";
    // The size of the array counts the terminating zero, so 15 bytes are sealed and 15 must come
    // back.
    DATA_BLOB in = {sizeof(secret), secret}, sealed = {0, nullptr}, opened = {0, nullptr};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed))
        << std::hex << GetLastError();
    ASSERT_TRUE(CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &opened));
    EXPECT_EQ(Bytes(secret, secret + sizeof(secret)), Bytes(opened.pbData, opened.pbData + opened.cbData));
    // Both buffers were allocated by the protect and unprotect calls and belong to the caller, who
    // returns them with LocalFree.
    LocalFree(sealed.pbData);
    LocalFree(opened.pbData);
}

}  // namespace

// In an ordinary run there is no role and the test skips itself. Started as a second process, it
// does the work of its role, and an unknown role fails so that a misspelt name cannot pass as
// success.
TEST(CryptApiHelper, Run) {
    long argument = 0;
    std::string role = HelperRole(&argument);
    if (role.empty()) GTEST_SKIP() << "runs only as a second process";
    if (role == "use-algorithms") UseEveryKindOfAlgorithm();
    else FAIL() << "unknown role " << role;
}

// The device's CryptoAPI follows no OpenSSL configuration: a process whose
// environment names one that would leave libcrypto without any algorithm
// works as any other.
TEST_F(CryptApiTest, OpenSslConfigurationOfTheMachineDoesNotApply) {
    // The file asks for algorithms from a provider called nowhere. If libcrypto followed it, no
    // algorithm would match and the helper's first hash would already fail.
    std::string path = std::string(NbkGetDeviceRoot()) + "/no-algorithms.cnf";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("openssl_conf = init\n[init]\nalg_section = algorithms\n"
               "[algorithms]\ndefault_properties = provider=nowhere\n",
               file);
    std::fclose(file);
    // The old value is copied, because setting the variable can invalidate the pointer that getenv
    // returned. After that the pointer only tells whether there was a value at all.
    const char* before = std::getenv("OPENSSL_CONF");
    std::string kept = before != nullptr ? before : "";
    setenv("OPENSSL_CONF", path.c_str(), 1);
    // A new process is needed because libcrypto reads its configuration once, when it is
    // initialised. The variable must therefore be set before the start.
    pid_t child = StartHelper(kHelper, "use-algorithms", 0);
    // The child has its own copy of the environment, so the parent's can be restored at once,
    // before the wait. A variable that was absent is removed again, not left behind as an empty
    // one.
    if (before != nullptr) setenv("OPENSSL_CONF", kept.c_str(), 1);
    else unsetenv("OPENSSL_CONF");
    // An exit code of 0 means that the helper's checks passed in spite of the configuration.
    EXPECT_EQ(WaitHelper(child), 0);
}
