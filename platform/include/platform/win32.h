// The product's only door to the device platform. On a Win32 build the SDK's
// own headers answer; elsewhere our stand-in's declarations, which keep the
// real names, signatures, layouts and values.
#pragma once

#ifdef _WIN32
// CERT_CHAIN_PARA with the fields of the device's record, which the SDK
// hides by default.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>
#include <commctrl.h>
#include <raseapif.h>
#include <raserror.h>
#include "platform/win32_shim.h"
#else
#include "platform/sdk/types.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "platform/sdk/registry.h"
#include "platform/sdk/crypt.h"
#include "platform/sdk/cert.h"
#include "platform/sdk/window.h"
#include "platform/sdk/raseap.h"
#endif
