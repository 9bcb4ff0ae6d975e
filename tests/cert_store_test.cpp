// The local machine's system stores of the CRYPT32 stand-in, kept in the
// device registry.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cert_store_admin.h"
#include "platform/device.h"
#include "platform/hooks.h"
#include "platform/win32.h"
#include "support/test_pki.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;

// Drives the certificate store calls against stores kept in the device registry, and checks both
// what the calls return and what a later opening reads back. The fixture disarms injected faults
// and empties MY, ROOT and CA before each test, so no test depends on another. Tests fill a store
// through the CertAdd calls, through the NbkCert admin functions or by writing registry values
// directly, and then read it with Contents, which opens the store anew so that only what was
// persisted counts. Some also compare the number of live contexts before and after, to catch one
// that was not released.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Sets no read-only flag, so the handle can also be used for adding and deleting. The caller
// closes it; on failure it is null and GetLastError holds the reason.
HCERTSTORE OpenSystemStore(LPCWSTR name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
}

// Returns copies in enumeration order. Copies are needed because each enumeration call frees the
// context passed in as the previous one, and its bytes go with it.
std::vector<std::vector<uint8_t>> Contents(LPCWSTR name) {
    std::vector<std::vector<uint8_t>> contents;
    HCERTSTORE store = OpenSystemStore(name);
    // The ASSERT macros return without a value and do not compile in a function that returns one,
    // hence EXPECT throughout.
    EXPECT_NE(store, nullptr);
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        EXPECT_EQ(context->hCertStore, store);
        contents.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    }
    // A null context ends the loop on failure as well as at the end; only the error code tells
    // them apart, so it is read before any other call can change it.
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG)) << "enumeration to the end holds nothing";
    return contents;
}

// Asks for no resulting context, so a successful add leaves the caller nothing to free.
bool AddEncoded(HCERTSTORE store, const std::vector<uint8_t>& der, DWORD disposition) {
    return CertAddEncodedCertificateToStore(store, kEncoding, der.data(), (DWORD)der.size(), disposition, nullptr);
}

// Relative to HKEY_LOCAL_MACHINE. The store name, then Certificates, then the thumbprint name of
// the certificate complete the path of one entry.
const std::u16string kStoresKey = u"Comm\\Security\\SystemCertificates\\";

class CertStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first because a fault still armed could make the clearing below fail.
        NbkClearFaults();
        for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) ASSERT_EQ(NbkCertClearSystemStore(name), 0u);
    }
    void TearDown() override { NbkClearFaults(); }
};

TEST_F(CertStore, AddsReplacesAndEnumeratesInAStableOrder) {
    const std::vector<uint8_t>* certificates[] = {&Pki(PkiCert::Server).der, &Pki(PkiCert::ServerNoEku).der,
                                                  &Pki(PkiCert::ServerByRoot).der};
    HCERTSTORE store = OpenSystemStore(u"MY");
    ASSERT_NE(store, nullptr);
    for (const auto* der : certificates) ASSERT_TRUE(AddEncoded(store, *der, CERT_STORE_ADD_REPLACE_EXISTING));
    // The check flag makes closing fail while a context of the store is held, so success shows
    // that the adds left none behind.
    ASSERT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));

    std::vector<std::vector<uint8_t>> first = Contents(u"my");  // store names ignore case, as on the device
    ASSERT_EQ(first.size(), 3u);
    // Only membership is checked, since the order is the store's own and need not be the order of
    // adding.
    for (const auto* der : certificates) EXPECT_NE(std::find(first.begin(), first.end(), *der), first.end());
    EXPECT_EQ(Contents(u"MY"), first) << "same order on every opening";

    // Replacing an equal certificate keeps one copy in its place.
    store = OpenSystemStore(u"MY");
    // The middle one of three: if replacing moved it to the front or the end, the comparison with
    // the first reading below would fail.
    PCCERT_CONTEXT source = CertCreateCertificateContext(kEncoding, first[1].data(), (DWORD)first[1].size());
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, source, CERT_STORE_ADD_REPLACE_EXISTING, &added));
    ASSERT_NE(added, nullptr);
    // The store hands back a context of its own, so the source and the added one are freed
    // separately.
    EXPECT_NE(added, source);
    EXPECT_EQ(added->hCertStore, store);
    CertFreeCertificateContext(added);

    // Reset, so that the non-null check below proves that the refused call itself filled it in.
    added = nullptr;
    EXPECT_FALSE(CertAddCertificateContextToStore(store, source, CERT_STORE_ADD_NEW, &added));
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_EXISTS);
    ASSERT_NE(added, nullptr) << "the existing one is handed back";
    CertFreeCertificateContext(added);
    EXPECT_TRUE(CertAddCertificateContextToStore(store, source, CERT_STORE_ADD_USE_EXISTING, nullptr));
    // 99 is none of the defined dispositions; the call must fail rather than fall back on one of
    // them.
    EXPECT_FALSE(CertAddCertificateContextToStore(store, source, 99, nullptr));
    CertFreeCertificateContext(source);
    CertCloseStore(store, 0);
    EXPECT_EQ(Contents(u"MY"), first);
    EXPECT_TRUE(Contents(u"ROOT").empty()) << "stores are apart";
}

