/*
 * Opens the Base provider's default key container and tries to create it only when the first call
 * reports NTE_BAD_KEYSET; any other failure is final.
 */
#include "trust/temporary_provider.h"

DWORD AcquireTemporaryProvider(HCRYPTPROV* provider) {
    *provider = 0;
    if (CryptAcquireContextW(provider, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, 0)) return 0;
    *provider = 0;
    if ((DWORD)GetLastError() == (DWORD)NTE_BAD_KEYSET &&
        CryptAcquireContextW(provider, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        return 0;
    }
    *provider = 0;
    return ERROR_ENCRYPTION_FAILED;
}
