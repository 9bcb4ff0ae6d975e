// Certificate contexts: DER decoded by OpenSSL into the CERT_INFO record the
// device gives, reference counted, owned by at most one store.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cert_internal.h"
#include "platform/cert_store_admin.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Turns DER bytes into reference-counted certificate contexts and hands out pointers to their
// public part as handles. CertCreateCertificateContext takes NbkCertLock and calls NbkCertDecode,
// which gets an X509 from DecodeShared, lets FillInfo copy its fields into memory the context
// owns, and enters the finished context in the live set. Later calls look a handle up in that set
// before reading through it. The set and the reference counts have no lock of their own, so
// callers hold NbkCertLock. The last release runs Destroy, which also gives back the context's
// reference on its store.
std::unordered_set<const void*>& LiveContexts() {
    static std::unordered_set<const void*> live;
    return live;
}

// Most of a decode is OpenSSL 3 decoding the public key, and the same few
// certificates (the server's chain, the device's stores) come back in every
// authentication: their decoded form is shared, each context holding a
// reference of its own. Never freed: OpenSSL may be gone at exit.
constexpr size_t kSharedDecodes = 64;

// The key is the whole encoding, so two inputs share an X509 only when they are equal byte for
// byte. The static lock covers the decode as well as the map, so two threads bringing the same new
// bytes decode them once. Other contexts may be using the returned X509 at the same time: read it,
// do not modify it.
X509* DecodeShared(const BYTE* encoded, DWORD length) {
    static std::mutex lock;
    static auto* shared = new std::unordered_map<std::string, X509*>();
    std::string key((const char*)encoded, length);
    std::lock_guard<std::mutex> guard(lock);
    auto found = shared->find(key);
    if (found != shared->end()) {
        X509_up_ref(found->second);
        return found->second;
    }
    DWORD used = 0;
    X509* certificate = NbkCertDecodeFirst(encoded, length, &used);
    // The decoder stops at the end of the first certificate, so an 880-byte certificate in a
    // 900-byte input gives used = 880 and is refused here. Failures are not remembered, and
    // X509_free accepts null.
    if (certificate == nullptr || used != length) {
        X509_free(certificate);
        return nullptr;
    }
    // The 65th distinct certificate empties the map first. Only the map's references go; contexts
    // still using those certificates hold their own.
    if (shared->size() >= kSharedDecodes) {
        for (auto& entry : *shared) X509_free(entry.second);
        shared->clear();
    }
    // The decode came with one reference; this adds the second, so that the map and the caller
    // each have one to free.
    X509_up_ref(certificate);
    shared->emplace(std::move(key), certificate);
    return certificate;
}

// The pointer stays good while the context lives, because a deque does not move its elements when
// it grows at the end. A growing vector could move short strings, whose characters may sit inside
// the string object itself.
LPSTR KeepString(NbkCertContext* context, const std::string& text) {
    context->Strings.push_back(text);
    return context->Strings.back().data();
}

// Copies the bytes, so the caller may free its buffer afterwards. An empty value comes back as
// null, to go with a count of 0.
BYTE* KeepBytes(NbkCertContext* context, const unsigned char* data, size_t length) {
    context->Buffers.emplace_back(data, data + length);
    std::vector<BYTE>& kept = context->Buffers.back();
    return kept.empty() ? nullptr : kept.data();
}

// An identifier with no usable dotted form becomes an empty string, so pszObjId still points at a
// string and is not null.
std::string ObjectText(const ASN1_OBJECT* object) {
    std::string text;
    if (!NbkCertObjectText(object, &text)) text.clear();
    return text;
}

// DER of any i2d-encodable value into the context.
template <typename T, typename Encoder>
bool KeepEncoded(NbkCertContext* context, const T* value, Encoder encoder, CRYPT_DATA_BLOB* blob) {
    // Starting from a null pointer makes an i2d function allocate the output itself, which is why
    // it is released with OPENSSL_free once copied.
    unsigned char* der = nullptr;
    int length = encoder(value, &der);
    if (length < 0) return false;
    blob->pbData = KeepBytes(context, der, (size_t)length);
    blob->cbData = (DWORD)length;
    OPENSSL_free(der);
    return true;
}

