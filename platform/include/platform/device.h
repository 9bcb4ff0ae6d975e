// Controls of the stand-in that no device has: the device root under which
// device paths live. Used by hosts, tests and the stand-in itself; the product
// never includes this header.
#pragma once

#include <cstddef>

#include "platform/sdk/types.h"

// The device root is NBK_DEVICE_ROOT when set, else
// $XDG_DATA_HOME/nimbrook/device (or ~/.local/share/nimbrook/device). A root
// set here wins over both; call it before any other platform operation.
NBK_PLATFORM_API void NbkSetDeviceRoot(const char* hostDirectory);
NBK_PLATFORM_API const char* NbkGetDeviceRoot(void);
// Whether the device root is there already; unlike NbkGetDeviceRoot, which
// makes it, this changes nothing.
NBK_PLATFORM_API BOOL NbkDeviceRootExists(void);

// Maps a device path such as \Windows\x.dll to a host path below the device
// root. Refuses (returns FALSE) a path that would leave the root.
NBK_PLATFORM_API BOOL NbkDevicePathToHost(LPCWSTR devicePath, char* hostPath, size_t hostPathSize);
