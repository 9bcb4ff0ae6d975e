// PRF and key derivation against OpenSSL's TLS 1.0 and TLS 1.2 PRFs, and
// their failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/hooks.h"
#include "support/crypt_fault_sweep.h"
#include "support/crypt_test_handles.h"
#include "support/crypto_oracle.h"
#include "support/keyed_session.h"
#include "tls/prf.h"

using nbk_test::Bytes;

namespace {

// The order of the arguments matters to the callers: client random before server random, MD5
// digest before SHA1 digest, and transcript parts as they were sent.
Bytes Join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Each test gets its own provider context, which supplies the handle that the derivations run on.
class PrfTest : public nbk_test::CryptTest {
protected:
    nbk_test::VerifyContext provider;
};

// The TLS 1.2 source of the stand-in: the device's enhanced provider has no
// SHA-256, so the module's own runs the PRF and the handshake hash.
TlsPrfSource Tls12(HCRYPTPROV provider) { return TlsPrfSource(provider, TLS_VERSION_MINOR_TLS12, FALSE); }

TEST_F(PrfTest, PHashMatchesOpenSsl) {
    const Bytes secret = nbk_test::PatternBytes(24, 1);
    const Bytes seed = nbk_test::PatternBytes(77, 2);
    for (ALG_ID algorithm : {CALG_MD5, CALG_SHA1}) {
        // The lengths sit around the digest sizes of 16 and 20 bytes: a truncated block, one exact
        // MD5 block, one exact SHA1 block, one byte into the next, and 104 for a long run of
        // blocks.
        for (size_t length : {1u, 16u, 20u, 21u, 104u}) {
            Bytes out(length);
            ASSERT_EQ(0u, PHash(provider.Handle, algorithm, secret.data(), 24, seed.data(), 77, out.data(),
                                (DWORD)length));
            EXPECT_EQ(nbk_test::OraclePHash(algorithm == CALG_MD5 ? "MD5" : "SHA1", secret, seed, length), out)
                << length;
        }
    }
    BYTE out[8];
    // An algorithm that PHash does not handle has its own code. The SHA-256 case below fails with
    // the general encryption error instead.
    EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED,
              PHash(provider.Handle, CALG_SHA_512, secret.data(), 24, seed.data(), 77, out, sizeof(out)));
    // SHA-256 is the provider's to give: the device's enhanced provider has none.
    EXPECT_EQ((DWORD)ERROR_ENCRYPTION_FAILED,
              PHash(provider.Handle, CALG_SHA_256, secret.data(), 24, seed.data(), 77, out, sizeof(out)));
}

