// An EapSession with the TLS fields a derivation needs (provider, randoms,
// master secret, the 3DES/SHA-1 parameters), and the key block OpenSSL
// derives from them, to check the module's keys and records against.
#pragma once

#include <memory>

#include "method/eap_session.h"
#include "support/crypto_oracle.h"

namespace nbk_test {

struct KeyedSession {
    std::unique_ptr<EapSession> Session;
    std::unique_ptr<UserData> User;
    Bytes KeyBlock;  // 104 bytes of "key expansion" from OpenSSL's PRF

    Bytes ClientMac() const { return Slice(0, 20); }
    Bytes ServerMac() const { return Slice(20, 20); }
    Bytes ClientKey() const { return Slice(40, 24); }
    Bytes ServerKey() const { return Slice(64, 24); }
    Bytes ClientIv() const { return Slice(88, 8); }
    Bytes ServerIv() const { return Slice(96, 8); }

    KeyedSession() = default;
    KeyedSession(const KeyedSession&) = delete;
    KeyedSession& operator=(const KeyedSession&) = delete;
    ~KeyedSession();  // destroys the keys, releases the provider

private:
    Bytes Slice(size_t at, size_t size) const { return Bytes(KeyBlock.begin() + at, KeyBlock.begin() + at + size); }
};

// Fields set, no keys made yet (DeriveSessionKeys is the caller's).
std::unique_ptr<KeyedSession> MakeKeyedSession(uint8_t seed);

}  // namespace nbk_test
