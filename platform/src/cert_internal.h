// What the CRYPT32 stand-in's sources share: the context and store objects
// behind the public handles, and the device-registry form of system stores.
#pragma once

#include <openssl/x509.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sdk/cert.h"

struct NbkCertStore;

// A certificate context. `Public` comes first: a PCCERT_CONTEXT handed out
// points at it, and everything its CERT_INFO points to lives here.
struct NbkCertContext {
    CERT_CONTEXT Public;
    CERT_INFO Info;
    int References;
    X509* Certificate;
    NbkCertStore* Store;  // holds a reference on the store while set
    std::vector<BYTE> Encoded;
    std::deque<std::string> Strings;
    std::deque<std::vector<BYTE>> Buffers;
    std::vector<CERT_EXTENSION> Extensions;
};

struct NbkCertStore {
    std::u16string Name;
    bool Memory;  // a memory store: nothing of it is in the registry
    bool ReadOnly;
    int OpenHandles;
    int References;  // open handles plus contexts whose Store is this one
    std::vector<NbkCertContext*> Certificates;  // one context reference each
};

// One lock for all contexts and stores of the process.
std::mutex& NbkCertLock();

// The certificate at the start of `data`, null when none starts there;
// *used is how many bytes it takes.
X509* NbkCertDecodeFirst(const BYTE* data, DWORD length, DWORD* used);

// Decodes DER certificate bytes (the whole length must be one certificate).
// Returns a context with one reference, or nullptr with *error set.
NbkCertContext* NbkCertDecode(const BYTE* encoded, DWORD length, DWORD* error);
// The context behind a handle this stand-in handed out, or nullptr. Caller
// holds NbkCertLock.
NbkCertContext* NbkCertFind(PCCERT_CONTEXT handle);
// Caller holds NbkCertLock.
void NbkCertAddRef(NbkCertContext* context);
void NbkCertRelease(NbkCertContext* context);
void NbkCertStoreRelease(NbkCertStore* store);

// SHA-1 of the encoded certificate, the key of the registry entry.
void NbkCertThumbprint(const NbkCertContext* context, BYTE thumbprint[20]);
void NbkCertThumbprintOf(const BYTE* encoded, size_t length, BYTE thumbprint[20]);

// Registry form of the local machine's system stores: one key per
// certificate, named by its thumbprint, whose "Blob" value holds the
// serialized store element (property records, the encoded certificate last).
// Reads every certificate of `storeName` in the registry's order; malformed
// entries, and entries not named by the thumbprint of the certificate they
// hold, are skipped. Returns 0 or a registry error (a store that was never
// written is empty, not an error).
DWORD NbkCertLoadSystemStore(LPCWSTR storeName, std::vector<NbkCertContext*>* certificates);
// A certificate of a system store as the chain engine reads it: its
// subject, which tells whether a chain can run through it, and its context,
// decoded only once one may. Caller holds NbkCertLock.
struct NbkStoredCertificate {
    std::u16string Name;  // of its registry entry
    std::vector<BYTE> Encoded;
    X509_NAME* Subject = nullptr;
    NbkCertContext* Context = nullptr;  // one reference, once decoded
    bool Undecodable = false;
    NbkStoredCertificate() = default;
    NbkStoredCertificate(const NbkStoredCertificate&) = delete;
    NbkStoredCertificate& operator=(const NbkStoredCertificate&) = delete;
    ~NbkStoredCertificate();
};
typedef std::vector<std::shared_ptr<NbkStoredCertificate>> NbkStoredCertificates;
// The certificates of `storeName` for the chain engine: what was read before
// is handed out again while no process has written the registry since.
// Caller holds NbkCertLock.
DWORD NbkCertReadSystemStore(LPCWSTR storeName, NbkStoredCertificates* certificates);
// The entry's context, decoded on the first ask (the entry keeps the
// reference); null when the certificate does not decode or is not the one
// its entry's name is the thumbprint of. Caller holds NbkCertLock.
NbkCertContext* NbkCertStoredContext(NbkStoredCertificate* entry);
// How many contexts that reading keeps for itself. Caller holds NbkCertLock.
size_t NbkCertKeptContextCount();
DWORD NbkCertWriteToSystemStore(LPCWSTR storeName, const NbkCertContext* context);
DWORD NbkCertDeleteFromSystemStore(LPCWSTR storeName, const NbkCertContext* context);

// The store behind a handle this stand-in handed out, or nullptr. Caller
// holds NbkCertLock.
NbkCertStore* NbkCertFindStore(HCERTSTORE handle);

// The dotted form of an object identifier; false when it has none that fits
// 127 characters.
bool NbkCertObjectText(const ASN1_OBJECT* object, std::string* text);

// The object identifiers of the certificate's enhanced-key-usage extension.
// *present is false when there is none. Returns 0, or CRYPT_E_ASN1_CORRUPT
// for an extension that does not decode.
DWORD NbkCertReadUsage(X509* certificate, std::vector<std::string>* identifiers, bool* present);