// The certificates a server sent go to the chain engine in a memory store:
// it holds them until it is closed, and nothing of it reaches a system store.
TEST_F(CertStore, MemoryStoreHoldsCertificatesUntilClosedAndWritesNothing) {
    DWORD liveBefore = NbkCertLiveContextCount();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(AddEncoded(store, Pki(PkiCert::IntermediateCa).der, CERT_STORE_ADD_USE_EXISTING));
    ASSERT_TRUE(AddEncoded(store, Pki(PkiCert::RootCa).der, CERT_STORE_ADD_USE_EXISTING));
    // The root goes in twice. The second add succeeds by using the copy already there, so the
    // enumeration gives two certificates, not three, in the order of adding.
    ASSERT_TRUE(AddEncoded(store, Pki(PkiCert::RootCa).der, CERT_STORE_ADD_USE_EXISTING));
    std::vector<std::vector<uint8_t>> held;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr)
        held.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    EXPECT_EQ(held, (std::vector<std::vector<uint8_t>>{Pki(PkiCert::IntermediateCa).der, Pki(PkiCert::RootCa).der}));
    for (LPCWSTR name : {u"MY", u"ROOT", u"CA"}) EXPECT_TRUE(Contents(name).empty()) << "nothing written";
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(NbkCertLiveContextCount(), liveBefore) << "closing frees what it held";
}

TEST_F(CertStore, KeptInTheRegistryAsTheDeviceKeepsThem) {
    const std::vector<uint8_t>& der = Pki(PkiCert::RootCa).der;
    ASSERT_EQ(NbkCertAddEncodedToSystemStore(u"ROOT", der.data(), (DWORD)der.size(), nullptr), 0u);

    std::u16string path = kStoresKey + u"ROOT\\Certificates\\" + nbk_test::ThumbprintName(der);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    // The first query passes no buffer and only learns the size; the second fills a buffer of that
    // size.
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    std::vector<uint8_t> blob(size);
    ASSERT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, blob.data(), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, (DWORD)REG_BINARY);

    // Property records (id, 1, length, bytes), little-endian; the certificate
    // itself is property 32.
    auto u32 = [&](size_t at) {
        return (uint32_t)blob[at] | ((uint32_t)blob[at + 1] << 8) | ((uint32_t)blob[at + 2] << 16) |
               ((uint32_t)blob[at + 3] << 24);
    };
    bool found = false;
    // Each record has a 12-byte header, so one with 20 bytes of data moves the position on by 32.
    // The loop condition guarantees a whole header, which the unchecked reads of u32 rely on.
    for (size_t at = 0; at + 12 <= blob.size();) {
        uint32_t id = u32(at);
        uint32_t length = u32(at + 8);
        EXPECT_EQ(u32(at + 4), 1u);
        // Must hold before the data is compared, since the comparison reads as many bytes as the
        // record declares.
        ASSERT_LE(at + 12 + length, blob.size());
        if (id == 32) {
            // The length is compared first, so that memcmp stays inside the record and an empty
            // record at the end of the blob is not indexed.
            found = length == der.size() && std::memcmp(&blob[at + 12], der.data(), der.size()) == 0;
        }
        at += 12 + length;
    }
    EXPECT_TRUE(found);
}

