// The chain engine: OpenSSL's verifier over the device's own stores, its
// verdict reported in the device's CERT_TRUST_* bits.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <utility>

#include "cert_internal.h"
#include "platform/cert_store_admin.h"
#include "platform/hooks.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"

namespace {

// Builds a certificate chain with OpenSSL and hands it out as one heap block whose first member is
// the public context. CertGetCertificateChain checks its arguments, takes the certificate lock and
// calls BuildChain, which loads the ROOT and CA stores, runs the verifier, collects its errors by
// depth and turns them into trust bits on the elements and the totals. Finished chains are
// registered in a set of live pointers, which CertFreeCertificateChain consults before freeing.
// The set and the extra error bits are shared state, used under that same lock.
struct NbkChain {
    CERT_CHAIN_CONTEXT Context;  // first: the handle points here
    CERT_SIMPLE_CHAIN Simple;
    // The public record wants an array of chain pointers; the address of this member serves as an
    // array of one. The block must therefore stay where it was allocated.
    PCERT_SIMPLE_CHAIN SimplePointer;
    std::vector<CERT_CHAIN_ELEMENT> Elements;
    // Points into Elements, so Elements must not be resized once this is filled.
    std::vector<PCERT_CHAIN_ELEMENT> ElementPointers;
    std::vector<NbkCertContext*> Contexts;  // one reference each
};

std::unordered_set<const void*>& LiveChains() {
    static std::unordered_set<const void*> live;
    return live;
}

// Added only to the totals of chains built later, not to their elements.
DWORD g_extraChainErrors = 0;

typedef std::vector<std::pair<int, int>> VerifierErrors;  // depth, error

int VerifierErrorIndex() {
    // A static local registers the slot once per process; each call to
    // X509_STORE_CTX_get_ex_new_index would reserve another.
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Keeps going after every error so that all of them can be reported.
int CollectError(int ok, X509_STORE_CTX* context) {
    if (!ok) {
        VerifierErrors* errors = (VerifierErrors*)X509_STORE_CTX_get_ex_data(context, VerifierErrorIndex());
        if (errors != nullptr) errors->emplace_back(X509_STORE_CTX_get_error_depth(context),
                                                    X509_STORE_CTX_get_error(context));
    }
    // Returning 1 also makes X509_verify_cert succeed in spite of errors, so the collected list
    // holds the verdict, not the return value.
    return 1;
}

// Several OpenSSL errors share one device bit, and the default case makes sure that no collected
// error ends up as a clean status.
DWORD TrustBit(int error) {
    switch (error) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return CERT_TRUST_IS_NOT_TIME_VALID;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return CERT_TRUST_IS_PARTIAL_CHAIN;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        case X509_V_ERR_INVALID_PURPOSE:
            return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        case X509_V_ERR_INVALID_EXTENSION:
            return CERT_TRUST_INVALID_EXTENSION;
        case X509_V_ERR_PERMITTED_VIOLATION:
            return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
        case X509_V_ERR_EXCLUDED_VIOLATION:
            return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
        case X509_V_ERR_SUBTREE_MINMAX:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
        case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
            return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
        case X509_V_ERR_INVALID_POLICY_EXTENSION:
        case X509_V_ERR_NO_EXPLICIT_POLICY:
            return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
        default:
            // Untrusted anchors, and any verdict the device has no bit for:
            // either way the chain does not end in a trusted root.
            return CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
}

// The requested usages (all of them for AND, one for OR) must be allowed by
// every certificate that restricts its usage.
bool AllowsUsage(X509* certificate, const CERT_USAGE_MATCH& match) {
    // A request that names no usages accepts every certificate.
    if (match.Usage.cUsageIdentifier == 0 || match.Usage.rgpszUsageIdentifier == nullptr) return true;
    std::vector<std::string> allowed;
    bool present = false;
    // An extension that cannot be read counts as a refusal, while a missing one, checked next,
    // means no restriction.
    if (NbkCertReadUsage(certificate, &allowed, &present) != 0) return false;
    if (!present) return true;
    DWORD matched = 0;
    for (DWORD i = 0; i < match.Usage.cUsageIdentifier; ++i) {
        const char* wanted = match.Usage.rgpszUsageIdentifier[i];
        if (wanted != nullptr && std::find(allowed.begin(), allowed.end(), wanted) != allowed.end()) ++matched;
    }
    // With two usages wanted and one allowed, OR passes because 1 > 0 and AND fails because 1 is
    // not 2. A null entry never matches, so it makes AND fail.
    return match.dwType == USAGE_MATCH_TYPE_OR ? matched > 0 : matched == match.Usage.cUsageIdentifier;
}

// Finds the context that wraps this very X509 object, comparing pointers rather than contents, and
// otherwise makes a new one by encoding and decoding again. Either way the caller gets one
// reference to release; null means that encoding or decoding failed.
NbkCertContext* ContextFor(X509* certificate, const std::vector<NbkCertContext*>& known) {
    for (NbkCertContext* context : known) {
        if (context->Certificate == certificate) {
            NbkCertAddRef(context);
            return context;
        }
    }
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    DWORD error = 0;
    NbkCertContext* context = length > 0 ? NbkCertDecode(der, (DWORD)length, &error) : nullptr;
    OPENSSL_free(der);
    return context;
}

// Caller holds the lock. Releases the one reference per element that BuildChain stored in
// Contexts.
void FreeChain(NbkChain* chain) {
    LiveChains().erase(chain);
    for (NbkCertContext* context : chain->Contexts) NbkCertRelease(context);
    delete chain;
}

bool NameAmong(const X509_NAME* name, const std::vector<const X509_NAME*>& names) {
    for (const X509_NAME* other : names) {
        if (X509_NAME_cmp(name, other) == 0) return true;
    }
    return false;
}

// The stores' certificates a chain of `leaf` can run through, decoded: those
// whose subject is a name on its way up, which starts at the leaf's own
// names and the sent certificates' and goes on with the issuer of each one
// taken. The verifier matches issuers by these names (as compared here), so
// it would use none of the others; they stay undecoded. Caller holds the lock.
void TakeCandidates(NbkCertContext* leaf, const NbkCertStore* additional, NbkStoredCertificates& stored,
                    size_t rootCount, std::vector<NbkCertContext*>* roots, std::vector<NbkCertContext*>* intermediates) {
    std::vector<const X509_NAME*> names = {X509_get_subject_name(leaf->Certificate),
                                           X509_get_issuer_name(leaf->Certificate)};
    if (additional != nullptr) {
        for (const NbkCertContext* sent : additional->Certificates) {
            names.push_back(X509_get_subject_name(sent->Certificate));
            names.push_back(X509_get_issuer_name(sent->Certificate));
        }
    }
    std::vector<bool> taken(stored.size(), false);
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < stored.size(); ++i) {
            if (taken[i] || !NameAmong(stored[i]->Subject, names)) continue;
            taken[i] = true;
            NbkCertContext* context = NbkCertStoredContext(stored[i].get());
            if (context == nullptr) continue;
            NbkCertAddRef(context);
            (i < rootCount ? roots : intermediates)->push_back(context);
            names.push_back(X509_get_issuer_name(context->Certificate));
            more = true;
        }
    }
}

