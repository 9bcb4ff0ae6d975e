// Raw session keys into the provider: an RSA exchange key whose exponents
// are 1, and a SIMPLEBLOB that claims to be wrapped under it.
#pragma once

#include "platform/win32.h"

// An RSA key (AT_KEYEXCHANGE or AT_SIGNATURE) whose public and private
// exponents are 1, imported into `provider` (a context without a container).
// The key pair behind it is generated once per provider and key spec and
// kept for the process; every call imports the kept blob. Safe on several
// threads at once. False leaves *key at 0.
bool CreateExponentOneKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key);

// Forgets the kept key pairs (process detach); the next CreateExponentOneKey
// for a provider generates again.
void ReleaseKeptExchangeKeys();

// Imports `rawKey` as a key of `algorithm` through a SIMPLEBLOB under
// `exchangeKey` (from CreateExponentOneKey). False leaves *key at 0.
bool ImportPlainSessionKey(HCRYPTPROV provider, HCRYPTKEY exchangeKey, ALG_ID algorithm, const BYTE* rawKey,
                           DWORD rawKeyLength, HCRYPTKEY* key);
