// The certificates page and its CA picker over the device's ROOT store.
#include <algorithm>

#include "support/test_pki.h"
#include "support/trust_deployments.h"
#include "tests/config_ui_test_support.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

// Drives the certificates page of a profile by script and checks which CA hashes the profile ends
// up with. A test stores a profile, queues clicks, selections and inspections in the order they
// should happen, and calls RunAndLoad last to get the stored record. The dialogs show certificate
// names while the record holds 20-byte hashes, so NameOf and HashOf give both views of one
// certificate. The fixture puts RootCa and UnknownCa into the ROOT store but not IntermediateCa,
// which therefore serves as a trusted hash without a certificate.
std::u16string NameOf(const TestCert& certificate) {
    // Widens one char at a time, which is right only for ASCII names.
    return std::u16string(certificate.name.begin(), certificate.name.end());
}

std::vector<uint8_t> HashOf(const TestCert& certificate) {
    // Sized up front because Thumbprint gets a bare pointer to write through.
    std::vector<uint8_t> hash(20);
    nbk_trust_test::Thumbprint(certificate.der, hash.data());
    return hash;
}

// Copies the hash into a vector so that EXPECT_EQ compares the bytes and not array addresses.
// Entries at or past TrustedCaCount mean nothing.
std::vector<uint8_t> Entry(const ProfileData& record, DWORD i) {
    return std::vector<uint8_t>(record.TrustedCaHashes[i], record.TrustedCaHashes[i] + 20);
}

class CertificatesPage : public ConfigUiTest {
protected:
    void SetUp() override {
        ConfigUiTest::SetUp();
        for (PkiCert which : {PkiCert::RootCa, PkiCert::UnknownCa}) Install(Pki(which));
    }
    static void Install(const TestCert& certificate) {
        ASSERT_EQ(0u, NbkCertAddEncodedToSystemStore(TEXT("ROOT"), certificate.der.data(),
                                                     (DWORD)certificate.der.size(), nullptr));
    }
    // The first `count` hashes of `trusted`, the rest made up.
    void StoreTrusting(const std::vector<const TestCert*>& trusted, DWORD verify = 1, DWORD count = 0) {
        StoreProfile(u"work", [&](ProfileData& record) {
            record.VerifyServerCertificate = verify;
            // Writes at the current count and then raises it, so the tests that look at fixed
            // positions rely on the new record starting with a count of 0.
            for (const TestCert* certificate : trusted) {
                std::vector<uint8_t> hash = HashOf(*certificate);
                std::memcpy(record.TrustedCaHashes[record.TrustedCaCount++], hash.data(), 20);
            }
            // Tops the list up to count and never shortens it, so the default of 0 adds nothing.
            // Entry 0 is filled with the byte 1 and entry 19 with 20, which keeps the made-up
            // hashes different from each other.
            while (record.TrustedCaCount < count) {
                std::memset(record.TrustedCaHashes[record.TrustedCaCount], (int)record.TrustedCaCount + 1, 20);
                ++record.TrustedCaCount;
            }
        });
    }
};

TEST_F(CertificatesPage, VerificationSwitchesTheListButtonsAndName) {
    StoreTrusting({}, 0);
    ScriptEdit(u"work", u"Certificates");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_FALSE(Checked(dialog, IDC_VERIFY_SERVER_CERT));
        for (int id : {IDC_TRUSTED_CA_LIST, IDC_ADD_CA, IDC_REMOVE_CA, IDC_VERIFY_SERVER_NAME, IDC_SERVER_NAME})
            EXPECT_FALSE(Enabled(dialog, id)) << id;
    });
    NbkScriptClick(IDC_VERIFY_SERVER_CERT);
    NbkScriptInspectWith([](HWND dialog) {
        for (int id : {IDC_TRUSTED_CA_LIST, IDC_ADD_CA, IDC_REMOVE_CA, IDC_VERIFY_SERVER_NAME})
            EXPECT_TRUE(Enabled(dialog, id)) << id;
        // The name box needs both checks, and the one for the server name is still clear.
        EXPECT_FALSE(Enabled(dialog, IDC_SERVER_NAME));
    });
    NbkScriptClick(IDC_VERIFY_SERVER_NAME);
    NbkScriptType(IDC_SERVER_NAME, u"nimbrook.test");
    // Switching certificate verification off takes the name box with it, and switching it back on
    // restores the box, because the server name check keeps its own state throughout.
    NbkScriptClick(IDC_VERIFY_SERVER_CERT);
    NbkScriptInspectWith([](HWND dialog) { EXPECT_FALSE(Enabled(dialog, IDC_SERVER_NAME)); });
    NbkScriptClick(IDC_VERIFY_SERVER_CERT);
    NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(Enabled(dialog, IDC_SERVER_NAME)); });
    // The name is stored from the box even while the box is unavailable.
    NbkScriptClick(IDC_VERIFY_SERVER_NAME);
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    EXPECT_EQ(1u, stored.VerifyServerCertificate);
    EXPECT_EQ(0u, stored.VerifyServerName);
    EXPECT_EQ(u"nimbrook.test", std::u16string(stored.ServerName));
}