// Caller holds the lock.
DWORD BuildChain(NbkCertContext* leaf, const FILETIME* time, NbkCertStore* additional,
                 const CERT_USAGE_MATCH& usage, NbkChain** result) {
    NbkStoredCertificates stored;
    DWORD error = NbkCertReadSystemStore(u"ROOT", &stored);
    size_t rootCount = stored.size();
    if (error == 0) error = NbkCertReadSystemStore(u"CA", &stored);
    std::vector<NbkCertContext*> roots;
    std::vector<NbkCertContext*> intermediates;
    if (error == 0) TakeCandidates(leaf, additional, stored, rootCount, &roots, &intermediates);
    std::vector<NbkCertContext*> known = roots;
    known.insert(known.end(), intermediates.begin(), intermediates.end());
    if (additional != nullptr) known.insert(known.end(), additional->Certificates.begin(), additional->Certificates.end());

    X509_STORE* anchors = X509_STORE_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* verifier = X509_STORE_CTX_new();
    VerifierErrors errors;
    NbkChain* chain = nullptr;
    if (error == 0 && (anchors == nullptr || untrusted == nullptr || verifier == nullptr)) error = ERROR_NOT_ENOUGH_MEMORY;
    if (error == 0) {
        for (NbkCertContext* root : roots) X509_STORE_add_cert(anchors, root->Certificate);
        for (NbkCertContext* context : known) sk_X509_push(untrusted, context->Certificate);
        if (X509_STORE_CTX_init(verifier, anchors, leaf->Certificate, untrusted) != 1) error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error == 0) {
        X509_STORE_CTX_set_ex_data(verifier, VerifierErrorIndex(), &errors);
        X509_STORE_CTX_set_verify_cb(verifier, CollectError);
        if (time != nullptr) {
            unsigned long long ticks = ((unsigned long long)time->dwHighDateTime << 32) | time->dwLowDateTime;
            long long seconds = (long long)(ticks / 10000000ULL) - 11644473600LL;
            X509_STORE_CTX_set_time(verifier, 0, (time_t)seconds);
        }
        // A refusal the callback never saw still must not pass as a clean chain.
        if (X509_verify_cert(verifier) != 1 && errors.empty()) errors.emplace_back(0, X509_V_ERR_UNSPECIFIED);
        STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(verifier);
        int count = built != nullptr ? sk_X509_num(built) : 0;
        if (count == 0) error = ERROR_INTERNAL_ERROR;
        if (error == 0) {
            chain = new NbkChain();
            chain->Elements.resize((size_t)count);
            for (int i = 0; i < count; ++i) {
                X509* certificate = sk_X509_value(built, i);
                NbkCertContext* context = i == 0 ? leaf : ContextFor(certificate, known);
                if (i == 0) NbkCertAddRef(leaf);
                if (context == nullptr) {
                    error = ERROR_NOT_ENOUGH_MEMORY;
                    break;
                }
                chain->Contexts.push_back(context);
                CERT_CHAIN_ELEMENT& element = chain->Elements[(size_t)i];
                element = CERT_CHAIN_ELEMENT{};
                element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
                element.pCertContext = &context->Public;
                if (X509_get_extension_flags(certificate) & EXFLAG_SS) {
                    element.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
                }
                if (i + 1 < count) element.TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
                if (!AllowsUsage(certificate, usage)) element.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
            }
            for (const auto& entry : errors) {
                DWORD bit = TrustBit(entry.second);
                // A missing issuer is a property of the end of the chain.
                int depth = bit == CERT_TRUST_IS_PARTIAL_CHAIN ? count - 1 : entry.first;
                depth = std::max(0, std::min(depth, count - 1));
                chain->Elements[(size_t)depth].TrustStatus.dwErrorStatus |= bit;
            }
        }
    }
    X509_STORE_CTX_free(verifier);
    sk_X509_free(untrusted);
    X509_STORE_free(anchors);
    for (NbkCertContext* context : roots) NbkCertRelease(context);
    for (NbkCertContext* context : intermediates) NbkCertRelease(context);
    if (error != 0) {
        if (chain != nullptr) {
            for (NbkCertContext* context : chain->Contexts) NbkCertRelease(context);
            delete chain;
        }
        return error;
    }

    CERT_TRUST_STATUS status = {0, 0};
    for (CERT_CHAIN_ELEMENT& element : chain->Elements) {
        status.dwErrorStatus |= element.TrustStatus.dwErrorStatus;
        status.dwInfoStatus |= element.TrustStatus.dwInfoStatus;
        chain->ElementPointers.push_back(&element);
    }
    status.dwErrorStatus |= g_extraChainErrors;
    chain->Simple = CERT_SIMPLE_CHAIN{};
    chain->Simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    chain->Simple.TrustStatus = status;
    chain->Simple.cElement = (DWORD)chain->Elements.size();
    chain->Simple.rgpElement = chain->ElementPointers.data();
    chain->SimplePointer = &chain->Simple;
    chain->Context = CERT_CHAIN_CONTEXT{};
    chain->Context.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    chain->Context.TrustStatus = status;
    chain->Context.cChain = 1;
    chain->Context.rgpChain = &chain->SimplePointer;
    LiveChains().insert(chain);
    *result = chain;
    return 0;
}

}  // namespace

