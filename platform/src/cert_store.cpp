// System certificate stores of the local machine. A handle holds the store's
// certificates as read from the device registry when it was opened; adding
// or deleting writes through to the registry at once.
#include <cstring>
#include <unordered_set>

#include "cert_internal.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Opens, lists, changes and closes certificate stores, held in memory or loaded from the registry.
// Handles are looked up in the live set under NbkCertLock before they are used. Open handles and
// contexts pointing back at a store both count in its References, so the object can outlive its
// close until the last such context is released. Adding a new certificate goes through AddToStore,
// which stores a copy decoded from the source's bytes and leaves the caller's context as it was.
constexpr size_t kMaxStoreNameLength = 128;

std::unordered_set<const void*>& LiveStores() {
    static std::unordered_set<const void*> live;
    return live;
}

// A store name becomes a registry key name: one plain path component.
bool ValidStoreName(LPCWSTR name) {
    if (name == nullptr || name[0] == 0) return false;
    size_t length = 0;
    for (; name[length] != 0; ++length) {
        // The length test runs only on a character that is not the terminator, so 128 characters
        // pass and a 129th fails. Backslashes would split the key path, and control characters are
        // refused too.
        if (length >= kMaxStoreNameLength || name[length] == u'\\' || name[length] < 0x20) return false;
    }
    return true;
}

// The sizes are compared first, so memcmp stays within both buffers.
bool SameCertificate(const NbkCertContext* a, const NbkCertContext* b) {
    return a->Encoded.size() == b->Encoded.size() &&
           std::memcmp(a->Encoded.data(), b->Encoded.data(), a->Encoded.size()) == 0;
}

// The reference taken here is given back when the context is destroyed, not when it leaves the
// store's list. A context must be adopted only once.
void Adopt(NbkCertStore* store, NbkCertContext* context) {
    context->Store = store;
    context->Public.hCertStore = store;
    ++store->References;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Caller holds the lock. On success *added is the store's context with one
// reference for the caller.
DWORD AddToStore(NbkCertStore* store, NbkCertContext* source, DWORD disposition, NbkCertContext** added) {
    *added = nullptr;
    if (store->ReadOnly) return ERROR_ACCESS_DENIED;
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) return (DWORD)E_INVALIDARG;
    // An index equal to the list's size means no match.
    size_t existing = store->Certificates.size();
    for (size_t i = 0; i < store->Certificates.size(); ++i) {
        if (SameCertificate(store->Certificates[i], source)) existing = i;
    }
    bool found = existing < store->Certificates.size();
    // Both dispositions keep the stored context and hand it out with a new reference. They differ
    // in the result: CERT_STORE_ADD_NEW reports CRYPT_E_EXISTS, the other success.
    if (found && (disposition == CERT_STORE_ADD_NEW || disposition == CERT_STORE_ADD_USE_EXISTING)) {
        *added = store->Certificates[existing];
        NbkCertAddRef(*added);
        return disposition == CERT_STORE_ADD_NEW ? (DWORD)CRYPT_E_EXISTS : 0;
    }
    // The registry is written before the list changes, so a failed write leaves the open store as
    // it was.
    DWORD error = store->Memory ? 0 : NbkCertWriteToSystemStore(store->Name.c_str(), source);
    if (error != 0) return error;
    // A context points at one store only, and the source may already belong to another, so the
    // store gets a context of its own.
    NbkCertContext* copy = NbkCertDecode(source->Encoded.data(), (DWORD)source->Encoded.size(), &error);
    if (copy == nullptr) return error;
    Adopt(store, copy);
    if (found) {
        NbkCertContext* old = store->Certificates[existing];
        // The copy takes the old entry's place in the order. Only the list's reference on the old
        // context is dropped; a caller still holding it can go on using it.
        store->Certificates[existing] = copy;
        NbkCertRelease(old);
    } else {
        store->Certificates.push_back(copy);
    }
    // The decode's reference now belongs to the list; this one is for the caller.
    NbkCertAddRef(copy);
    *added = copy;
    return 0;
}

