// nimbrook cert: certificates of the device's local machine stores.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "host/certificate_text.h"
#include "host/commands.h"
#include "host/digests.h"
#include "host/error_code_text.h"
#include "host/store_fault.h"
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

constexpr uint64_t MAX_CERTIFICATE_FILE = 1 << 20;

// How many of the certificates with these SHA-1s the store holds already.
DWORD CountPresent(const std::u16string& store, const std::vector<std::vector<uint8_t>>& hashes) {
    HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, store.c_str());
    if (handle == nullptr) return 0;
    std::vector<bool> present(hashes.size(), false);
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(handle, context)) != nullptr) {
        std::array<uint8_t, 20> digest = Sha1Of(context->pbCertEncoded, context->cbCertEncoded);
        for (size_t i = 0; i < hashes.size(); ++i)
            if (hashes[i].size() == digest.size() && std::equal(digest.begin(), digest.end(), hashes[i].begin()))
                present[i] = true;
    }
    CertCloseStore(handle, 0);
    return (DWORD)std::count(present.begin(), present.end(), true);
}

HCERTSTORE OpenStore(const std::u16string& store, bool readOnly) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                         CERT_SYSTEM_STORE_LOCAL_MACHINE | (readOnly ? CERT_STORE_READONLY_FLAG : 0), store.c_str());
}

int ListStore(const std::u16string& store) {
    HCERTSTORE handle = OpenStore(store, true);
    if (handle == nullptr) {
        std::fprintf(stderr, "nimbrook cert list: cannot open the store (code %s)\n", ErrorCodeText(GetLastError()).c_str());
        return EXIT_FAILED;
    }
    PCCERT_CONTEXT context = nullptr;
    size_t count = 0;
    while ((context = CertEnumCertificatesInStore(handle, context)) != nullptr) {
        CertificateText text;
        ++count;
        if (!DescribeCertificate(context->pbCertEncoded, context->cbCertEncoded, &text)) {
            std::printf("(a certificate that does not decode)\n");
            continue;
        }
        std::printf("%s\n  subject %s\n  issuer  %s\n  expires %s\n", text.Sha1.c_str(), text.Subject.c_str(),
                    text.Issuer.c_str(), text.NotAfter.c_str());
    }
    if (count == 0) std::printf("(empty)\n");
    CertCloseStore(handle, 0);
    return EXIT_OK;
}

// 40 hexadecimal digits, colons allowed, in any letter case.
bool SameFingerprint(const std::string& given, const std::string& sha1) {
    std::string a, b;
    for (char c : given)
        if (c != ':') a += (char)(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    for (char c : sha1)
        if (c != ':') b += c;
    return a == b;
}

// `cert show` and `cert remove`: the certificate of the store whose SHA-1
// is `fingerprint`.
int ShowOrRemove(const std::string& action, const std::string& storeName, const std::string& fingerprint) {
    std::u16string store = Utf8ToWide(storeName);
    HCERTSTORE handle = OpenStore(store, action == "show");
    if (handle == nullptr) {
        std::fprintf(stderr, "nimbrook cert %s: cannot open the store (code %s)\n", action.c_str(),
                     ErrorCodeText(GetLastError()).c_str());
        return EXIT_FAILED;
    }
    PCCERT_CONTEXT context = nullptr;
    CertificateText text;
    while ((context = CertEnumCertificatesInStore(handle, context)) != nullptr) {
        if (DescribeCertificate(context->pbCertEncoded, context->cbCertEncoded, &text) &&
            SameFingerprint(fingerprint, text.Sha1))
            break;
    }
    int status = EXIT_OK;
    if (context == nullptr) {
        std::fprintf(stderr, "nimbrook cert %s: %s holds no certificate with the SHA-1 fingerprint %s ('nimbrook cert "
                             "list %s' shows them)\n",
                     action.c_str(), storeName.c_str(), fingerprint.c_str(), storeName.c_str());
        status = EXIT_USAGE;
    } else if (action == "show") {
        std::printf("subject     %s\nissuer      %s\nvalid from  %s\nvalid to    %s\nserial      %s\nSHA-1       %s\n"
                    "SHA-256     %s\n",
                    text.Subject.c_str(), text.Issuer.c_str(), text.NotBefore.c_str(), text.NotAfter.c_str(),
                    text.Serial.c_str(), text.Sha1.c_str(), text.Sha256.c_str());
        CertFreeCertificateContext(context);
    } else if (!CertDeleteCertificateFromStore(context)) {  // frees the context either way
        std::fprintf(stderr, "nimbrook cert remove: the store refused (code %s)\n", ErrorCodeText(GetLastError()).c_str());
        status = EXIT_FAILED;
    } else {
        std::printf("removed %s (%s) from %s\n", text.Sha1.c_str(), text.CommonName.c_str(), storeName.c_str());
    }
    CertCloseStore(handle, 0);
    return status;
}

}  // namespace

