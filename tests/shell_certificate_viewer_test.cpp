// The stand-in shell opening a certificate file as the device's viewer does:
// what it shows, through which driver, and which files it refuses.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/dialog_driver.h"
#include "platform/win32.h"
#include "support/test_pki.h"
#include "tests/fixtures/recording_inner/module_driver.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

// OpenSSL's own colon-separated upper-case hex, as the viewer writes it.
std::string Hex(const unsigned char* bytes, size_t length) {
    // OpenSSL allocates the text, so it is copied and released with OPENSSL_free. A failed
    // conversion becomes an empty string.
    char* text = OPENSSL_buf2hexstr(bytes, (long)length);
    std::string copy = text != nullptr ? text : "";
    OPENSSL_free(text);
    return copy;
}

// The digest runs over the whole DER encoding, signature included, which is what certificate
// fingerprints are by convention.
std::string Fingerprint(const TestCert& c, const EVP_MD* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(c.der.data(), c.der.size(), value, &length, digest, nullptr);
    return Hex(value, length);
}

// Going through a BIGNUM gives the shortest big-endian form, without the zero byte DER puts before
// a high first bit: 00 9F 12 is written 9F:12. The serial belongs to the certificate, but the
// BIGNUM is ours to free.
std::string Serial(const TestCert& c) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.cert), nullptr);
    std::vector<unsigned char> bytes((size_t)BN_num_bytes(number));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return Hex(bytes.data(), bytes.size());
}

// The viewer's line for `label`, without the label.
std::string Line(const std::string& text, const std::string& label) {
    // The two leading spaces and the colon are part of the match, and the offset skips them: for
    // Subject it is 7 + 4 = 11. On a last line without a newline, substr simply stops at the end.
    // A missing label returns a text that names it, so the failed check explains itself.
    size_t at = text.find("  " + label + ": ");
    if (at == std::string::npos) return "(no line " + label + ")";
    at += label.size() + 4;
    return text.substr(at, text.find('\n', at) - at);
}

// A null verb asks for the default one. SEE_MASK_FLAG_NO_UI keeps the shell from showing its own
// error box, so failure is seen through the result and GetLastError.
BOOL Open(LPCWSTR verb, LPCWSTR file) {
    SHELLEXECUTEINFOW open = {};
    open.cbSize = sizeof(open);
    open.fMask = SEE_MASK_FLAG_NO_UI;
    open.lpVerb = verb;
    open.lpFile = file;
    open.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&open);
}

// A failed ASSERT leaves this helper but not the test that called it, which then goes on without
// the file. The string carries its length, so zero bytes in DER are kept.
void Place(LPCWSTR devicePath, const std::string& bytes) {
    ASSERT_TRUE(nbk_test::WriteTextFile(DeviceHostPath(devicePath), bytes));
}

class ShellCertificateViewerTest : public testing::Test {
protected:
    // Driver and window records are shared by the whole process. Each test starts with no records,
    // and TearDown puts back the cancelling driver, also after a test that chose another one.
    void SetUp() override {
        NbkUseScriptedDriver();
        NbkClearWindowRecords();
    }
    void TearDown() override { NbkUseCancellingDriver(); }

    std::string Shown(DWORD index) {
        NbkCertificateViewRecord view;
        if (!NbkGetCertificateView(index, &view)) return "";
        return view.Text;
    }
};

