// CertFindExtension and CryptDecodeObject for alternative names: the
// GeneralNames of a subjectAltName or issuerAltName extension value, laid out
// as CRYPT32 lays them out (record, entries, then the texts and bytes they
// point to, in one caller-sized block).
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cert_internal.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// One decoded entry before layout: its choice and what its pointer or blob
// will hold.
struct DecodedName {
    DWORD Choice = 0;
    std::u16string Text;       // RFC 822, DNS and URL names
    std::vector<BYTE> Bytes;   // directory name, IP address, other name's value
    std::string Identifier;    // registered ID, other name's type
};

// IA5 text becomes wide text byte by byte; a NUL inside would cut the name
// short for every reader of the LPWSTR, so such a name does not decode.
bool Ia5Text(const ASN1_STRING* value, std::u16string* text) {
    const unsigned char* data = ASN1_STRING_get0_data(value);
    int length = ASN1_STRING_length(value);
    if (data == nullptr || length < 0) return false;
    text->clear();
    for (int i = 0; i < length; ++i) {
        if (data[i] == 0 || data[i] > 0x7F) return false;
        text->push_back((char16_t)data[i]);
    }
    return true;
}

template <typename T, typename Encode>
bool Encoded(T* value, Encode encode, std::vector<BYTE>* bytes) {
    unsigned char* der = nullptr;
    int length = encode(value, &der);
    if (length <= 0) return false;
    bytes->assign(der, der + length);
    OPENSSL_free(der);
    return true;
}

bool DecodeName(const GENERAL_NAME* name, DecodedName* out) {
    switch (name->type) {
        case GEN_OTHERNAME:
            out->Choice = CERT_ALT_NAME_OTHER_NAME;
            return NbkCertObjectText(name->d.otherName->type_id, &out->Identifier) &&
                   Encoded(name->d.otherName->value, i2d_ASN1_TYPE, &out->Bytes);
        case GEN_EMAIL:
            out->Choice = CERT_ALT_NAME_RFC822_NAME;
            return Ia5Text(name->d.rfc822Name, &out->Text);
        case GEN_DNS:
            out->Choice = CERT_ALT_NAME_DNS_NAME;
            return Ia5Text(name->d.dNSName, &out->Text);
        case GEN_URI:
            out->Choice = CERT_ALT_NAME_URL;
            return Ia5Text(name->d.uniformResourceIdentifier, &out->Text);
        case GEN_DIRNAME:
            out->Choice = CERT_ALT_NAME_DIRECTORY_NAME;
            return Encoded(name->d.directoryName, i2d_X509_NAME, &out->Bytes);
        case GEN_IPADD: {
            out->Choice = CERT_ALT_NAME_IP_ADDRESS;
            const unsigned char* data = ASN1_STRING_get0_data(name->d.iPAddress);
            int length = ASN1_STRING_length(name->d.iPAddress);
            if (length < 0 || (length > 0 && data == nullptr)) return false;
            out->Bytes.assign(data, data + length);
            return true;
        }
        case GEN_RID:
            out->Choice = CERT_ALT_NAME_REGISTERED_ID;
            return NbkCertObjectText(name->d.registeredID, &out->Identifier);
        case GEN_X400:
            out->Choice = CERT_ALT_NAME_X400_ADDRESS;
            return true;
        case GEN_EDIPARTY:
            out->Choice = CERT_ALT_NAME_EDI_PARTY_NAME;
            return true;
        default:
            return false;
    }
}

constexpr size_t Aligned(size_t size) { return (size + alignof(void*) - 1) & ~(alignof(void*) - 1); }

// What Layout takes below the entries for `name`.
size_t TailSize(const DecodedName& name) {
    switch (name.Choice) {
        case CERT_ALT_NAME_OTHER_NAME:
            return Aligned(sizeof(CERT_OTHER_NAME)) + Aligned(name.Identifier.size() + 1) + Aligned(name.Bytes.size());
        case CERT_ALT_NAME_RFC822_NAME:
        case CERT_ALT_NAME_DNS_NAME:
        case CERT_ALT_NAME_URL:
            return Aligned((name.Text.size() + 1) * sizeof(char16_t));
        case CERT_ALT_NAME_DIRECTORY_NAME:
        case CERT_ALT_NAME_IP_ADDRESS:
            return Aligned(name.Bytes.size());
        case CERT_ALT_NAME_REGISTERED_ID:
            return Aligned(name.Identifier.size() + 1);
        default:
            return 0;
    }
}

