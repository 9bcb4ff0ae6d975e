// MD5, HMAC-MD5 and random bytes through CryptoAPI, for the RADIUS side of
// the framework driver.
#pragma once

#include <windows.h>

#include <string>

typedef std::basic_string<BYTE> Bytes;

// A verify-only context of the platform's RSA provider; false when none.
bool OpenDigestProvider();
void CloseDigestProvider();

// Empty when the provider fails.
Bytes Md5(const Bytes& data);
Bytes HmacMd5(const Bytes& key, const Bytes& data);
bool RandomBytes(BYTE* out, DWORD count);