TEST_F(CertificatesPage, AddingAndRemovingMovesACaBetweenThePickerAndTheList) {
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& unknown = Pki(PkiCert::UnknownCa);
    StoreTrusting({});
    ScriptEdit(u"work", u"Certificates");
    NbkScriptInspectWith([](HWND dialog) { EXPECT_TRUE(ListItems(dialog, IDC_TRUSTED_CA_LIST).empty()); });
    NbkScriptClick(IDC_ADD_CA);
    NbkScriptInspectWith([&](HWND dialog) {
        std::vector<std::u16string> candidates = ListItems(dialog, IDC_CANDIDATE_CA_LIST);
        // Both sides are sorted, as the test does not depend on the order in which the picker
        // lists the store.
        std::sort(candidates.begin(), candidates.end());
        std::vector<std::u16string> expected = {NameOf(root), NameOf(unknown)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, candidates);
    });
    // The Done button does not close the picker.
    NbkScriptCommand(IDOK);
    // This selection needs the picker's list, so it also proves that the picker is still open
    // after IDOK.
    NbkScriptSelect(IDC_CANDIDATE_CA_LIST, (LPCWSTR)NameOf(root).c_str());
    NbkScriptClick(IDC_ADD_SELECTED_CA);
    NbkScriptInspectWith([&](HWND dialog) {
        EXPECT_EQ(std::vector<std::u16string>{NameOf(root)}, ListItems(dialog, IDC_TRUSTED_CA_LIST));
    });
    NbkScriptClick(IDC_ADD_CA);
    // A CA that is already in the trusted list is left out of the picker.
    NbkScriptInspectWith([&](HWND dialog) {
        EXPECT_EQ(std::vector<std::u16string>{NameOf(unknown)}, ListItems(dialog, IDC_CANDIDATE_CA_LIST));
    });
    // Add with nothing chosen closes and changes nothing.
    NbkScriptClick(IDC_ADD_SELECTED_CA);
    NbkScriptClick(IDC_ADD_CA);
    NbkScriptSelect(IDC_CANDIDATE_CA_LIST, (LPCWSTR)NameOf(unknown).c_str());
    NbkScriptClick(IDC_ADD_SELECTED_CA);
    NbkScriptSelect(IDC_TRUSTED_CA_LIST, (LPCWSTR)NameOf(root).c_str());
    NbkScriptClick(IDC_REMOVE_CA);
    NbkScriptInspectWith([&](HWND dialog) {
        EXPECT_EQ(std::vector<std::u16string>{NameOf(unknown)}, ListItems(dialog, IDC_TRUSTED_CA_LIST));
    });
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    ASSERT_EQ(1u, stored.TrustedCaCount);
    // UnknownCa was added second, so its hash has moved from entry 1 to entry 0 now that the root
    // is gone.
    EXPECT_EQ(HashOf(unknown), Entry(stored, 0));
}

