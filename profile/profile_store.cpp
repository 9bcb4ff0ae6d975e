#include "profile/profile_store.h"

#include <cstring>

#include "base/secret_memory.h"
#include "profile/stored_value_scrambler.h"
#include "base/byte_reader.h"

namespace {

constexpr DWORD TEXT_FIELD_BYTES = TEXT_FIELD_CHARS * sizeof(WCHAR);
constexpr DWORD MAX_REGISTRATION_TEXT = 253;
// wsprintfW writes at most this many characters.
constexpr int KEY_PATH_CHARS = 1024;
constexpr int VALUE_NAME_CHARS = 32;

#define DATA_VALUE TEXT("Data")
#define CONFIG_DATA_VALUE TEXT("ConfigData")
#define ROOT_CA_KEY TEXT("RootCACert")

// Every block read from or scrambled for the registry is a SecretBuffer,
// wiped on release: some of them hold a password.
struct OpenKey {
    HKEY Handle = nullptr;
    OpenKey() = default;
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    ~OpenKey() {
        if (Handle != nullptr) RegCloseKey(Handle);
    }
};

// A profile's key path: "R\name" followed by `suffix` when there is one. A
// name that is not a text of the record's size makes no path.
bool ProfileKeyPath(WCHAR* path, LPCWSTR name, LPCWSTR suffix) {
    if (name == nullptr || lstrlenW(name) >= (int)TEXT_FIELD_CHARS) return false;
    if (suffix == nullptr) wsprintfW(path, TEXT("%s\\%s"), PROFILES_KEY_PATH, name);
    else wsprintfW(path, TEXT("%s\\%s\\%s"), PROFILES_KEY_PATH, name, suffix);
    return true;
}

bool InnerMethodKeyPath(WCHAR* path, LPCWSTR profileName, DWORD eapType) {
    if (profileName == nullptr || lstrlenW(profileName) >= (int)TEXT_FIELD_CHARS) return false;
    wsprintfW(path, TEXT("%s\\%s\\%ld"), PROFILES_KEY_PATH, profileName, (LONG)eapType);
    return true;
}

// Profile keys are two levels deep; anything deeper than this is not ours.
constexpr int MAX_DELETE_DEPTH = 8;

// Deletes a key with its subkeys, deepest first: desktop Windows'
// RegDeleteKeyW refuses a key that still has subkeys (the device's removes
// them). Returns the result of deleting the key itself.
DWORD DeleteKeyTree(HKEY hive, LPCWSTR path, int depth) {
    HKEY key = nullptr;
    if (depth < MAX_DELETE_DEPTH && RegOpenKeyExW(hive, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        WCHAR subkey[KEY_PATH_CHARS];
        int pathLength = lstrlenW(path);
        for (;;) {
            // Always the first subkey: the one before it is gone.
            DWORD nameChars = KEY_PATH_CHARS - pathLength - 1;
            if (nameChars < 2) break;
            lstrcpyW(subkey, path);
            subkey[pathLength] = TEXT('\\');
            if (RegEnumKeyExW(key, 0, subkey + pathLength + 1, &nameChars, nullptr, nullptr, nullptr, nullptr) !=
                    ERROR_SUCCESS ||
                DeleteKeyTree(hive, subkey, depth + 1) != ERROR_SUCCESS) {
                break;
            }
        }
        RegCloseKey(key);
    }
    return (DWORD)RegDeleteKeyW(hive, path);
}

void CertificateValueName(WCHAR* name, DWORD number) { wsprintfW(name, TEXT("Certificate.%ld"), (LONG)number); }

DWORD ScrambleStored(const BYTE* input, DWORD length, SecretBuffer* result) {
    DWORD status = ScrambleBytes(input, length, StoredValueKey(), STORED_VALUE_KEY_LENGTH, &result->Data);
    if (status == ERROR_SUCCESS) result->Size = length;
    return status;
}

// Copies a stored value of at most one text field's size into a field that
// was cleared before; the field's last character always ends the text.
void CopyIntoTextField(const BYTE* data, DWORD size, WCHAR* field) {
    ByteReader reader = MakeByteReader(data, size);
    if (size > TEXT_FIELD_BYTES || !CopyBytes(&reader, size, (BYTE*)field)) return;
    field[TEXT_FIELD_CHARS - 1] = 0;
}

void TerminateTextFields(ProfileData* record) {
    WCHAR* fields[] = {record->UserName,          record->UserPassword, record->UserDomain, record->InnerMethod,
                       record->AlternateIdentity, record->ServerName,   record->ProfileName};
    for (WCHAR* field : fields) field[TEXT_FIELD_CHARS - 1] = 0;
}

void ClearCredentials(ProfileData* record) {
    WipeMemory(record->UserName, sizeof(record->UserName));
    WipeMemory(record->UserPassword, sizeof(record->UserPassword));
    WipeMemory(record->UserDomain, sizeof(record->UserDomain));
}

// A value that is of use only up to `limit` bytes, read in one query:
// ERROR_MORE_DATA for a larger one (nothing of it is kept), ERROR_CANTOPEN
// when it cannot be read.
DWORD ReadValueUpTo(HKEY key, LPCWSTR name, DWORD limit, SecretBuffer* value) {
    BYTE* block = (BYTE*)LocalAlloc(LMEM_FIXED, limit);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD received = limit;
    LONG result = RegQueryValueExW(key, name, nullptr, nullptr, block, &received);
    if (result != ERROR_SUCCESS) {
        WipeAndFree(block, limit);  // a short buffer's contents are undefined
        return result == ERROR_MORE_DATA ? ERROR_MORE_DATA : ERROR_CANTOPEN;
    }
    value->Adopt(block, received);
    return ERROR_SUCCESS;
}

// Steps of LoadProfile: the machine-wide record.
DWORD ReadProfileRecord(HKEY key, ProfileData* record) {
    SecretBuffer stored;
    DWORD result = ReadValueUpTo(key, DATA_VALUE, sizeof(ProfileData), &stored);
    if (result == ERROR_MORE_DATA) return ERROR_NOT_ENOUGH_MEMORY;
    if (result != ERROR_SUCCESS) return result;
    if (stored.Size != sizeof(ProfileData)) return ERROR_NOT_ENOUGH_MEMORY;
    SecretBuffer clear;
    if (ScrambleStored(stored.Data, stored.Size, &clear) != ERROR_SUCCESS) return ERROR_NOT_ENOUGH_MEMORY;
    ByteReader reader = MakeByteReader(clear.Data, clear.Size);
    if (!CopyBytes(&reader, sizeof(ProfileData), (BYTE*)record)) return ERROR_NOT_ENOUGH_MEMORY;
    if (record->Version != PROFILE_VERSION) {
        std::memset(record, 0, sizeof(*record));
        return ERROR_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
}

// Steps of LoadProfile: the trusted CA list of an open RootCACert key. The
// record has room for MAX_TRUSTED_CAS entries; values beyond them are
// ignored, and a value that is not one hash long is skipped.
DWORD ReadTrustedCas(HKEY key, ProfileData* record) {
    record->TrustedCaCount = 0;
    DWORD result = ERROR_SUCCESS;
    for (DWORD number = 0; record->TrustedCaCount < MAX_TRUSTED_CAS; ++number) {
        WCHAR valueName[VALUE_NAME_CHARS];
        CertificateValueName(valueName, number);
        SecretBuffer stored;
        DWORD read = ReadValueUpTo(key, valueName, TRUSTED_CA_HASH_SIZE, &stored);
        if (read != ERROR_SUCCESS && read != ERROR_MORE_DATA) break;
        if (stored.Size != TRUSTED_CA_HASH_SIZE) continue;
        SecretBuffer clear;
        result = ScrambleStored(stored.Data, stored.Size, &clear);
        if (result != ERROR_SUCCESS) continue;
        ByteReader reader = MakeByteReader(clear.Data, clear.Size);
        if (CopyBytes(&reader, TRUSTED_CA_HASH_SIZE, record->TrustedCaHashes[record->TrustedCaCount])) {
            ++record->TrustedCaCount;
        }
    }
    return result;
}

// Steps of LoadProfile: the per-user credentials. Each value is taken only at
// a size that fits; the others load whatever one of them does.
void ReadCredentials(LPCWSTR profile, ProfileData* record) {
    WCHAR path[KEY_PATH_CHARS];
    OpenKey key;
    if (!ProfileKeyPath(path, profile, TEXT("Credentials")) ||
        RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key.Handle) != ERROR_SUCCESS) {
        return;
    }
    {
        SecretBuffer value;
        if (ReadValueUpTo(key.Handle, TEXT("PromptUser"), 1, &value) == ERROR_SUCCESS && value.Size == 1) {
            record->PromptUser = value.Data[0];
        }
    }
    {
        SecretBuffer value;
        if (ReadValueUpTo(key.Handle, TEXT("UserName"), TEXT_FIELD_BYTES, &value) == ERROR_SUCCESS) {
            CopyIntoTextField(value.Data, value.Size, record->UserName);
        }
    }
    {
        SecretBuffer value;
        SecretBuffer clear;
        if (ReadValueUpTo(key.Handle, TEXT("UserPassword"), TEXT_FIELD_BYTES, &value) == ERROR_SUCCESS &&
            ScrambleStored(value.Data, value.Size, &clear) == ERROR_SUCCESS) {
            CopyIntoTextField(clear.Data, clear.Size, record->UserPassword);
        }
    }
    {
        SecretBuffer value;
        if (ReadValueUpTo(key.Handle, TEXT("UserDomain"), TEXT_FIELD_BYTES, &value) == ERROR_SUCCESS) {
            CopyIntoTextField(value.Data, value.Size, record->UserDomain);
        }
    }
}

// A registration text: 1 to 253 characters. *readResult is the read's own
// outcome; the return is 8 for a text that was read but is empty or too long.
DWORD ReadRegistrationText(HKEY key, LPCWSTR name, WCHAR* field, DWORD* readResult) {
    SecretBuffer value;
    *readResult = ReadRegistryValue(key, name, &value.Data, &value.Size);
    if (*readResult != ERROR_SUCCESS) return *readResult;
    WCHAR text[TEXT_FIELD_CHARS + 1] = {};
    DWORD copied = value.Size < TEXT_FIELD_BYTES ? value.Size : TEXT_FIELD_BYTES;
    ByteReader reader = MakeByteReader(value.Data, value.Size);
    if (!CopyBytes(&reader, copied, (BYTE*)text)) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD length = BoundedTextLength(text);
    if (length == 0 || length > MAX_REGISTRATION_TEXT) return ERROR_NOT_ENOUGH_MEMORY;
    for (DWORD i = 0; i < length; ++i) field[i] = text[i];
    field[length] = 0;
    return ERROR_SUCCESS;
}

void ReadInnerConfigData(DWORD eapType, LPCWSTR profileName, InnerEapConfig* config) {
    WCHAR path[KEY_PATH_CHARS];
    OpenKey key;
    DWORD disposition = 0;
    if (!InnerMethodKeyPath(path, profileName, eapType) ||
        OpenOrCreateKey(HKEY_LOCAL_MACHINE, path, &key.Handle, &disposition) != ERROR_SUCCESS ||
        disposition == REG_CREATED_NEW_KEY) {
        return;
    }
    SecretBuffer value;
    if (ReadRegistryValue(key.Handle, CONFIG_DATA_VALUE, &value.Data, &value.Size) != ERROR_SUCCESS ||
        value.Size > INNER_CONFIG_DATA_MAX_READ) {
        return;
    }
    ByteReader reader = MakeByteReader(value.Data, value.Size);
    if (CopyBytes(&reader, value.Size, config->ConfigData)) config->ConfigDataSize = value.Size;
}

}  // namespace

DWORD OpenOrCreateKey(HKEY hive, LPCWSTR path, HKEY* key, DWORD* disposition) {
    if (key != nullptr) *key = nullptr;
    if (disposition != nullptr) *disposition = 0;
    if (key == nullptr) return ERROR_CANTOPEN;
    DWORD made = 0;
    if (RegCreateKeyExW(hive, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                        nullptr, key, &made) != ERROR_SUCCESS) {
        *key = nullptr;
        return ERROR_CANTOPEN;
    }
    if (disposition != nullptr) *disposition = made;
    return ERROR_SUCCESS;
}

DWORD ReadDwordValue(HKEY key, LPCWSTR name, DWORD* value) {
    if (value == nullptr) return ERROR_CANTOPEN;
    *value = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, nullptr, (LPBYTE)&data, &size) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    *value = data;
    return ERROR_SUCCESS;
}

