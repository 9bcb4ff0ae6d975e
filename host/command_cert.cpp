// nimbrook cert: certificates of the device's local machine stores.
#include <openssl/evp.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/commands.h"
#include "host/wide_text.h"
#include "platform/cert_store_admin.h"
#include "platform/win32.h"

namespace {

// Store names as the device takes them: in any letter case.
bool KnownStore(std::string* name) {
    for (char& c : *name)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return *name == "ROOT" || *name == "CA" || *name == "MY";
}

constexpr off_t MAX_CERTIFICATE_FILE = 1 << 20;

// A file the command cannot use, said as what to fix; nothing is changed.
bool UsableFile(const std::string& path, std::string* problem) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return *problem = "cannot read " + path + ": " + std::strerror(errno), false;
    if (!S_ISREG(info.st_mode)) return *problem = path + " is not a file", false;
    if (info.st_size > MAX_CERTIFICATE_FILE)
        return *problem = path + " is larger than 1 MiB, too large for a certificate file", false;
    return true;
}

int ListStore(const std::u16string& store) {
    HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, store.c_str());
    if (handle == nullptr) {
        std::fprintf(stderr, "nimbrook cert list: cannot open the store (code %u)\n", GetLastError());
        return EXIT_FAILED;
    }
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(handle, context)) != nullptr) {
        WCHAR name[256] = {0};
        CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
        uint8_t thumbprint[20];
        unsigned int size = 0;
        EVP_Digest(context->pbCertEncoded, context->cbCertEncoded, thumbprint, &size, EVP_sha1(), nullptr);
        std::printf("%s  %s\n", HexBytes(thumbprint, sizeof(thumbprint)).c_str(), WideToUtf8(name).c_str());
    }
    CertCloseStore(handle, 0);
    return EXIT_OK;
}

}  // namespace

void PrintCertHelp() {
    std::printf(
        "usage: nimbrook cert add STORE FILE   add the PEM or DER certificate(s) in FILE\n"
        "       nimbrook cert list STORE       SHA-1 thumbprint and name of each certificate\n"
        "\n"
        "STORE is one of the local machine's system stores: ROOT, CA or MY (any\n"
        "letter case).\n"
        "\n"
        "example: nimbrook cert add ROOT ca.pem\n");
}

int RunCert(Arguments* args) {
    std::string action, store, file;
    if (!NextPositional(args, &action) || action == "--help" || action == "-h") {
        PrintCertHelp();
        return action.empty() ? EXIT_USAGE : EXIT_OK;
    }
    if ((action != "add" && action != "list") || !NextPositional(args, &store) || !KnownStore(&store)) {
        std::fprintf(stderr, "nimbrook cert: expected 'add STORE FILE' or 'list STORE' with STORE ROOT, CA or MY\n");
        return EXIT_USAGE;
    }
    std::u16string wideStore = Utf8ToWide(store);
    if (action == "list") {
        if (!AtEnd(*args)) return std::fprintf(stderr, "nimbrook cert list: too many arguments\n"), EXIT_USAGE;
        return ListStore(wideStore);
    }
    if (!NextPositional(args, &file) || !AtEnd(*args)) {
        std::fprintf(stderr, "nimbrook cert add: expected STORE FILE\n");
        return EXIT_USAGE;
    }
    std::string problem;
    if (!UsableFile(file, &problem)) return std::fprintf(stderr, "nimbrook cert add: %s\n", problem.c_str()), EXIT_USAGE;
    DWORD added = 0;
    DWORD result = NbkCertAddFileToSystemStore(wideStore.c_str(), file.c_str(), &added);
    if (result == (DWORD)CRYPT_E_ASN1_CORRUPT || result == (DWORD)CRYPT_E_NOT_FOUND) {
        std::fprintf(stderr, "nimbrook cert add: %s holds no PEM or DER certificate\n", file.c_str());
        return EXIT_USAGE;
    }
    if (result != 0) {
        std::fprintf(stderr, "nimbrook cert add: %s: %s (code 0x%08X)\n", file.c_str(),
                     result == ERROR_FILE_NOT_FOUND || result == ERROR_READ_FAULT ? "cannot read the file"
                                                                                 : "no certificate could be added",
                     result);
        return EXIT_FAILED;
    }
    std::printf("added %u certificate%s to %s\n", added, added == 1 ? "" : "s", store.c_str());
    return EXIT_OK;
}
