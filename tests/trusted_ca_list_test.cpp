// The trusted-CA list operations against the device's ROOT store: which
// certificates each list shows, the positions items carry, and adding and
// removing hashes in a profile record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cert_store_admin.h"
#include "platform/dialog_driver.h"
#include "platform/hooks.h"
#include "platform/win32.h"
#include "support/trust_deployments.h"
#include "tests/window_template_builder.h"
#include "trust/trusted_ca_list.h"

namespace {

using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;

// SetUp puts this id in the dialog template and then looks the list box up by it, so the two uses
// must agree.
constexpr int kListId = 11;

// One row read back from the list box: its text and its item data. Equality covers both, so
// comparing two vectors of these checks names, positions and row order at once.
struct Item {
    std::u16string Name;
    DWORD Position;
    bool operator==(const Item& other) const { return Name == other.Name && Position == other.Position; }
};

// Widens each char to one UTF-16 unit without decoding anything, so the result is right only for
// ASCII names.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A self-signed CA of its own name.
const TestCert& ExtraCa(int which) {
    // The certificates live until the process ends. Holding them by pointer keeps their addresses
    // fixed while the vector grows, which matters because the tests keep references and compare
    // certificates by address.
    static std::vector<std::unique_ptr<TestCert>> made;
    // Fills every missing index in order, so the number in a name equals its index: asking for 2
    // first makes 0, 1 and 2.
    while ((int)made.size() <= which) {
        nbk_test::CertSpec spec;
        spec.commonName = "Nimbrook Extra CA " + std::to_string(made.size());
        spec.isCa = true;
        made.push_back(nbk_test::MakeCert(spec));
    }
    return *made[which];
}

// Each test starts with the four Roots() in the ROOT store, a zeroed record and an empty list box.
// Trust() writes the record directly, while Trusted() and Candidates() run the list operations and
// read the box back.
class TrustedCaListTest : public testing::Test {
protected:
    void SetUp() override {
        NbkClearFaults();
        // Positions are counted over the whole store, so anything left in it would shift them and
        // break the fixed counts of four.
        ASSERT_EQ(0u, NbkCertClearSystemStore(TEXT("ROOT")));
        for (const TestCert* certificate : Roots()) Install(*certificate);
        TemplateBuilder layout(u"Lists");
        // The style has no LBS_SORT, so rows stay in the order they are added and can be compared
        // with the store's order.
        layout.Add(u"ListBox", u"", kListId, LBS_NOTIFY | WS_VISIBLE);
        dialog_ = CreateDialogIndirectParamW(nullptr, layout.Template(), nullptr, Proc, 0);
        ASSERT_NE(nullptr, dialog_);
        list_ = GetDlgItem(dialog_, kListId);
        // A zero count makes the record an empty list, and the zeroed slots let a test see whether
        // a removal clears the one it frees.
        std::memset(&record_, 0, sizeof(record_));
    }
    void TearDown() override {
        // A fault that was armed but never reached would otherwise hit the next test.
        NbkClearFaults();
        DestroyWindow(dialog_);
    }
    static INT_PTR CALLBACK Proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }
    // This is the order of installation. The store may enumerate in another, so tests ask
    // PositionOf() instead of counting here.
    static std::vector<const TestCert*> Roots() {
        return {&Pki(PkiCert::RootCa), &Pki(PkiCert::UnknownCa), &ExtraCa(0), &ExtraCa(1)};
    }
    static void Install(const TestCert& certificate) {
        ASSERT_EQ(0u, NbkCertAddEncodedToSystemStore(TEXT("ROOT"), certificate.der.data(),
                                                     (DWORD)certificate.der.size(), nullptr));
    }
    // The position the store gives a certificate, found the way a person
    // would not: by walking the store here.
    static DWORD PositionOf(const TestCert& certificate) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE, TEXT("ROOT"));
        // Positions start at 1, which leaves 0 to mean that the store does not hold the
        // certificate.
        DWORD position = 0, found = 0;
        PCCERT_CONTEXT context = nullptr;
        // Each call frees the context passed in, and the loop runs until null, so no context is
        // left open when the store closes. Leaving the loop early would need a
        // CertFreeCertificateContext.
        while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
            ++position;
            // The sizes are compared first so that memcmp never reads past the shorter encoding.
            if (context->cbCertEncoded == certificate.der.size() &&
                std::memcmp(context->pbCertEncoded, certificate.der.data(), certificate.der.size()) == 0)
                found = position;
        }
        CertCloseStore(store, 0);
        return found;
    }
    static Item ItemOf(const TestCert& certificate) { return {Wide(certificate.name), PositionOf(certificate)}; }
    // Appends without using AddTrustedCa, so a test can list a hash twice or list one the store
    // lacks. It does not check the capacity: the count must be below 20 on entry.
    void Trust(const TestCert& certificate) {
        nbk_trust_test::Thumbprint(certificate.der, record_.TrustedCaHashes[record_.TrustedCaCount]);
        ++record_.TrustedCaCount;
    }
    std::vector<Item> Items() const {
        std::vector<Item> items;
        LRESULT count = SendMessageW(list_, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            // LB_GETTEXT takes no buffer size, so every row's text and its terminator must fit in
            // these 256 units.
            WCHAR text[256] = {};
            SendMessageW(list_, LB_GETTEXT, (WPARAM)i, (LPARAM)text);
            items.push_back({text, (DWORD)SendMessageW(list_, LB_GETITEMDATA, (WPARAM)i, 0)});
        }
        return items;
    }
    // Shares one list box with Candidates(), so Items() shows whichever of the two ran last. The
    // check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value.
    std::vector<Item> Trusted() {
        EXPECT_EQ(0u, FillTrustedCaList(list_, record_.TrustedCaHashes, record_.TrustedCaCount));
        return Items();
    }
    std::vector<Item> Candidates() {
        EXPECT_EQ(0u, FillCandidateCaList(list_, record_.TrustedCaHashes, record_.TrustedCaCount));
        return Items();
    }
    HWND dialog_ = nullptr;
    HWND list_ = nullptr;
    ProfileData record_;
};

