#include "host/command_connect_diagnosis.h"

#include <array>
#include <cstring>
#include <vector>

#include "host/digests.h"
#include "host/store_fault.h"
#include "host/tls_hello_text.h"
#include "host/wide_text.h"
#include "platform/cert_reader.h"
#include "profile/profile_store.h"

namespace {

struct Certificate {
    std::vector<uint8_t> Der;
    NbkCertNames Names;
    std::array<uint8_t, 20> Sha1;
};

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
        if (store == nullptr) continue;
        PCCERT_CONTEXT context = nullptr;
        while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
            if (NbkCertNamesIssuer(context->pbCertEncoded, context->cbCertEncoded, der.data(), (DWORD)der.size()))
                found.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        }
        CertCloseStore(store, 0);
    }
    return found;
}

std::string TrustedCaCheck(const ProfileData& profile, const Certificate& last, const std::string& profileName) {
    std::string names = "'" + SubjectName(last) + "'";
    bool trusted = Trusted(profile, last.Sha1);
    for (const std::vector<uint8_t>& der : IssuersOnDevice(last)) {
        Certificate issuer;
        if (!Decode(der, &issuer)) continue;
        trusted = trusted || Trusted(profile, issuer.Sha1);
        std::string name = "'" + SubjectName(issuer) + "'";
        if (names.find(name) == std::string::npos) names += ", " + name;
    }
    if (trusted) return "";
    return "trusted-CA check: no trusted CA among " + names + "; profile '" + profileName + "' trusts " +
           std::to_string(profile.TrustedCaCount) + " CA" + (profile.TrustedCaCount == 1 ? "" : "s") +
           " (see 'nimbrook profile show " + profileName + "', add one with --trusted-ca FILE)";
}

std::string ServerNameCheck(const ProfileData& profile, const Certificate& server, const std::string& profileName) {
    if (profile.VerifyServerName == 0) return "";
    std::string expected = WideToUtf8(profile.ServerName);
    std::string name = SubjectName(server);
    // The module's rule: the name ends with the profile's, case aside.
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        return text;
    };
    std::string a = lower(name), b = lower(expected);
    if (!b.empty() && a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0) return "";
    return "server name check: certificate is for " + name + ", profile '" + profileName + "' expects " +
           (expected.empty() ? "(no name)" : expected);
}

}  // namespace

std::string DiagnoseServerRefusal(const AuthenticationOutcome& outcome) {
    std::string hello = DiagnoseHelloRefusal(outcome.Hello);
    if (!hello.empty()) return hello;
    DWORD code = outcome.ResultCode;
    bool trustCode = code == ERROR_INVALID_DOMAINNAME || code == (DWORD)SEC_E_UNTRUSTED_ROOT ||
                     code == (DWORD)CERT_E_WRONG_USAGE || code == ERROR_NO_DATA;
    if (!trustCode || outcome.ServerCertificates.empty()) return "";
    Certificate server, last;
    if (!Decode(outcome.ServerCertificates.front(), &server) || !Decode(outcome.ServerCertificates.back(), &last))
        return "the server's certificate does not decode";
    std::string subject = SubjectName(server);
    if (code == (DWORD)SEC_E_UNTRUSTED_ROOT)
        return "chain check: '" + subject + "', issued by '" + IssuerName(server) +
               "', does not chain to a root in the device's ROOT store (add it with 'nimbrook cert add ROOT FILE')";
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
    std::string found = TrustedCaCheck(profile, last, outcome.ProfileName);
    if (found.empty()) found = ServerNameCheck(profile, server, outcome.ProfileName);
    return found;
}
