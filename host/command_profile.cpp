// nimbrook profile: profiles created, listed, shown, changed and deleted
// through the module's own profile store, so what is stored is exactly what
// the module reads.
#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/certificate_text.h"
#include "host/commands.h"
#include "host/digests.h"
#include "host/store_fault.h"
#include "host/wide_text.h"
#include "platform/cert_reader.h"
#include "platform/reg_file.h"
#include "platform/win32.h"
#include "profile/profile_store.h"

namespace {

// The kind decides how the bytes at a setting's offset are used: switches and numbers as a DWORD,
// text as an array of TEXT_FIELD_CHARS characters.
enum SettingKind { SETTING_SWITCH, SETTING_TEXT, SETTING_NUMBER };

// One row serves the option parser, the show output and the help text, so a new row appears in all
// three. The compiler does not check that the field at Offset has the type Kind implies; a wrong
// pair would overwrite neighbouring fields.
struct Setting {
    const char* Option;
    const char* Label;
    size_t Offset;
    SettingKind Kind;
};

// Every ProfileData setting a person may change; credentials and trusted CAs
// have options of their own.
const Setting SETTINGS[] = {
    {"--user-name", "user name", offsetof(ProfileData, UserName), SETTING_TEXT},
    {"--domain", "domain", offsetof(ProfileData, UserDomain), SETTING_TEXT},
    {"--inner-method", "inner method", offsetof(ProfileData, InnerMethod), SETTING_TEXT},
    {"--inner-eap-type", "inner EAP type", offsetof(ProfileData, InnerEapType), SETTING_NUMBER},
    {"--use-alternate-identity", "use alternate identity", offsetof(ProfileData, UseAlternateIdentity), SETTING_SWITCH},
    {"--use-anonymous-identity", "use anonymous identity", offsetof(ProfileData, UseAnonymousIdentity), SETTING_SWITCH},
    {"--alternate-identity", "alternate identity", offsetof(ProfileData, AlternateIdentity), SETTING_TEXT},
    {"--verify-server-certificate", "verify server certificate", offsetof(ProfileData, VerifyServerCertificate),
     SETTING_SWITCH},
    {"--verify-server-name", "verify server name", offsetof(ProfileData, VerifyServerName), SETTING_SWITCH},
    {"--server-name", "server name", offsetof(ProfileData, ServerName), SETTING_TEXT},
    {"--verify-installed-server-certificate", "verify installed server certificate",
     offsetof(ProfileData, VerifyInstalledServerCertificate), SETTING_SWITCH},
    {"--verify-server-key-usage", "verify server key usage", offsetof(ProfileData, VerifyServerKeyUsage),
     SETTING_SWITCH},
    {"--prompt-unknown-server", "prompt about unknown server", offsetof(ProfileData, PromptUnknownServer),
     SETTING_SWITCH},
    {"--prompt-user", "prompt for credentials", offsetof(ProfileData, PromptUser), SETTING_SWITCH},
    {"--allow-session-resumption", "allow session resumption", offsetof(ProfileData, AllowSessionResumption),
     SETTING_SWITCH},
};

// For SETTING_SWITCH and SETTING_NUMBER rows only.
DWORD* DwordField(ProfileData* profile, const Setting& setting) {
    return reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(profile) + setting.Offset);
}

// For SETTING_TEXT rows only. The result points into the profile and lives as long as it does.
WCHAR* TextField(ProfileData* profile, const Setting& setting) {
    return reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(profile) + setting.Offset);
}

