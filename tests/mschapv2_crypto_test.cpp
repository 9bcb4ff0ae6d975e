// The MS-CHAPv2 computations of the device's method, and the tests' own
// OpenSSL-only ones that the test server uses, against RFC 2759's worked
// example (section 9.2).
#include <gtest/gtest.h>

#include <string>

#include "inner/mschapv2/mschapv2_crypto.h"
#include "support/mschapv2_oracle.h"

namespace {

using nbk_test::Bytes;

// The published inputs are run through two separate implementations, each checked against the same
// constants for password hash, NT response and authenticator response. Pinning both to these
// values is what lets the last test use one to check the other on a password outside the example.
Bytes Hex(const char* text) {
    Bytes out;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
        if (text[i] == ' ') {
            // Stepping back one cancels half of the loop's two, so a space moves on by one
            // character: from 2 to 1, then to 3.
            --i;
            continue;
        }
        out.push_back((uint8_t)std::stoul(std::string(text + i, 2), nullptr, 16));
    }
    return out;
}

const char kUserName[] = "User";
const char kPassword[] = "clientPass";
const Bytes kAuthenticatorChallenge = Hex("5B5D7C7D7B3F2F3E3C2C602132262628");
const Bytes kPeerChallenge = Hex("21402324255E262A28295F2B3A337C7E");
const Bytes kPasswordHash = Hex("444538ACA1D5C71E2B88E081E5788586");
const Bytes kNtResponse = Hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
const std::string kAuthenticatorResponse = "S=407A5589115FD0D6209F510FE9C04566932CDA56";

TEST(MsChapV2Crypto, TheDevicesMethodGivesTheWorkedExample) {
    const WCHAR* password = TEXT("clientPass");
    Bytes hash(MSCHAPV2_PASSWORD_HASH_SIZE);
    ASSERT_EQ(0u, MsChapV2PasswordHash(password, hash.data()));
    EXPECT_EQ(kPasswordHash, hash);

    Bytes response(MSCHAPV2_NT_RESPONSE_SIZE);
    // The name's length is 4, without its terminator. The authenticator challenge comes before the
    // peer's here and after it in the next computation; both have the same type, so a swap would
    // compile.
    ASSERT_EQ(0u, MsChapV2NtResponse(kAuthenticatorChallenge.data(), kPeerChallenge.data(), (const BYTE*)kUserName,
                                     4, password, response.data()));
    EXPECT_EQ(kNtResponse, response);

    char text[MSCHAPV2_AUTHENTICATOR_TEXT_SIZE] = {};
    ASSERT_EQ(0u, MsChapV2AuthenticatorResponse(password, response.data(), kPeerChallenge.data(),
                                                kAuthenticatorChallenge.data(), (const BYTE*)kUserName, 4, text));
    EXPECT_EQ(kAuthenticatorResponse, std::string(text));
}

TEST(MsChapV2Crypto, TheTestServersOracleGivesTheWorkedExample) {
    EXPECT_EQ(kPasswordHash, nbk_test::OracleNtPasswordHash(kPassword));
    EXPECT_EQ(kNtResponse, nbk_test::OracleNtResponse(kAuthenticatorChallenge, kPeerChallenge, kUserName, kPassword));
    // The oracle is fed the constant response, not its own result, so one wrong step does not
    // upset the next.
    EXPECT_EQ(kAuthenticatorResponse, nbk_test::OracleAuthenticatorResponse(kPassword, kNtResponse, kPeerChallenge,
                                                                            kAuthenticatorChallenge, kUserName));
}

// A password of 255 characters, the most a text field holds, is hashed whole.
TEST(MsChapV2Crypto, LongPasswordsAgreeWithTheOracle) {
    // ASCII text, so both widths hold the same password; as UTF-16 it is 510 bytes of hash input.
    std::u16string longest(255, u'x');
    std::string narrow(255, 'x');
    Bytes hash(MSCHAPV2_PASSWORD_HASH_SIZE);
    ASSERT_EQ(0u, MsChapV2PasswordHash((const WCHAR*)longest.c_str(), hash.data()));
    EXPECT_EQ(nbk_test::OracleNtPasswordHash(narrow), hash);
}

}  // namespace
