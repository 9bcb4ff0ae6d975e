// nimbrook cert: certificates of the device's local machine stores.
#include <cstdio>
#include <string>

#include "host/certificate_text.h"
#include "host/commands.h"
#include "host/store_fault.h"
#include "host/wide_text.h"
#include "platform/cert_store_admin.h"
#include "platform/win32.h"

namespace {

// Store names as the device takes them: in any letter case.
bool KnownStore(std::string* name) {
    // Changes the caller's string in place, so the store that is opened and the messages that name
    // it use one spelling: "root" becomes "ROOT". A refused name has been changed as well.
    for (char& c : *name)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return *name == "ROOT" || *name == "CA" || *name == "MY";
}

// 1 MiB (1,048,576 bytes), the limit `cert add` gives UsableInputFile; ReadCertificateFile stops
// reading just past the same size.
constexpr uint64_t MAX_CERTIFICATE_FILE = 1 << 20;

// Opens a store of the local machine, not of the current user; the caller closes the handle.
// Listing and showing ask for read-only access, since of the callers only `cert remove` changes
// the store through it.
HCERTSTORE OpenStore(const std::u16string& store, bool readOnly) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                         CERT_SYSTEM_STORE_LOCAL_MACHINE | (readOnly ? CERT_STORE_READONLY_FLAG : 0), store.c_str());
}

int ListStore(const std::u16string& store) {
    HCERTSTORE handle = OpenStore(store, true);
    if (handle == nullptr) {
        std::fprintf(stderr, "nimbrook cert list: cannot open the store (code %u)\n", GetLastError());
        return EXIT_FAILED;
    }
    PCCERT_CONTEXT context = nullptr;
    size_t count = 0;
    // Each call frees the context passed in and returns the next one, so the loop frees nothing
    // itself, not even on `continue`; the null that ends it leaves nothing to release.
    while ((context = CertEnumCertificatesInStore(handle, context)) != nullptr) {
        CertificateText text;
        // Counted before decoding, so a store holding only undecodable certificates is not
        // reported as empty.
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
    // Both sides are reduced to bare digits, and the given one is lower-cased because
    // HexWithSeparator writes lower case: "AB:CD" equals "abcd". Input that is too short or not
    // hexadecimal gets no message here; it simply equals no fingerprint.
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
        std::fprintf(stderr, "nimbrook cert %s: cannot open the store (code %u)\n", action.c_str(), GetLastError());
        return EXIT_FAILED;
    }
    PCCERT_CONTEXT context = nullptr;
    CertificateText text;
    // Leaving by `break` keeps the matching context, which the code below must then release, and
    // `text` still describes that certificate. Running to the end leaves null, meaning no match. A
    // certificate that does not decode is passed over.
    while ((context = CertEnumCertificatesInStore(handle, context)) != nullptr) {
        if (DescribeCertificate(context->pbCertEncoded, context->cbCertEncoded, &text) &&
            SameFingerprint(fingerprint, text.Sha1))
            break;
    }
    int status = EXIT_OK;
    // A fingerprint that matches nothing counts as a mistaken argument, not as a failure of the
    // store.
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
        std::fprintf(stderr, "nimbrook cert remove: the store refused (code %u)\n", GetLastError());
        status = EXIT_FAILED;
    } else {
        // The context is already gone here, but `text` holds its own strings and can still be
        // printed.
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
    DWORD added = 0;
    DWORD result = NbkCertAddFileToSystemStore(wideStore.c_str(), file.c_str(), &added);
    std::string der, skipped = SkippedAfterCertificates(file, &der);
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
        std::fprintf(stderr, "nimbrook cert add: %s: %s (code 0x%08X)\n", file.c_str(),
                     result == ERROR_FILE_NOT_FOUND || result == ERROR_READ_FAULT ? "cannot read the file"
                                                                                 : "no certificate could be added",
                     result);
        return EXIT_FAILED;
    }
    std::printf("added %u certificate%s to %s\n", added, added == 1 ? "" : "s", store.c_str());
    if (!skipped.empty()) std::fprintf(stderr, "nimbrook cert add: %s: %s\n", file.c_str(), skipped.c_str());
    return EXIT_OK;
}
