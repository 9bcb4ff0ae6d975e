/*
 * Builds an EapSession with randoms, a master secret and cipher parameters that depend only on one
 * seed byte, and has OpenSSL compute the key block for the same inputs. The destructor gives back
 * the handles.
 */
#include "support/keyed_session.h"

#include <cstring>

namespace nbk_test {

KeyedSession::~KeyedSession() {
    // Keys belong to the provider context, so they go before it; a zero handle is skipped.
    if (!Session) return;
    if (Session->ClientWriteKey) CryptDestroyKey(Session->ClientWriteKey);
    if (Session->ServerWriteKey) CryptDestroyKey(Session->ServerWriteKey);
    if (Session->Provider) CryptReleaseContext(Session->Provider, 0);
}

std::unique_ptr<KeyedSession> MakeKeyedSession(uint8_t seed) {
    auto keyed = std::make_unique<KeyedSession>();
    keyed->Session = std::make_unique<EapSession>();
    keyed->User = std::make_unique<UserData>();
    EapSession* session = keyed->Session.get();
    session->User = keyed->User.get();
    if (!CryptAcquireContextW(&session->Provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        session->Provider = 0;
    }
    session->CipherAlgorithm = CALG_3DES;
    session->CipherKeyLength = 24;
    session->MacAlgorithm = CALG_SHA1;
    session->MacLength = 20;
    session->ClientSequence = 0xFFFFFFFF;
    const Bytes clientRandom = PatternBytes(32, seed);
    const Bytes serverRandom = PatternBytes(32, (uint8_t)(seed + 1));
    const Bytes master = PatternBytes(48, (uint8_t)(seed + 2));
    std::memcpy(session->ClientRandom, clientRandom.data(), 32);
    std::memcpy(session->ServerRandom, serverRandom.data(), 32);
    std::memcpy(keyed->User->MasterSecret, master.data(), 48);
    // Key expansion takes the server random first, the reverse of the master secret's order. The
    // 104 bytes are 2 x 20 MAC, 2 x 24 key and 2 x 8 IV.
    Bytes keySeed = serverRandom;
    keySeed.insert(keySeed.end(), clientRandom.begin(), clientRandom.end());
    keyed->KeyBlock = OracleTls1Prf(master, "key expansion", keySeed, 104);
    return keyed;
}

}  // namespace nbk_test