TEST_F(PrfTest, TlsPrfMatchesOpenSslForEveryLabel) {
    struct Case {
        const char* label;
        DWORD labelLength;
        // The sizes follow the real inputs: 64 for two 32-byte randoms, 36 for MD5 plus SHA1 and
        // 32 for a SHA-256 digest.
        size_t seedLength;
        size_t outputLength;
    } cases[] = {
        {TLS_LABEL_MASTER_SECRET, TLS_LABEL_LENGTH(TLS_LABEL_MASTER_SECRET), 64, 48},
        {TLS_LABEL_EXTENDED_MASTER_SECRET, TLS_LABEL_LENGTH(TLS_LABEL_EXTENDED_MASTER_SECRET), 32, 48},
        {TLS_LABEL_KEY_EXPANSION, TLS_LABEL_LENGTH(TLS_LABEL_KEY_EXPANSION), 64, 104},
        {TLS_LABEL_CLIENT_FINISHED, TLS_LABEL_LENGTH(TLS_LABEL_CLIENT_FINISHED), 36, 12},
        {TLS_LABEL_SERVER_FINISHED, TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), 32, 12},
        {TTLS_LABEL_KEYING_MATERIAL, TLS_LABEL_LENGTH(TTLS_LABEL_KEYING_MATERIAL), 64, 64},
        {"", 0, 100, 33},  // one byte into a second SHA-256 block
    };
    for (BYTE version : {TLS_VERSION_MINOR_TLS10, TLS_VERSION_MINOR_TLS12}) {
        const TlsPrfSource source(provider.Handle, version, FALSE);
        for (const Case& c : cases) {
            // The length passed on must leave out the literal's terminator, or the PRF would hash
            // an extra zero byte. The empty label checks the same at length 0.
            EXPECT_EQ(std::strlen(c.label), c.labelLength);
            // Odd lengths share their middle byte in TLS 1.0; past 64 bytes
            // the secret is hashed first in TLS 1.2.
            for (size_t secretLength : {48u, 47u, 64u, 65u, 1u}) {
                // With the one-byte secret both TLS 1.0 halves are that same byte, the extreme
                // case of the overlap. At 47 bytes each half has 24 and they share one.
                const Bytes secret = nbk_test::PatternBytes(secretLength, 3);
                const Bytes seed = nbk_test::PatternBytes(c.seedLength, 4);
                Bytes out(c.outputLength);
                ASSERT_EQ(0u, VersionPrf(source, secret.data(), (DWORD)secretLength, c.label, c.labelLength,
                                         seed.data(), (DWORD)seed.size(), out.data(), (DWORD)out.size()));
                const Bytes expected = version == TLS_VERSION_MINOR_TLS12
                                           ? nbk_test::OracleTls12Prf(secret, c.label, seed, c.outputLength)
                                           : nbk_test::OracleTls1Prf(secret, c.label, seed, c.outputLength);
                EXPECT_EQ(expected, out) << (int)version << " " << c.label << " secret " << secretLength;
                // TlsPrf takes a bare provider handle and knows only the TLS 1.0 construction, so
                // it is compared in that round alone and must agree with VersionPrf.
                if (version != TLS_VERSION_MINOR_TLS10) continue;
                ASSERT_EQ(0u, TlsPrf(provider.Handle, secret.data(), (DWORD)secretLength, c.label, c.labelLength,
                                     seed.data(), (DWORD)seed.size(), out.data(), (DWORD)out.size()));
                EXPECT_EQ(expected, out) << c.label << " secret " << secretLength;
            }
        }
    }
}

TEST_F(PrfTest, MasterSecretIsThePrfOfThePreMasterSecretWhichIsThenZeroed) {
    const Bytes clientRandom = nbk_test::PatternBytes(32, 5), serverRandom = nbk_test::PatternBytes(32, 6);
    Bytes preMaster = nbk_test::PatternBytes(48, 7);
    // The first two bytes of an RSA pre-master secret carry the client's version, here 3.1 for TLS
    // 1.0. The PRF treats them like the other 46.
    preMaster[0] = 3;
    preMaster[1] = 1;
    const Bytes expected = nbk_test::OracleTls1Prf(preMaster, "master secret", Join(clientRandom, serverRandom), 48);
    // The derivation wipes the buffer it is given, so the test works on a copy and keeps the
    // original for the second attempt.
    Bytes secret = preMaster;
    BYTE master[48] = {};
    ASSERT_EQ(0u, DeriveMasterSecret(provider.Handle, clientRandom.data(), serverRandom.data(), secret.data(), master));
    EXPECT_EQ(expected, Bytes(master, master + 48));
    EXPECT_EQ(Bytes(48, 0), secret);

    secret = preMaster;
    // The fault is placed part-way into the derivation, after some hashing has succeeded. The
    // master buffer still holds the secret from the first attempt, so the zeros expected below
    // prove that it was cleared.
    NbkFailNext("CryptHashData", (DWORD)NTE_FAIL, 10);
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED,
              DeriveMasterSecret(provider.Handle, clientRandom.data(), serverRandom.data(), secret.data(), master));
    EXPECT_EQ(Bytes(48, 0), secret);
    EXPECT_EQ(Bytes(48, 0), Bytes(master, master + 48));
}

