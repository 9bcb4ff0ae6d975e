// The server trust checks against Wine's CRYPT32 and chain engine, with
// certificates made for this run (scripts/freeradius/make-pki.sh) and the
// test CA put into the local machine's ROOT store by an earlier process.
//
//   trust_test PKI_FOLDER
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "trust/certificate_checks.h"
#include "trust/server_name_check.h"
#include "win32_test_support.h"

namespace {

std::wstring g_pki;

struct Certificate {
    PCCERT_CONTEXT Context = nullptr;
    explicit Certificate(const wchar_t* file) {
        std::string der = ReadWholeFile(g_pki + file);
        if (!der.empty())
            Context = CertCreateCertificateContext(X509_ASN_ENCODING, (const BYTE*)der.data(), (DWORD)der.size());
    }
    ~Certificate() {
        if (Context != nullptr) CertFreeCertificateContext(Context);
    }
};

TEST(WineTrustTest, ChainParametersHaveTheDevicesSize) {
    CERT_CHAIN_PARA parameters;
    FillChainParameters(&parameters);
    // cbSize, two usage matches and three DWORDs, whatever later SDKs add:
    // 4 + 2 * 12 + 12 = 40 bytes on the device's 32-bit layout, and
    // 8 + 2 * 24 + 12 = 68 where pointers take 8 bytes.
    EXPECT_EQ(sizeof(void*) == 4 ? 40u : 68u, parameters.cbSize);
    EXPECT_EQ((DWORD)USAGE_MATCH_TYPE_AND, parameters.RequestedUsage.dwType);
}

TEST(WineTrustTest, ChainEngineTrustsOnlyTheServerUnderTheInstalledRoot) {
    struct Case {
        const wchar_t* file;
        DWORD expected;
    };
    const Case cases[] = {
        {L"server.der", 0},
        {L"ca.der", 0},
        {L"untrusted-server.der", (DWORD)SEC_E_UNTRUSTED_ROOT},
        {L"untrusted-ca.der", (DWORD)SEC_E_UNTRUSTED_ROOT},
    };
    for (const Case& c : cases) {
        Certificate certificate(c.file);
        ASSERT_NE(nullptr, certificate.Context) << Narrow(c.file);
        EXPECT_EQ(c.expected, CheckCertificateChain(certificate.Context)) << Narrow(c.file);
    }
}

TEST(WineTrustTest, OnlyAServerAuthenticationUsagePasses) {
    Certificate server(L"server.der"), ca(L"ca.der");
    ASSERT_TRUE(server.Context && ca.Context);
    EXPECT_EQ(0u, CheckServerKeyUsage(server.Context));
    // The CA has no extended key usage extension at all.
    EXPECT_EQ((DWORD)CERT_E_WRONG_USAGE, CheckServerKeyUsage(ca.Context));
}

TEST(WineTrustTest, InstalledCertificateIsFoundInMyStore) {
    Certificate server(L"server.der"), other(L"untrusted-server.der");
    ASSERT_TRUE(server.Context && other.Context);
    EXPECT_EQ((DWORD)ERROR_NO_DATA, CheckInstalledCertificate(server.Context));

    // Stores are written back when closed, as the unknown-server dialog's
    // installation closes them.
    auto openMy = [] { return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY"); };
    HCERTSTORE my = openMy();
    ASSERT_NE(nullptr, my);
    ASSERT_TRUE(CertAddCertificateContextToStore(my, server.Context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(my, 0);
    EXPECT_EQ(0u, CheckInstalledCertificate(server.Context));
    // Same subject name, other certificate: not the installed one.
    EXPECT_EQ((DWORD)ERROR_NO_DATA, CheckInstalledCertificate(other.Context));

    // Clean-up only: each run makes certificates of its own.
    my = openMy();
    ASSERT_NE(nullptr, my);
    if (PCCERT_CONTEXT installed =
            CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, server.Context, nullptr))
        CertDeleteCertificateFromStore(installed);
    CertCloseStore(my, 0);
}

// A session as validation sees it: the files, in the order a server sends
// them, and a profile trusting `trusted` (a file of the PKI, or none).
struct SentSession {
    std::unique_ptr<EapSession> Session{new EapSession()};
    std::unique_ptr<ProfileData> Profile{new ProfileData()};
    SentSession(std::vector<const wchar_t*> files, const wchar_t* trusted) {
        std::memset(Session.get(), 0, sizeof(EapSession));
        std::memset(Profile.get(), 0, sizeof(ProfileData));
        Session->Profile = Profile.get();
        for (const wchar_t* file : files) {
            std::string der = ReadWholeFile(g_pki + file);
            DWORD i = Session->ServerCertificateCount++;
            std::memcpy(Session->ServerCertificates[i], der.data(), der.size());
            Session->ServerCertificateLengths[i] = (DWORD)der.size();
        }
        if (trusted != nullptr) {
            Certificate ca(trusted);
            DWORD size = TRUSTED_CA_HASH_SIZE;
            if (ca.Context != nullptr &&
                CertGetCertificateContextProperty(ca.Context, CERT_SHA1_HASH_PROP_ID, Profile->TrustedCaHashes[0], &size))
                Profile->TrustedCaCount = 1;
        }
    }
};

// The usual enterprise PKI under the real chain engine: the root alone in
// ROOT, the intermediate only sent by the server.
TEST(WineTrustTest, TheIntermediateTheServerSendsCompletesTheChain) {
    SentSession good({L"chained-server.der", L"intermediate-ca.der"}, L"ca.der");
    ASSERT_EQ(1u, good.Profile->TrustedCaCount);
    SentCertificates sent;
    DecodeSentCertificates(good.Session.get(), &sent);
    ASSERT_TRUE(sent.Contexts[0] && sent.Contexts[1] && sent.Store);
    EXPECT_EQ((DWORD)SEC_E_UNTRUSTED_ROOT, CheckCertificateChain(sent.Contexts[0])) << "not without what was sent";
    EXPECT_EQ(0u, CheckCertificateChain(sent.Contexts[0], sent.Store));
    EXPECT_EQ(0u, CheckServerCertificateSteps(sent, 0, 1));
    EXPECT_EQ(0u, CheckTrustedCaStep(good.Session.get(), sent)) << "the trusted root above the last one sent";

    // Another PKI of the same shape: its root is nowhere, whatever it sends.
    SentSession other({L"untrusted-chained-server.der", L"untrusted-intermediate-ca.der", L"untrusted-ca.der"},
                      L"untrusted-intermediate-ca.der");
    SentCertificates otherSent;
    DecodeSentCertificates(other.Session.get(), &otherSent);
    DWORD status = 0;
    EXPECT_EQ((DWORD)SEC_E_UNTRUSTED_ROOT, CheckCertificateChain(otherSent.Contexts[0], otherSent.Store, &status));
    EXPECT_NE(0u, status & CERT_TRUST_IS_UNTRUSTED_ROOT);
    EXPECT_EQ(0u, CheckTrustedCaStep(other.Session.get(), otherSent)) << "trusted by the profile, refused by the engine";
}

// The names come from the subjectAltName through the real CRYPT32 decoder.
TEST(WineTrustTest, ServerNamesAreReadFromTheAlternativeNames) {
    Certificate server(L"chained-server.der");
    ASSERT_NE(nullptr, server.Context);
    struct Case {
        const wchar_t* serverName;
        DWORD expected;
    } cases[] = {
        {L"radius.nimbrook.test", 0},
        {L"nimbrook.test", 0},
        {L"brook.test", (DWORD)ERROR_INVALID_DOMAINNAME},
        {L"other.test", (DWORD)ERROR_INVALID_DOMAINNAME},
    };
    for (const Case& c : cases) {
        WCHAR serverName[TEXT_FIELD_CHARS] = {};
        wcsncpy(serverName, c.serverName, TEXT_FIELD_CHARS - 1);
        EXPECT_EQ(c.expected, CheckServerName(server.Context, serverName, TEXT_FIELD_CHARS)) << Narrow(c.serverName);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: trust_test PKI_FOLDER\n");
        return 2;
    }
    g_pki = std::wstring(argv[1]) + L"\\";
    return RUN_ALL_TESTS();
}
