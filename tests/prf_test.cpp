// PRF and key derivation against OpenSSL's TLS 1.0 PRF, and their failure
// paths.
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

Bytes Join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

class PrfTest : public nbk_test::CryptTest {
protected:
    nbk_test::VerifyContext provider;
};

TEST_F(PrfTest, PHashMatchesOpenSsl) {
    const Bytes secret = nbk_test::PatternBytes(24, 1);
    const Bytes seed = nbk_test::PatternBytes(77, 2);
    for (ALG_ID algorithm : {CALG_MD5, CALG_SHA1}) {
        for (size_t length : {1u, 16u, 20u, 21u, 104u}) {
            Bytes out(length);
            ASSERT_EQ(0u, PHash(provider.Handle, algorithm, secret.data(), 24, seed.data(), 77, out.data(),
                                (DWORD)length));
            EXPECT_EQ(nbk_test::OraclePHash(algorithm == CALG_MD5 ? "MD5" : "SHA1", secret, seed, length), out)
                << length;
        }
    }
    BYTE out[8];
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
        size_t seedLength;
        size_t outputLength;
    } cases[] = {
        {TLS_LABEL_MASTER_SECRET, TLS_LABEL_LENGTH(TLS_LABEL_MASTER_SECRET), 64, 48},
        {TLS_LABEL_KEY_EXPANSION, TLS_LABEL_LENGTH(TLS_LABEL_KEY_EXPANSION), 64, 104},
        {TLS_LABEL_CLIENT_FINISHED, TLS_LABEL_LENGTH(TLS_LABEL_CLIENT_FINISHED), 36, 12},
        {TLS_LABEL_SERVER_FINISHED, TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), 36, 12},
        {TTLS_LABEL_KEYING_MATERIAL, TLS_LABEL_LENGTH(TTLS_LABEL_KEYING_MATERIAL), 64, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::strlen(c.label), c.labelLength);
        for (size_t secretLength : {48u, 47u, 1u}) {  // odd lengths share their middle byte
            const Bytes secret = nbk_test::PatternBytes(secretLength, 3);
            const Bytes seed = nbk_test::PatternBytes(c.seedLength, 4);
            Bytes out(c.outputLength);
            ASSERT_EQ(0u, TlsPrf(provider.Handle, secret.data(), (DWORD)secretLength, c.label, c.labelLength,
                                 seed.data(), (DWORD)seed.size(), out.data(), (DWORD)out.size()));
            EXPECT_EQ(nbk_test::OracleTls1Prf(secret, c.label, seed, c.outputLength), out)
                << c.label << " secret " << secretLength;
        }
    }
}

TEST_F(PrfTest, MasterSecretIsThePrfOfThePreMasterSecretWhichIsThenZeroed) {
    const Bytes clientRandom = nbk_test::PatternBytes(32, 5), serverRandom = nbk_test::PatternBytes(32, 6);
    Bytes preMaster = nbk_test::PatternBytes(48, 7);
    preMaster[0] = 3;
    preMaster[1] = 1;
    const Bytes expected = nbk_test::OracleTls1Prf(preMaster, "master secret", Join(clientRandom, serverRandom), 48);
    Bytes secret = preMaster;
    BYTE master[48] = {};
    ASSERT_EQ(0u, DeriveMasterSecret(provider.Handle, clientRandom.data(), serverRandom.data(), secret.data(), master));
    EXPECT_EQ(expected, Bytes(master, master + 48));
    EXPECT_EQ(Bytes(48, 0), secret);

    secret = preMaster;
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
    ASSERT_NE(0u, session->ClientWriteKey);
    ASSERT_NE(0u, session->ServerWriteKey);

    // Each key handle holds its raw key and IV: it encrypts as OpenSSL does.
    const Bytes plain = nbk_test::PatternBytes(32, 1);
    struct Direction {
        HCRYPTKEY key;
        Bytes raw, iv;
    } directions[] = {{session->ClientWriteKey, keyed->ClientKey(), keyed->ClientIv()},
                      {session->ServerWriteKey, keyed->ServerKey(), keyed->ServerIv()}};
    for (const Direction& d : directions) {
        Bytes buffer = plain;
        DWORD length = 32;
        ASSERT_TRUE(CryptEncrypt(d.key, 0, FALSE, 0, buffer.data(), &length, 32));
        EXPECT_EQ(nbk_test::OracleTripleDes(d.raw, d.iv, plain, true), buffer);
    }
    const DWORD before = NbkCryptOpenHandleCount();
    CryptDestroyKey(session->ClientWriteKey);
    CryptDestroyKey(session->ServerWriteKey);
    session->ClientWriteKey = session->ServerWriteKey = 0;
    EXPECT_EQ(before - 2, NbkCryptOpenHandleCount());  // the exchange key was destroyed too

    session->Provider = 0;
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, DeriveSessionKeys(session));
}

