/*
 * Builds a TLS session with repeatable randoms and master secret, and beside it the key block
 * OpenSSL's PRF gives for the same inputs. An unknown suite yields null, while a provider that
 * cannot be acquired only leaves its handle zero. The destructor releases whatever handles the
 * session holds by then.
 */
#include "support/keyed_session.h"

#include <cstring>

namespace nbk_test {

// Keys go before the provider that holds them. Handles still zero are skipped, so a session whose
// keys were never derived unwinds too.
KeyedSession::~KeyedSession() {
    if (!Session) return;
    if (Session->ClientWriteKey) CryptDestroyKey(Session->ClientWriteKey);
    if (Session->ServerWriteKey) CryptDestroyKey(Session->ServerWriteKey);
    if (Session->Provider) CryptReleaseContext(Session->Provider, 0);
}

std::unique_ptr<KeyedSession> MakeKeyedSession(uint8_t seed, const BYTE* suiteId, BYTE versionMinor) {
    const TlsCipherSuite* suite = FindCipherSuite(suiteId);
    if (suite == nullptr) return nullptr;
    auto keyed = std::make_unique<KeyedSession>();
    keyed->Session = std::make_unique<EapSession>();
    keyed->User = std::make_unique<UserData>();
    EapSession* session = keyed->Session.get();
    session->User = keyed->User.get();
    if (!CryptAcquireContextW(&session->Provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        session->Provider = 0;
    }
    session->CipherAlgorithm = suite->CipherAlgorithm;
    session->CipherKeyLength = suite->CipherKeyLength;
    session->CipherBlockSize = suite->BlockSize;
    session->MacAlgorithm = suite->MacAlgorithm;
    session->MacLength = suite->MacLength;
    session->TlsVersionMinor = versionMinor;
    std::memcpy(session->CipherSuite, suite->Id, 2);
    session->ClientSequence = 0xFFFFFFFF;
    keyed->KeyLength = suite->CipherKeyLength;
    keyed->IvLength = versionMinor >= TLS_VERSION_MINOR_TLS12 ? 0 : suite->BlockSize;
    const Bytes clientRandom = PatternBytes(32, seed);
    const Bytes serverRandom = PatternBytes(32, (uint8_t)(seed + 1));
    const Bytes master = PatternBytes(48, (uint8_t)(seed + 2));
    std::memcpy(session->ClientRandom, clientRandom.data(), 32);
    std::memcpy(session->ServerRandom, serverRandom.data(), 32);
    std::memcpy(keyed->User->MasterSecret, master.data(), 48);
    // Key expansion takes the server random first, the reverse of the master secret's order;
    // swapping them would give a different key block.
    Bytes keySeed = serverRandom;
    keySeed.insert(keySeed.end(), clientRandom.begin(), clientRandom.end());
    // Two each of MAC secret, key and IV: 3DES takes 2 * (20 + 24 + 8) = 104 bytes in TLS 1.0 and
    // 2 * (20 + 24 + 0) = 88 in TLS 1.2.
    const size_t keyBlockLength = 2 * (20 + keyed->KeyLength + keyed->IvLength);
    keyed->KeyBlock = versionMinor >= TLS_VERSION_MINOR_TLS12
                          ? OracleTls12Prf(master, "key expansion", keySeed, keyBlockLength)
                          : OracleTls1Prf(master, "key expansion", keySeed, keyBlockLength);
    return keyed;
}

}  // namespace nbk_test