TEST_F(CertificatesPage, AHashWithoutItsCertificateIsNotListedAndStays) {
    // The intermediate comes first in the record but has no row, so row 0 of the list is entry 1
    // of the record. Removing by row number would drop the wrong hash.
    StoreTrusting({&Pki(PkiCert::IntermediateCa), &Pki(PkiCert::RootCa)});
    ScriptEdit(u"work", u"Certificates");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(std::vector<std::u16string>{NameOf(Pki(PkiCert::RootCa))}, ListItems(dialog, IDC_TRUSTED_CA_LIST));
    });
    NbkScriptSelect(IDC_TRUSTED_CA_LIST, (LPCWSTR)NameOf(Pki(PkiCert::RootCa)).c_str());
    NbkScriptClick(IDC_REMOVE_CA);
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    ASSERT_EQ(1u, stored.TrustedCaCount);
    EXPECT_EQ(HashOf(Pki(PkiCert::IntermediateCa)), Entry(stored, 0));
}

TEST_F(CertificatesPage, AFullListOffersNoPickerForATwentyFirstCa) {
    // None of the made-up hashes belongs to an installed certificate, so the limit has to count
    // stored hashes and not visible rows.
    StoreTrusting({}, 1, MAX_TRUSTED_CAS);
    ScriptEdit(u"work", u"Certificates");
    NbkScriptClick(IDC_ADD_CA);
    // Answers the message box that the click raises, so it must directly follow that click in the
    // script.
    NbkScriptAnswer(IDOK);
    NbkScriptInspectWith([](HWND dialog) {
        // Still the properties dialog: no picker opened.
        EXPECT_EQ(u"Nimbrook Profile: work", Caption(dialog));
        EXPECT_EQ(1u, NbkMessageBoxCount());
    });
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    EXPECT_EQ(MAX_TRUSTED_CAS, stored.TrustedCaCount);
    NbkMessageBoxRecord box = {};
    ASSERT_TRUE(NbkGetMessageBox(0, &box));
    EXPECT_EQ(u"A profile trusts at most 20 root CAs. Remove one before adding another.", std::u16string(box.Text));
    EXPECT_EQ((UINT)(MB_OK | MB_ICONWARNING), box.Type);
}

TEST_F(CertificatesPage, NineteenEntriesTakeATwentieth) {
    // Nineteen made-up hashes leave just one free place, at index 19.
    StoreTrusting({}, 1, MAX_TRUSTED_CAS - 1);
    ScriptEdit(u"work", u"Certificates");
    NbkScriptClick(IDC_ADD_CA);
    NbkScriptSelect(IDC_CANDIDATE_CA_LIST, (LPCWSTR)NameOf(Pki(PkiCert::RootCa)).c_str());
    NbkScriptClick(IDC_ADD_SELECTED_CA);
    ScriptAcceptBoth();
    ProfileData stored = RunAndLoad(u"work");
    ASSERT_EQ(MAX_TRUSTED_CAS, stored.TrustedCaCount);
    // The new hash goes to the end, behind the existing entries.
    EXPECT_EQ(HashOf(Pki(PkiCert::RootCa)), Entry(stored, MAX_TRUSTED_CAS - 1));
}

TEST_F(CertificatesPage, TheListIsReadAgainFromTheStoreWhenThePageShows) {
    // Both hashes are trusted, but only the root is installed at this point, so the list starts
    // with one row.
    StoreTrusting({&Pki(PkiCert::RootCa), &Pki(PkiCert::IntermediateCa)});
    ScriptEdit(u"work", u"Certificates");
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(1u, ListItems(dialog, IDC_TRUSTED_CA_LIST).size());
        // Another program installs the trusted intermediate meanwhile.
        const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
        // Runs while the dialog is open, after the page has already filled its list.
        ASSERT_EQ(0u, NbkCertAddEncodedToSystemStore(TEXT("ROOT"), intermediate.der.data(),
                                                     (DWORD)intermediate.der.size(), nullptr));
    });
    // Leaving the page and coming back is what makes it match the hashes against the store again,
    // taking the list from one row to two.
    NbkScriptSelect(IDC_PROPERTY_TABS, u"Connection");
    NbkScriptSelect(IDC_PROPERTY_TABS, u"Certificates");
    NbkScriptInspectWith([](HWND dialog) { EXPECT_EQ(2u, ListItems(dialog, IDC_TRUSTED_CA_LIST).size()); });
    // One cancel for each of the two open dialogs; the run is then expected to end with
    // ERROR_CANCELLED.
    NbkScriptCommand(IDCANCEL);
    NbkScriptCommand(IDCANCEL);
    RunAndLoad(u"work", ERROR_CANCELLED);
}

}  // namespace