DWORD ReadRegistryValue(HKEY key, LPCWSTR name, BYTE** buffer, DWORD* size) {
    if (buffer != nullptr) *buffer = nullptr;
    if (size != nullptr) *size = 0;
    if (buffer == nullptr || size == nullptr) return ERROR_CANTOPEN;
    DWORD needed = 0;
    if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &needed) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    BYTE* block = (BYTE*)LocalAlloc(LMEM_FIXED, needed);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD received = needed;
    if (RegQueryValueExW(key, name, nullptr, nullptr, block, &received) != ERROR_SUCCESS) {
        WipeAndFree(block, needed);
        return ERROR_CANTOPEN;
    }
    *buffer = block;
    *size = received;
    return ERROR_SUCCESS;
}

bool SameProfileName(LPCWSTR a, LPCWSTR b) {
    return a != nullptr && b != nullptr && lstrlenW(a) == lstrlenW(b) && lstrcmpiW(a, b) == 0;
}

DWORD CreateProfileKey(LPCWSTR name) {
    WCHAR path[KEY_PATH_CHARS];
    if (!ProfileKeyPath(path, name, nullptr)) return ERROR_CANTOPEN;
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (OpenOrCreateKey(HKEY_LOCAL_MACHINE, path, &key, &disposition) != ERROR_SUCCESS) return ERROR_CANTOPEN;
    RegCloseKey(key);
    return disposition == REG_CREATED_NEW_KEY ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

DWORD DeleteProfile(LPCWSTR name) {
    WCHAR path[KEY_PATH_CHARS];
    // Never falls back to another profile: a missing name deletes nothing.
    if (!ProfileKeyPath(path, name, nullptr)) return ERROR_INVALID_PARAMETER;
    // The user's part holds the credentials; nothing of it may outlive the
    // profile, whether the machine part goes or not.
    DeleteKeyTree(HKEY_CURRENT_USER, path, 0);
    return DeleteKeyTree(HKEY_LOCAL_MACHINE, path, 0);
}

DWORD LoadProfile(LPCWSTR name, HANDLE token, ProfileData* record) {
    (void)token;
    if (record == nullptr) return ERROR_SUCCESS;
    LPCWSTR profile = name != nullptr ? name : DEFAULT_PROFILE_NAME;
    DWORD result = ERROR_CANTOPEN;
    // The record and the CA list come through one open of the profile's key.
    WCHAR path[KEY_PATH_CHARS];
    OpenKey key;
    if (ProfileKeyPath(path, profile, nullptr) &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key.Handle) == ERROR_SUCCESS) {
        result = ReadProfileRecord(key.Handle, record);
    }
    if (result != ERROR_SUCCESS) {
        SetProfileDefaults(record);
    } else {
        TerminateTextFields(record);
        record->TrustedCaCount = 0;
        std::memset(record->TrustedCaHashes, 0, sizeof(record->TrustedCaHashes));
        record->PromptUser = 1;
        ClearCredentials(record);
        OpenKey cas;
        if (RegOpenKeyExW(key.Handle, ROOT_CA_KEY, 0, KEY_READ, &cas.Handle) == ERROR_SUCCESS) {
            ReadTrustedCas(cas.Handle, record);
        }
        ReadCredentials(profile, record);
    }
    std::memset(record->ProfileName, 0, sizeof(record->ProfileName));
    lstrcpynW(record->ProfileName, profile, TEXT_FIELD_CHARS);
    return ERROR_SUCCESS;
}

