// The short-lived Base-provider context the trust code makes for its hashes.
#pragma once

#include "platform/win32.h"

// A context on the Base provider's default container, made anew when the
// container is missing. 0, or ERROR_ENCRYPTION_FAILED with *provider 0. The
// caller releases it with CryptReleaseContext before returning.
DWORD AcquireTemporaryProvider(HCRYPTPROV* provider);