TEST_F(PrfTest, SessionKeysAreCutFromTheKeyBlockInOrder) {
    auto keyed = nbk_test::MakeKeyedSession(10);
    EapSession* session = keyed->Session.get();
    ASSERT_EQ(0u, DeriveSessionKeys(session));
    EXPECT_EQ(keyed->ClientMac(), Bytes(session->ClientMacSecret, session->ClientMacSecret + 20));
    EXPECT_EQ(keyed->ServerMac(), Bytes(session->ServerMacSecret, session->ServerMacSecret + 20));
    // The handles are used for encryption below, so a missing one has to stop the test here.
    ASSERT_NE(0u, session->ClientWriteKey);
    ASSERT_NE(0u, session->ServerWriteKey);

    // Each key handle holds its raw key and IV: it encrypts as OpenSSL does.
    const Bytes plain = nbk_test::PatternBytes(32, 1);
    struct Direction {
        HCRYPTKEY key;
        Bytes raw, iv;
    } directions[] = {{session->ClientWriteKey, keyed->ClientKey(), keyed->ClientIv()},
                      {session->ServerWriteKey, keyed->ServerKey(), keyed->ServerIv()}};
    // Both keys are made to encrypt, the server's too, because a matching CBC ciphertext shows at
    // once that the raw key and the IV are right.
    for (const Direction& d : directions) {
        Bytes buffer = plain;
        DWORD length = 32;
        // Final is FALSE, so no padding is added and the 32 bytes, four blocks of 8, come out with
        // the same length.
        ASSERT_TRUE(CryptEncrypt(d.key, 0, FALSE, 0, buffer.data(), &length, 32));
        EXPECT_EQ(nbk_test::OracleTripleDes(d.raw, d.iv, plain, true), buffer);
    }
    const DWORD before = NbkCryptOpenHandleCount();
    CryptDestroyKey(session->ClientWriteKey);
    CryptDestroyKey(session->ServerWriteKey);
    // Zeroing the fields keeps the destroyed handles from being used or destroyed again through
    // the session.
    session->ClientWriteKey = session->ServerWriteKey = 0;
    EXPECT_EQ(before - 2, NbkCryptOpenHandleCount());  // the exchange key was destroyed too

    // Without a provider the derivation has to report an error, not success with empty handles.
    session->Provider = 0;
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, DeriveSessionKeys(session));
}

TEST_F(PrfTest, SessionKeyFailuresLeaveNoKeysBehind) {
    auto keyed = nbk_test::MakeKeyedSession(11);
    EapSession* session = keyed->Session.get();
    // Brings the session back to having no keys and zeroed MAC secrets. Each sweep run must start
    // like this, or leftovers from an earlier run would upset both the handle count and the checks
    // for zero.
    auto clear = [&] {
        if (session->ClientWriteKey) CryptDestroyKey(session->ClientWriteKey);
        if (session->ServerWriteKey) CryptDestroyKey(session->ServerWriteKey);
        session->ClientWriteKey = session->ServerWriteKey = 0;
        memset(session->ClientMacSecret, 0, 20);
        memset(session->ServerMacSecret, 0, 20);
    };
    const DWORD before = NbkCryptOpenHandleCount();
    // The first callback is the operation to run under a fault, the second judges the outcome from
    // the name of the failed call, its skip count and the result.
    int runs = nbk_test::SweepCryptFailures(
        [&] {
            clear();  // a run the fault did not reach made keys
            return DeriveSessionKeys(session);
        },
        [&](const char* call, DWORD skip, DWORD result) {
            // Some faults do not have to fail the derivation. Then both keys must exist, and
            // destroying them must bring the handle count back to where it began.
            if (result == 0 && nbk_test::RecoverableAtFirstKeyUse(call)) {
                EXPECT_NE(0u, session->ClientWriteKey) << call << " " << skip;
                EXPECT_NE(0u, session->ServerWriteKey) << call << " " << skip;
                clear();
                EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
                return;
            }
            const bool allocation = std::string(call) == "LocalAlloc";
            if (allocation) {
                // A failed allocation may surface under either code, depending on where it
                // happens, so both are accepted. Other calls must give the encryption error.
                EXPECT_TRUE(result == ERROR_NOT_ENOUGH_MEMORY || result == ERROR_ENCRYPTION_FAILED) << skip;
            } else {
                EXPECT_EQ(ERROR_ENCRYPTION_FAILED, result) << call << " " << skip;
            }
            // A failure is all or nothing: no key handle, no MAC secret and no open handle may
            // remain, even when the fault came after the first key was made.
            EXPECT_EQ(0u, session->ClientWriteKey) << call << " " << skip;
            EXPECT_EQ(0u, session->ServerWriteKey) << call << " " << skip;
            EXPECT_EQ(Bytes(20, 0), Bytes(session->ClientMacSecret, session->ClientMacSecret + 20)) << call;
            EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
        });
    // Guards against a sweep that passes because it hardly ran. With few or no faults injected,
    // the checks above would prove little.
    EXPECT_GT(runs, 100);
    // The last run may have succeeded and left its keys in the session.
    clear();
}

