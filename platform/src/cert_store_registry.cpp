// The local machine's system stores as the device keeps them in its registry:
// HKLM\Comm\Security\SystemCertificates\<store>\Certificates\<THUMBPRINT>,
// value "Blob" = serialized store element.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cert_internal.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "platform/sdk/registry.h"
#include "registry_store.h"

namespace {

// Moves certificates between the registry and decoded contexts. Loading walks the subkeys of a
// store, reads each blob, picks the certificate record out of it, decodes it and keeps it if the
// subkey's name fits. Writing builds a blob with the hash record first and the certificate record
// second, under a subkey named by the thumbprint, and deleting removes that subkey. The functions
// return registry status codes, with 0 for success.
constexpr DWORD kCertPropertyId = 32;  // CERT_CERT_PROP_ID: the encoded certificate
constexpr DWORD kSha1PropertyId = 3;   // CERT_SHA1_HASH_PROP_ID
constexpr DWORD kElementEncoding = 1;
// A record header is three 4-byte numbers: id, encoding and data length. A 20-byte hash record
// therefore takes 32 bytes, and the certificate bytes written after it begin at 32 + 12 = 44.
constexpr DWORD kPropertyHeaderSize = 12;
// Bounds the size the registry reports before a buffer of that size is allocated.
constexpr DWORD kMaxBlobSize = 64 * 1024;

std::u16string CertificatesKeyPath(LPCWSTR storeName) {
    std::u16string path = u"Comm\\Security\\SystemCertificates\\";
    path += storeName;
    path += u"\\Certificates";
    return path;
}

std::u16string ThumbprintName(const BYTE* encoded, size_t length) {
    BYTE thumbprint[20];
    NbkCertThumbprintOf(encoded, length, thumbprint);
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string name;
    for (BYTE b : thumbprint) {
        name += digits[b >> 4];
        name += digits[b & 0x0F];
    }
    return name;
}

std::u16string ThumbprintName(const NbkCertContext* context) {
    return ThumbprintName(context->Encoded.data(), context->Encoded.size());
}

// Key names compare without letter case, as the registry does.
bool SameHexName(const char16_t* name, const std::u16string& thumbprint) {
    size_t i = 0;
    for (; name[i] != 0 && i < thumbprint.size(); ++i) {
        // Only a to f need folding, since the thumbprint side is already in capitals.
        char16_t c = name[i] >= u'a' && name[i] <= u'f' ? (char16_t)(name[i] - u'a' + u'A') : name[i];
        if (c != thumbprint[i]) return false;
    }
    // Both must end together, so a name that is only a prefix, or has extra characters, does not
    // match.
    return name[i] == 0 && i == thumbprint.size();
}

// Shifting fixes the byte order whatever the processor: 0x01020304 is stored as 04 03 02 01.
// GetUint32Le is the inverse.
void PutUint32Le(std::vector<BYTE>* out, DWORD value) {
    for (int i = 0; i < 4; ++i) out->push_back((BYTE)(value >> (8 * i)));
}

DWORD GetUint32Le(const BYTE* p) {
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

void PutProperty(std::vector<BYTE>* out, DWORD id, const BYTE* data, DWORD length) {
    PutUint32Le(out, id);
    PutUint32Le(out, kElementEncoding);
    PutUint32Le(out, length);
    out->insert(out->end(), data, data + length);
}

// Finds the encoded certificate among the property records of a blob; every
// length is checked against what is left of the blob.
bool FindEncodedCertificate(const std::vector<BYTE>& blob, const BYTE** encoded, DWORD* length) {
    size_t offset = 0;
    // The offset never passes the blob's size, because of the length test below, so this unsigned
    // subtraction cannot wrap.
    while (blob.size() - offset >= kPropertyHeaderSize) {
        DWORD id = GetUint32Le(&blob[offset]);
        DWORD size = GetUint32Le(&blob[offset + 8]);
        offset += kPropertyHeaderSize;
        // Compares with the remaining bytes instead of adding size to offset, which could overflow
        // where size_t has 32 bits.
        if (size > blob.size() - offset) return false;
        if (id == kCertPropertyId) {
            *encoded = blob.data() + offset;
            *length = size;
            // The result points into the blob, so the blob must stay alive and unchanged until the
            // certificate is decoded.
            return true;
        }
        offset += size;
    }
    return false;
}

DWORD ReadBlob(HKEY certificates, const char16_t* name, std::vector<BYTE>* blob) {
    HKEY entry = nullptr;
    LONG status = RegOpenKeyExW(certificates, name, 0, KEY_READ, &entry);
    if (status != ERROR_SUCCESS) return (DWORD)status;
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer this asks just for type and size, which are checked before anything is
    // allocated.
    status = RegQueryValueExW(entry, u"Blob", nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && (type != REG_BINARY || size > kMaxBlobSize)) status = ERROR_INVALID_DATA;
    if (status == ERROR_SUCCESS) {
        blob->resize(size);
        status = RegQueryValueExW(entry, u"Blob", nullptr, &type, blob->data(), &size);
        // The second query sets size again, so the buffer is fitted to what it reported.
        blob->resize(size);
    }
    RegCloseKey(entry);
    return (DWORD)status;
}

}  // namespace

DWORD NbkCertLoadSystemStore(LPCWSTR storeName, std::vector<NbkCertContext*>* certificates) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CertificatesKeyPath(storeName).c_str(), 0, KEY_READ, &key);
    // A store that has no key yet counts as empty, not as a failure.
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != ERROR_SUCCESS) return (DWORD)status;
    DWORD result = 0;
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        // Set anew in each round, because the call replaces it with the length of the name it
        // returned.
        DWORD nameLength = 256;
        status = RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_MORE_DATA) continue;  // not a thumbprint
        if (status != ERROR_SUCCESS) {
            result = (DWORD)status;
            break;
        }
        std::vector<BYTE> blob;
        // An entry that cannot be read, searched or decoded is skipped, so one damaged entry does
        // not keep the rest of the store from opening.
        if (ReadBlob(key, name, &blob) != ERROR_SUCCESS) continue;
        const BYTE* encoded = nullptr;
        DWORD length = 0;
        if (!FindEncodedCertificate(blob, &encoded, &length)) continue;
        DWORD error = 0;
        NbkCertContext* context = NbkCertDecode(encoded, length, &error);
        if (context == nullptr) continue;
        // An entry must hold the certificate its name is the thumbprint of;
        // anything else is damage, and could not be deleted by its own name.
        if (!SameHexName(name, ThumbprintName(context))) {
            NbkCertRelease(context);
            continue;
        }
        certificates->push_back(context);
    }
    RegCloseKey(key);
    if (result != 0) {
        // All or nothing: if the enumeration fails, the contexts gathered so far are released. The
        // whole vector is cleared, so callers pass in an empty one.
        for (NbkCertContext* context : *certificates) NbkCertRelease(context);
        certificates->clear();
    }
    return result;
}