TEST_F(TrustedCaListTest, EveryRootCertificateIsInExactlyOneList) {
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& unknown = Pki(PkiCert::UnknownCa);
    const TestCert& extra0 = ExtraCa(0);
    const TestCert& extra1 = ExtraCa(1);
    // A trusted hash of a certificate the store does not hold shows nowhere.
    const TestCert& absent = ExtraCa(2);
    // The first vector is in record order. The second only names which certificates must show,
    // since the expected rows are built in store order below.
    struct Case {
        const char* what;
        std::vector<const TestCert*> trusted;
        std::vector<const TestCert*> shownTrusted;
    } cases[] = {
        {"nothing trusted", {}, {}},
        {"one", {&unknown}, {&unknown}},
        {"one absent, two present", {&absent, &extra1, &root}, {&root, &extra1}},
        {"all four", {&extra1, &extra0, &unknown, &root}, {&root, &unknown, &extra0, &extra1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Trust() appends, so the previous case's hashes have to go first.
        std::memset(&record_, 0, sizeof(record_));
        for (const TestCert* certificate : c.trusted) Trust(*certificate);
        std::vector<Item> expectedTrusted, expectedCandidates;
        // Both lists follow the store's order, not the record's.
        std::vector<const TestCert*> inStoreOrder = Roots();
        std::sort(inStoreOrder.begin(), inStoreOrder.end(),
                  [](const TestCert* a, const TestCert* b) { return PositionOf(*a) < PositionOf(*b); });
        // Each root goes into exactly one of the expected lists. In the case with one absent, root
        // and extra1 are expected as trusted and the other two as candidates, while the absent one
        // is in neither.
        for (const TestCert* certificate : inStoreOrder) {
            bool shown = std::find(c.shownTrusted.begin(), c.shownTrusted.end(), certificate) != c.shownTrusted.end();
            (shown ? expectedTrusted : expectedCandidates).push_back(ItemOf(*certificate));
        }
        EXPECT_EQ(expectedTrusted, Trusted());
        EXPECT_EQ(expectedCandidates, Candidates());
    }
}

TEST_F(TrustedCaListTest, AddThenRemoveMovesACertificateBetweenTheLists) {
    Trust(ExtraCa(2));  // absent from the store: stays whatever happens
    DWORD position = PositionOf(ExtraCa(0));
    ASSERT_EQ(0u, AddTrustedCa(position, record_.TrustedCaHashes, &record_.TrustedCaCount));
    EXPECT_EQ(2u, record_.TrustedCaCount);
    EXPECT_EQ(std::vector<Item>{ItemOf(ExtraCa(0))}, Trusted());
    for (const Item& item : Candidates()) EXPECT_NE(position, item.Position);
    EXPECT_EQ(3u, Candidates().size());

    ASSERT_EQ(0u, RemoveTrustedCa(position, record_.TrustedCaHashes, &record_.TrustedCaCount));
    EXPECT_EQ(1u, record_.TrustedCaCount);
    // The count is still 1, but the remaining hash belongs to a certificate outside the store, so
    // it gives no row.
    EXPECT_TRUE(Trusted().empty());
    EXPECT_EQ(4u, Candidates().size());
    uint8_t absent[20];
    nbk_trust_test::Thumbprint(ExtraCa(2).der, absent);
    EXPECT_EQ(0, std::memcmp(absent, record_.TrustedCaHashes[0], 20));
    // Slots 1 to 19 must be zero again, which shows that the removal cleared the slot it freed.
    for (int i = 1; i < 20; ++i)
        for (int b = 0; b < 20; ++b) ASSERT_EQ(0, record_.TrustedCaHashes[i][b]);
}

TEST_F(TrustedCaListTest, RemoveTakesTheFirstCopyOnlyAndIgnoresWhatItCannotName) {
    Trust(ExtraCa(0));
    Trust(ExtraCa(1));
    Trust(ExtraCa(0));
    ProfileData before = record_;
    // No certificate at these positions, or one that is not in the list.
    for (DWORD position : {0u, 5u, 999u, PositionOf(Pki(PkiCert::RootCa))}) {
        RemoveTrustedCa(position, record_.TrustedCaHashes, &record_.TrustedCaCount);
        ASSERT_EQ(0, std::memcmp(&before, &record_, sizeof(record_))) << position;
    }
    // The slots held extra0, extra1, extra0. Dropping the first moves the others down to extra1,
    // extra0, which the two comparisons below check.
    ASSERT_EQ(0u, RemoveTrustedCa(PositionOf(ExtraCa(0)), record_.TrustedCaHashes, &record_.TrustedCaCount));
    ASSERT_EQ(2u, record_.TrustedCaCount);
    EXPECT_EQ(0, std::memcmp(before.TrustedCaHashes[1], record_.TrustedCaHashes[0], 20));
    EXPECT_EQ(0, std::memcmp(before.TrustedCaHashes[2], record_.TrustedCaHashes[1], 20));
    // The second copy still lists the certificate as trusted.
    EXPECT_EQ(2u, Trusted().size());
}

TEST_F(TrustedCaListTest, AFullListTakesNoTwentyFirstEntry) {
    // The record's hashes end the record; a guard right behind them shows a
    // write past the table.
    struct Guarded {
        ProfileData Record;
        BYTE Guard[32];
    } guarded;
    std::memset(&guarded, 0, sizeof(guarded));
    std::memset(guarded.Guard, 0x5A, sizeof(guarded.Guard));
    // 20 is exactly full and 21 is already past the table. With 0xFFFFFFFF, adding one wraps to 0,
    // so a check on count + 1 would let the write through.
    for (DWORD count : {20u, 21u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        guarded.Record.TrustedCaCount = count;
        EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER,
                  AddTrustedCa(PositionOf(ExtraCa(0)), guarded.Record.TrustedCaHashes, &guarded.Record.TrustedCaCount));
        EXPECT_EQ(count, guarded.Record.TrustedCaCount);
        for (BYTE b : guarded.Guard) ASSERT_EQ(0x5A, b);
    }
    // Nineteen entries take the twentieth.
    guarded.Record.TrustedCaCount = 19;
    EXPECT_EQ(0u, AddTrustedCa(PositionOf(ExtraCa(0)), guarded.Record.TrustedCaHashes, &guarded.Record.TrustedCaCount));
    EXPECT_EQ(20u, guarded.Record.TrustedCaCount);
    // A damaged count is read as a full table, never beyond it.
    guarded.Record.TrustedCaCount = 0xFFFFFFFFu;
    EXPECT_EQ(0u, FillTrustedCaList(list_, guarded.Record.TrustedCaHashes, guarded.Record.TrustedCaCount));
    // Of the twenty slots read, only the last holds the hash of a store certificate, so one row is
    // expected.
    EXPECT_EQ(std::vector<Item>{ItemOf(ExtraCa(0))}, Items());
    for (BYTE b : guarded.Guard) ASSERT_EQ(0x5A, b);
}

TEST_F(TrustedCaListTest, ACertificateThatCannotBeReadStillTakesItsPosition) {
    // The first read of each kind fails: that of the store's first certificate.
    const TestCert* first = nullptr;
    // Enumeration reaches position 1 first, so this is the certificate the armed fault will hit.
    for (const TestCert* certificate : Roots())
        if (PositionOf(*certificate) == 1) first = certificate;
    ASSERT_NE(nullptr, first);
    struct Case {
        const char* what;
        const char* operation;
        DWORD error;
    } cases[] = {
        {"hash", "CryptCreateHash", (DWORD)NTE_BAD_ALGID},
        {"name", "CertGetNameStringW", (DWORD)ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NbkFailNext(c.operation, c.error, 0);
        Candidates();
        std::vector<Item> expected;
        // Nothing is trusted here, so the candidates are the other three. They keep positions 2, 3
        // and 4 and do not move up to fill the gap.
        for (const TestCert* certificate : Roots())
            if (certificate != first) expected.push_back(ItemOf(*certificate));
        std::sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.Position < b.Position; });
        EXPECT_EQ(expected, Items());
        // Keeps a fault this case did not use up from reaching the next one.
        NbkClearFaults();
    }
    // The position found after a skipped certificate names that same one.
    const TestCert* later = first == &ExtraCa(1) ? &ExtraCa(0) : &ExtraCa(1);
    DWORD position = PositionOf(*later);
    // Refilling the list uses the fault up, so the add that follows reads every certificate and
    // must still count to the same one.
    NbkFailNext("CryptCreateHash", (DWORD)NTE_BAD_ALGID, 0);
    Candidates();
    ASSERT_EQ(0u, AddTrustedCa(position, record_.TrustedCaHashes, &record_.TrustedCaCount));
    EXPECT_EQ(std::vector<Item>{ItemOf(*later)}, Trusted());
}

TEST_F(TrustedCaListTest, NoProviderOrNoStoreLeavesTheListsEmpty) {
    Trust(Pki(PkiCert::RootCa));
    // A stale row, so an empty list afterwards proves that the failing call cleared it.
    SendMessageW(list_, LB_ADDSTRING, 0, (LPARAM)u"left over");
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_PROV_TYPE_NOT_DEF, 0);
    EXPECT_EQ((DWORD)ERROR_ENCRYPTION_FAILED, FillTrustedCaList(list_, record_.TrustedCaHashes, 1));
    EXPECT_TRUE(Items().empty());
    NbkFailNext("CertOpenStore", ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ((DWORD)ERROR_CANTOPEN, FillCandidateCaList(list_, record_.TrustedCaHashes, 1));
    EXPECT_TRUE(Items().empty());
    NbkFailNext("CertOpenStore", ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ((DWORD)ERROR_CANTOPEN, AddTrustedCa(1, record_.TrustedCaHashes, &record_.TrustedCaCount));
    NbkFailNext("CryptAcquireContextW", (DWORD)NTE_PROV_TYPE_NOT_DEF, 0);
    EXPECT_EQ((DWORD)ERROR_ENCRYPTION_FAILED, RemoveTrustedCa(1, record_.TrustedCaHashes, &record_.TrustedCaCount));
    // Neither the failed add nor the failed remove may have changed the record.
    EXPECT_EQ(1u, record_.TrustedCaCount);
    NbkClearFaults();
    // With nothing trusted the trusted list needs no store at all.
    NbkFailNext("CertOpenStore", ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ(0u, FillTrustedCaList(list_, record_.TrustedCaHashes, 0));
}

TEST_F(TrustedCaListTest, AStoreChangedBehindTheListNamesWhatItHoldsNow) {
    std::vector<Item> shown = Candidates();
    ASSERT_EQ(4u, shown.size());
    // With four certificates in the store this is position 4, which no longer exists once only two
    // are put back.
    DWORD last = shown.back().Position;
    // Another program empties the store and puts two certificates back.
    ASSERT_EQ(0u, NbkCertClearSystemStore(TEXT("ROOT")));
    Install(ExtraCa(1));
    Install(ExtraCa(0));
    // A position past the end is not reported as an error, so a caller can tell that nothing was
    // added only by the unchanged count.
    EXPECT_EQ(0u, AddTrustedCa(last, record_.TrustedCaHashes, &record_.TrustedCaCount));
    EXPECT_EQ(0u, record_.TrustedCaCount);  // the position names nothing now
    ASSERT_EQ(0u, AddTrustedCa(1, record_.TrustedCaHashes, &record_.TrustedCaCount));
    ASSERT_EQ(1u, record_.TrustedCaCount);
    // Whatever sits at the position now is what is trusted.
    EXPECT_EQ(1u, Trusted().size());
    // The store's two certificates split one and one between the lists, whichever of them is at
    // position 1.
    EXPECT_EQ(1u, Candidates().size());
}

}  // namespace
