// Sets up the Wine "device" for a test, each step in a process of its own (a
// process's chain engine keeps the stores it saw first):
//
//   nbk_device_setup root-ca CERT.der
//       puts a certificate into the local machine's ROOT store;
//   nbk_device_setup pap-profile NAME CA.der USER REALM PASSWORD-FILE [resume] [ask]
//       writes a PAP profile through the module's store: the stored
//       credentials, the anonymous outer identity, the CA as the one trusted
//       CA; "resume" allows session resumption, "ask" asks the user about a
//       server that fails the checks.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "profile/profile_data.h"
#include "profile/profile_store.h"
#include "win32_test_support.h"

namespace {

bool SetField(WCHAR* field, const std::wstring& text) {
    if (text.size() >= TEXT_FIELD_CHARS) return false;
    for (size_t i = 0; i < TEXT_FIELD_CHARS; ++i) field[i] = i < text.size() ? text[i] : 0;
    return true;
}

int AddRootCertificate(const std::wstring& path) {
    std::string encoded = ReadWholeFile(path);
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (encoded.empty() || root == nullptr) {
        fprintf(stderr, "nbk_device_setup: no certificate or no ROOT store (%lu)\n", GetLastError());
        return 1;
    }
    BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, (const BYTE*)encoded.data(),
                                                  (DWORD)encoded.size(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD error = GetLastError();
    CertCloseStore(root, 0);
    if (!added) fprintf(stderr, "nbk_device_setup: the certificate is not added (%lu)\n", error);
    return added ? 0 : 1;
}

int WritePapProfile(wchar_t** argv, int argc) {
    std::string ca = ReadWholeFile(argv[3]);
    std::string password = ReadWholeFile(argv[6]);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    ProfileData profile;
    SetProfileDefaults(&profile);
    DWORD hashSize = TRUSTED_CA_HASH_SIZE;
    if (ca.empty() || !SetField(profile.UserName, argv[4]) || !SetField(profile.UserDomain, argv[5]) ||
        !SetField(profile.UserPassword, Widen(password)) ||
        !CryptHashCertificate(0, CALG_SHA1, 0, (const BYTE*)ca.data(), (DWORD)ca.size(), profile.TrustedCaHashes[0],
                              &hashSize)) {
        fprintf(stderr, "nbk_device_setup: bad profile arguments\n");
        return 1;
    }
    profile.TrustedCaCount = 1;
    profile.PromptUser = 0;
    profile.UseAlternateIdentity = 1;
    profile.UseAnonymousIdentity = 1;
    for (int i = 7; i < argc; ++i) {
        std::wstring flag = argv[i];
        if (flag == L"resume") profile.AllowSessionResumption = 1;
        else if (flag == L"ask") profile.PromptUnknownServer = 1;
        else return 2;
    }
    CreateProfileKey(argv[2]);
    DWORD saved = SaveProfile(argv[2], nullptr, &profile);
    SecureZeroMemory(profile.UserPassword, sizeof(profile.UserPassword));
    if (saved != 0) fprintf(stderr, "nbk_device_setup: SaveProfile gives %lu\n", saved);
    return saved == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"root-ca" && argc == 3) return AddRootCertificate(argv[2]);
    if (command == L"pap-profile" && argc >= 7 && argc <= 9) return WritePapProfile(argv, argc);
    fprintf(stderr, "usage: nbk_device_setup root-ca CERT.der | pap-profile NAME CA.der USER REALM PASSWORD-FILE "
                    "[resume] [ask]\n");
    return 2;
}
