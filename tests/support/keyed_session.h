// An EapSession with the TLS fields a derivation needs (provider, randoms,
// master secret, the version and the suite's parameters: TLS 1.0 with
// 3DES/SHA-1 unless asked), and the key block OpenSSL derives from them, to
// check the module's keys and records against.
#pragma once

#include <memory>

#include "method/eap_session.h"
#include "support/crypto_oracle.h"
#include "tls/cipher_suites.h"

namespace nbk_test {

struct KeyedSession {
    std::unique_ptr<EapSession> Session;
    std::unique_ptr<UserData> User;
    Bytes KeyBlock;  // "key expansion" from OpenSSL's PRF of the version
    size_t KeyLength = 24;
    size_t IvLength = 8;  // 0 in TLS 1.2: its records carry their IVs

    Bytes ClientMac() const { return Slice(0, 20); }
    Bytes ServerMac() const { return Slice(20, 20); }
    Bytes ClientKey() const { return Slice(40, KeyLength); }
    Bytes ServerKey() const { return Slice(40 + KeyLength, KeyLength); }
    Bytes ClientIv() const { return Slice(40 + 2 * KeyLength, IvLength); }
    Bytes ServerIv() const { return Slice(40 + 2 * KeyLength + IvLength, IvLength); }

    KeyedSession() = default;
    KeyedSession(const KeyedSession&) = delete;
    KeyedSession& operator=(const KeyedSession&) = delete;
    ~KeyedSession();  // destroys the keys, releases the provider

private:
    Bytes Slice(size_t at, size_t size) const { return Bytes(KeyBlock.begin() + at, KeyBlock.begin() + at + size); }
};

// Fields set, no keys made yet (DeriveSessionKeys is the caller's).
std::unique_ptr<KeyedSession> MakeKeyedSession(uint8_t seed, const BYTE* suiteId = TLS_SUITE_RSA_3DES_EDE_CBC_SHA,
                                               BYTE versionMinor = TLS_VERSION_MINOR_TLS10);

}  // namespace nbk_test
