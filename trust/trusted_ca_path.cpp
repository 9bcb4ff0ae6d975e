// A profile trusts root CAs, but a server seldom sends its root: the hash
// that vouches for the server may belong to a certificate of the device's
// stores above the last one the server sent. Each step up is taken only to a
// certificate named as the issuer whose key verifies the signature, so a
// trusted root vouches only for what it really signed.
#include "base/handle_guards.h"
#include "tls/crypto_services.h"
#include "trust/certificate_checks.h"
#include "trust/temporary_provider.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool SameBlob(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
    if (a.cbData != b.cbData) return false;
    for (DWORD i = 0; i < a.cbData; ++i)
        if (a.pbData[i] != b.pbData[i]) return false;
    return true;
}

bool SignedBy(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
    return CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                             (void*)subject, CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT, (void*)issuer, 0,
                                             nullptr) != FALSE;
}

bool SelfIssued(PCCERT_CONTEXT certificate) {
    return SameBlob(certificate->pCertInfo->Subject, certificate->pCertInfo->Issuer);
}

// A store the path climbs through, opened once for the whole path and only
// when the path first reaches it.
struct PathStore {
    LPCWSTR Name;
    HCERTSTORE Handle = nullptr;
    bool Tried = false;
    explicit PathStore(LPCWSTR name) : Name(name) {}
    PathStore(const PathStore&) = delete;
    PathStore& operator=(const PathStore&) = delete;
    HCERTSTORE Get() {
        if (!Tried) {
            Tried = true;
            Handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, Name);
        }
        return Handle;
    }
    ~PathStore() {
        if (Handle != nullptr) CertCloseStore(Handle, CERT_CLOSE_STORE_CHECK_FLAG);
    }
};

// A new context of the certificate in `store` that issued `subject`, or
// nullptr (also when the store did not open). A self-signed certificate is
// not its own issuer here: the path ends at it.
PCCERT_CONTEXT FindIssuer(HCERTSTORE store, PCCERT_CONTEXT subject) {
    if (store == nullptr) return nullptr;
    PCCERT_CONTEXT found = nullptr;
    PCCERT_CONTEXT candidate = nullptr;
    while (found == nullptr && (candidate = CertEnumCertificatesInStore(store, candidate)) != nullptr) {
        if (!SameBlob(candidate->pCertInfo->Subject, subject->pCertInfo->Issuer) ||
            SameCertificateEncoding(candidate, subject) || !SignedBy(subject, candidate))
            continue;
        found = CertCreateCertificateContext(kEncoding, candidate->pbCertEncoded, candidate->cbCertEncoded);
        CertFreeCertificateContext(candidate);
    }
    return found;
}

// 0 when the profile's list holds the certificate's SHA-1, 1212 when not, or
// the hash's own failure.
DWORD CheckCertificateTrusted(const EapSession* session, HCRYPTPROV provider, PCCERT_CONTEXT certificate) {
    BYTE* hash = nullptr;
    DWORD hashLength = 0;
    DWORD result = HashSha1(provider, certificate->pbCertEncoded, certificate->cbCertEncoded, &hash, &hashLength);
    if (result != 0) return result;
    result = hashLength == TRUSTED_CA_HASH_SIZE ? CheckTrustedCa(session, hash) : ERROR_INVALID_DOMAINNAME;
    LocalFree(hash);
    return result;
}

}  // namespace

DWORD CheckTrustedCaPath(const EapSession* session, HCRYPTPROV provider, PCCERT_CONTEXT certificate) {
    DWORD result = CheckCertificateTrusted(session, provider, certificate);
    if (result != ERROR_INVALID_DOMAINNAME) return result;
    PathStore root(TEXT("ROOT")), ca(TEXT("CA"));
    PCCERT_CONTEXT current = CertDuplicateCertificateContext(certificate);
    for (DWORD step = 0; step < MAX_CHAIN_ABOVE_SENT && current != nullptr && result == ERROR_INVALID_DOMAINNAME;
         ++step) {
        // A self-issued ROOT certificate ends the path. Anything else leads
        // on, also an intermediate that an install put into ROOT.
        PCCERT_CONTEXT issuer = FindIssuer(root.Get(), current);
        if (issuer == nullptr) issuer = FindIssuer(ca.Get(), current);
        const bool atRoot = issuer != nullptr && SelfIssued(issuer);
        CertFreeCertificateContext(current);
        current = issuer;
        if (current == nullptr) break;
        result = CheckCertificateTrusted(session, provider, current);
        if (atRoot) break;
    }
    if (current != nullptr) CertFreeCertificateContext(current);
    return result;
}

DWORD CheckTrustedCaStep(const EapSession* session, const SentCertificates& sent) {
    DWORD count = sent.Count;
    PCCERT_CONTEXT last = count > 0 && count <= MAX_SERVER_CERTIFICATES ? sent.Contexts[count - 1] : nullptr;
    if (last == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ProviderGuard provider;
    if (AcquireTemporaryProvider(&provider.Handle) != 0) return ERROR_ENCRYPTION_FAILED;
    // Upwards from the first CA sent; a trusted one vouches only for what
    // hangs below it by verified signatures. A lone certificate stands for
    // itself.
    for (DWORD i = count == 1 ? 0 : 1; i < count; ++i) {
        if (i > 0 && !SentLinkVerifies(sent, i - 1)) return ERROR_INVALID_DOMAINNAME;
        DWORD result = CheckCertificateTrusted(session, provider.Handle, sent.Contexts[i]);
        if (result != ERROR_INVALID_DOMAINNAME) return result;
    }
    // The engine's clean chain, when it ran, already climbed above the last
    // sent certificate by verified signatures: a trusted CA on it needs no
    // climb through the stores, which would verify the same links again.
    for (DWORD i = 0; i < sent.Chain.AboveCount; ++i) {
        DWORD result = CheckCertificateTrusted(session, provider.Handle, sent.Chain.Above[i]);
        if (result != ERROR_INVALID_DOMAINNAME) return result;
    }
    return CheckTrustedCaPath(session, provider.Handle, last);
}

DWORD CheckTrustedCaStep(const EapSession* session) {
    SentCertificates sent;
    DecodeSentCertificates(session, &sent);
    return CheckTrustedCaStep(session, sent);
}