DWORD NbkCertWriteToSystemStore(LPCWSTR storeName, const NbkCertContext* context) {
    std::u16string path = CertificatesKeyPath(storeName) + u"\\" + ThumbprintName(context);
    HKEY entry = nullptr;
    // An existing key is opened instead, so writing the same certificate again overwrites its
    // blob.
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE, nullptr, &entry, nullptr);
    if (status != ERROR_SUCCESS) return (DWORD)status;
    BYTE thumbprint[20];
    NbkCertThumbprint(context, thumbprint);
    std::vector<BYTE> blob;
    PutProperty(&blob, kSha1PropertyId, thumbprint, sizeof(thumbprint));
    PutProperty(&blob, kCertPropertyId, context->Encoded.data(), (DWORD)context->Encoded.size());
    status = RegSetValueExW(entry, u"Blob", 0, REG_BINARY, blob.data(), (DWORD)blob.size());
    RegCloseKey(entry);
    return (DWORD)status;
}

// Unlike loading, a missing key is reported as an error here, and the caller then leaves its list
// alone.
DWORD NbkCertDeleteFromSystemStore(LPCWSTR storeName, const NbkCertContext* context) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CertificatesKeyPath(storeName).c_str(), 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return (DWORD)status;
    status = RegDeleteKeyW(key, ThumbprintName(context).c_str());
    RegCloseKey(key);
    return (DWORD)status;
}

