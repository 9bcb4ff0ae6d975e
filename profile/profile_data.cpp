/*
 * Builds the default profile by clearing the whole record first, so whatever is not set afterwards
 * starts off or empty.
 */
#include "profile/profile_data.h"

#include <cstring>

void SetProfileDefaults(ProfileData* record) {
    if (record == nullptr) return;
    std::memset(record, 0, sizeof(*record));
    record->Version = PROFILE_VERSION;
    lstrcpynW(record->InnerMethod, TEXT("PAP"), TEXT_FIELD_CHARS);
    record->UseAlternateIdentity = 1;
    record->UseAnonymousIdentity = 1;
    record->VerifyServerCertificate = 1;
    record->PromptUser = 1;
}