// Lays `names` out at `block`, which holds LayoutSize(names) bytes.
void Layout(const std::vector<DecodedName>& names, BYTE* block) {
    auto* info = (CERT_ALT_NAME_INFO*)block;
    auto* entries = (CERT_ALT_NAME_ENTRY*)(block + Aligned(sizeof(CERT_ALT_NAME_INFO)));
    BYTE* tail = (BYTE*)(entries + names.size());
    tail = block + Aligned((size_t)(tail - block));
    info->cAltEntry = (DWORD)names.size();
    info->rgAltEntry = names.empty() ? nullptr : entries;
    auto take = [&](size_t bytes) {
        BYTE* at = tail;
        tail += Aligned(bytes);
        return at;
    };
    for (size_t i = 0; i < names.size(); ++i) {
        const DecodedName& name = names[i];
        CERT_ALT_NAME_ENTRY& entry = entries[i];
        std::memset(&entry, 0, sizeof(entry));
        entry.dwAltNameChoice = name.Choice;
        auto text = [&] {
            auto* wide = (WCHAR*)take((name.Text.size() + 1) * sizeof(char16_t));
            for (size_t c = 0; c < name.Text.size(); ++c) wide[c] = (WCHAR)name.Text[c];
            wide[name.Text.size()] = 0;
            return wide;
        };
        auto bytes = [&](CRYPT_DATA_BLOB* blob) {
            blob->cbData = (DWORD)name.Bytes.size();
            blob->pbData = name.Bytes.empty() ? nullptr : take(name.Bytes.size());
            if (!name.Bytes.empty()) std::memcpy(blob->pbData, name.Bytes.data(), name.Bytes.size());
        };
        auto identifier = [&] {
            auto* at = (char*)take(name.Identifier.size() + 1);
            std::memcpy(at, name.Identifier.c_str(), name.Identifier.size() + 1);
            return at;
        };
        switch (name.Choice) {
            case CERT_ALT_NAME_OTHER_NAME: {
                auto* other = (CERT_OTHER_NAME*)take(sizeof(CERT_OTHER_NAME));
                other->pszObjId = identifier();
                bytes(&other->Value);
                entry.pOtherName = other;
                break;
            }
            case CERT_ALT_NAME_RFC822_NAME: entry.pwszRfc822Name = text(); break;
            case CERT_ALT_NAME_DNS_NAME: entry.pwszDNSName = text(); break;
            case CERT_ALT_NAME_URL: entry.pwszURL = text(); break;
            case CERT_ALT_NAME_DIRECTORY_NAME: bytes(&entry.DirectoryName); break;
            case CERT_ALT_NAME_IP_ADDRESS: bytes(&entry.IPAddress); break;
            case CERT_ALT_NAME_REGISTERED_ID: entry.pszRegisteredID = identifier(); break;
            default: break;
        }
    }
}

size_t LayoutSize(const std::vector<DecodedName>& names) {
    size_t size = Aligned(sizeof(CERT_ALT_NAME_INFO)) + Aligned(names.size() * sizeof(CERT_ALT_NAME_ENTRY));
    for (const DecodedName& name : names) size += TailSize(name);
    return size;
}

DWORD DecodeAlternativeNames(const BYTE* encoded, DWORD length, std::vector<DecodedName>* names) {
    const unsigned char* cursor = encoded;
    GENERAL_NAMES* decoded = d2i_GENERAL_NAMES(nullptr, &cursor, (long)length);
    if (decoded == nullptr) return (DWORD)CRYPT_E_ASN1_BADTAG;
    DWORD error = cursor == encoded + length ? 0 : (DWORD)CRYPT_E_ASN1_CORRUPT;
    for (int i = 0; error == 0 && i < sk_GENERAL_NAME_num(decoded); ++i) {
        DecodedName name;
        if (!DecodeName(sk_GENERAL_NAME_value(decoded, i), &name)) error = (DWORD)CRYPT_E_ASN1_CORRUPT;
        else names->push_back(std::move(name));
    }
    GENERAL_NAMES_free(decoded);
    return error;
}

}  // namespace

NBK_PLATFORM_API PCERT_EXTENSION WINAPI CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                                          CERT_EXTENSION rgExtensions[]) {
    if (pszObjId == nullptr || (cExtensions > 0 && rgExtensions == nullptr)) {
        SetLastError((DWORD)E_INVALIDARG);
        return nullptr;
    }
    for (DWORD i = 0; i < cExtensions; ++i) {
        if (rgExtensions[i].pszObjId != nullptr && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
            return &rgExtensions[i];
    }
    SetLastError((DWORD)CRYPT_E_NOT_FOUND);
    return nullptr;
}

NBK_PLATFORM_API BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                               const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                               void* pvStructInfo, DWORD* pcbStructInfo) {
    DWORD error = 0;
    if (NbkShouldFail("CryptDecodeObject", &error)) return Fail(error);
    (void)dwFlags;
    if (pcbStructInfo == nullptr || pbEncoded == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0)
        return Fail((DWORD)E_INVALIDARG);
    // A struct type is either a small number or an identifier string.
    bool alternativeName =
        lpszStructType == X509_ALTERNATE_NAME ||
        ((uintptr_t)lpszStructType > 0xFFFF && std::strcmp(lpszStructType, szOID_SUBJECT_ALT_NAME2) == 0);
    if (!alternativeName) return Fail((DWORD)CRYPT_E_UNEXPECTED_ENCODING);
    std::vector<DecodedName> names;
    error = DecodeAlternativeNames(pbEncoded, cbEncoded, &names);
    if (error != 0) return Fail(error);
    size_t needed = LayoutSize(names);
    if (needed > 0xFFFFFFFFu) return Fail((DWORD)CRYPT_E_ASN1_CORRUPT);
    if (pvStructInfo == nullptr) {
        *pcbStructInfo = (DWORD)needed;
        return TRUE;
    }
    if (*pcbStructInfo < needed) {
        *pcbStructInfo = (DWORD)needed;
        return Fail(ERROR_MORE_DATA);
    }
    *pcbStructInfo = (DWORD)needed;
    Layout(names, (BYTE*)pvStructInfo);
    return TRUE;
}