// The field must have room for TEXT_FIELD_CHARS characters. It is left untouched when the text is
// refused; an empty text is accepted and clears it.
bool SetText(WCHAR* field, const std::string& text, std::string* error) {
    std::u16string wide = Utf8ToWide(text);
    // An empty result from a text that was not empty is how a failed conversion shows.
    if (!text.empty() && wide.empty()) return *error = "text is not valid UTF-8", false;
    // One place stays free for the terminating zero, so 255 units fit and 256 do not. The count is
    // in UTF-16 units, so a character outside the basic plane takes two.
    if (wide.size() >= TEXT_FIELD_CHARS) return *error = "text longer than 255 characters", false;
    // Clearing the whole field supplies the terminator and removes the tail of a longer old value,
    // which matters when the field is the password.
    std::memset(field, 0, TEXT_FIELD_CHARS * sizeof(WCHAR));
    std::memcpy(field, wide.data(), wide.size() * sizeof(WCHAR));
    return true;
}

// A profile name is one registry key name: no separators, no empty name.
bool ValidProfileName(const std::string& name, std::u16string* wide) {
    *wide = Utf8ToWide(name);
    if (wide->empty() || wide->size() >= TEXT_FIELD_CHARS) return false;
    // A backslash would turn the name into a path: "a\b" would mean a key b below a.
    for (char16_t c : *wide)
        if (c == u'\\' || c < 0x20) return false;
    return true;
}

// Returns the exit code so that a caller can report and leave in one statement.
int StoreFailed(const std::string& action, LONG code) {
    std::fprintf(stderr, "nimbrook profile %s: %s\n", action.c_str(), StoreFaultText(code).c_str());
    return EXIT_FAILED;
}

// SHA-1 of every certificate's encoding in a PEM or DER file.
bool CertificateHashes(const std::string& path, std::vector<std::vector<uint8_t>>* hashes, std::string* error) {
    if (!UsableInputFile(path, 1 << 20, "a certificate file", error)) return false;
    std::string bytes;
    if (!ReadCertificateFile(path, &bytes)) return *error = "cannot read " + path, false;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the list to
    // fill reaches it through the context argument, which is hashes in the call below.
    auto keep = [](void* context, const BYTE* der, DWORD length) {
        std::array<uint8_t, 20> hash = Sha1Of(der, length);
        static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(hash.begin(), hash.end());
    };
    // Nothing is kept when the file holds no certificate.
    if (NbkCertForEachEncoded(reinterpret_cast<const BYTE*>(bytes.data()), (DWORD)bytes.size(), keep, hashes) != 0)
        return *error = path + " holds no PEM or DER certificate", false;
    // Parts of the file that were passed over give a warning, not a failure: the certificates that
    // were found are still used.
    std::string skipped = SkippedAfterCertificatesIn(bytes);
    if (!skipped.empty()) std::fprintf(stderr, "nimbrook profile: %s: %s\n", path.c_str(), skipped.c_str());
    return true;
}

// May fail half way: with 19 CAs held and two new ones in the file, the first is added and the
// second refused. The caller must then drop the profile instead of saving it.
bool AddTrustedCa(ProfileData* profile, const std::string& path, std::string* error) {
    std::vector<std::vector<uint8_t>> hashes;
    if (!CertificateHashes(path, &hashes, error)) return false;
    for (const std::vector<uint8_t>& hash : hashes) {
        bool present = false;
        for (DWORD i = 0; i < profile->TrustedCaCount && !present; ++i)
            present = std::memcmp(profile->TrustedCaHashes[i], hash.data(), TRUSTED_CA_HASH_SIZE) == 0;
        // Looking for a duplicate comes before the capacity test, so giving a CA again to a full
        // list succeeds and changes nothing.
        if (present) continue;
        if (profile->TrustedCaCount >= MAX_TRUSTED_CAS) return *error = "a profile holds at most 20 trusted CAs", false;
        std::memcpy(profile->TrustedCaHashes[profile->TrustedCaCount++], hash.data(), TRUSTED_CA_HASH_SIZE);
    }
    return true;
}

std::string Colons(const BYTE* bytes, size_t length) {
    std::string hex = HexBytes(bytes, length), text;
    // Two digits make one byte, and the first pair gets no colon: "a5ff" becomes "a5:ff".
    for (size_t i = 0; i < hex.size(); i += 2) text += (i ? ":" : "") + hex.substr(i, 2);
    return text;
}