DWORD LoadTrustedCaList(LPCWSTR name, ProfileData* record) {
    if (record == nullptr) return ERROR_SUCCESS;
    record->TrustedCaCount = 0;
    WCHAR path[KEY_PATH_CHARS];
    OpenKey key;
    if (!ProfileKeyPath(path, name != nullptr ? name : DEFAULT_PROFILE_NAME, ROOT_CA_KEY) ||
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key.Handle) != ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    return ReadTrustedCas(key.Handle, record);
}

DWORD SaveTrustedCaList(LPCWSTR name, const ProfileData* record) {
    WCHAR path[KEY_PATH_CHARS];
    OpenKey key;
    DWORD disposition = 0;
    if (record == nullptr || !ProfileKeyPath(path, name, ROOT_CA_KEY) ||
        OpenOrCreateKey(HKEY_LOCAL_MACHINE, path, &key.Handle, &disposition) != ERROR_SUCCESS) {
        return ERROR_CANTOPEN;
    }
    WCHAR valueName[VALUE_NAME_CHARS];
    for (DWORD number = 0;; ++number) {
        CertificateValueName(valueName, number);
        if (RegDeleteValueW(key.Handle, valueName) != ERROR_SUCCESS) break;
    }
    DWORD count = record->TrustedCaCount < MAX_TRUSTED_CAS ? record->TrustedCaCount : MAX_TRUSTED_CAS;
    // A failed entry leaves a gap that ends the list when it is loaded, so
    // the failure is reported even when later entries were written.
    DWORD result = ERROR_SUCCESS;
    for (DWORD i = 0; i < count; ++i) {
        SecretBuffer scrambled;
        DWORD entry = ScrambleStored(record->TrustedCaHashes[i], TRUSTED_CA_HASH_SIZE, &scrambled);
        if (entry == ERROR_SUCCESS) {
            CertificateValueName(valueName, i);
            if (RegSetValueExW(key.Handle, valueName, 0, REG_BINARY, scrambled.Data, TRUSTED_CA_HASH_SIZE) !=
                ERROR_SUCCESS) {
                entry = ERROR_CANTOPEN;
            }
        }
        if (entry != ERROR_SUCCESS) result = entry;
    }
    // The loader stops at the first missing number. A value left behind past
    // the new end (the deletions above stopped early) must not extend the list.
    CertificateValueName(valueName, count);
    LONG stale = RegDeleteValueW(key.Handle, valueName);
    if (stale != ERROR_SUCCESS && stale != ERROR_FILE_NOT_FOUND) result = ERROR_CANTOPEN;
    return result;
}