bool ToFileTime(const ASN1_TIME* time, FILETIME* fileTime) {
    struct tm broken = {};
    // ASN1_TIME_to_tm takes a null time to mean the current time, so a missing date has to be
    // caught before the call.
    if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) return false;
    // The broken-down time is UTC; timegm reads it so, where mktime would apply the local time
    // zone.
    long long seconds = (long long)timegm(&broken);
    // FILETIME counts 100-nanosecond ticks from 1601, time_t seconds from 1970. For 1970-01-01
    // 00:00:00 seconds is 0 and ticks is 116444736000000000, split into high 0x019DB1DE and low
    // 0xD53E8000.
    unsigned long long ticks = (unsigned long long)(seconds + 11644473600LL) * 10000000ULL;
    fileTime->dwLowDateTime = (DWORD)(ticks & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = (DWORD)(ticks >> 32);
    return true;
}

void KeepAlgorithm(NbkCertContext* context, const X509_ALGOR* algorithm, CRYPT_ALGORITHM_IDENTIFIER* out) {
    const ASN1_OBJECT* object = nullptr;
    int parameterType = 0;
    const void* parameter = nullptr;
    // The object and parameter pointers still belong to the X509, so both are copied before they
    // go into `out`.
    X509_ALGOR_get0(&object, &parameterType, &parameter, algorithm);
    out->pszObjId = KeepString(context, ObjectText(object));
    out->Parameters = CRYPT_OBJID_BLOB{0, nullptr};
    // Absent parameters leave the blob empty. That differs from an explicit ASN.1 NULL, which goes
    // on below and is stored as the two bytes 05 00.
    if (parameterType == V_ASN1_UNDEF) return;
    ASN1_TYPE* type = ASN1_TYPE_new();
    if (type == nullptr) return;
    // set1 copies the value. The type object can then be freed below without freeing something the
    // shared X509 owns.
    if (ASN1_TYPE_set1(type, parameterType, parameter) == 1) {
        unsigned char* der = nullptr;
        int length = i2d_ASN1_TYPE(type, &der);
        if (length > 0) {
            out->Parameters.pbData = KeepBytes(context, der, (size_t)length);
            out->Parameters.cbData = (DWORD)length;
        }
        OPENSSL_free(der);
    }
    ASN1_TYPE_free(type);
}

// CryptoAPI keeps integers little-endian, two's complement content octets.
void KeepSerial(NbkCertContext* context, const ASN1_INTEGER* serial) {
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(serial, &der);
    context->Info.SerialNumber = CRYPT_INTEGER_BLOB{0, nullptr};
    if (length > 2) {
        // Tag, length octets, content: skip the header the way DER lays it out.
        int header = 2;
        // Long-form lengths set the top bit of the second byte, and its low seven bits say how
        // many length bytes follow: 0x81 makes the header 3 bytes, 0x82 makes it 4.
        if (der[1] & 0x80) header += der[1] & 0x7F;
        if (header < length) {
            std::vector<BYTE> reversed(der + header, der + length);
            // Serial 128 encodes as 02 02 00 80; its content 00 80 is kept as 80 00, sign byte
            // included. The check above leaves at least one byte here, so size() - 1 cannot wrap.
            for (size_t i = 0, j = reversed.size() - 1; i < j; ++i, --j) std::swap(reversed[i], reversed[j]);
            context->Info.SerialNumber.pbData = KeepBytes(context, reversed.data(), reversed.size());
            context->Info.SerialNumber.cbData = (DWORD)reversed.size();
        }
    }
    OPENSSL_free(der);
}

void KeepUniqueId(NbkCertContext* context, const ASN1_BIT_STRING* id, CRYPT_BIT_BLOB* out) {
    *out = CRYPT_BIT_BLOB{0, nullptr, 0};
    // Both unique identifiers are optional in a certificate; an absent one stays the empty blob
    // set above.
    if (id == nullptr) return;
    out->pbData = KeepBytes(context, ASN1_STRING_get0_data(id), (size_t)ASN1_STRING_length(id));
    out->cbData = (DWORD)ASN1_STRING_length(id);
    // With this flag set, the low three bits of `flags` hold the number of unused bits in the last
    // byte. Without it the count stays 0.
    if (id->flags & ASN1_STRING_FLAG_BITS_LEFT) out->cUnusedBits = (DWORD)(id->flags & 0x07);
}