// A fingerprint given as 40 hexadecimal digits, with or without colons.
bool ParseFingerprint(const std::string& text, std::vector<uint8_t>* hash) {
    std::string digits;
    for (char c : text)
        if (c != ':') digits += c;
    // A SHA-1 is 20 bytes, so 40 digits must remain once the colons are gone. A file path of
    // another length fails here at once.
    if (digits.size() != 2 * TRUSTED_CA_HASH_SIZE) return false;
    hash->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        std::string pair = digits.substr(i, 2);
        unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        // strtoul stops at the first character that is no digit. For "1g" it stops after one
        // character, so end is not at the pair's end and the text is refused.
        if (end != pair.c_str() + 2) return false;
        hash->push_back((uint8_t)value);
    }
    return true;
}

// By the CA certificate(s) in a file or by a SHA-1 fingerprint.
bool RemoveTrustedCa(ProfileData* profile, const std::string& what, std::string* error) {
    // Starts with one empty entry for a fingerprint to fill. The fingerprint is tried first, so a
    // file whose name is 40 hexadecimal digits is taken as a fingerprint.
    std::vector<std::vector<uint8_t>> hashes(1);
    if (!ParseFingerprint(what, &hashes[0])) {
        // A text that fails part way may have left bytes in the entry; they must not be mixed with
        // the hashes read from the file.
        hashes.clear();
        if (!CertificateHashes(what, &hashes, error)) {
            // This relies on the wording of the messages from UsableInputFile and
            // CertificateHashes. An argument that cannot be read may have been meant as a
            // fingerprint, so the message names both forms; errors such as a file without
            // certificates keep their own text.
            if (error->rfind("cannot read", 0) == 0)
                *error = "--remove-trusted-ca: '" + what + "' is neither a certificate file nor a SHA-1 fingerprint "
                         "(40 hexadecimal digits, as 'nimbrook profile show' prints them)";
            return false;
        }
    }
    for (const std::vector<uint8_t>& hash : hashes) {
        // Closes the gap in place. kept is the next slot to write and does not pass i, so the
        // order is preserved: removing B from A, B, C moves C to slot 1 and leaves kept at 2.
        // Until something is removed source and target are the same slot, which memmove permits.
        DWORD kept = 0;
        for (DWORD i = 0; i < profile->TrustedCaCount && i < MAX_TRUSTED_CAS; ++i)
            if (std::memcmp(profile->TrustedCaHashes[i], hash.data(), TRUSTED_CA_HASH_SIZE) != 0)
                std::memmove(profile->TrustedCaHashes[kept++], profile->TrustedCaHashes[i], TRUSTED_CA_HASH_SIZE);
        // Nothing was dropped, so this hash was not in the list. Hashes removed earlier in the
        // loop are already gone from the profile in memory, which the caller does not save after
        // an error.
        if (kept == profile->TrustedCaCount)
            return *error = "the profile does not trust " + Colons(hash.data(), hash.size()), false;
        // The freed slots are zeroed so that no removed hash stays behind the count.
        for (DWORD i = kept; i < profile->TrustedCaCount; ++i)
            std::memset(profile->TrustedCaHashes[i], 0, TRUSTED_CA_HASH_SIZE);
        profile->TrustedCaCount = kept;
    }
    return true;
}

