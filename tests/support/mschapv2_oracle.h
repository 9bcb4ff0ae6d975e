// MS-CHAPv2 (RFC 2759) computed by OpenSSL alone (MD4 and DES from its legacy
// provider), for the test server's side of the conversation and for checking
// the device's method against an independent implementation.
#pragma once

#include <string>

#include "support/crypto_oracle.h"

namespace nbk_test {

// The password as UTF-16LE bytes (ASCII passwords in tests).
Bytes OracleNtPasswordHash(const std::string& password);
// GenerateNTResponse; the user name without a domain prefix.
Bytes OracleNtResponse(const Bytes& authenticatorChallenge, const Bytes& peerChallenge, const std::string& userName,
                       const std::string& password);
// GenerateAuthenticatorResponse: "S=" and 40 upper-case hex digits.
std::string OracleAuthenticatorResponse(const std::string& password, const Bytes& ntResponse,
                                        const Bytes& peerChallenge, const Bytes& authenticatorChallenge,
                                        const std::string& userName);

}  // namespace nbk_test