TEST_F(ShellCertificateViewerTest, ShowsWhatAPersonDecidingNeeds) {
    struct Case {
        const char* what;
        const TestCert* certificate;
        const char* keyUsage;
        const char* extendedKeyUsage;
    } cases[] = {
        {"server", &Pki(PkiCert::Server), "Digital Signature, Key Encipherment",
         "TLS Web Server Authentication (1.3.6.1.5.5.7.3.1)"},
        {"client authentication only", &Pki(PkiCert::ServerClientAuthOnly), "Digital Signature, Key Encipherment",
         "TLS Web Client Authentication (1.3.6.1.5.5.7.3.2)"},
        {"no usage extension", &Pki(PkiCert::ServerNoEku), "Digital Signature, Key Encipherment", "(none)"},
        {"root CA", &Pki(PkiCert::RootCa), "Certificate Sign, CRL Sign", "(none)"},
    };
    for (const Case& c : cases) {
        // Clearing per case makes index 0 the view of this case. The last case's view, the root
        // CA's, is left in place for the comparison after the loop.
        NbkClearWindowRecords();
        const TestCert& cert = *c.certificate;
        Place(u"\\Temp\\tv.cer", std::string(cert.der.begin(), cert.der.end()));
        ASSERT_TRUE(Open(u"open", u"\\Temp\\tv.cer")) << c.what;
        ASSERT_EQ(NbkCertificateViewCount(), 1u) << c.what;
        std::string text = Shown(0);
        EXPECT_NE(Line(text, "Subject").find("CN=" + cert.name), std::string::npos) << c.what << text;
        EXPECT_NE(Line(text, "Issuer").find("O=Nimbrook Test"), std::string::npos) << c.what << text;
        EXPECT_EQ(Line(text, "Serial number"), Serial(cert)) << c.what;
        EXPECT_EQ(Line(text, "SHA-1 fingerprint"), Fingerprint(cert, EVP_sha1())) << c.what;
        EXPECT_EQ(Line(text, "SHA-256 fingerprint"), Fingerprint(cert, EVP_sha256())) << c.what;
        EXPECT_EQ(Line(text, "Key usage"), c.keyUsage) << c.what;
        EXPECT_EQ(Line(text, "Extended key usage"), c.extendedKeyUsage) << c.what;
        // 10 for the date, 8 for the time, 3 for UTC and two spaces make 23. With a fixed width
        // and the year first, comparing the strings also compares the times.
        EXPECT_EQ(Line(text, "Valid from").size(), 23u) << c.what << text;  // 2026-12-23 13:15:00 UTC
        EXPECT_LT(Line(text, "Valid from"), Line(text, "Valid to")) << c.what;
    }
    // The expired server's end lies in the past: the viewer shows it as it is.
    Place(u"\\Temp\\old.crt", std::string(Pki(PkiCert::ServerExpired).der.begin(), Pki(PkiCert::ServerExpired).der.end()));
    ASSERT_TRUE(Open(nullptr, u"\\TEMP\\OLD.CRT")) << "no verb is open; names ignore case";
    EXPECT_LT(Line(Shown(NbkCertificateViewCount() - 1), "Valid to"), Line(Shown(0), "Valid to"));
}

TEST_F(ShellCertificateViewerTest, FilesItCannotShow) {
    Place(u"\\Temp\\note.txt", "hello");
    // The file's extension picks the viewer and the content is looked at later. These 300 bytes
    // therefore open successfully and yield a view that says there is no certificate.
    Place(u"\\Temp\\bad.cer", std::string(300, '\x30'));
    Place(u"\\Temp\\pem.cer", Pki(PkiCert::Server).pem);
    struct Case {
        const char* what;
        const char16_t* verb;
        const char16_t* file;
        BOOL opened;
        DWORD error;
        const char* shown;  // a line the viewer shows, or null for no view
    } cases[] = {
        {"PEM text", u"open", u"\\Temp\\pem.cer", TRUE, 0, "SHA-1 fingerprint"},
        {"not a certificate inside", u"open", u"\\Temp\\bad.cer", TRUE, 0, "does not hold a certificate"},
        {"no handler for the kind", u"open", u"\\Temp\\note.txt", FALSE, ERROR_NO_ASSOCIATION, nullptr},
        {"another verb", u"print", u"\\Temp\\pem.cer", FALSE, ERROR_NO_ASSOCIATION, nullptr},
        {"missing file", u"open", u"\\Temp\\absent.cer", FALSE, ERROR_FILE_NOT_FOUND, nullptr},
        {"outside the device", u"open", u"\\..\\..\\etc\\passwd.cer", FALSE, ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        NbkClearWindowRecords();
        // Reset so that an error code left by the previous case cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(Open((LPCWSTR)c.verb, (LPCWSTR)c.file), c.opened) << c.what;
        if (!c.opened) {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
        EXPECT_EQ(NbkShellExecuteCount(), 1u) << c.what << ": every request is recorded";
        if (c.shown == nullptr) {
            EXPECT_EQ(NbkCertificateViewCount(), 0u) << c.what;
        } else {
            ASSERT_EQ(NbkCertificateViewCount(), 1u) << c.what;
            EXPECT_NE(Shown(0).find(c.shown), std::string::npos) << c.what << Shown(0);
        }
    }
}

TEST_F(ShellCertificateViewerTest, TheConsoleDriverPrintsTheView) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    // Output goes to the pipe, and -1 stands in place of an input descriptor. Nothing reads until
    // Open returns, so the printed view has to fit in the pipe's buffer.
    NbkUseConsoleDriver(-1, pipes[1]);
    const TestCert& server = Pki(PkiCert::Server);
    Place(u"\\Temp\\tv.cer", std::string(server.der.begin(), server.der.end()));
    ASSERT_TRUE(Open(u"open", u"\\Temp\\tv.cer"));
    // The write end must be closed before the loop below, because read reports the end of the data
    // with 0 once no writer is left; otherwise the test would hang.
    close(pipes[1]);
    std::string printed;
    char buffer[1024];
    for (ssize_t n; (n = read(pipes[0], buffer, sizeof(buffer))) > 0;) printed.append(buffer, (size_t)n);
    close(pipes[0]);
    EXPECT_EQ(printed, Shown(0)) << "the person sees what is recorded";
    EXPECT_NE(printed.find("SHA-256 fingerprint: " + Fingerprint(server, EVP_sha256())), std::string::npos) << printed;
}

}  // namespace