TEST_F(PrfTest, FinishedVerifyDataIsThePrfOfBothTranscriptDigests) {
    const Bytes master = nbk_test::PatternBytes(48, 20);
    const Bytes parts[] = {nbk_test::PatternBytes(45, 21), nbk_test::PatternBytes(900, 22),
                           nbk_test::PatternBytes(134, 23)};
    // Only the first three of the ten slots are filled. The count of 3 passed along with the
    // arrays keeps the empty ones from being read.
    const BYTE* transcript[10] = {parts[0].data(), parts[1].data(), parts[2].data()};
    DWORD lengths[10] = {45, 900, 134};
    const Bytes all = Join(Join(parts[0], parts[1]), parts[2]);
    // For TLS 1.0 the PRF's seed is both digests of the whole transcript, 16 + 20 = 36 bytes.
    const Bytes digests = Join(nbk_test::OracleDigest("MD5", all), nbk_test::OracleDigest("SHA1", all));

    BYTE* message = nullptr;
    DWORD length = 0;
    ASSERT_EQ(0u, BuildClientFinished(provider.Handle, 3, transcript, lengths, TLS_LABEL_CLIENT_FINISHED,
                                      TLS_LABEL_LENGTH(TLS_LABEL_CLIENT_FINISHED), master.data(), &message, &length));
    // Four bytes of handshake header and twelve of verify_data. The header expected below is type
    // 20 (Finished) and the three-byte length 0, 0, 12.
    ASSERT_EQ(16u, length);
    Bytes expected = {20, 0, 0, 12};
    const Bytes verify = nbk_test::OracleTls1Prf(master, "client finished", digests, 12);
    expected.insert(expected.end(), verify.begin(), verify.end());
    EXPECT_EQ(expected, Bytes(message, message + 16));
    // The built message belongs to the caller, who frees it with LocalFree.
    LocalFree(message);
    message = nullptr;

    // Master secret and digests are the same as for the client. Only the label differs, and that
    // alone must make the two values distinct.
    Bytes serverVerify = nbk_test::OracleTls1Prf(master, "server finished", digests, 12);
    auto verifyServer = [&](const Bytes& received) {
        return VerifyServerFinished(provider.Handle, 3, transcript, lengths, TLS_LABEL_SERVER_FINISHED,
                                    TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), master.data(), received.data(),
                                    (DWORD)received.size());
    };
    EXPECT_EQ(0u, verifyServer(serverVerify));
    // Flips one bit at a time at 0, 13, 26 and so on to 91, which touches bytes 0, 1, 3, 4, 6, 8,
    // 9 and 11. A comparison that skipped the first or the last byte would be caught.
    for (size_t bit = 0; bit < 96; bit += 13) {
        Bytes changed = serverVerify;
        changed[bit / 8] ^= (BYTE)(1 << (bit % 8));
        EXPECT_EQ(ERROR_ENCRYPTION_FAILED, verifyServer(changed)) << bit;
    }
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, verifyServer(verify));  // the client's value is not the server's
    // One byte short is still a correct prefix and one byte long is the right value plus a zero,
    // so neither may be accepted, nor may an empty value.
    for (size_t size : {11u, 13u, 0u}) {
        Bytes wrongSize = serverVerify;
        wrongSize.resize(size, 0);
        NbkFailNext("CryptCreateHash", 0x5E57, 0);  // stays armed: nothing is computed
        EXPECT_EQ(ERROR_ENCRYPTION_FAILED, verifyServer(wrongSize)) << size;
        HCRYPTHASH hash = 0;
        // This call is here to use up the armed fault. Its failure proves that the verification
        // returned on the size alone, before it created a hash.
        EXPECT_FALSE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &hash)) << size;
        NbkClearFaults();
    }

    int runs = nbk_test::SweepCryptFailures(
        [&] {
            if (message != nullptr && message != (BYTE*)1) LocalFree(message);  // a run the fault missed
            // A pointer that is neither null nor real. Finding null after a failure then shows
            // that the function wrote it, and the same holds for the length of 7. The cleanup must
            // leave this marker alone, since it was never allocated.
            message = (BYTE*)1;
            length = 7;
            return BuildClientFinished(provider.Handle, 3, transcript, lengths, TLS_LABEL_CLIENT_FINISHED,
                                       TLS_LABEL_LENGTH(TLS_LABEL_CLIENT_FINISHED), master.data(), &message, &length);
        },
        [&](const char* call, DWORD, DWORD result) {
            EXPECT_EQ(nbk_test::ExpectedCodeFor(call), result) << call;
            EXPECT_EQ(nullptr, message) << call;
            EXPECT_EQ(0u, length) << call;
        });
    EXPECT_GT(runs, 20);
    if (message != nullptr && message != (BYTE*)1) LocalFree(message);
    // The verify data is correct here, so a failed crypto call is the only thing that can make the
    // check fail, and it must not be taken for a match.
    runs = nbk_test::SweepCryptFailures([&] { return verifyServer(serverVerify); },
                                        [&](const char* call, DWORD, DWORD result) {
                                            EXPECT_EQ(nbk_test::ExpectedCodeFor(call), result) << call;
                                        });
    EXPECT_GT(runs, 20);
    message = nullptr;
    // The literal 15 is the length of "client finished" without its terminator. A zero provider
    // must fail as well.
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, BuildClientFinished(0, 3, transcript, lengths, TLS_LABEL_CLIENT_FINISHED,
                                                           15, master.data(), &message, &length));
}

