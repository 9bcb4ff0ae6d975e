// CryptoAPI declarations of the stand-in.
#pragma once

#include "platform/sdk/types.h"

typedef unsigned int ALG_ID;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
