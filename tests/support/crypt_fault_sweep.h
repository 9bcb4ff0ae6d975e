// Makes each CryptoAPI call (and each LocalAlloc) of an operation fail in
// turn, one run per call, so every failure path of the operation is taken.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/hooks.h"
#include "platform/win32.h"

namespace nbk_test {

// Calls that report a failure the caller must act on; the clean-up calls
// (CryptDestroyHash, CryptDestroyKey, CryptReleaseContext) are not among them.
inline const char* const kFailingCryptCalls[] = {
    "CryptAcquireContextW", "CryptGenRandom",     "CryptCreateHash", "CryptDuplicateHash", "CryptHashData",
    "CryptGetHashParam",    "CryptGenKey",        "CryptExportKey",  "CryptImportKey",     "CryptGetKeyParam",
    "CryptSetKeyParam",     "CryptGetProvParam",  "CryptEncrypt",    "CryptDecrypt",       "CryptGetUserKey",
    "LocalAlloc",
};

// Failures the exchange key pair's first use recovers from: its container
// cannot be opened (a pair for the process is made instead), or the pair the
// container kept cannot be read (a new one replaces it).
inline bool RecoverableAtFirstKeyUse(const char* call) {
    const std::string name = call;
    return name == "CryptAcquireContextW" || name == "CryptGetUserKey" || name == "CryptExportKey" ||
           name == "LocalAlloc";
}

// `operation` returns its error code; `check` is called after every run in
// which the injected failure was reached, with that run's code. Returns the
// number of runs in which a failure was injected.
inline int SweepCryptFailures(const std::function<DWORD()>& operation,
                              const std::function<void(const char* call, DWORD skip, DWORD result)>& check,
                              DWORD maxCallsPerApi = 2000) {
    int injected = 0;
    for (const char* call : kFailingCryptCalls) {
        for (DWORD skip = 0; skip < maxCallsPerApi; ++skip) {
            NbkClearFaults();
            NbkFailNext(call, (DWORD)NTE_FAIL, skip);
            DWORD result = operation();
            // A fault still armed means the operation made no more such calls.
            bool reached = true;
            DWORD ignored = 0;
            for (DWORD i = 0; i <= skip; ++i) {
                if (NbkShouldFail(call, &ignored)) {
                    reached = false;
                    break;
                }
            }
            NbkClearFaults();
            if (!reached) break;
            ++injected;
            check(call, skip, result);
        }
    }
    return injected;
}

// The code an operation of the module gives for a failure of `call`.
inline DWORD ExpectedCodeFor(const char* call) {
    return std::string(call) == "LocalAlloc" ? (DWORD)ERROR_NOT_ENOUGH_MEMORY : (DWORD)ERROR_ENCRYPTION_FAILED;
}

}  // namespace nbk_test