TEST_F(PrfTest, TunnelKeysAreTheMppeVendorAttributesOfTheKeyingMaterial) {
    const Bytes clientRandom = nbk_test::PatternBytes(32, 30), serverRandom = nbk_test::PatternBytes(32, 31);
    const Bytes master = nbk_test::PatternBytes(48, 32);
    // The 64 bytes are split into two 32-byte keys, one for each attribute. The client random
    // comes first in the seed.
    const Bytes material =
        nbk_test::OracleTls1Prf(master, "ttls keying material", Join(clientRandom, serverRandom), 64);
    RAS_AUTH_ATTRIBUTE* attributes = nullptr;
    ASSERT_EQ(0u, DeriveTunnelKeys(provider.Handle, clientRandom.data(), serverRandom.data(), master.data(),
                                   &attributes));
    ASSERT_NE(nullptr, attributes);
    for (int entry = 0; entry < 2; ++entry) {
        EXPECT_EQ(raatVendorSpecific, attributes[entry].raaType);
        ASSERT_EQ(56u, attributes[entry].dwLength);
        // Vendor id 0x137 is 311, then come vendor type 16 or 17 and vendor length 52, two salt
        // bytes and the key length 32. The 52 bytes are 1 + 1 + 2 + 1 + 32 and 15 of zero padding,
        // which with the vendor id makes 56.
        Bytes expected = {0, 0, 1, 0x37, (BYTE)(16 + entry), 52, 0, 0, 32};
        // Entry 0 takes bytes 0 to 31 of the material and entry 1 takes bytes 32 to 63.
        expected.insert(expected.end(), material.begin() + 32 * entry, material.begin() + 32 * entry + 32);
        expected.resize(56, 0);
        const BYTE* value = (const BYTE*)attributes[entry].Value;
        EXPECT_EQ(expected, Bytes(value, value + 56)) << entry;
    }
    // The array carries no count, so a third entry of type raatMinimum marks its end.
    EXPECT_EQ(raatMinimum, attributes[2].raaType);
    EXPECT_EQ(0u, attributes[2].dwLength);
    EXPECT_EQ(nullptr, attributes[2].Value);
    FreeTunnelKeys(attributes);
    attributes = nullptr;
    // Freeing null must be harmless, so a caller need not check whether keys were ever derived.
    FreeTunnelKeys(nullptr);

    int runs = nbk_test::SweepCryptFailures(
        [&] {
            // Frees what a successful run left, but not the marker value, which was never
            // allocated. After a failure the pointer must have been set to null.
            if (attributes != nullptr && attributes != (RAS_AUTH_ATTRIBUTE*)1) FreeTunnelKeys(attributes);
            attributes = (RAS_AUTH_ATTRIBUTE*)1;
            return DeriveTunnelKeys(provider.Handle, clientRandom.data(), serverRandom.data(), master.data(),
                                    &attributes);
        },
        [&](const char* call, DWORD, DWORD result) {
            EXPECT_EQ(nbk_test::ExpectedCodeFor(call), result) << call;
            EXPECT_EQ(nullptr, attributes) << call;
        });
    EXPECT_GT(runs, 20);
    if (attributes != nullptr && attributes != (RAS_AUTH_ATTRIBUTE*)1) FreeTunnelKeys(attributes);
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED,
              DeriveTunnelKeys(0, clientRandom.data(), serverRandom.data(), master.data(), &attributes));
}