DWORD SaveProfile(LPCWSTR name, HANDLE token, const ProfileData* record) {
    (void)token;
    WCHAR path[KEY_PATH_CHARS];
    if (record == nullptr || !ProfileKeyPath(path, name, nullptr)) return ERROR_INVALID_PARAMETER;

    // The stored record never carries the credentials or the CA list: they
    // live in values of their own.
    ProfileData working = *record;
    working.TrustedCaCount = 0;
    std::memset(working.TrustedCaHashes, 0, sizeof(working.TrustedCaHashes));
    ClearCredentials(&working);

    DWORD machine = ERROR_SUCCESS;
    DWORD recordResult = ERROR_SUCCESS;
    {
        OpenKey key;
        DWORD disposition = 0;
        if (OpenOrCreateKey(HKEY_LOCAL_MACHINE, path, &key.Handle, &disposition) != ERROR_SUCCESS) {
            machine = ERROR_CANTOPEN;
        } else {
            SecretBuffer scrambled;
            recordResult = ScrambleStored((const BYTE*)&working, sizeof(working), &scrambled);
            if (recordResult == ERROR_SUCCESS &&
                RegSetValueExW(key.Handle, DATA_VALUE, 0, REG_BINARY, scrambled.Data, sizeof(working)) !=
                    ERROR_SUCCESS) {
                recordResult = ERROR_CANTOPEN;
            }
        }
    }
    if (machine == ERROR_SUCCESS) machine = SaveTrustedCaList(name, record);
    if (machine == ERROR_SUCCESS) machine = recordResult;
    WipeMemory(&working, sizeof(working));

    OpenKey credentials;
    DWORD disposition = 0;
    if (!ProfileKeyPath(path, name, TEXT("Credentials")) ||
        OpenOrCreateKey(HKEY_CURRENT_USER, path, &credentials.Handle, &disposition) != ERROR_SUCCESS) {
        return machine != ERROR_SUCCESS ? machine : ERROR_CANTOPEN;
    }
    SecretBuffer password;
    if (ScrambleStored((const BYTE*)record->UserPassword, TEXT_FIELD_BYTES, &password) != ERROR_SUCCESS) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    BYTE promptUser = (BYTE)record->PromptUser;
    LONG results[] = {
        RegSetValueExW(credentials.Handle, TEXT("PromptUser"), 0, REG_BINARY, &promptUser, 1),
        RegSetValueExW(credentials.Handle, TEXT("UserName"), 0, REG_EXPAND_SZ, (const BYTE*)record->UserName,
                       TEXT_FIELD_BYTES),
        RegSetValueExW(credentials.Handle, TEXT("UserPassword"), 0, REG_BINARY, password.Data, TEXT_FIELD_BYTES),
        RegSetValueExW(credentials.Handle, TEXT("UserDomain"), 0, REG_EXPAND_SZ, (const BYTE*)record->UserDomain,
                       TEXT_FIELD_BYTES),
    };
    for (LONG result : results) {
        if (result != ERROR_SUCCESS) return ERROR_CANTOPEN;
    }
    return machine;
}

