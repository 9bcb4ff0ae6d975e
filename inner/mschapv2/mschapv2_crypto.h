// The MS-CHAPv2 computations of RFC 2759 over the device's CryptoAPI: the
// peer's NT-Response and the authenticator response it expects back.
#pragma once

#include "platform/win32.h"

constexpr DWORD MSCHAPV2_CHALLENGE_SIZE = 16;
constexpr DWORD MSCHAPV2_NT_RESPONSE_SIZE = 24;
constexpr DWORD MSCHAPV2_PASSWORD_HASH_SIZE = 16;
// "S=" and 40 upper-case hexadecimal digits, and a terminator.
constexpr DWORD MSCHAPV2_AUTHENTICATOR_TEXT_SIZE = 43;

// NtPasswordHash: MD4 of the password's UTF-16LE bytes.
DWORD MsChapV2PasswordHash(const WCHAR* password, BYTE* hash);

// GenerateNTResponse. `userName` is the name without any domain prefix, in
// the bytes the peer sends.
DWORD MsChapV2NtResponse(const BYTE* authenticatorChallenge, const BYTE* peerChallenge, const BYTE* userName,
                         DWORD userNameLength, const WCHAR* password, BYTE* ntResponse);

// GenerateAuthenticatorResponse, as the text the server's success message
// carries.
DWORD MsChapV2AuthenticatorResponse(const WCHAR* password, const BYTE* ntResponse, const BYTE* peerChallenge,
                                    const BYTE* authenticatorChallenge, const BYTE* userName, DWORD userNameLength,
                                    char* response);