// Replaces the earlier bits instead of adding to them; 0 turns the effect off. Chains already
// built keep their status.
NBK_PLATFORM_API void NbkCertSetExtraChainErrors(DWORD bits) {
    std::lock_guard<std::mutex> guard(NbkCertLock());
    g_extraChainErrors = bits;
}

NBK_PLATFORM_API BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                                     LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                                     PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                                                     LPVOID pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext) {
    if (ppChainContext != nullptr) *ppChainContext = nullptr;
    DWORD error = 0;
    // Lets a hook force this call to fail with a chosen error before any argument is checked.
    if (NbkShouldFail("CertGetCertificateChain", &error)) {
        SetLastError(error);
        return FALSE;
    }
    // The size check accepts shorter records that end before RequestedIssuancePolicy, since only
    // RequestedUsage is read from them.
    if ((hChainEngine != HCCE_LOCAL_MACHINE && hChainEngine != HCCE_CURRENT_USER) || ppChainContext == nullptr ||
        pChainPara == nullptr || pvReserved != nullptr ||
        pChainPara->cbSize < offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy)) {
        SetLastError((DWORD)E_INVALIDARG);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(NbkCertLock());
    NbkCertContext* leaf = NbkCertFind(pCertContext);
    if (leaf == nullptr) {
        SetLastError((DWORD)E_INVALIDARG);
        return FALSE;
    }
    NbkCertStore* additional = nullptr;
    // A null store is allowed and adds nothing; only a handle that cannot be found is an error.
    if (hAdditionalStore != nullptr) {
        additional = NbkCertFindStore(hAdditionalStore);
        if (additional == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    NbkChain* chain = nullptr;
    error = BuildChain(leaf, pTime, additional, pChainPara->RequestedUsage, &chain);
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    *ppChainContext = &chain->Context;
    // TRUE means that a chain was built, not that it is trusted; the caller must still read
    // TrustStatus.dwErrorStatus.
    return TRUE;
}

NBK_PLATFORM_API void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    DWORD error = 0;
    if (NbkShouldFail("CertFreeCertificateChain", &error)) {
        SetLastError(error);
        return;
    }
    if (pChainContext == nullptr) return;
    std::lock_guard<std::mutex> guard(NbkCertLock());
    // The pointer is looked up before anything is read through it, so one that is not a live chain
    // is ignored.
    if (LiveChains().count(pChainContext) == 0) return;
    FreeChain((NbkChain*)const_cast<CERT_CHAIN_CONTEXT*>(pChainContext));
}