// `added` can be set even when `error` is not 0, as with CRYPT_E_EXISTS. Its reference therefore
// goes to the caller or is released here whatever the result.
BOOL FinishAdd(DWORD error, NbkCertContext* added, PCCERT_CONTEXT* ppStoreContext) {
    if (added != nullptr) {
        if (ppStoreContext != nullptr) {
            *ppStoreContext = &added->Public;
        } else {
            NbkCertRelease(added);
        }
    }
    return error == 0 ? TRUE : Fail(error);
}

}  // namespace

// The set holds only addresses of NbkCertStore objects, which makes the cast valid once the handle
// is found.
NbkCertStore* NbkCertFindStore(HCERTSTORE handle) {
    if (handle == nullptr || LiveStores().count(handle) == 0) return nullptr;
    return (NbkCertStore*)handle;
}

void NbkCertStoreRelease(NbkCertStore* store) {
    if (--store->References > 0) return;
    // Erasing again does no harm when CertCloseStore has already taken the store out of the set.
    LiveStores().erase(store);
    delete store;
}

NBK_PLATFORM_API HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                                 HCRYPTPROV hCryptProv, DWORD dwFlags, const void* pvPara) {
    DWORD error = 0;
    if (NbkShouldFail("CertOpenStore", &error)) {
        SetLastError(error);
        return nullptr;
    }
    // Providers are told apart by pointer value, not by comparing text.
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) {
        std::lock_guard<std::mutex> guard(NbkCertLock());
        NbkCertStore* store = new NbkCertStore();
        store->Memory = true;
        store->ReadOnly = false;
        store->OpenHandles = 1;
        store->References = 1;
        LiveStores().insert(store);
        return store;
    }
    if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    // pvPara is read as a wide store name only here, once the provider is known to be the system
    // one.
    if ((dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK) != CERT_SYSTEM_STORE_LOCAL_MACHINE ||
        (dwFlags & CERT_STORE_DELETE_FLAG) != 0 || !ValidStoreName((LPCWSTR)pvPara)) {
        SetLastError((DWORD)E_INVALIDARG);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertStore* store = new NbkCertStore();
    store->Memory = false;
    store->Name = (LPCWSTR)pvPara;
    store->ReadOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    store->OpenHandles = 1;
    store->References = 1;
    std::vector<NbkCertContext*> loaded;
    error = NbkCertLoadSystemStore(store->Name.c_str(), &loaded);
    if (error != 0) {
        // Nothing has been adopted and the store is not in the live set yet, so a plain delete is
        // enough.
        delete store;
        SetLastError(error);
        return nullptr;
    }
    // Loaded contexts arrive with one reference, which passes to the list; Adopt adds only the
    // link back to the store.
    for (NbkCertContext* context : loaded) {
        Adopt(store, context);
        store->Certificates.push_back(context);
    }
    LiveStores().insert(store);
    return store;
}

NBK_PLATFORM_API BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    DWORD error = 0;
    if (NbkShouldFail("CertCloseStore", &error)) return Fail(error);
    if (hCertStore == nullptr) return TRUE;
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertStore* store = NbkCertFindStore(hCertStore);
    if (store == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // The handle's share of References is dropped later, so the check below adds 1. With 2 listed
    // certificates and nothing else out, References is 3 and 3 - (0 + 1) equals 2: not pending.
    --store->OpenHandles;
    // Contexts of this store beyond the ones its list holds are still out.
    bool pending = store->References - (store->OpenHandles + 1) != (int)store->Certificates.size();
    for (const NbkCertContext* context : store->Certificates) {
        // The list itself holds one reference; anything above that belongs to a caller.
        if (context->References > 1) pending = true;
    }
    if (store->OpenHandles == 0) {
        // From here the handle is invalid, even if contexts keep the object alive.
        LiveStores().erase(store);
        std::vector<NbkCertContext*> held;
        held.swap(store->Certificates);
        ++store->References;  // keep the store while its contexts go
        for (NbkCertContext* context : held) NbkCertRelease(context);
        --store->References;
    }
    // Drops the closing handle's reference. With 2 listed certificates and a caller still holding
    // one of them, References is 2 before this call and 1 after; the store is deleted when that
    // context is freed.
    NbkCertStoreRelease(store);
    // The close has already taken place; this failure only tells the caller that contexts are
    // still out.
    if (pending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) != 0) return Fail((DWORD)CRYPT_E_PENDING_CLOSE);
    return TRUE;
}