// Copies what CERT_INFO needs out of the X509. A false return can leave the record half filled, so
// NbkCertDecode throws the whole context away.
bool FillInfo(NbkCertContext* context) {
    X509* x = context->Certificate;
    CERT_INFO& info = context->Info;
    // The encoded version counts from zero: a v3 certificate gives 2.
    info.dwVersion = (DWORD)X509_get_version(x);
    KeepSerial(context, X509_get0_serialNumber(x));
    KeepAlgorithm(context, X509_get0_tbs_sigalg(x), &info.SignatureAlgorithm);
    if (!KeepEncoded(context, X509_get_issuer_name(x), i2d_X509_NAME, &info.Issuer)) return false;
    if (!KeepEncoded(context, X509_get_subject_name(x), i2d_X509_NAME, &info.Subject)) return false;
    if (!ToFileTime(X509_get0_notBefore(x), &info.NotBefore)) return false;
    if (!ToFileTime(X509_get0_notAfter(x), &info.NotAfter)) return false;

    X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* keyObject = nullptr;
    const unsigned char* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* keyAlgorithm = nullptr;
    if (publicKey == nullptr ||
        X509_PUBKEY_get0_param(&keyObject, &keyBytes, &keyLength, &keyAlgorithm, publicKey) != 1) {
        return false;
    }
    KeepAlgorithm(context, keyAlgorithm, &info.SubjectPublicKeyInfo.Algorithm);
    info.SubjectPublicKeyInfo.PublicKey.pbData = KeepBytes(context, keyBytes, (size_t)keyLength);
    info.SubjectPublicKeyInfo.PublicKey.cbData = (DWORD)keyLength;
    // X509_PUBKEY_get0_param reports the key as whole bytes, so no bits are left over.
    info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = 0;

    const ASN1_BIT_STRING* issuerId = nullptr;
    const ASN1_BIT_STRING* subjectId = nullptr;
    X509_get0_uids(x, &issuerId, &subjectId);
    KeepUniqueId(context, issuerId, &info.IssuerUniqueId);
    KeepUniqueId(context, subjectId, &info.SubjectUniqueId);

    int count = X509_get_ext_count(x);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x, i);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        CERT_EXTENSION entry;
        entry.pszObjId = KeepString(context, ObjectText(X509_EXTENSION_get_object(extension)));
        entry.fCritical = X509_EXTENSION_get_critical(extension) ? TRUE : FALSE;
        entry.Value.pbData = KeepBytes(context, ASN1_STRING_get0_data(value), (size_t)ASN1_STRING_length(value));
        entry.Value.cbData = (DWORD)ASN1_STRING_length(value);
        context->Extensions.push_back(entry);
    }
    info.cExtension = (DWORD)context->Extensions.size();
    // Taken only after the loop, since each push_back may move the array. The pointers inside the
    // entries survive such a move, because they lead into Strings and Buffers.
    info.rgExtension = context->Extensions.empty() ? nullptr : context->Extensions.data();
    return true;
}

// The context leaves the live set before its memory is freed, so the handle stops resolving first.
// The store is released last, from a saved pointer, because that may delete the store too. Reached
// only through NbkCertRelease, with NbkCertLock held.
void Destroy(NbkCertContext* context) {
    LiveContexts().erase(context);
    X509_free(context->Certificate);
    NbkCertStore* store = context->Store;
    delete context;
    if (store != nullptr) NbkCertStoreRelease(store);
}

}  // namespace

// std::mutex is not recursive: code holding this lock must use the internal functions, such as
// NbkCertRelease, and not the exported ones that lock it again.
std::mutex& NbkCertLock() {
    static std::mutex lock;
    return lock;
}