TEST_F(PrfTest, MasterSecretsOfBothVersionsAndTheExtendedOne) {
    const Bytes clientRandom = nbk_test::PatternBytes(32, 5), serverRandom = nbk_test::PatternBytes(32, 6);
    Bytes preMaster = nbk_test::PatternBytes(48, 7);
    preMaster[0] = 3;
    preMaster[1] = 3;
    const Bytes hash = nbk_test::PatternBytes(32, 8);
    // The extended secret is seeded with the session hash, which is 36 bytes for TLS 1.0 (MD5 and
    // SHA1) and 32 for TLS 1.2 (SHA-256).
    const Bytes tls10Hash = nbk_test::PatternBytes(36, 9);
    struct Case {
        const char* name;
        TlsPrfSource source;
        bool extended;
        Bytes expected;
    } cases[] = {
        {"TLS 1.0", TlsPrfSource(provider.Handle), false,
         nbk_test::OracleTls1Prf(preMaster, "master secret", Join(clientRandom, serverRandom), 48)},
        {"TLS 1.2", Tls12(provider.Handle), false,
         nbk_test::OracleTls12Prf(preMaster, "master secret", Join(clientRandom, serverRandom), 48)},
        {"TLS 1.2, extended", Tls12(provider.Handle), true,
         nbk_test::OracleTls12Prf(preMaster, "extended master secret", hash, 48)},
        {"TLS 1.0, extended", TlsPrfSource(provider.Handle), true,
         nbk_test::OracleTls1Prf(preMaster, "extended master secret", tls10Hash, 48)},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row, because the derivation before it zeroed its input.
        Bytes secret = preMaster;
        BYTE master[48] = {};
        const Bytes& sessionHash = c.source.VersionMinor == TLS_VERSION_MINOR_TLS12 ? hash : tls10Hash;
        // The extended form takes the session hash in place of the two randoms. Otherwise the call
        // has the same contract: it fills 48 bytes and wipes the pre-master secret.
        ASSERT_EQ(0u, c.extended ? DeriveExtendedMasterSecret(c.source, sessionHash.data(), (DWORD)sessionHash.size(),
                                                              secret.data(), master)
                                 : DeriveMasterSecret(c.source, clientRandom.data(), serverRandom.data(),
                                                      secret.data(), master))
            << c.name;
        EXPECT_EQ(c.expected, Bytes(master, master + 48)) << c.name;
        EXPECT_EQ(Bytes(48, 0), secret) << c.name << ": the pre-master secret is zeroed";
    }
}

TEST_F(PrfTest, Tls12FinishedIsThePrfOfTheTranscriptsSha256) {
    const Bytes master = nbk_test::PatternBytes(48, 20);
    const Bytes parts[] = {nbk_test::PatternBytes(71, 21), nbk_test::PatternBytes(900, 22),
                           nbk_test::PatternBytes(262, 23)};
    const BYTE* transcript[10] = {parts[0].data(), parts[1].data(), parts[2].data()};
    DWORD lengths[10] = {71, 900, 262};
    const Bytes all = Join(Join(parts[0], parts[1]), parts[2]);
    const Bytes digest = nbk_test::OracleDigest("SHA256", all);

    BYTE hash[MAX_HANDSHAKE_HASH_SIZE];
    DWORD hashLength = 0;
    // The version in the source decides the digest and the length reported: 32 bytes here, and 36
    // for the bare provider handle below, which stands for TLS 1.0.
    ASSERT_EQ(0u, HandshakeHash(Tls12(provider.Handle), 3, transcript, lengths, hash, &hashLength));
    EXPECT_EQ(digest, Bytes(hash, hash + hashLength));
    ASSERT_EQ(0u, HandshakeHash(provider.Handle, 3, transcript, lengths, hash, &hashLength));
    EXPECT_EQ(Join(nbk_test::OracleDigest("MD5", all), nbk_test::OracleDigest("SHA1", all)),
              Bytes(hash, hash + hashLength));

    BYTE* message = nullptr;
    DWORD length = 0;
    ASSERT_EQ(0u, BuildClientFinished(Tls12(provider.Handle), 3, transcript, lengths, TLS_LABEL_CLIENT_FINISHED,
                                      TLS_LABEL_LENGTH(TLS_LABEL_CLIENT_FINISHED), master.data(), &message, &length));
    Bytes expected = {20, 0, 0, 12};
    // The seed is the single SHA-256 digest, but verify_data still has 12 bytes, so the message
    // keeps the same header and size as in TLS 1.0.
    const Bytes verify = nbk_test::OracleTls12Prf(master, "client finished", digest, 12);
    expected.insert(expected.end(), verify.begin(), verify.end());
    EXPECT_EQ(expected, Bytes(message, message + length));
    LocalFree(message);
    const Bytes serverVerify = nbk_test::OracleTls12Prf(master, "server finished", digest, 12);
    EXPECT_EQ(0u, VerifyServerFinished(Tls12(provider.Handle), 3, transcript, lengths, TLS_LABEL_SERVER_FINISHED,
                                       TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), master.data(),
                                       serverVerify.data(), 12));
    // TLS 1.0's verify_data over the same transcript is not TLS 1.2's.
    const Bytes tls10 = nbk_test::OracleTls1Prf(
        master, "server finished", Join(nbk_test::OracleDigest("MD5", all), nbk_test::OracleDigest("SHA1", all)), 12);
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED,
              VerifyServerFinished(Tls12(provider.Handle), 3, transcript, lengths, TLS_LABEL_SERVER_FINISHED,
                                   TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), master.data(), tls10.data(), 12));
}

