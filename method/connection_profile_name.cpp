/*
 * Puts the default name in place first and replaces it only once the stored name has passed every
 * check, so each early return leaves a usable result.
 */
#include "method/connection_profile_name.h"

#include "profile/profile_store.h"
#include "base/byte_reader.h"

void ProfileNameFromConnectionData(const BYTE* connectionData, DWORD size, WCHAR* name) {
    lstrcpyW(name, DEFAULT_PROFILE_NAME);
    if (connectionData == nullptr || size != sizeof(ConnectionData)) return;
    ByteReader reader = MakeByteReader(connectionData, size);
    WCHAR stored[TEXT_FIELD_CHARS];
    if (!SkipBytes(&reader, offsetof(ConnectionData, ProfileName)) || !CopyBytes(&reader, sizeof(stored), (BYTE*)stored))
        return;
    // A stored field without a terminator is cut here, which bounds the scan and the copy below.
    stored[TEXT_FIELD_CHARS - 1] = 0;
    if (stored[0] == 0) return;
    for (DWORD i = 0; stored[i] != 0; ++i)
        if (stored[i] == '\\') return;
    lstrcpyW(name, stored);
}
