// Fault injection for tests: make a named platform operation fail.
#pragma once

#include "platform/sdk/types.h"

// The call of `operation` (an exported name such as "RegSetValueExW" or
// "LocalAlloc") after `skip` successful ones fails with `error`, once.
NBK_PLATFORM_API void NbkFailNext(const char* operation, DWORD error, DWORD skip);
NBK_PLATFORM_API void NbkClearFaults(void);

// Counts every call of a stand-in operation that can report a failure (not
// the clean-up calls: closing keys and stores, freeing contexts, destroying
// handles) from now on, and makes the n-th of them (from 1) fail with
// `error`; n = 0 only counts. NbkClearFaults stops the counting.
NBK_PLATFORM_API void NbkFailNthCall(DWORD n, DWORD error);
// Calls counted since NbkFailNthCall, and the name of the one made to fail
// (null while none was).
NBK_PLATFORM_API DWORD NbkCountedCalls(void);
NBK_PLATFORM_API const char* NbkFailedCallName(void);

// For the stand-in's operations: TRUE when this call must fail; *error then
// holds the code to report.
NBK_PLATFORM_API BOOL NbkShouldFail(const char* operation, DWORD* error);

// Reads `data` as the resource image a resource module carries and opens
// every dialog template in it as CreateDialogParamW would, then closes it
// again: the number of dialogs opened. For tests and fuzzing.
NBK_PLATFORM_API DWORD NbkOpenImageDialogs(const BYTE* data, DWORD size);

// The number of CryptoAPI provider, hash and key handles open now, for leak
// checks.
NBK_PLATFORM_API DWORD NbkCryptOpenHandleCount(void);
// The 64-byte blocks MD4, MD5 and SHA-1 hashes have compressed in this
// process so far: the work of hashing, whatever the bytes were.
NBK_PLATFORM_API unsigned long long NbkCryptCompressedBlockCount(void);
// The number of registry key handles open now.
NBK_PLATFORM_API DWORD NbkRegOpenHandleCount(void);