// Applies the setting options that follow; false with args->Error set.
bool ApplySettings(Arguments* args, ProfileData* profile) {
    std::string name, inlineValue, value, error;
    bool hasInline = false;
    bool passwordGiven = false, passwordCleared = false;
    // Options take effect from left to right. "--clear-trusted-cas --trusted-ca ca.pem" replaces
    // the list, while the reverse order ends with an empty one. An error leaves the earlier
    // options applied, so the profile must not be saved after false.
    while (!AtEnd(*args)) {
        if (!NextOption(args, &name, &inlineValue, &hasInline)) {
            args->Error = "unexpected argument: " + args->Words[args->Next];
            return false;
        }
        if (name == "--password-stdin" || name == "--password-file") {
            // "-" means standard input to ReadSecret and stays in place for --password-stdin;
            // --password-file replaces it with its value.
            std::string source = "-", password;
            if (name == "--password-file" && !OptionValue(args, name, inlineValue, hasInline, &source)) return false;
            // Both password branches set their own flag and then look at the other's, so the
            // contradiction is found in either order instead of the later option winning.
            passwordGiven = true;
            if (passwordCleared) return args->Error = name + " and --clear-password contradict each other", false;
            // The stored password is not touched when the secret cannot be read or does not fit
            // the field.
            bool ok = ReadSecret(source, &password, &error) && SetText(profile->UserPassword, password, &error);
            // Wiped before the result is looked at, so the error path does not leave the password
            // in memory either.
            OPENSSL_cleanse(password.data(), password.size());
            if (!ok) return args->Error = name + ": " + error, false;
            continue;
        }
        if (name == "--clear-password") {
            passwordCleared = true;
            if (passwordGiven) return args->Error = "a password and --clear-password contradict each other", false;
            std::memset(profile->UserPassword, 0, sizeof(profile->UserPassword));
            continue;
        }
        if (name == "--clear-trusted-cas") {
            profile->TrustedCaCount = 0;
            // The count alone would empty the list; zeroing the hashes keeps old ones out of the
            // unused slots.
            std::memset(profile->TrustedCaHashes, 0, sizeof(profile->TrustedCaHashes));
            continue;
        }
        if (name == "--remove-trusted-ca") {
            if (!OptionValue(args, name, inlineValue, hasInline, &value)) return false;
            if (!RemoveTrustedCa(profile, value, &error)) return args->Error = error, false;
            continue;
        }
        if (name == "--trusted-ca") {
            if (!OptionValue(args, name, inlineValue, hasInline, &value)) return false;
            if (!AddTrustedCa(profile, value, &error)) return args->Error = error, false;
            continue;
        }
        const Setting* setting = nullptr;
        for (const Setting& candidate : SETTINGS)
            if (name == candidate.Option) setting = &candidate;
        // Checked before the value is read, so a misspelt option at the end of the line is
        // reported as unknown and not as lacking a value.
        if (setting == nullptr) return args->Error = "unknown profile setting: " + name, false;
        if (!OptionValue(args, name, inlineValue, hasInline, &value)) return false;
        uint32_t flag = 0;
        uint64_t number = 0;
        switch (setting->Kind) {
            case SETTING_SWITCH:
                // Each kind checks the value before it writes, so a refused value leaves its field
                // as it was.
                if (!ParseSwitch(value, &flag)) return args->Error = name + " takes 0 or 1", false;
                *DwordField(profile, *setting) = flag;
                break;
            case SETTING_NUMBER:
                // An EAP type is one byte.
                if (!ParseUint(value, 255, &number)) return args->Error = name + " takes a number from 0 to 255", false;
                *DwordField(profile, *setting) = (DWORD)number;
                break;
            case SETTING_TEXT:
                // This text setting has a fixed set of values, compared exactly, so "pap" is
                // refused. Whether an EAP type is installed is checked later, once all options are
                // known.
                if (setting->Offset == offsetof(ProfileData, InnerMethod) && value != "PAP" && value != "EAP")
                    return args->Error = "--inner-method is PAP or EAP", false;
                if (!SetText(TextField(profile, *setting), value, &error)) return args->Error = name + ": " + error, false;
                break;
        }
    }
    return true;
}