TEST_F(PrfTest, Tls12SessionKeysHaveNoIvsAndTunnelKeysUseTheTls12Prf) {
    for (const BYTE* suite : {TLS_SUITE_RSA_AES_128_CBC_SHA, TLS_SUITE_RSA_AES_256_CBC_SHA}) {
        auto keyed = nbk_test::MakeKeyedSession(12, suite, TLS_VERSION_MINOR_TLS12);
        EapSession* session = keyed->Session.get();
        ASSERT_EQ(0u, DeriveSessionKeys(session));
        EXPECT_EQ(keyed->ClientMac(), Bytes(session->ClientMacSecret, session->ClientMacSecret + 20));
        EXPECT_EQ(keyed->ServerMac(), Bytes(session->ServerMacSecret, session->ServerMacSecret + 20));
        const Bytes plain = nbk_test::PatternBytes(32, 1);
        // A TLS 1.2 CBC record carries its own IV, so the key block supplies none. The fresh key
        // handles must therefore encrypt as if from a zero IV.
        const Bytes zeroIv(16, 0);
        // The second byte of the suite tells the two apart: 0x2F is AES-128, and the other suite
        // in the loop is AES-256.
        const EVP_CIPHER* cipher = suite[1] == 0x2F ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
        for (auto [key, raw] : {std::pair{session->ClientWriteKey, keyed->ClientKey()},
                                std::pair{session->ServerWriteKey, keyed->ServerKey()}}) {
            Bytes buffer = plain;
            DWORD length = 32;
            ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, buffer.data(), &length, 32));
            EXPECT_EQ(nbk_test::OracleCbc(cipher, raw, zeroIv, plain, true), buffer);
        }
    }
    const Bytes clientRandom = nbk_test::PatternBytes(32, 30), serverRandom = nbk_test::PatternBytes(32, 31);
    const Bytes master = nbk_test::PatternBytes(48, 32);
    const Bytes material =
        nbk_test::OracleTls12Prf(master, "ttls keying material", Join(clientRandom, serverRandom), 64);
    RAS_AUTH_ATTRIBUTE* attributes = nullptr;
    ASSERT_EQ(0u, DeriveTunnelKeys(Tls12(provider.Handle), clientRandom.data(), serverRandom.data(), master.data(),
                                   &attributes));
    for (int entry = 0; entry < 2; ++entry) {
        const BYTE* value = (const BYTE*)attributes[entry].Value;
        // The key starts after nine bytes: four of vendor id, one of type, one of length, two of
        // salt and one of key length. It ends at 9 + 32 = 41.
        EXPECT_EQ(Bytes(material.begin() + 32 * entry, material.begin() + 32 * entry + 32),
                  Bytes(value + 9, value + 41))
            << entry;
    }
    FreeTunnelKeys(attributes);
}

}  // namespace