TEST_F(PrfTest, SessionKeyFailuresLeaveNoKeysBehind) {
    auto keyed = nbk_test::MakeKeyedSession(11);
    EapSession* session = keyed->Session.get();
    auto clear = [&] {
        if (session->ClientWriteKey) CryptDestroyKey(session->ClientWriteKey);
        if (session->ServerWriteKey) CryptDestroyKey(session->ServerWriteKey);
        session->ClientWriteKey = session->ServerWriteKey = 0;
        memset(session->ClientMacSecret, 0, 20);
        memset(session->ServerMacSecret, 0, 20);
    };
    const DWORD before = NbkCryptOpenHandleCount();
    int runs = nbk_test::SweepCryptFailures(
        [&] {
            clear();  // a run the fault did not reach made keys
            return DeriveSessionKeys(session);
        },
        [&](const char* call, DWORD skip, DWORD result) {
            if (result == 0 && nbk_test::RecoverableAtFirstKeyUse(call)) {
                EXPECT_NE(0u, session->ClientWriteKey) << call << " " << skip;
                EXPECT_NE(0u, session->ServerWriteKey) << call << " " << skip;
                clear();
                EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
                return;
            }
            const bool allocation = std::string(call) == "LocalAlloc";
            if (allocation) {
                EXPECT_TRUE(result == ERROR_NOT_ENOUGH_MEMORY || result == ERROR_ENCRYPTION_FAILED) << skip;
            } else {
                EXPECT_EQ(ERROR_ENCRYPTION_FAILED, result) << call << " " << skip;
            }
            EXPECT_EQ(0u, session->ClientWriteKey) << call << " " << skip;
            EXPECT_EQ(0u, session->ServerWriteKey) << call << " " << skip;
            EXPECT_EQ(Bytes(20, 0), Bytes(session->ClientMacSecret, session->ClientMacSecret + 20)) << call;
            EXPECT_EQ(before, NbkCryptOpenHandleCount()) << call << " " << skip;
        });
    EXPECT_GT(runs, 100);
    clear();
}

