// CertGetEnhancedKeyUsage: the certificate's own extended-key-usage list in
// the CERT_ENHKEY_USAGE layout (record, pointer array, strings, one block).
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "cert_internal.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

// Copies a certificate's extended-key-usage identifiers into local strings, then packs them into
// one block supplied by the caller. The export looks up the context and runs the reader under the
// certificate lock, and it sizes and fills the block after the lock is gone. The reader's present
// flag separates a missing extension from an empty list, a difference that reaches the caller
// through the last error.
DWORD NbkCertReadUsage(X509* certificate, std::vector<std::string>* identifiers, bool* present) {
    identifiers->clear();
    *present = false;
    int critical = 0;
    // The decoded list belongs to this function, so a bad identifier leaves the loop with break
    // instead of returning, and the free below still runs.
    EXTENDED_KEY_USAGE* usage =
        (EXTENDED_KEY_USAGE*)X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr);
    if (usage == nullptr) {
        // -1: no such extension; anything else: present but not decodable,
        // or more than one.
        return critical == -1 ? 0 : (DWORD)CRYPT_E_ASN1_CORRUPT;
    }
    *present = true;
    DWORD result = 0;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
        std::string text;
        if (!NbkCertObjectText(sk_ASN1_OBJECT_value(usage, i), &text)) {
            result = (DWORD)CRYPT_E_ASN1_CORRUPT;
            break;
        }
        identifiers->push_back(std::move(text));
    }
    EXTENDED_KEY_USAGE_free(usage);
    return result;
}

NBK_PLATFORM_API BOOL WINAPI CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags,
                                                     PCERT_ENHKEY_USAGE pUsage, DWORD* pcbUsage) {
    DWORD error = 0;
    if (NbkShouldFail("CertGetEnhancedKeyUsage", &error)) {
        SetLastError(error);
        return FALSE;
    }
    if (pcbUsage == nullptr) {
        SetLastError((DWORD)E_INVALIDARG);
        return FALSE;
    }
    std::vector<std::string> identifiers;
    bool present = false;
    {
        // The lock covers the lookup and the reading of context->Certificate; what leaves the
        // scope is string copies.
        std::lock_guard<std::mutex> guard(NbkCertLock());
        NbkCertContext* context = NbkCertFind(pCertContext);
        if (context == nullptr) {
            SetLastError((DWORD)E_INVALIDARG);
            return FALSE;
        }
        // No usage properties are kept on this device, so the property-only
        // view is always empty.
        if ((dwFlags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG) == 0) {
            error = NbkCertReadUsage(context->Certificate, &identifiers, &present);
            if (error != 0) {
                SetLastError(error);
                return FALSE;
            }
        }
    }
    // With a 16-byte record, 8-byte pointers and two 17-character strings this gives 16 + 2 * 8 +
    // 2 * 18 = 68 bytes.
    size_t needed = sizeof(CERT_ENHKEY_USAGE) + identifiers.size() * sizeof(LPSTR);
    for (const std::string& identifier : identifiers) needed += identifier.size() + 1;
    // Empty list: CRYPT_E_NOT_FOUND says "no extension, good for all uses",
    // 0 says "an extension that allows nothing".
    if (identifiers.empty()) SetLastError(present ? 0 : (DWORD)CRYPT_E_NOT_FOUND);
    // A size query ignores the incoming *pcbUsage and keeps the last error set just above.
    if (pUsage == nullptr) {
        *pcbUsage = (DWORD)needed;
        return TRUE;
    }
    if (*pcbUsage < needed) {
        *pcbUsage = (DWORD)needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    *pcbUsage = (DWORD)needed;
    BYTE* block = (BYTE*)pUsage;
    // The pointer array comes straight after the record and the strings after the array, matching
    // the order summed in needed.
    LPSTR* pointers = (LPSTR*)(block + sizeof(CERT_ENHKEY_USAGE));
    char* text = (char*)(pointers + identifiers.size());
    pUsage->cUsageIdentifier = (DWORD)identifiers.size();
    pUsage->rgpszUsageIdentifier = identifiers.empty() ? nullptr : pointers;
    for (size_t i = 0; i < identifiers.size(); ++i) {
        pointers[i] = text;
        // The extra byte is the terminator, already counted in needed.
        std::memcpy(text, identifiers[i].c_str(), identifiers[i].size() + 1);
        text += identifiers[i].size() + 1;
    }
    return TRUE;
}