TEST_F(CertStore, MalformedRegistryEntriesAreSkippedAndNothingElseIsLost) {
    const std::vector<uint8_t>& good = Pki(PkiCert::Server).der;
    ASSERT_EQ(NbkCertAddEncodedToSystemStore(u"MY", good.data(), (DWORD)good.size(), nullptr), 0u);

    // Takes the declared length apart from the bytes, so that a record can claim more than it
    // carries. With id 3 and 20 bytes it gives 32 bytes, starting 03 00 00 00, 01 00 00 00, 14 00
    // 00 00.
    auto property = [](uint32_t id, uint32_t declaredLength, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> out;
        for (uint32_t v : {id, 1u, declaredLength}) {
            for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    };
    // A certificate filed under another certificate's thumbprint is not what
    // its entry says: the store would show it, and its own thumbprint could
    // never delete it.
    const std::vector<uint8_t>& stranger = Pki(PkiCert::RootCa).der;
    // Kept in a variable because the table stores only the pointer from c_str(), which would
    // dangle if taken from a temporary.
    std::u16string otherThumbprint = nbk_test::ThumbprintName(Pki(PkiCert::IntermediateCa).der);
    // The entries cover in turn another certificate's name, a length beyond the value, bytes that
    // are no certificate, a missing property 32, an incomplete header, a value type other than
    // REG_BINARY and an empty value.
    struct Entry {
        const char16_t* name;
        DWORD type;
        std::vector<uint8_t> blob;
    } entries[] = {
        {otherThumbprint.c_str(), REG_BINARY, property(32, (uint32_t)stranger.size(), stranger)},
        {u"00LENGTHPASTEND", REG_BINARY, property(32, 5000, good)},
        {u"01NOTACERT", REG_BINARY, property(32, 16, std::vector<uint8_t>(16, 0x30))},
        {u"02NOCERTPROPERTY", REG_BINARY, property(3, 20, std::vector<uint8_t>(20, 1))},
        {u"03SHORTHEADER", REG_BINARY, {1, 2, 3}},
        {u"04WRONGTYPE", REG_SZ, property(32, (uint32_t)good.size(), good)},
        {u"05EMPTY", REG_BINARY, {}},
    };
    for (const Entry& entry : entries) {
        std::u16string path = kStoresKey + u"MY\\Certificates\\" + entry.name;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, entry.type, entry.blob.data(), (DWORD)entry.blob.size()),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::vector<std::vector<uint8_t>> contents = Contents(u"MY");
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0], good);
    // Removed by key name, because the store does not enumerate these entries and so gives no
    // context to delete them with.
    for (const Entry& entry : entries) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kStoresKey + u"MY\\Certificates").c_str(), 0, KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        RegDeleteKeyW(key, entry.name);
        RegCloseKey(key);
    }
}

