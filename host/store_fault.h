// What a person is told when the device's registry store cannot be used:
// the fault named as itself, with what to do about it.
#pragma once

#include <string>

#include "platform/win32.h"

// ERROR_SUCCESS and ERROR_FILE_NOT_FOUND are answers of a working store;
// every other code of a registry call is a fault of the store.
bool IsStoreFault(LONG code);

// One sentence or two for the fault `code`, naming the store's file.
std::string StoreFaultText(LONG code);

// Checks that the profiles can be read: ERROR_SUCCESS (also when there are
// none yet), or the store's fault.
LONG CheckProfileStore();
