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

DWORD BoundedTextLength(const WCHAR* text, DWORD limit) {
    DWORD length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

bool TextFieldEquals(const WCHAR* field, const WCHAR* text) {
    DWORD i = 0;
    for (; i < TEXT_FIELD_CHARS && text[i] != 0; ++i)
        if (field[i] != text[i]) return false;
    return i < TEXT_FIELD_CHARS && field[i] == 0;
}