TEST_F(CertStore, RefusesWhatItDoesNotKeep) {
    struct Case {
        const char* what;
        // Predefined providers are small integers cast to a string pointer, which is why the table
        // can hold 3 here.
        LPCSTR provider;
        DWORD flags;
        const void* name;
        DWORD error;
    } cases[] = {
        {"a name that is a registry path", CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY\\..\\X",
         (DWORD)E_INVALIDARG},
        {"an empty name", CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"", (DWORD)E_INVALIDARG},
        {"no name", CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_LOCAL_MACHINE, nullptr, (DWORD)E_INVALIDARG},
        {"the current user", CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, u"MY", (DWORD)E_INVALIDARG},
        {"a file store", (LPCSTR)3, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", (DWORD)ERROR_CALL_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CertOpenStore(c.provider, kEncoding, 0, c.flags, c.name), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The first fault hits CertOpenStore itself, the second the registry call beneath it; either
    // way the caller must get a null handle. Both are used up by then, so the read-only opening
    // that follows succeeds.
    NbkFailNext("CertOpenStore", ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ(OpenSystemStore(u"MY"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    NbkFailNext("RegOpenKeyExW", ERROR_CANTOPEN, 0);
    EXPECT_EQ(OpenSystemStore(u"MY"), nullptr) << "a registry that fails is not an empty store";

    HCERTSTORE readOnly = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                        CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, u"MY");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_FALSE(AddEncoded(readOnly, Pki(PkiCert::Server).der, CERT_STORE_ADD_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CertCloseStore(readOnly, 0);
    EXPECT_TRUE(Contents(u"MY").empty());
}

TEST_F(CertStore, FailedRegistryWriteLeavesTheStoreAsItWas) {
    HCERTSTORE store = OpenSystemStore(u"CA");
    ASSERT_NE(store, nullptr);
    // Armed only once the store is open, so that it strikes the write made by the add.
    NbkFailNext("RegSetValueExW", ERROR_CANTWRITE, 0);
    EXPECT_FALSE(AddEncoded(store, Pki(PkiCert::IntermediateCa).der, CERT_STORE_ADD_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANTWRITE);
    // Looks through the handle that failed and then through a new opening: neither the open store
    // nor the registry may keep the certificate.
    EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
    CertCloseStore(store, 0);
    EXPECT_TRUE(Contents(u"CA").empty());
}

TEST_F(CertStore, CloseReportsContextsStillHeldAndDeleteRemoves) {
    ASSERT_EQ(NbkCertAddEncodedToSystemStore(u"MY", Pki(PkiCert::Server).der.data(),
                                             (DWORD)Pki(PkiCert::Server).der.size(), nullptr),
              0u);
    // Taken after the add and before the first opening; both halves of the test must come back to
    // this count.
    DWORD before = NbkCertLiveContextCount();
    HCERTSTORE store = OpenSystemStore(u"MY");
    PCCERT_CONTEXT held = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(held, nullptr);
    // The flag only reports the held context. The store is closed all the same, so its handle is
    // not used again and just the context remains to be freed.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_PENDING_CLOSE);
    // The context stays usable after its store is closed.
    EXPECT_GT(CertGetNameStringW(held, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 1u);
    CertFreeCertificateContext(held);
    EXPECT_EQ(NbkCertLiveContextCount(), before);

    store = OpenSystemStore(u"MY");
    held = CertEnumCertificatesInStore(store, nullptr);
    // Deleting also frees the context passed in, so it must not be freed again here.
    ASSERT_TRUE(CertDeleteCertificateFromStore(held));
    EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_TRUE(Contents(u"MY").empty());
    EXPECT_EQ(NbkCertLiveContextCount(), before);
}

TEST_F(CertStore, AddsDerAndPemFilesFromTheHost) {
    std::string directory = std::string(NbkGetDeviceRoot() ? NbkGetDeviceRoot() : "/tmp");
    std::string pemPath = directory + "/chain.pem";
    std::string derPath = directory + "/root.cer";
    std::string junkPath = directory + "/junk.pem";
    // Text ahead of the first block has to be passed over and both blocks taken, hence the count
    // of 2 below.
    ASSERT_TRUE(nbk_test::WriteTextFile(pemPath, "comment line\n" + Pki(PkiCert::IntermediateCa).pem +
                                                     Pki(PkiCert::UnknownCa).pem));
    const std::vector<uint8_t>& rootDer = Pki(PkiCert::RootCa).der;
    // Built from iterators because DER may contain zero bytes, at which a C string would end.
    ASSERT_TRUE(nbk_test::WriteTextFile(derPath, std::string(rootDer.begin(), rootDer.end())));
    ASSERT_TRUE(nbk_test::WriteTextFile(junkPath, "-----BEGIN CERTIFICATE-----\nnot base64\n"));

    DWORD added = 0;
    EXPECT_EQ(NbkCertAddFileToSystemStore(u"CA", pemPath.c_str(), &added), 0u);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(NbkCertAddFileToSystemStore(u"ROOT", derPath.c_str(), &added), 0u);
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(Contents(u"CA").size(), 2u);
    ASSERT_EQ(Contents(u"ROOT").size(), 1u);
    EXPECT_EQ(Contents(u"ROOT")[0], rootDer);

    EXPECT_EQ(NbkCertAddFileToSystemStore(u"ROOT", junkPath.c_str(), &added), (DWORD)CRYPT_E_NOT_FOUND);
    EXPECT_EQ(NbkCertAddFileToSystemStore(u"ROOT", (directory + "/missing").c_str(), &added),
              (DWORD)ERROR_FILE_NOT_FOUND);
    // A SEQUENCE tag with a matching length of 3, but no certificate inside. The count must then
    // read 0, and ROOT keeps the one certificate it had.
    const uint8_t garbage[] = {0x30, 0x03, 1, 2, 3};
    EXPECT_EQ(NbkCertAddEncodedToSystemStore(u"ROOT", garbage, sizeof(garbage), &added), (DWORD)CRYPT_E_ASN1_CORRUPT);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(Contents(u"ROOT").size(), 1u);
    unlink(pemPath.c_str());
    unlink(derPath.c_str());
    unlink(junkPath.c_str());
}

}  // namespace
