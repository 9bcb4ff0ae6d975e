#include "host/command_connect_diagnosis.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "host/digests.h"
#include "host/store_fault.h"
#include "host/tls_hello_text.h"
#include "host/wide_text.h"
#include "platform/cert_reader.h"
#include "profile/profile_store.h"
#include "trust/server_name_check.h"

namespace {

// Der keeps a copy of the encoding because the issuer search needs the raw bytes. Sha1 covers that
// whole encoding, the form in which a profile lists its trusted CAs.
struct Certificate {
    std::vector<uint8_t> Der;
    NbkCertNames Names;
    std::array<uint8_t, 20> Sha1;
};

// Der and Sha1 are set even when the result is false; Names may be used only after true. The size
// test stands before the cast, so a length beyond 32 bits is not cut short.
bool Decode(const std::vector<uint8_t>& der, Certificate* certificate) {
    certificate->Der = der;
    certificate->Sha1 = Sha1Of(der.data(), der.size());
    return der.size() <= UINT32_MAX && NbkCertReadNames(der.data(), (DWORD)der.size(), &certificate->Names) == 0;
}

// A name's CN, else the whole name.
std::string SubjectName(const Certificate& certificate) {
    const NbkCertNames& names = certificate.Names;
    return names.SubjectCommonName[0] != '\0' ? names.SubjectCommonName : names.Subject;
}

std::string IssuerName(const Certificate& certificate) {
    const NbkCertNames& names = certificate.Names;
    return names.IssuerCommonName[0] != '\0' ? names.IssuerCommonName : names.Issuer;
}

// The stored count is also held to the array's capacity, so a larger count cannot make the loop
// read past the hashes.
bool Trusted(const ProfileData& profile, const std::array<uint8_t, 20>& sha1) {
    for (DWORD i = 0; i < profile.TrustedCaCount && i < MAX_TRUSTED_CAS; ++i)
        if (std::memcmp(profile.TrustedCaHashes[i], sha1.data(), TRUSTED_CA_HASH_SIZE) == 0) return true;
    return false;
}

// The device's certificates in ROOT and CA whose subject is the issuer of
// `certificate`.
std::vector<std::vector<uint8_t>> IssuersOnDevice(const Certificate& certificate) {
    std::vector<std::vector<uint8_t>> found;
    const std::vector<uint8_t>& der = certificate.Der;
    for (const char16_t* storeName : {u"ROOT", u"CA"}) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, storeName);
        // A store that does not open adds no issuers; the other one is still searched.
        if (store == nullptr) continue;
        PCCERT_CONTEXT context = nullptr;
        // The enumeration frees the context it is handed back and returns null at the end, so
        // running to the end leaves none to free. The bytes must be copied out before the next
        // step.
        while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
            if (NbkCertNamesIssuer(context->pbCertEncoded, context->cbCertEncoded, der.data(), (DWORD)der.size()))
                found.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        }
        CertCloseStore(store, 0);
    }
    return found;
}

// What the server sent, decoded: its own certificate first.
std::vector<Certificate> DecodeAll(const std::vector<std::vector<uint8_t>>& sent) {
    std::vector<Certificate> decoded;
    for (const std::vector<uint8_t>& der : sent) {
        Certificate certificate;
        if (!Decode(der, &certificate)) break;
        decoded.push_back(std::move(certificate));
    }
    return decoded;
}

// The module's rule: a CA sent above the server's own certificate (or that
// certificate when it is the only one), or one above the last sent in the
// device's stores, must be in the profile's list.
std::string TrustedCaCheck(const ProfileData& profile, const std::vector<Certificate>& sent,
                           const std::string& profileName) {
    std::string names;
    bool trusted = false;
    auto consider = [&](const Certificate& candidate) {
        trusted = trusted || Trusted(profile, candidate.Sha1);
        std::string name = "'" + SubjectName(candidate) + "'";
        if (names.find(name) == std::string::npos) names += (names.empty() ? "" : ", ") + name;
    };
    for (size_t i = sent.size() == 1 ? 0 : 1; i < sent.size(); ++i) consider(sent[i]);
    for (const std::vector<uint8_t>& der : IssuersOnDevice(sent.back())) {
        Certificate issuer;
        if (Decode(der, &issuer)) consider(issuer);
    }
    if (trusted)
        return "trusted-CA check: the profile trusts one of " + names +
               ", but the certificates the server sent are not signed down from it to the server's own";
    return "trusted-CA check: no trusted CA among " + names + "; profile '" + profileName + "' trusts " +
           std::to_string(profile.TrustedCaCount) + " CA" + (profile.TrustedCaCount == 1 ? "" : "s") +
           " (see 'nimbrook profile show " + profileName + "', add one with --trusted-ca FILE)";
}