DWORD ReadInnerEapConfig(DWORD eapType, LPCWSTR profileName, InnerEapConfig* config) {
    if (config == nullptr) return ERROR_CANTOPEN;
    std::memset(config, 0, sizeof(*config));
    config->EapType = eapType;
    WCHAR path[KEY_PATH_CHARS];
    wsprintfW(path, TEXT("%s\\%ld"), EAP_EXTENSION_KEY_PATH, (LONG)eapType);
    OpenKey registration;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &registration.Handle) != ERROR_SUCCESS) {
        return ERROR_CANTOPEN;
    }
    struct RegistrationText {
        LPCWSTR Name;
        WCHAR* Field;
        bool Required;
    };
    const RegistrationText texts[] = {
        {TEXT("FriendlyName"), config->FriendlyName, true},
        {TEXT("ConfigUiPath"), config->ConfigUiPath, false},
        {TEXT("IdentityPath"), config->IdentityPath, false},
        {TEXT("InteractiveUIPath"), config->InteractiveUIPath, false},
        {TEXT("Path"), config->Path, true},
    };
    DWORD result = ERROR_SUCCESS;
    for (const RegistrationText& text : texts) {
        DWORD readResult = ERROR_SUCCESS;
        DWORD status = ReadRegistrationText(registration.Handle, text.Name, text.Field, &readResult);
        if (status == ERROR_SUCCESS || (readResult != ERROR_SUCCESS && !text.Required)) continue;
        result = status;
        break;
    }
    ReadDwordValue(registration.Handle, TEXT("InvokeUsernameDialog"), &config->InvokeUsernameDialog);
    ReadDwordValue(registration.Handle, TEXT("InvokePasswordDialog"), &config->InvokePasswordDialog);
    if (result != ERROR_SUCCESS) return result;
    ReadInnerConfigData(eapType, profileName != nullptr ? profileName : DEFAULT_PROFILE_NAME, config);
    return ERROR_SUCCESS;
}

void SaveInnerEapConfigData(DWORD eapType, LPCWSTR profileName, const InnerEapConfig* config) {
    if (config == nullptr || config->ConfigDataSize > INNER_CONFIG_DATA_CAPACITY) return;
    WCHAR path[KEY_PATH_CHARS];
    OpenKey key;
    DWORD disposition = 0;
    if (!InnerMethodKeyPath(path, profileName != nullptr ? profileName : DEFAULT_PROFILE_NAME, eapType) ||
        OpenOrCreateKey(HKEY_LOCAL_MACHINE, path, &key.Handle, &disposition) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExW(key.Handle, CONFIG_DATA_VALUE, 0, REG_BINARY, config->ConfigData, config->ConfigDataSize);
}