// The name of the ROOT certificate whose SHA-1 is `hash`; empty when the
// device has none.
std::string RootSubject(const BYTE* hash) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"ROOT");
    // A store that does not open gives the same empty answer as a certificate that is not there.
    if (store == nullptr) return "";
    std::string subject;
    PCCERT_CONTEXT context = nullptr;
    while (subject.empty() && (context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        std::array<uint8_t, 20> digest = Sha1Of(context->pbCertEncoded, context->cbCertEncoded);
        // continue hands the context back to the enumeration, which frees it.
        if (std::memcmp(digest.data(), hash, TRUSTED_CA_HASH_SIZE) != 0) continue;
        NbkCertNames names;
        // The substitute text is not empty, so a root that is present but has unreadable names is
        // not shown as missing.
        subject = NbkCertReadNames(context->pbCertEncoded, context->cbCertEncoded, &names) == 0 ? names.Subject
                                                                                                 : "(unreadable name)";
        // Leaving the loop early means the enumeration does not get this context back, so it is
        // freed here, before the store is closed.
        CertFreeCertificateContext(context);
        break;
    }
    CertCloseStore(store, 0);
    return subject;
}

void ShowProfile(const ProfileData& profile) {
    // The field helpers need a profile they may write to, hence the copy. It holds the password
    // too and is wiped at the end.
    ProfileData copy = profile;
    std::printf("profile %s\n", WideToUtf8(copy.ProfileName).c_str());
    for (const Setting& setting : SETTINGS) {
        if (setting.Kind == SETTING_TEXT)
            std::printf("  %-36s %s\n", setting.Label, WideToUtf8(TextField(&copy, setting)).c_str());
        else if (setting.Kind == SETTING_SWITCH)
            std::printf("  %-36s %s\n", setting.Label, *DwordField(&copy, setting) != 0 ? "on" : "off");
        else
            std::printf("  %-36s %u\n", setting.Label, *DwordField(&copy, setting));
    }
    // Shows whether a password is stored, not the password.
    std::printf("  %-36s %s\n", "password", copy.UserPassword[0] != 0 ? "(stored)" : "(none)");
    std::printf("  %-36s %u\n", "trusted CAs", copy.TrustedCaCount);
    // The line above prints the count as stored; the loop stops at the array's capacity as well.
    for (DWORD i = 0; i < copy.TrustedCaCount && i < MAX_TRUSTED_CAS; ++i) {
        std::string subject = RootSubject(copy.TrustedCaHashes[i]);
        std::printf("    %s\n      SHA-1 %s\n", subject.empty() ? "not installed on this device (no ROOT certificate has this fingerprint)" : subject.c_str(),
                    Colons(copy.TrustedCaHashes[i], TRUSTED_CA_HASH_SIZE).c_str());
    }
    OPENSSL_cleanse(&copy, sizeof(copy));
}

int ListProfiles() {
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH, 0, KEY_READ, &key);
    // No key means that no profile has been made, so the list is empty and the command succeeds.
    if (result == ERROR_FILE_NOT_FOUND) return EXIT_OK;  // none yet
    if (result != ERROR_SUCCESS) return StoreFailed("list", result);
    for (DWORD index = 0; result == ERROR_SUCCESS; ++index) {
        WCHAR name[TEXT_FIELD_CHARS];
        // Holds the buffer size going in and the name's length coming out, so it is set again for
        // each name.
        DWORD length = TEXT_FIELD_CHARS;
        result = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_SUCCESS) std::printf("%s\n", WideToUtf8(name).c_str());
    }
    RegCloseKey(key);
    // result both ends the loop and tells why. ERROR_NO_MORE_ITEMS is the normal end; another code
    // is reported as a failure, after the names already printed.
    return result == ERROR_NO_MORE_ITEMS ? EXIT_OK : StoreFailed("list", result);
}

