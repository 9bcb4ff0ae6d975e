// Raw session keys into the provider: an RSA exchange key whose exponents
// are 1, and a SIMPLEBLOB that claims to be wrapped under it.
#pragma once

#include "platform/win32.h"

// A fresh exportable key pair (AT_KEYEXCHANGE or AT_SIGNATURE) re-imported
// with public and private exponents of 1. False leaves *key at 0.
bool CreateExponentOneKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key);

// Imports `rawKey` as a key of `algorithm` through a SIMPLEBLOB under
// `exchangeKey` (from CreateExponentOneKey). False leaves *key at 0.
bool ImportPlainSessionKey(HCRYPTPROV provider, HCRYPTKEY exchangeKey, ALG_ID algorithm, const BYTE* rawKey,
                           DWORD rawKeyLength, HCRYPTKEY* key);