// Call with NbkCertLock held, because success adds to the live set. The caller owns the one
// reference and gives it back with NbkCertRelease.
NbkCertContext* NbkCertDecode(const BYTE* encoded, DWORD length, DWORD* error) {
    if (encoded == nullptr || length == 0) {
        *error = (DWORD)CRYPT_E_ASN1_EOD;
        return nullptr;
    }
    // The bytes may come from a server: OpenSSL reads them within `length`,
    // and they must be exactly one certificate.
    X509* certificate = DecodeShared(encoded, length);
    if (certificate == nullptr) {
        *error = (DWORD)CRYPT_E_ASN1_CORRUPT;
        return nullptr;
    }
    NbkCertContext* context = new NbkCertContext();
    context->References = 1;
    context->Certificate = certificate;
    context->Store = nullptr;
    context->Encoded.assign(encoded, encoded + length);
    std::memset(&context->Info, 0, sizeof(context->Info));
    if (!FillInfo(context)) {
        // The context has no destructor that frees its X509, and it is not in the live set yet, so
        // the two are undone by hand instead of through Destroy.
        X509_free(certificate);
        delete context;
        *error = (DWORD)CRYPT_E_ASN1_CORRUPT;
        return nullptr;
    }
    context->Public.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // The public part points into the same object, so a context must not be copied, and Encoded
    // must not be resized after this.
    context->Public.pbCertEncoded = context->Encoded.data();
    context->Public.cbCertEncoded = length;
    context->Public.pCertInfo = &context->Info;
    context->Public.hCertStore = nullptr;
    // Done last, so a handle can only resolve to a complete context.
    LiveContexts().insert(context);
    return context;
}

// Compares the address without reading through it, so a pointer that is not in the set is turned
// away before any access.
NbkCertContext* NbkCertFind(PCCERT_CONTEXT handle) {
    if (handle == nullptr) return nullptr;
    // Public is the first member, so the handle is the object's address.
    auto it = LiveContexts().find((const void*)handle);
    if (it == LiveContexts().end()) return nullptr;
    return (NbkCertContext*)const_cast<void*>(*it);
}

void NbkCertAddRef(NbkCertContext* context) { ++context->References; }

// The context may be gone on return, and its store with it; do not touch either unless another
// reference is known to remain.
void NbkCertRelease(NbkCertContext* context) {
    if (--context->References == 0) Destroy(context);
}

void NbkCertThumbprintOf(const BYTE* encoded, size_t length, BYTE thumbprint[20]) {
    unsigned int size = 20;
    EVP_Digest(encoded, length, thumbprint, &size, EVP_sha1(), nullptr);
}

// Hashes the bytes the context was made from, with no new encoding of the X509.
void NbkCertThumbprint(const NbkCertContext* context, BYTE thumbprint[20]) {
    NbkCertThumbprintOf(context->Encoded.data(), context->Encoded.size(), thumbprint);
}

NBK_PLATFORM_API PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                                    const BYTE* pbCertEncoded,
                                                                    DWORD cbCertEncoded) {
    DWORD error = 0;
    if (NbkShouldFail("CertCreateCertificateContext", &error)) {
        SetLastError(error);
        return nullptr;
    }
    // Only the X.509 bit is required; other encoding bits may be set beside it.
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
        SetLastError((DWORD)E_INVALIDARG);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertContext* context = NbkCertDecode(pbCertEncoded, cbCertEncoded, &error);
    if (context == nullptr) {
        SetLastError(error);
        return nullptr;
    }
    return &context->Public;
}

NBK_PLATFORM_API BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    DWORD error = 0;
    if (NbkShouldFail("CertFreeCertificateContext", &error)) {
        SetLastError(error);
        return FALSE;
    }
    // Freeing null succeeds, as on Windows, and needs no lock.
    if (pCertContext == nullptr) return TRUE;
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertContext* context = NbkCertFind(pCertContext);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    NbkCertRelease(context);
    return TRUE;
}

// Returns the same pointer with one more reference, so each successful duplicate needs its own
// CertFreeCertificateContext.
NBK_PLATFORM_API PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    DWORD error = 0;
    if (NbkShouldFail("CertDuplicateCertificateContext", &error)) {
        SetLastError(error);
        return nullptr;
    }
    if (pCertContext == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertContext* context = NbkCertFind(pCertContext);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    NbkCertAddRef(context);
    return pCertContext;
}

// Contexts the system store reader keeps for itself are in the live set too. They are subtracted,
// so 5 live contexts with 2 kept count as 3.
NBK_PLATFORM_API DWORD NbkCertLiveContextCount(void) {
    std::lock_guard<std::mutex> guard(NbkCertLock());
    return (DWORD)(LiveContexts().size() - NbkCertKeptContextCount());
}

NBK_PLATFORM_API DWORD NbkCertDecodedStoreCount(void) {
    std::lock_guard<std::mutex> guard(NbkCertLock());
    return (DWORD)NbkCertKeptContextCount();
}
