// What a person is told when the device's registry store cannot be used:
// the fault named as itself, with what to do about it.
#pragma once

#include <string>

#include "platform/reg_file.h"
#include "platform/win32.h"

// ERROR_SUCCESS and ERROR_FILE_NOT_FOUND are answers of a working store;
// every other code of a registry call is a fault of the store.
bool IsStoreFault(LONG code);

// One sentence or two for the fault `code`, naming the store's file.
std::string StoreFaultText(LONG code);

// While it lives, every registry read of this process sees one snapshot:
// a profile's record, trusted CAs and credentials are read as one writer
// left them, never half from one and half from another. A write ends it.
class ProfileReadSnapshot {
public:
    ProfileReadSnapshot() { NbkRegBeginSnapshot(); }
    ~ProfileReadSnapshot() { NbkRegEndSnapshot(); }
    ProfileReadSnapshot(const ProfileReadSnapshot&) = delete;
    ProfileReadSnapshot& operator=(const ProfileReadSnapshot&) = delete;
};

// Checks that the profiles can be read: ERROR_SUCCESS (also when there are
// none yet), or the store's fault.
LONG CheckProfileStore();