NBK_PLATFORM_API PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                                   PCCERT_CONTEXT pPrevCertContext) {
    DWORD error = 0;
    if (NbkShouldFail("CertEnumCertificatesInStore", &error)) {
        SetLastError(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertStore* store = NbkCertFindStore(hCertStore);
    if (store == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    size_t next = 0;
    if (pPrevCertContext != nullptr) {
        NbkCertContext* previous = NbkCertFind(pPrevCertContext);
        if (previous == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // If the previous context is no longer in the list, `next` stays at the end and the
        // enumeration stops.
        next = store->Certificates.size();
        for (size_t i = 0; i < store->Certificates.size(); ++i) {
            if (store->Certificates[i] == previous) next = i + 1;
        }
        // The previous context is consumed, on the last step as well, so a caller looping until
        // null frees nothing itself. The position was found first because this release may destroy
        // it.
        NbkCertRelease(previous);
    }
    if (next >= store->Certificates.size()) {
        // The normal end of an enumeration also returns null; CRYPT_E_NOT_FOUND tells it from a
        // bad handle.
        SetLastError((DWORD)CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    NbkCertContext* context = store->Certificates[next];
    NbkCertAddRef(context);
    return &context->Public;
}

NBK_PLATFORM_API BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                              DWORD dwAddDisposition,
                                                              PCCERT_CONTEXT* ppStoreContext) {
    // Cleared before anything can fail, so the caller does not read a stale pointer.
    if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
    DWORD error = 0;
    if (NbkShouldFail("CertAddCertificateContextToStore", &error)) return Fail(error);
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertStore* store = NbkCertFindStore(hCertStore);
    NbkCertContext* source = NbkCertFind(pCertContext);
    if (store == nullptr || source == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    NbkCertContext* added = nullptr;
    error = AddToStore(store, source, dwAddDisposition, &added);
    return FinishAdd(error, added, ppStoreContext);
}

NBK_PLATFORM_API BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                              const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                                              DWORD dwAddDisposition,
                                                              PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext != nullptr) *ppCertContext = nullptr;
    DWORD error = 0;
    if (NbkShouldFail("CertAddEncodedCertificateToStore", &error)) return Fail(error);
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) return Fail((DWORD)E_INVALIDARG);
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertStore* store = NbkCertFindStore(hCertStore);
    if (store == nullptr) return Fail(ERROR_INVALID_HANDLE);
    NbkCertContext* source = NbkCertDecode(pbCertEncoded, cbCertEncoded, &error);
    if (source == nullptr) return Fail(error);
    NbkCertContext* added = nullptr;
    error = AddToStore(store, source, dwAddDisposition, &added);
    // The temporary source goes whether or not the add worked, since the store decoded a copy of
    // its own.
    NbkCertRelease(source);
    return FinishAdd(error, added, ppCertContext);
}

NBK_PLATFORM_API BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    DWORD error = 0;
    if (NbkShouldFail("CertDeleteCertificateFromStore", &error)) return Fail(error);
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertContext* context = NbkCertFind(pCertContext);
    if (context == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Borrowed: the caller's reference on the context keeps the store alive until the final
    // release below.
    NbkCertStore* store = context->Store;
    if (store == nullptr) {
        NbkCertRelease(context);
        return Fail((DWORD)E_INVALIDARG);
    }
    if (store->ReadOnly) {
        NbkCertRelease(context);
        return Fail(ERROR_ACCESS_DENIED);
    }
    error = store->Memory ? 0 : NbkCertDeleteFromSystemStore(store->Name.c_str(), context);
    // The list changes only after the registry entry is gone; on failure the certificate stays in
    // the store.
    if (error == 0) {
        for (size_t i = 0; i < store->Certificates.size(); ++i) {
            if (store->Certificates[i] != context) continue;
            store->Certificates.erase(store->Certificates.begin() + (long)i);
            // This cannot be the last reference, because the caller's is released only at the end.
            NbkCertRelease(context);  // the store's reference
            break;
        }
    }
    NbkCertRelease(context);  // the caller's, freed on every path as on the device
    return error == 0 ? TRUE : Fail(error);
}
