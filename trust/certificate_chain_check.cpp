#include <cstddef>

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

DWORD CheckCertificateChain(PCCERT_CONTEXT certificate, HCERTSTORE sentStore, DWORD* errorStatus) {
    if (errorStatus != nullptr) *errorStatus = 0;
    // What the server sent may complete the chain; only "ROOT" anchors it.
    CERT_CHAIN_PARA parameters;
    FillChainParameters(&parameters);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, certificate, nullptr, sentStore, &parameters, 0, nullptr,
                                 &chain) ||
        chain == nullptr) {
        return ERROR_INTERNAL_ERROR;
    }
    DWORD status = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    if (errorStatus != nullptr) *errorStatus = status;
    if (status == CERT_TRUST_NO_ERROR || status == CERT_TRUST_IS_OFFLINE_REVOCATION) return 0;
    return (DWORD)SEC_E_UNTRUSTED_ROOT;
}

bool ChainLacksIssuer(PCCERT_CONTEXT certificate, HCERTSTORE sentStore, WCHAR* issuer, DWORD capacity) {
    if (capacity > 0) issuer[0] = 0;
    CERT_CHAIN_PARA parameters;
    FillChainParameters(&parameters);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, certificate, nullptr, sentStore, &parameters, 0, nullptr,
                                 &chain) ||
        chain == nullptr)
        return false;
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
