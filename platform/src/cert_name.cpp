// CertGetNameStringW: the names a certificate shows, with the device's
// fallbacks when the preferred attribute is missing.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "cert_internal.h"
#include "kernel_internal.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Finds one display name in a certificate's subject or issuer and copies it out as UTF-16. The
// exported call resolves the handle under NbkCertLock, FindName picks the lookup for the requested
// type, and the helpers try name attributes or alternative names until one yields text. That text
// is a copy, so the caller's buffer is filled after the lock is released. A name that isn't found
// becomes an empty string, not an error.
bool StringToWide(const ASN1_STRING* value, std::u16string* text) {
    unsigned char* utf8 = nullptr;
    // Converts from whatever string type the certificate used. A negative length means failure,
    // with no buffer to free; zero is a valid empty string.
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return false;
    *text = NbkUtf8ToWide(std::string((const char*)utf8, (size_t)length));
    OPENSSL_free(utf8);
    return true;
}

bool AttributeByNid(const X509_NAME* name, int nid, std::u16string* text) {
    // Starting at -1 searches from the first entry, so the first of several equal attributes wins.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return false;
    return StringToWide(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)), text);
}

bool AttributeByOid(const X509_NAME* name, const char* oid, std::u16string* text) {
    // The 1 accepts dotted numbers only, so a name such as "CN" finds nothing.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    if (object == nullptr) return false;
    int index = X509_NAME_get_index_by_OBJ(name, object, -1);
    // The object served only for the search; the index found is a plain number and doesn't depend
    // on it.
    ASN1_OBJECT_free(object);
    if (index < 0) return false;
    return StringToWide(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)), text);
}

// First general name of `type` in the subject (or issuer) alternative names.
bool AlternativeName(X509* certificate, bool issuer, int type, std::u16string* text) {
    GENERAL_NAMES* names = (GENERAL_NAMES*)X509_get_ext_d2i(
        certificate, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr);
    // Null covers a missing extension as well as one that doesn't decode, so callers go on to
    // their next choice.
    if (names == nullptr) return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        int entryType = 0;
        ASN1_STRING* value = (ASN1_STRING*)GENERAL_NAME_get0_value(entry, &entryType);
        // The value is read as a string only once its type matches. The types asked for here,
        // e-mail, DNS and URI, are all stored as strings. A failed conversion lets the loop try
        // the next entry.
        if (entryType == type && value != nullptr) found = StringToWide(value, text);
    }
    GENERAL_NAMES_free(names);
    return found;
}

bool SimpleDisplayName(X509* certificate, bool issuer, std::u16string* text) {
    const X509_NAME* name = issuer ? X509_get_issuer_name(certificate) : X509_get_subject_name(certificate);
    const int preferred[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                             NID_pkcs9_emailAddress};
    for (int nid : preferred) {
        if (AttributeByNid(name, nid, text)) return true;
    }
    if (AlternativeName(certificate, issuer, GEN_EMAIL, text)) return true;
    // With none of the preferred attributes and no e-mail address, the first entry is shown
    // whatever its type: a name holding only a country gives that country.
    if (X509_NAME_entry_count(name) > 0) return StringToWide(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)), text);
    return false;
}

bool FindName(X509* certificate, DWORD type, DWORD flags, const void* typePara, std::u16string* text) {
    bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
    const X509_NAME* name = issuer ? X509_get_issuer_name(certificate) : X509_get_subject_name(certificate);
    switch (type) {
        case CERT_NAME_SIMPLE_DISPLAY_TYPE:
        case CERT_NAME_FRIENDLY_DISPLAY_TYPE:  // no friendly-name properties here
            return SimpleDisplayName(certificate, issuer, text);
        case CERT_NAME_ATTR_TYPE:
            return typePara != nullptr && AttributeByOid(name, (const char*)typePara, text);
        case CERT_NAME_EMAIL_TYPE:
            // The alternative name comes first; the attribute in the name itself is used only when
            // there is none.
            return AlternativeName(certificate, issuer, GEN_EMAIL, text) ||
                   AttributeByNid(name, NID_pkcs9_emailAddress, text);
        case CERT_NAME_DNS_TYPE:
            return AlternativeName(certificate, issuer, GEN_DNS, text) ||
                   AttributeByNid(name, NID_commonName, text);
        case CERT_NAME_URL_TYPE:
            return AlternativeName(certificate, issuer, GEN_URI, text);
        default:
            return false;
    }
}

}  // namespace

NBK_PLATFORM_API DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                                 void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString) {
    DWORD error = 0;
    if (NbkShouldFail("CertGetNameStringW", &error)) {
        SetLastError(error);
        return 0;
    }
    std::u16string text;
    {
        std::lock_guard<std::mutex> guard(NbkCertLock());
        NbkCertContext* context = NbkCertFind(pCertContext);
        // A null handle ends here too, since NbkCertFind returns null for it.
        if (context == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Clearing the text makes a missing name return 1, the terminator alone, while 0 is left
        // for errors.
        if (!FindName(context->Certificate, dwType, dwFlags, pvTypePara, &text)) text.clear();
    }
    DWORD needed = (DWORD)text.size() + 1;
    // A size query: "example.com" has 11 characters and returns 12, terminator included.
    if (pszNameString == nullptr || cchNameString == 0) return needed;
    // A short buffer gets the start of the name, always terminated.
    DWORD count = needed <= cchNameString ? needed - 1 : cchNameString - 1;
    // With room for 8, "example.com" gives "example" and a terminator at index 7, and the call
    // returns 8.
    for (DWORD i = 0; i < count; ++i) pszNameString[i] = text[i];
    pszNameString[count] = 0;
    return count + 1;
}
