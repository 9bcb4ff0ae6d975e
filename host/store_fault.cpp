#include "host/store_fault.h"

#include "host/error_code_text.h"
#include "platform/device.h"
#include "profile/profile_store.h"

bool IsStoreFault(LONG code) { return code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND; }

std::string StoreFaultText(LONG code) {
    std::string file = std::string(NbkGetDeviceRoot()) + "/registry.db";
    switch (code) {
        case ERROR_REGISTRY_CORRUPT:
            return "the registry store " + file +
                   " is damaged (1015): restore it from a backup, or move it aside and import the profiles again "
                   "from a file written earlier with 'nimbrook reg export' ('sqlite3 " + file +
                   " .recover' may rescue what is left)";
        case ERROR_ACCESS_DENIED:
            return "the registry store " + file + " may not be changed by this user (5): it can be read, not written";
        case ERROR_DISK_FULL:
            return "the device is full (112): nothing was written to " + file + "; free some space and try again";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "not enough memory to use the registry store (8)";
        default:
            return "the registry store " + file + " cannot be opened, read or written (" + ErrorCodeText((uint32_t)code) +
                   "): check that the file and its folder exist and may be read and written";
    }
}

LONG CheckProfileStore() {
    HKEY key = nullptr;
    LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH, 0, KEY_READ, &key);
    // The open itself is the whole test: no value is read, and the handle is closed at once.
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
    // A missing key means that no profiles exist yet, so it passes as success.
    return opened == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : opened;
}