namespace {

// The DER element at *cursor within `end`: its tag byte's number and class
// checked, *cursor moved past it, [*start, *cursor) the whole element.
bool NextElement(const unsigned char** cursor, const unsigned char* end, int tag, int tagClass,
                 const unsigned char** start) {
    *start = *cursor;
    long length = 0;
    int foundTag = 0;
    int foundClass = 0;
    const unsigned char* content = *cursor;
    int flags = ASN1_get_object(&content, &length, &foundTag, &foundClass, end - *cursor);
    // 0x80: the header is bad or the length runs past `end`; 0x01: indefinite.
    if ((flags & 0x81) != 0 || foundTag != tag || foundClass != tagClass) return false;
    *cursor = content + length;
    return true;
}

X509_NAME* DecodeName(const unsigned char* start, const unsigned char* end) {
    const unsigned char* cursor = start;
    X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, end - start);
    if (name != nullptr && cursor != end) {
        X509_NAME_free(name);
        name = nullptr;
    }
    return name;
}

// The subject of an encoded certificate, read from its outline alone (a
// tenth of what decoding all of it takes); null when that outline is not
// one of a certificate.
X509_NAME* ReadSubject(const std::vector<BYTE>& encoded) {
    const unsigned char* cursor = encoded.data();
    const unsigned char* end = cursor + encoded.size();
    // Certificate and TBSCertificate: sequences to step into.
    for (int level = 0; level < 2; ++level) {
        long length = 0;
        int tag = 0;
        int tagClass = 0;
        int flags = ASN1_get_object(&cursor, &length, &tag, &tagClass, end - cursor);
        if ((flags & 0x81) != 0 || (flags & V_ASN1_CONSTRUCTED) == 0 || tag != V_ASN1_SEQUENCE ||
            tagClass != V_ASN1_UNIVERSAL) {
            return nullptr;
        }
        end = cursor + length;
    }
    const unsigned char* start = nullptr;
    const unsigned char* afterVersion = cursor;
    if (NextElement(&afterVersion, end, 0, V_ASN1_CONTEXT_SPECIFIC, &start)) cursor = afterVersion;
    const unsigned char* subject = nullptr;
    bool outlined = NextElement(&cursor, end, V_ASN1_INTEGER, V_ASN1_UNIVERSAL, &start) &&   // serial number
                    NextElement(&cursor, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, &start) &&  // signature algorithm
                    NextElement(&cursor, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, &start) &&  // issuer
                    NextElement(&cursor, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, &start) &&  // validity
                    NextElement(&cursor, end, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, &subject);
    return outlined ? DecodeName(subject, cursor) : nullptr;
}