bool CollectName(void* context, LPCWSTR name, DWORD length) {
    auto* names = (std::string*)context;
    *names += (names->empty() ? "" : ", ") + WideToUtf8(std::u16string(name, length).c_str());
    return true;
}

struct ContextGuard {
    PCCERT_CONTEXT Context = nullptr;
    ~ContextGuard() {
        if (Context != nullptr) CertFreeCertificateContext(Context);
    }
};

PCCERT_CONTEXT ContextOf(const std::vector<uint8_t>& der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), (DWORD)der.size());
}

// The module's own name rule (one function for both), on the names it reads.
std::string ServerNameCheck(const ProfileData& profile, const Certificate& server, const std::string& profileName) {
    if (profile.VerifyServerName == 0) return "";
    ContextGuard context;
    context.Context = ContextOf(server.Der);
    if (context.Context == nullptr) return "";
    if (CheckServerName(context.Context, profile.ServerName, TEXT_FIELD_CHARS) == 0) return "";
    std::string expected = WideToUtf8(profile.ServerName);
    std::string names;
    ForEachServerName(context.Context, CollectName, &names);
    return "server name check: certificate is for " + (names.empty() ? std::string("no host name") : names) +
           ", profile '" + profileName + "' expects " + (expected.empty() ? "(no name)" : expected) +
           " (the whole name, or a tail of whole labels)";
}

// "YYYY-MM-DD HH:MM:SS UTC" for now, comparable with the certificate dates.
std::string NowText() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    unsigned long long ticks = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
    time_t seconds = (time_t)(ticks / 10000000ULL - 11644473600ULL);
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Whether a certificate named as the issuer of `link` is on the device or
// was sent: then the issuer is not missing, only its key did not sign.
bool IssuerNamedOnDeviceOrSent(const Certificate& link, const std::vector<std::vector<uint8_t>>& sent) {
    if (!IssuersOnDevice(link).empty()) return true;
    for (const std::vector<uint8_t>& der : sent)
        if (der != link.Der &&
            NbkCertNamesIssuer(der.data(), (DWORD)der.size(), link.Der.data(), (DWORD)link.Der.size()))
            return true;
    return false;
}

std::string TrustBitsText(DWORD bits) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", (unsigned)bits);
    return code;
}

// What one link of the engine's chain fails on, in words; empty when it is clean.
std::string LinkVerdict(const CERT_CHAIN_ELEMENT& element, bool top, const std::vector<std::vector<uint8_t>>& sent) {
    DWORD bits = element.TrustStatus.dwErrorStatus & ~(DWORD)CERT_TRUST_IS_OFFLINE_REVOCATION;
    if (bits == 0) return "";
    Certificate link;
    std::vector<uint8_t> der(element.pCertContext->pbCertEncoded,
                             element.pCertContext->pbCertEncoded + element.pCertContext->cbCertEncoded);
    if (!Decode(der, &link)) return "a certificate of the chain does not decode";
    const std::string subject = "'" + SubjectName(link) + "'";
    const NbkCertNames& names = link.Names;
    std::vector<std::string> reasons;
    if (bits & CERT_TRUST_IS_REVOKED) reasons.push_back(subject + " is revoked");
    if (bits & CERT_TRUST_IS_NOT_TIME_VALID) {
        if (NowText() < names.NotBefore)
            reasons.push_back(subject + " is not valid before " + names.NotBefore + " (valid to " + names.NotAfter +
                              ")");
        else
            reasons.push_back(subject + " expired on " + names.NotAfter + " (valid from " + names.NotBefore + ")");
    }
    if (bits & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        reasons.push_back("the signature on " + subject + " does not verify with the key of its issuer '" +
                          IssuerName(link) + "'");
    if (top && (bits & CERT_TRUST_IS_PARTIAL_CHAIN)) {
        if (IssuerNamedOnDeviceOrSent(link, sent))
            reasons.push_back(subject + " names '" + IssuerName(link) +
                              "' as its issuer, but no certificate of that name sent or on the device signed it "
                              "(another CA under the same name)");
        else
            reasons.push_back("the issuer '" + IssuerName(link) + "' of " + subject +
                              " was not sent and is not on the device: add it with 'nimbrook cert add ROOT FILE' (a "
                              "root CA) or 'nimbrook cert add CA FILE' (an intermediate)");
    }
    if (top && (bits & CERT_TRUST_IS_UNTRUSTED_ROOT) && (element.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED))
        reasons.push_back("the root " + subject +
                          " was sent but is not in the device's ROOT store (add it with 'nimbrook cert add ROOT FILE' "
                          "once you know it is your network's)");
    DWORD explained = CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                      (reasons.empty() ? 0 : CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT);
    if ((bits & ~explained) != 0 && reasons.empty())
        reasons.push_back(subject + " fails the device's chain engine (trust error bits " + TrustBitsText(bits) + ")");
    std::string text;
    for (const std::string& reason : reasons) text += (text.empty() ? "" : "; ") + reason;
    return text;
}

}  // namespace