TEST_F(PrfTest, FinishedVerifyDataIsThePrfOfBothTranscriptDigests) {
    const Bytes master = nbk_test::PatternBytes(48, 20);
    const Bytes parts[] = {nbk_test::PatternBytes(45, 21), nbk_test::PatternBytes(900, 22),
                           nbk_test::PatternBytes(134, 23)};
    const BYTE* transcript[10] = {parts[0].data(), parts[1].data(), parts[2].data()};
    DWORD lengths[10] = {45, 900, 134};
    const Bytes all = Join(Join(parts[0], parts[1]), parts[2]);
    const Bytes digests = Join(nbk_test::OracleDigest("MD5", all), nbk_test::OracleDigest("SHA1", all));

    BYTE* message = nullptr;
    DWORD length = 0;
    ASSERT_EQ(0u, BuildClientFinished(provider.Handle, 3, transcript, lengths, TLS_LABEL_CLIENT_FINISHED,
                                      TLS_LABEL_LENGTH(TLS_LABEL_CLIENT_FINISHED), master.data(), &message, &length));
    ASSERT_EQ(16u, length);
    Bytes expected = {20, 0, 0, 12};
    const Bytes verify = nbk_test::OracleTls1Prf(master, "client finished", digests, 12);
    expected.insert(expected.end(), verify.begin(), verify.end());
    EXPECT_EQ(expected, Bytes(message, message + 16));
    LocalFree(message);
    message = nullptr;

    Bytes serverVerify = nbk_test::OracleTls1Prf(master, "server finished", digests, 12);
    auto verifyServer = [&](const Bytes& received) {
        return VerifyServerFinished(provider.Handle, 3, transcript, lengths, TLS_LABEL_SERVER_FINISHED,
                                    TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), master.data(), received.data(),
                                    (DWORD)received.size());
    };
    EXPECT_EQ(0u, verifyServer(serverVerify));
    for (size_t bit = 0; bit < 96; bit += 13) {
        Bytes changed = serverVerify;
        changed[bit / 8] ^= (BYTE)(1 << (bit % 8));
        EXPECT_EQ(ERROR_ENCRYPTION_FAILED, verifyServer(changed)) << bit;
    }
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, verifyServer(verify));  // the client's value is not the server's
    for (size_t size : {11u, 13u, 0u}) {
        Bytes wrongSize = serverVerify;
        wrongSize.resize(size, 0);
        NbkFailNext("CryptCreateHash", 0x5E57, 0);  // stays armed: nothing is computed
        EXPECT_EQ(ERROR_ENCRYPTION_FAILED, verifyServer(wrongSize)) << size;
        HCRYPTHASH hash = 0;
        EXPECT_FALSE(CryptCreateHash(provider.Handle, CALG_SHA1, 0, 0, &hash)) << size;
        NbkClearFaults();
    }

    int runs = nbk_test::SweepCryptFailures(
        [&] {
            if (message != nullptr && message != (BYTE*)1) LocalFree(message);  // a run the fault missed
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
    runs = nbk_test::SweepCryptFailures([&] { return verifyServer(serverVerify); },
                                        [&](const char* call, DWORD, DWORD result) {
                                            EXPECT_EQ(nbk_test::ExpectedCodeFor(call), result) << call;
                                        });
    EXPECT_GT(runs, 20);
    message = nullptr;
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, BuildClientFinished(0, 3, transcript, lengths, TLS_LABEL_CLIENT_FINISHED,
                                                           15, master.data(), &message, &length));
}

TEST_F(PrfTest, TunnelKeysAreTheMppeVendorAttributesOfTheKeyingMaterial) {
    const Bytes clientRandom = nbk_test::PatternBytes(32, 30), serverRandom = nbk_test::PatternBytes(32, 31);
    const Bytes master = nbk_test::PatternBytes(48, 32);
    const Bytes material =
        nbk_test::OracleTls1Prf(master, "ttls keying material", Join(clientRandom, serverRandom), 64);
    RAS_AUTH_ATTRIBUTE* attributes = nullptr;
    ASSERT_EQ(0u, DeriveTunnelKeys(provider.Handle, clientRandom.data(), serverRandom.data(), master.data(),
                                   &attributes));
    ASSERT_NE(nullptr, attributes);
    for (int entry = 0; entry < 2; ++entry) {
        EXPECT_EQ(raatVendorSpecific, attributes[entry].raaType);
        ASSERT_EQ(56u, attributes[entry].dwLength);
        Bytes expected = {0, 0, 1, 0x37, (BYTE)(16 + entry), 52, 0, 0, 32};
        expected.insert(expected.end(), material.begin() + 32 * entry, material.begin() + 32 * entry + 32);
        expected.resize(56, 0);
        const BYTE* value = (const BYTE*)attributes[entry].Value;
        EXPECT_EQ(expected, Bytes(value, value + 56)) << entry;
    }
    EXPECT_EQ(raatMinimum, attributes[2].raaType);
    EXPECT_EQ(0u, attributes[2].dwLength);
    EXPECT_EQ(nullptr, attributes[2].Value);
    FreeTunnelKeys(attributes);
    attributes = nullptr;
    FreeTunnelKeys(nullptr);

    int runs = nbk_test::SweepCryptFailures(
        [&] {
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

}  // namespace