// The entries of a store for the chain engine, in one snapshot of the
// registry and without a handle per entry: the entries the Reg* walk above
// finds, in its order, their certificates not yet checked against their
// names. Returns 0 or a registry error; a store never written is empty.
DWORD ReadStoredCertificates(LPCWSTR storeName, NbkStoredCertificates* certificates) {
    RegistryLock lock;
    if (lock.Status() != ERROR_SUCCESS) return (DWORD)lock.Status();
    RegistryReadScope scope(lock);
    RegistryKeyId key = 0;
    LONG status = RegistryFindKey(lock, RegistryHiveRoot(HKEY_LOCAL_MACHINE), CertificatesKeyPath(storeName), &key);
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    std::vector<RegistrySubkeyRecord> subkeys;
    if (status == ERROR_SUCCESS) status = RegistryListSubkeys(lock, key, &subkeys);
    if (status != ERROR_SUCCESS) return (DWORD)status;
    for (const RegistrySubkeyRecord& subkey : subkeys) {
        std::vector<BYTE> blob;
        DWORD type = 0;
        DWORD size = 0;
        if (RegistryQueryValue(lock, subkey.Id, false, u"Blob", &type, nullptr, &size) != ERROR_SUCCESS ||
            type != REG_BINARY || size > kMaxBlobSize) {
            continue;
        }
        blob.resize(size);
        if (RegistryQueryValue(lock, subkey.Id, false, u"Blob", &type, blob.data(), &size) != ERROR_SUCCESS) continue;
        blob.resize(size);
        const BYTE* encoded = nullptr;
        DWORD length = 0;
        if (!FindEncodedCertificate(blob, &encoded, &length)) continue;
        auto entry = std::make_shared<NbkStoredCertificate>();
        entry->Name = subkey.Name;
        entry->Encoded.assign(encoded, encoded + length);
        entry->Subject = ReadSubject(entry->Encoded);
        // Without a readable outline the certificate is decoded at once, and
        // its subject taken from that.
        if (entry->Subject == nullptr) {
            NbkCertContext* context = NbkCertStoredContext(entry.get());
            if (context == nullptr) continue;
            entry->Subject = X509_NAME_dup(X509_get_subject_name(context->Certificate));
            if (entry->Subject == nullptr) continue;
        }
        certificates->push_back(std::move(entry));
    }
    return 0;
}

struct KeptStore {
    std::u16string Name;
    uint64_t Generation;
    uint64_t Mark;
    NbkStoredCertificates Certificates;
};

// Never destroyed: chains still out at exit may hold the entries' contexts.
std::vector<KeptStore>& KeptStores() {
    static std::vector<KeptStore>* kept = new std::vector<KeptStore>();
    return *kept;
}

bool StoreMark(uint64_t* generation, uint64_t* mark) {
    RegistryLock lock;
    return RegistryChangeMark(lock, generation, mark);
}

}  // namespace

NbkStoredCertificate::~NbkStoredCertificate() {
    X509_NAME_free(Subject);
    if (Context != nullptr) NbkCertRelease(Context);
}

NbkCertContext* NbkCertStoredContext(NbkStoredCertificate* entry) {
    if (entry->Context == nullptr && !entry->Undecodable) {
        // As in every reading of a store: an entry must hold the certificate
        // its name is the thumbprint of.
        DWORD error = 0;
        if (SameHexName(entry->Name.c_str(), ThumbprintName(entry->Encoded.data(), entry->Encoded.size()))) {
            entry->Context = NbkCertDecode(entry->Encoded.data(), (DWORD)entry->Encoded.size(), &error);
        }
        entry->Undecodable = entry->Context == nullptr;
    }
    return entry->Context;
}

DWORD NbkCertReadSystemStore(LPCWSTR storeName, NbkStoredCertificates* certificates) {
    uint64_t generation = 0;
    uint64_t mark = 0;
    bool marked = StoreMark(&generation, &mark);
    std::vector<KeptStore>& kept = KeptStores();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->Name != storeName) continue;
        if (marked && it->Generation == generation && it->Mark == mark) {
            certificates->insert(certificates->end(), it->Certificates.begin(), it->Certificates.end());
            return 0;
        }
        kept.erase(it);
        break;
    }
    NbkStoredCertificates read;
    DWORD error = ReadStoredCertificates(storeName, &read);
    uint64_t generationAfter = 0;
    uint64_t markAfter = 0;
    // Kept only when no write of any process began while it was read.
    if (error == 0 && marked && StoreMark(&generationAfter, &markAfter) && generationAfter == generation &&
        markAfter == mark) {
        kept.push_back(KeptStore{storeName, generation, mark, read});
    }
    if (error == 0) certificates->insert(certificates->end(), read.begin(), read.end());
    return error;
}

size_t NbkCertKeptContextCount() {
    size_t count = 0;
    for (const KeptStore& entry : KeptStores()) {
        for (const auto& certificate : entry.Certificates) count += certificate->Context != nullptr ? 1 : 0;
    }
    return count;
}
