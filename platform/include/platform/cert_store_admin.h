// Controls of the CRYPT32 stand-in that no device has: putting certificate
// files into the local machine's system stores, and test controls. Used by
// the host's command line and by tests; the product never includes this.
#pragma once

#include "platform/sdk/types.h"

// Adds every certificate of a DER or PEM buffer (PEM may hold several) to
// the system store `storeName` ("MY", "ROOT", "CA"), replacing an equal one.
// *added (optional) counts the certificates added. Returns 0, the error of
// the store operation, or CRYPT_E_ASN1_CORRUPT / CRYPT_E_NOT_FOUND for a
// buffer that holds no certificate.
NBK_PLATFORM_API DWORD NbkCertAddEncodedToSystemStore(LPCWSTR storeName, const BYTE* data, DWORD length,
                                                      DWORD* added);
// The same from a host file (at most 1 MiB); ERROR_FILE_NOT_FOUND or
// ERROR_READ_FAULT when it cannot be read.
NBK_PLATFORM_API DWORD NbkCertAddFileToSystemStore(LPCWSTR storeName, const char* hostPath, DWORD* added);

// Removes every certificate from the system store `storeName`. Returns 0 or
// the error of the store operation.
NBK_PLATFORM_API DWORD NbkCertClearSystemStore(LPCWSTR storeName);

// Test control: bits the chain engine adds to the error status of every chain
// it reports from now on (0 to stop), e.g. CERT_TRUST_IS_OFFLINE_REVOCATION.
NBK_PLATFORM_API void NbkCertSetExtraChainErrors(DWORD bits);

// Test control: certificate contexts of this process not yet freed.
NBK_PLATFORM_API DWORD NbkCertLiveContextCount(void);
// Test control: how many certificates of the system stores the chain engine
// has decoded and keeps for later chains.
NBK_PLATFORM_API DWORD NbkCertDecodedStoreCount(void);