void PrintCertHelp() {
    std::printf(
        "usage: nimbrook cert add STORE FILE           add the PEM or DER certificate(s) in FILE\n"
        "       nimbrook cert list STORE               fingerprint, subject, issuer and expiry of each\n"
        "       nimbrook cert show STORE SHA-1         one certificate in full\n"
        "       nimbrook cert remove STORE SHA-1       take one certificate out of the store\n"
        "\n"
        "SHA-1 is the certificate's fingerprint as 'cert list' shows it (colons optional).\n"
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
    bool knownAction = action == "add" || action == "list" || action == "show" || action == "remove";
    if (!knownAction || !NextPositional(args, &store) || !KnownStore(&store)) {
        std::fprintf(stderr,
                     "nimbrook cert: expected 'add STORE FILE', 'list STORE', 'show STORE SHA-1' or 'remove STORE SHA-1' "
                     "with STORE ROOT, CA or MY\n");
        return EXIT_USAGE;
    }
    if (action == "show" || action == "remove") {
        std::string fingerprint;
        if (!NextPositional(args, &fingerprint) || !AtEnd(*args))
            return std::fprintf(stderr, "nimbrook cert %s: expected STORE SHA-1\n", action.c_str()), EXIT_USAGE;
        return ShowOrRemove(action, store, fingerprint);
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
    if (!UsableInputFile(file, MAX_CERTIFICATE_FILE, "a certificate file", &problem)) return std::fprintf(stderr, "nimbrook cert add: %s\n", problem.c_str()), EXIT_USAGE;
    std::string bytes, der;
    std::vector<std::vector<uint8_t>> hashes;
    if (ReadCertificateFile(file, &bytes)) {
        std::string skippedDer;
        SkippedAfterCertificatesIn(bytes, &skippedDer);
        CertificateSha1s(skippedDer.empty() ? bytes : skippedDer, &hashes);
    }
    DWORD present = CountPresent(wideStore, hashes);
    DWORD added = 0;
    DWORD result = NbkCertAddFileToSystemStore(wideStore.c_str(), file.c_str(), &added);
    std::string skipped = SkippedAfterCertificatesIn(bytes, &der);
    // A DER certificate with bytes after it: the certificate alone.
    if ((result == (DWORD)CRYPT_E_ASN1_CORRUPT || result == (DWORD)CRYPT_E_NOT_FOUND) && !der.empty())
        result = NbkCertAddEncodedToSystemStore(wideStore.c_str(), reinterpret_cast<const BYTE*>(der.data()),
                                                (DWORD)der.size(), &added);
    if (result == (DWORD)CRYPT_E_ASN1_CORRUPT || result == (DWORD)CRYPT_E_NOT_FOUND) {
        std::fprintf(stderr, "nimbrook cert add: %s holds no PEM or DER certificate\n", file.c_str());
        return EXIT_USAGE;
    }
    // The store lives in the registry: a full disk or a damaged store
    // is said as every command says it.
    if (result == ERROR_DISK_FULL || result == ERROR_REGISTRY_CORRUPT) {
        std::fprintf(stderr, "nimbrook cert add: %s\n", StoreFaultText((LONG)result).c_str());
        return EXIT_FAILED;
    }
    if (result != 0) {
        bool unreadable = result == ERROR_FILE_NOT_FOUND || result == ERROR_READ_FAULT;
        std::fprintf(stderr, "nimbrook cert add: %s: %s (code %s)\n", file.c_str(),
                     unreadable ? "cannot read the file" : "no certificate could be added", ErrorCodeText(result).c_str());
        return unreadable ? EXIT_USAGE : EXIT_FAILED;
    }
    // An equal certificate is replaced by itself: it was there already.
    if (present > added) present = added;
    DWORD fresh = added - present;
    if (fresh == 0)
        std::printf("already in %s: %u certificate%s (nothing added)\n", store.c_str(), present, present == 1 ? "" : "s");
    else if (present == 0)
        std::printf("added %u certificate%s to %s\n", fresh, fresh == 1 ? "" : "s", store.c_str());
    else
        std::printf("added %u certificate%s to %s (%u more already in it)\n", fresh, fresh == 1 ? "" : "s",
                    store.c_str(), present);
    if (!skipped.empty()) std::fprintf(stderr, "nimbrook cert add: %s: %s\n", file.c_str(), skipped.c_str());
    return EXIT_OK;
}
