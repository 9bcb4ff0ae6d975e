#include <cstddef>
#include <cstring>

#include "trust/certificate_checks.h"

void FillChainParameters(CERT_CHAIN_PARA* parameters) {
    *parameters = {};
    // The device's record ends with the revocation freshness time; newer
    // desktop SDKs append fields the device does not have.
    parameters->cbSize = offsetof(CERT_CHAIN_PARA, dwRevocationFreshnessTime) + sizeof(DWORD);
    parameters->RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters->RequestedUsage.Usage.cUsageIdentifier = 0;
    parameters->RequestedUsage.Usage.rgpszUsageIdentifier = nullptr;
}

bool SameCertificateEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

namespace {

// What a chain whose every signature verified tells the other checks: the
// sent links that are links of it, and what is above the last sent
// certificate when the chain starts with all of them in order.
void LearnFromCleanChain(const SentCertificates& sent, const CERT_CHAIN_CONTEXT* chain) {
    if (chain->cChain == 0 || sent.Count > MAX_SERVER_CERTIFICATES) return;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD e = 0; e + 1 < simple->cElement; ++e) {
        PCCERT_CONTEXT subject = simple->rgpElement[e]->pCertContext;
        PCCERT_CONTEXT issuer = simple->rgpElement[e + 1]->pCertContext;
        for (DWORD i = 0; i + 1 < sent.Count; ++i) {
            if (SameCertificateEncoding(sent.Contexts[i], subject) &&
                SameCertificateEncoding(sent.Contexts[i + 1], issuer))
                sent.Link[i] = LINK_VERIFIED;
        }
    }
    bool startsWithSent = sent.Count > 0 && simple->cElement >= sent.Count;
    for (DWORD i = 0; startsWithSent && i < sent.Count; ++i)
        startsWithSent = SameCertificateEncoding(sent.Contexts[i], simple->rgpElement[i]->pCertContext);
    for (DWORD e = sent.Count; startsWithSent && e < simple->cElement && sent.Chain.AboveCount < MAX_CHAIN_ABOVE_SENT;
         ++e) {
        PCCERT_CONTEXT above = CertDuplicateCertificateContext(simple->rgpElement[e]->pCertContext);
        if (above == nullptr) break;
        sent.Chain.Above[sent.Chain.AboveCount++] = above;
    }
}

// The engine's chain for the certificate, or null. What the server sent may
// complete it; only "ROOT" anchors it.
PCCERT_CHAIN_CONTEXT BuildChain(PCCERT_CONTEXT certificate, HCERTSTORE sentStore) {
    CERT_CHAIN_PARA parameters;
    FillChainParameters(&parameters);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, certificate, nullptr, sentStore, &parameters, 0, nullptr, &chain))
        return nullptr;
    return chain;
}

// The verdict of one chain; `sent`, when given, learns the links it verified.
DWORD ChainVerdict(PCCERT_CONTEXT certificate, HCERTSTORE sentStore, DWORD* errorStatus, const SentCertificates* sent) {
    if (errorStatus != nullptr) *errorStatus = 0;
    PCCERT_CHAIN_CONTEXT chain = BuildChain(certificate, sentStore);
    if (chain == nullptr) return ERROR_INTERNAL_ERROR;
    DWORD status = chain->TrustStatus.dwErrorStatus;
    bool clean = status == CERT_TRUST_NO_ERROR || status == CERT_TRUST_IS_OFFLINE_REVOCATION;
    if (clean && sent != nullptr) LearnFromCleanChain(*sent, chain);
    CertFreeCertificateChain(chain);
    if (errorStatus != nullptr) *errorStatus = status;
    return clean ? 0 : (DWORD)SEC_E_UNTRUSTED_ROOT;
}

}  // namespace

DWORD CheckCertificateChain(PCCERT_CONTEXT certificate, HCERTSTORE sentStore, DWORD* errorStatus) {
    return ChainVerdict(certificate, sentStore, errorStatus, nullptr);
}

DWORD CheckSentServerChain(const SentCertificates& sent, DWORD* errorStatus) {
    if (!sent.Chain.Known) {
        if (sent.Contexts[0] == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        sent.Chain.Result = ChainVerdict(sent.Contexts[0], sent.Store, &sent.Chain.ErrorStatus, &sent);
        sent.Chain.Known = true;
    }
    if (errorStatus != nullptr) *errorStatus = sent.Chain.ErrorStatus;
    return sent.Chain.Result;
}

bool ChainLacksIssuer(PCCERT_CONTEXT certificate, HCERTSTORE sentStore, WCHAR* issuer, DWORD capacity) {
    if (capacity > 0) issuer[0] = 0;
    PCCERT_CHAIN_CONTEXT chain = BuildChain(certificate, sentStore);
    if (chain == nullptr) return false;
    bool lacking = false;
    if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        const CERT_CHAIN_ELEMENT* top = simple->rgpElement[simple->cElement - 1];
        lacking = (top->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) != 0;
        if (lacking && capacity > 0)
            CertGetNameStringW(top->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, issuer,
                               capacity);
    }
    CertFreeCertificateChain(chain);
    return lacking;
}