std::string DiagnoseChain(const std::vector<std::vector<uint8_t>>& sent) {
    if (sent.empty()) return "";
    ContextGuard leaf;
    leaf.Context = ContextOf(sent.front());
    if (leaf.Context == nullptr) return "the server's certificate does not decode";
    // The module offers the engine what the server sent above its own.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
    for (size_t i = 1; store != nullptr && i < sent.size(); ++i)
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, sent[i].data(),
                                         (DWORD)sent[i].size(), CERT_STORE_ADD_USE_EXISTING, nullptr);
    CERT_CHAIN_PARA parameters = {};
    parameters.cbSize = sizeof(parameters);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    std::string verdict;
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, leaf.Context, nullptr, store, &parameters, 0, nullptr, &chain) ||
        chain == nullptr || chain->cChain == 0) {
        verdict = "the device's chain engine refused the server's certificate";
    } else {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        DWORD linkBits = 0;
        for (DWORD i = 0; i < simple->cElement; ++i) {
            linkBits |= simple->rgpElement[i]->TrustStatus.dwErrorStatus;
            std::string link = LinkVerdict(*simple->rgpElement[i], i + 1 == simple->cElement, sent);
            if (!link.empty()) verdict += (verdict.empty() ? "" : "; ") + link;
        }
        // An engine may report a status for the chain as a whole only.
        DWORD chainBits = chain->TrustStatus.dwErrorStatus & ~(linkBits | (DWORD)CERT_TRUST_IS_OFFLINE_REVOCATION);
        if (chainBits & CERT_TRUST_IS_REVOKED)
            verdict += std::string(verdict.empty() ? "" : "; ") + "a certificate of the chain is revoked";
        else if (chainBits != 0)
            verdict += std::string(verdict.empty() ? "" : "; ") + "the chain fails the device's chain engine (trust "
                       "error bits " + TrustBitsText(chainBits) + ")";
    }
    if (chain != nullptr) CertFreeCertificateChain(chain);
    if (store != nullptr) CertCloseStore(store, 0);
    return verdict;
}

std::string DiagnoseServerRefusal(const AuthenticationOutcome& outcome) {
    std::string hello = DiagnoseHelloRefusal(outcome.Hello);
    if (!hello.empty()) return hello;
    DWORD code = outcome.ResultCode;
    bool trustCode = code == ERROR_INVALID_DOMAINNAME || code == (DWORD)SEC_E_UNTRUSTED_ROOT ||
                     code == (DWORD)CERT_E_WRONG_USAGE || code == ERROR_NO_DATA;
    if (!trustCode || outcome.ServerCertificates.empty()) return "";
    std::vector<Certificate> sent = DecodeAll(outcome.ServerCertificates);
    if (sent.size() != outcome.ServerCertificates.size()) return "the server's certificate does not decode";
    const Certificate& server = sent.front();
    std::string subject = SubjectName(server);
    if (code == (DWORD)SEC_E_UNTRUSTED_ROOT) {
        std::string chain = DiagnoseChain(outcome.ServerCertificates);
        return "chain check: " + (chain.empty() ? "'" + subject + "' was refused by the chain engine" : chain);
    }
    if (code == (DWORD)CERT_E_WRONG_USAGE)
        return "key-usage check: '" + subject + "' is not for server authentication (no serverAuth extended key usage)";
    if (code == ERROR_NO_DATA)
        return "installed-certificate check: '" + subject + "' is not installed in the device's MY store";
    ProfileData profile;
    std::u16string name = Utf8ToWide(outcome.ProfileName);
    {
        ProfileReadSnapshot snapshot;
        LoadProfile(name.c_str(), nullptr, &profile);
    }
    // Validation checks the name first when it would end the run at once.
    std::string found = ServerNameCheck(profile, server, outcome.ProfileName);
    if (found.empty()) found = TrustedCaCheck(profile, sent, outcome.ProfileName);
    return found;
}
