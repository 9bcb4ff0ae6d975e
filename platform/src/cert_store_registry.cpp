// The local machine's system stores as the device keeps them in its registry:
// HKLM\Comm\Security\SystemCertificates\<store>\Certificates\<THUMBPRINT>,
// value "Blob" = serialized store element.
#include <cstdint>
#include <string>
#include <vector>

#include "cert_internal.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "platform/sdk/registry.h"
#include "registry_store.h"

namespace {

constexpr DWORD kCertPropertyId = 32;  // CERT_CERT_PROP_ID: the encoded certificate
constexpr DWORD kSha1PropertyId = 3;   // CERT_SHA1_HASH_PROP_ID
constexpr DWORD kElementEncoding = 1;
constexpr DWORD kPropertyHeaderSize = 12;
constexpr DWORD kMaxBlobSize = 64 * 1024;

std::u16string CertificatesKeyPath(LPCWSTR storeName) {
    std::u16string path = u"Comm\\Security\\SystemCertificates\\";
    path += storeName;
    path += u"\\Certificates";
    return path;
}

std::u16string ThumbprintName(const NbkCertContext* context) {
    BYTE thumbprint[20];
    NbkCertThumbprint(context, thumbprint);
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string name;
    for (BYTE b : thumbprint) {
        name += digits[b >> 4];
        name += digits[b & 0x0F];
    }
    return name;
}

// Key names compare without letter case, as the registry does.
bool SameHexName(const char16_t* name, const std::u16string& thumbprint) {
    size_t i = 0;
    for (; name[i] != 0 && i < thumbprint.size(); ++i) {
        char16_t c = name[i] >= u'a' && name[i] <= u'f' ? (char16_t)(name[i] - u'a' + u'A') : name[i];
        if (c != thumbprint[i]) return false;
    }
    return name[i] == 0 && i == thumbprint.size();
}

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
    while (blob.size() - offset >= kPropertyHeaderSize) {
        DWORD id = GetUint32Le(&blob[offset]);
        DWORD size = GetUint32Le(&blob[offset + 8]);
        offset += kPropertyHeaderSize;
        if (size > blob.size() - offset) return false;
        if (id == kCertPropertyId) {
            *encoded = blob.data() + offset;
            *length = size;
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
    status = RegQueryValueExW(entry, u"Blob", nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && (type != REG_BINARY || size > kMaxBlobSize)) status = ERROR_INVALID_DATA;
    if (status == ERROR_SUCCESS) {
        blob->resize(size);
        status = RegQueryValueExW(entry, u"Blob", nullptr, &type, blob->data(), &size);
        blob->resize(size);
    }
    RegCloseKey(entry);
    return (DWORD)status;
}

}  // namespace

DWORD NbkCertLoadSystemStore(LPCWSTR storeName, std::vector<NbkCertContext*>* certificates) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CertificatesKeyPath(storeName).c_str(), 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != ERROR_SUCCESS) return (DWORD)status;
    DWORD result = 0;
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        DWORD nameLength = 256;
        status = RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_MORE_DATA) continue;  // not a thumbprint
        if (status != ERROR_SUCCESS) {
            result = (DWORD)status;
            break;
        }
        std::vector<BYTE> blob;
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
        for (NbkCertContext* context : *certificates) NbkCertRelease(context);
        certificates->clear();
    }
    return result;
}

DWORD NbkCertWriteToSystemStore(LPCWSTR storeName, const NbkCertContext* context) {
    std::u16string path = CertificatesKeyPath(storeName) + u"\\" + ThumbprintName(context);
    HKEY entry = nullptr;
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

DWORD NbkCertDeleteFromSystemStore(LPCWSTR storeName, const NbkCertContext* context) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CertificatesKeyPath(storeName).c_str(), 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return (DWORD)status;
    status = RegDeleteKeyW(key, ThumbprintName(context).c_str());
    RegCloseKey(key);
    return (DWORD)status;
}

namespace {

struct KeptStore {
    std::u16string Name;
    uint64_t Generation;
    uint64_t Mark;
    std::vector<NbkCertContext*> Certificates;  // one reference each
};

// Never destroyed: chains still out at exit may hold these contexts.
std::vector<KeptStore>& KeptStores() {
    static std::vector<KeptStore>* kept = new std::vector<KeptStore>();
    return *kept;
}

bool StoreMark(uint64_t* generation, uint64_t* mark) {
    RegistryLock lock;
    return RegistryChangeMark(lock, generation, mark);
}

}  // namespace

DWORD NbkCertReadSystemStore(LPCWSTR storeName, std::vector<NbkCertContext*>* certificates) {
    uint64_t generation = 0;
    uint64_t mark = 0;
    bool marked = StoreMark(&generation, &mark);
    std::vector<KeptStore>& kept = KeptStores();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->Name != storeName) continue;
        if (marked && it->Generation == generation && it->Mark == mark) {
            for (NbkCertContext* context : it->Certificates) NbkCertAddRef(context);
            certificates->insert(certificates->end(), it->Certificates.begin(), it->Certificates.end());
            return 0;
        }
        for (NbkCertContext* context : it->Certificates) NbkCertRelease(context);
        kept.erase(it);
        break;
    }
    DWORD error = NbkCertLoadSystemStore(storeName, certificates);
    uint64_t generationAfter = 0;
    uint64_t markAfter = 0;
    // Kept only when no write of any process began while it was read.
    if (error == 0 && marked && StoreMark(&generationAfter, &markAfter) && generationAfter == generation &&
        markAfter == mark) {
        KeptStore entry{storeName, generation, mark, *certificates};
        for (NbkCertContext* context : entry.Certificates) NbkCertAddRef(context);
        kept.push_back(std::move(entry));
    }
    return error;
}

size_t NbkCertKeptContextCount() {
    size_t count = 0;
    for (const KeptStore& entry : KeptStores()) count += entry.Certificates.size();
    return count;
}