// create, set and delete: the load, change and save of one command are one
// transaction of the store, so that commands of other processes never mix
// their fields into it and a command that does not finish leaves nothing.
int ChangeProfile(const std::string& action, const std::string& name, const std::u16string& wide, Arguments* args) {
    LONG found = FindProfile(wide);
    if (IsStoreFault(found)) return StoreFailed(action, found);
    if (action == "create" && found == ERROR_SUCCESS)
        return std::fprintf(stderr, "nimbrook profile create: '%s' exists already\n", name.c_str()), EXIT_FAILED;
    if (action != "create" && found != ERROR_SUCCESS)
        return std::fprintf(stderr, "nimbrook profile %s: no profile '%s'\n", action.c_str(), name.c_str()), EXIT_FAILED;

    DWORD begun = NbkRegBeginTransaction();
    if (begun != ERROR_SUCCESS) return StoreFailed(action, (LONG)begun);
    NbkRegTakeStoreFault();  // only what this unit meets
    int status = EXIT_OK;
    ProfileData profile;
    if (action == "delete") {
        DWORD result = DeleteProfile(wide.c_str());
        if (result == ERROR_FILE_NOT_FOUND) {
            std::fprintf(stderr, "nimbrook profile delete: no profile '%s'\n", name.c_str());
            status = EXIT_FAILED;
        } else if (result != 0) {
            DWORD fault = NbkRegTakeStoreFault();
            if (fault != ERROR_SUCCESS) std::fprintf(stderr, "nimbrook profile delete: %s\n", StoreFaultText((LONG)fault).c_str());
            else std::fprintf(stderr, "nimbrook profile delete: registry error %u\n", result);
            status = EXIT_FAILED;
        }
    } else if (action == "create" && CreateProfileKey(wide.c_str()) == ERROR_ALREADY_EXISTS) {
        // Made by another process since we looked.
        std::fprintf(stderr, "nimbrook profile create: '%s' exists already\n", name.c_str());
        status = EXIT_FAILED;
    } else if (action != "create" && FindProfile(wide) == ERROR_FILE_NOT_FOUND) {
        std::fprintf(stderr, "nimbrook profile %s: no profile '%s'\n", action.c_str(), name.c_str());
        status = EXIT_FAILED;
    } else {
        LoadProfile(wide.c_str(), nullptr, &profile);
        bool applied = ApplySettings(args, &profile);
        if (applied && TextFieldEquals(profile.InnerMethod, TEXT("EAP")) && !EapMethodInstalled(profile.InnerEapType, wide.c_str())) {
            args->Error = "no EAP method of type " + std::to_string(profile.InnerEapType) +
                          " is installed (nimbrook methods lists them)";
            applied = false;
        }
        if (!applied) {
            std::fprintf(stderr, "nimbrook profile %s: %s\n", action.c_str(), args->Error.c_str());
            status = EXIT_USAGE;
        } else if (DWORD saved = SaveProfile(wide.c_str(), nullptr, &profile)) {
            // The profile store says 1011 for every registry failure; the
            // registry knows whether it was a full disk or damage.
            DWORD fault = NbkRegTakeStoreFault();
            if (fault != ERROR_SUCCESS)
                std::fprintf(stderr, "nimbrook profile %s: %s\n", action.c_str(), StoreFaultText((LONG)fault).c_str());
            else
                std::fprintf(stderr, "nimbrook profile %s: the profile store failed (code %u)\n", action.c_str(), saved);
            status = EXIT_FAILED;
        } else if (profile.PromptUser == 0 && profile.UserPassword[0] == 0 &&
                   TextFieldEquals(profile.InnerMethod, TEXT("PAP"))) {
            std::fprintf(stderr,
                         "nimbrook profile %s: warning: '%s' does not ask for credentials (--prompt-user 0) and stores "
                         "no password, so it cannot authenticate; give --password-file FILE or --prompt-user 1\n",
                         action.c_str(), name.c_str());
        }
        OPENSSL_cleanse(&profile, sizeof(profile));
    }
    DWORD ended = NbkRegEndTransaction(status == EXIT_OK ? TRUE : FALSE);
    if (status == EXIT_OK && ended != ERROR_SUCCESS) return StoreFailed(action, (LONG)ended);
    return status;
}

}  // namespace

// Returns the code of the open itself: ERROR_SUCCESS when the profile exists, ERROR_FILE_NOT_FOUND
// when it does not; callers sort out the rest with IsStoreFault. A backslash in the name would be
// read as a path, so names from a user go through ValidProfileName first.
LONG FindProfile(const std::u16string& name) {
    std::u16string path = std::u16string(PROFILES_KEY_PATH) + u"\\" + name;
    HKEY key = nullptr;
    LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    // The handle served only to test for existence; without this each lookup would leak one.
    if (opened == ERROR_SUCCESS) RegCloseKey(key);
    return opened;
}

