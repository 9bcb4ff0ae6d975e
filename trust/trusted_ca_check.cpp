/*
 * Looks a hash up in the profile's list by comparing bytes, and turns one received certificate's
 * bytes into a context, with the stored count, the index and the length bounded before use.
 */
#include "tls/crypto_services.h"
#include "trust/certificate_checks.h"

DWORD CheckTrustedCa(const EapSession* session, const BYTE* hash) {
    const ProfileData* profile = session->Profile;
    if (profile == nullptr || hash == nullptr) return ERROR_INVALID_DOMAINNAME;
    // The count comes from a stored record; never look past the table.
    DWORD count = profile->TrustedCaCount < MAX_TRUSTED_CAS ? profile->TrustedCaCount : MAX_TRUSTED_CAS;
    for (DWORD i = 0; i < count; ++i) {
        DWORD same = 0;
        while (same < TRUSTED_CA_HASH_SIZE && profile->TrustedCaHashes[i][same] == hash[same]) ++same;
        if (same == TRUSTED_CA_HASH_SIZE) return 0;
    }
    return ERROR_INVALID_DOMAINNAME;
}

// The caller owns the context. The result is nullptr for an index outside the received ones, a
// zero or oversized length, or bytes that do not parse.
PCCERT_CONTEXT DecodeSentCertificate(const EapSession* session, DWORD index) {
    if (index >= session->ServerCertificateCount || index >= MAX_SERVER_CERTIFICATES) return nullptr;
    DWORD length = session->ServerCertificateLengths[index];
    if (length == 0 || length > MAX_CERTIFICATE_SIZE) return nullptr;
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, session->ServerCertificates[index],
                                        length);
}
