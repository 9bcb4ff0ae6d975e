#include "host/command_connect_diagnosis.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "host/wide_text.h"
#include "profile/profile_store.h"

namespace {

struct Certificate {
    X509* Value = nullptr;
    std::vector<uint8_t> Sha1;
    ~Certificate() { X509_free(Value); }
};

bool Decode(const std::vector<uint8_t>& der, Certificate* certificate) {
    const unsigned char* cursor = der.data();
    certificate->Value = d2i_X509(nullptr, &cursor, (long)der.size());
    certificate->Sha1.resize(20);
    unsigned int size = 0;
    EVP_Digest(der.data(), der.size(), certificate->Sha1.data(), &size, EVP_sha1(), nullptr);
    return certificate->Value != nullptr;
}

std::string CommonName(X509_NAME* name) {
    char text[256] = {0};
    if (X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof(text)) > 0) return text;
    char line[512];
    X509_NAME_oneline(name, line, sizeof(line));
    return line;
}

bool Trusted(const ProfileData& profile, const std::vector<uint8_t>& sha1) {
    for (DWORD i = 0; i < profile.TrustedCaCount && i < MAX_TRUSTED_CAS; ++i)
        if (std::memcmp(profile.TrustedCaHashes[i], sha1.data(), TRUSTED_CA_HASH_SIZE) == 0) return true;
    return false;
}

// The device's certificates in ROOT and CA whose subject is `issuer`.
std::vector<std::vector<uint8_t>> IssuersOnDevice(X509_NAME* issuer) {
    std::vector<std::vector<uint8_t>> found;
    for (const char16_t* storeName : {u"ROOT", u"CA"}) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, storeName);
        if (store == nullptr) continue;
        PCCERT_CONTEXT context = nullptr;
        while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
            std::vector<uint8_t> der(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
            Certificate candidate;
            if (Decode(der, &candidate) && X509_NAME_cmp(X509_get_subject_name(candidate.Value), issuer) == 0)
                found.push_back(der);
        }
        CertCloseStore(store, 0);
    }
    return found;
}

std::string TrustedCaCheck(const ProfileData& profile, const Certificate& last, const std::string& profileName) {
    std::string names = "'" + CommonName(X509_get_subject_name(last.Value)) + "'";
    bool trusted = Trusted(profile, last.Sha1);
    for (const std::vector<uint8_t>& der : IssuersOnDevice(X509_get_issuer_name(last.Value))) {
        Certificate issuer;
        if (!Decode(der, &issuer)) continue;
        trusted = trusted || Trusted(profile, issuer.Sha1);
        std::string name = "'" + CommonName(X509_get_subject_name(issuer.Value)) + "'";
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
    std::string name = CommonName(X509_get_subject_name(server.Value));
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
    DWORD code = outcome.ResultCode;
    bool trustCode = code == ERROR_INVALID_DOMAINNAME || code == (DWORD)SEC_E_UNTRUSTED_ROOT ||
                     code == (DWORD)CERT_E_WRONG_USAGE || code == ERROR_NO_DATA;
    if (!trustCode || outcome.ServerCertificates.empty()) return "";
    Certificate server, last;
    if (!Decode(outcome.ServerCertificates.front(), &server) || !Decode(outcome.ServerCertificates.back(), &last))
        return "the server's certificate does not decode";
    std::string subject = CommonName(X509_get_subject_name(server.Value));
    if (code == (DWORD)SEC_E_UNTRUSTED_ROOT)
        return "chain check: '" + subject + "', issued by '" + CommonName(X509_get_issuer_name(server.Value)) +
               "', does not chain to a root in the device's ROOT store (add it with 'nimbrook cert add ROOT FILE')";
    if (code == (DWORD)CERT_E_WRONG_USAGE)
        return "key-usage check: '" + subject + "' is not for server authentication (no serverAuth extended key usage)";
    if (code == ERROR_NO_DATA)
        return "installed-certificate check: '" + subject + "' is not installed in the device's MY store";
    ProfileData profile;
    std::u16string name = Utf8ToWide(outcome.ProfileName);
    LoadProfile(name.c_str(), nullptr, &profile);
    std::string found = TrustedCaCheck(profile, last, outcome.ProfileName);
    if (found.empty()) found = ServerNameCheck(profile, server, outcome.ProfileName);
    return found;
}