void PrintProfileHelp() {
    std::printf(
        "usage: nimbrook profile list\n"
        "       nimbrook profile show NAME\n"
        "       nimbrook profile create NAME [settings]\n"
        "       nimbrook profile set NAME [settings]\n"
        "       nimbrook profile delete NAME\n"
        "\n"
        "Profiles are read and written by the module's own profile store.\n"
        "Settings (switches take 0 or 1):\n");
    // These lines come from the table. The options handled apart from it are written out by hand
    // below and have to be kept in step with ApplySettings.
    for (const Setting& setting : SETTINGS)
        std::printf("  %-40s %s\n",
                    (std::string(setting.Option) + (setting.Kind == SETTING_SWITCH   ? " 0|1"
                                                    : setting.Kind == SETTING_NUMBER ? " N"
                                                                                     : " TEXT"))
                        .c_str(),
                    setting.Label);
    // The arguments go in pairs, option then description, one pair for each "%-40s %s" in the
    // format.
    std::printf(
        "  %-40s %s\n  %-40s %s\n  %-40s %s\n  %-40s %s\n  %-40s %s\n", "--password-file FILE",
        "password from the first line of FILE", "--password-stdin", "password from standard input", "--clear-password",
        "forget the stored password", "--trusted-ca FILE", "trust the CA certificate(s) in FILE (PEM or DER)",
        "--clear-trusted-cas", "trust no CA");
    std::printf("  %-40s %s\n", "--remove-trusted-ca FILE|SHA-1", "stop trusting a CA, by its file or fingerprint");
    std::printf(
        "\n"
        "example: nimbrook profile create campus --user-name alice --domain example.org \\\n"
        "             --password-file pw.txt --prompt-user 0 --trusted-ca ca.pem\n");
}

int RunProfile(Arguments* args) {
    std::string action, name;
    if (!NextPositional(args, &action) || action == "--help" || action == "-h") {
        PrintProfileHelp();
        return action.empty() ? EXIT_USAGE : EXIT_OK;
    }
    if (action == "list") {
        if (!AtEnd(*args)) return std::fprintf(stderr, "nimbrook profile list: takes no arguments\n"), EXIT_USAGE;
        return ListProfiles();
    }
    if (action != "show" && action != "create" && action != "set" && action != "delete") {
        std::fprintf(stderr, "nimbrook profile: unknown action '%s' (list, show, create, set, delete)\n", action.c_str());
        return EXIT_USAGE;
    }
    std::u16string wide;
    if (!NextPositional(args, &name) || !ValidProfileName(name, &wide)) {
        std::fprintf(stderr, "nimbrook profile %s: a profile name (1 to 255 characters of UTF-8, no '\\') is needed\n",
                     action.c_str());
        return EXIT_USAGE;
    }
    if (action == "show") {
        if (!AtEnd(*args)) return std::fprintf(stderr, "nimbrook profile show: too many arguments\n"), EXIT_USAGE;
        ProfileReadSnapshot snapshot;
        LONG found = FindProfile(wide);
        if (IsStoreFault(found)) return StoreFailed(action, found);
        if (found != ERROR_SUCCESS) return std::fprintf(stderr, "nimbrook profile: no profile '%s'\n", name.c_str()), EXIT_FAILED;
        ProfileData profile;
        LoadProfile(wide.c_str(), nullptr, &profile);
        ShowProfile(profile);
        OPENSSL_cleanse(&profile, sizeof(profile));
        return EXIT_OK;
    }
    if (action == "delete" && !AtEnd(*args))
        return std::fprintf(stderr, "nimbrook profile delete: too many arguments\n"), EXIT_USAGE;
    return ChangeProfile(action, name, wide, args);
}
