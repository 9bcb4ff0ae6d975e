// The unknown-server dialog, opened by RasEapInvokeInteractiveUI as the
// framework opens it and answered through the scripted driver: the resource
// module's template, the device's certificate stores in its registry, and
// certificates made for the test.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cert_store_admin.h"
#include "platform/dialog_driver.h"
#include "platform/hooks.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "support/trust_deployments.h"
#include "tests/interactive_ui_driver.h"

namespace {

using nbk_interactive::Answer;
using nbk_interactive::ServerContext;
using nbk_interactive::WideAnswer;
using nbk_test::Pki;
using nbk_test::PkiCert;
using nbk_test::TestCert;
using nbk_trust_test::Deployment;

// Drives the unknown-server dialog through scripted steps and checks four results: the certificate
// tree, the device's stores, the saved trusted list and the answer handed back. A test describes a
// deployment, Prepare writes it to the stores and the profile, the Nbk calls queue clicks, answers
// and inspections, and Open then runs the dialog against that queue. Steps therefore have to be
// queued before Open, in the order the dialog will meet them. Inspection lambdas run while the
// dialog is up, and the other checks read the records and the saved state after it has closed.
// Stores, profile and window records outlast one run of the dialog, so tests that loop over cases
// set up again what a case depends on.
const char16_t kProfile[] = u"Visitors";
// Image numbers of the tree items; both the normal and the selected image of an item are compared
// with these.
constexpr int kTrusted = 0;
constexpr int kNotTrusted = 1;

// One tree item as the control reports it. The index is the item's lParam, the certificate's place
// in the list the server sent, where 0 is the server's own certificate.
struct Item {
    std::u16string text;
    int image;
    int selectedImage;
    LPARAM index;
    bool expanded;
};

// The tree from the top: each item must be the only child of the one before.
std::vector<Item> ReadTree(HWND dialog) {
    // Expectations rather than assertions are used in here because the function returns a value; a
    // failed check is reported and the walk goes on.
    HWND tree = NbkFindDialogControl(dialog, IDC_CHAIN_TREE);
    std::vector<Item> items;
    HTREEITEM item = (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0);
    EXPECT_EQ(nullptr, (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, (LPARAM)item)) << "one path";
    while (item != nullptr) {
        WCHAR text[256] = {};
        TVITEMW read = {};
        read.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_STATE;
        read.hItem = item;
        read.pszText = text;
        read.cchTextMax = 256;
        // The state is reported only for the bits named in this mask, so the expanded flag has to
        // be asked for here.
        read.stateMask = TVIS_EXPANDED;
        EXPECT_TRUE(SendMessageW(tree, TVM_GETITEMW, 0, (LPARAM)&read));
        items.push_back({text, read.iImage, read.iSelectedImage, read.lParam, (read.state & TVIS_EXPANDED) != 0});
        HTREEITEM child = (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, (LPARAM)item);
        if (child != nullptr) {
            EXPECT_EQ(nullptr, (HTREEITEM)SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, (LPARAM)child)) << "one path";
        }
        item = child;
    }
    return items;
}

bool AcceptEnabled(HWND dialog) { return IsWindowEnabled(NbkFindDialogControl(dialog, IDC_ACCEPT_SERVER)) != FALSE; }

std::u16string Name(const TestCert& c) { return std::u16string(c.name.begin(), c.name.end()); }

// Takes just the normal images, top to bottom, so that a whole tree can be compared with a list
// such as {kNotTrusted, kTrusted, kTrusted}.
std::vector<int> Marks(const std::vector<Item>& items) {
    std::vector<int> marks;
    for (const Item& item : items) marks.push_back(item.image);
    return marks;
}

// Looks for the exact encoded certificate in a local machine store. A store that does not open
// counts as not holding it.
bool InStore(LPCWSTR storeName, const TestCert& certificate) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                     storeName);
    if (store == nullptr) return false;
    bool found = false;
    PCCERT_CONTEXT c = nullptr;
    // Each enumeration call frees the context passed in, so going on to the end leaves nothing to
    // free. Stopping early on a match does, which is why the match is freed by hand below.
    while (!found && (c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        // The sizes are compared first, so the byte comparison cannot run past the end of a
        // shorter certificate.
        found = c->cbCertEncoded == certificate.der.size() &&
                std::equal(certificate.der.begin(), certificate.der.end(), c->pbCertEncoded);
        if (found) CertFreeCertificateContext(c);
    }
    CertCloseStore(store, 0);
    return found;
}

// Counts by walking to the end of the store, where the last enumeration call has already freed the
// last context. A store that does not open gives 0.
DWORD StoreCount(LPCWSTR storeName) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                     storeName);
    DWORD count = 0;
    for (PCCERT_CONTEXT c = nullptr; store != nullptr && (c = CertEnumCertificatesInStore(store, c)) != nullptr;) ++count;
    CertCloseStore(store, 0);
    return count;
}

// Keeps the order of the chain, so position 0 here is index 0 in the tree's lParam.
std::vector<std::vector<uint8_t>> Ders(const std::vector<const TestCert*>& chain) {
    std::vector<std::vector<uint8_t>> ders;
    for (const TestCert* c : chain) ders.push_back(c->der);
    return ders;
}

// Reads the profile afresh from where SaveProfile put it, so changes the dialog made but did not
// save would not show up.
ProfileData SavedProfile() {
    ProfileData profile;
    LoadProfile((LPCWSTR)kProfile, nullptr, &profile);
    return profile;
}

std::vector<uint8_t> Thumbprint(const TestCert& c) {
    std::vector<uint8_t> hash(20);
    nbk_trust_test::Thumbprint(c.der, hash.data());
    return hash;
}

// Compares the certificate's 20-byte hash with the saved entries. The second bound keeps the loop
// inside the array even if the stored count is larger than the array.
bool Trusts(const ProfileData& profile, const TestCert& c) {
    std::vector<uint8_t> hash = Thumbprint(c);
    for (DWORD i = 0; i < profile.TrustedCaCount && i < MAX_TRUSTED_CAS; ++i)
        if (std::equal(hash.begin(), hash.end(), profile.TrustedCaHashes[i])) return true;
    return false;
}

// Loads the expected text from the resource module, so the tests compare message boxes by string
// id and need no copy of the wording. The zeroed buffer makes a missing string come back empty.
std::u16string ResourceString(UINT id) {
    HMODULE resources = LoadLibraryW(TEXT("tv_nbk_res.dll"));
    WCHAR text[256] = {};
    LoadStringW(resources, id, text, 256);
    FreeLibrary(resources);
    return text;
}

// Fixture that carries one deployment from Prepare to Open. Prepare writes the stores and the
// profile and remembers what the server sends; Open builds the server context from that, so
// changing a Deployment afterwards has no effect until it is prepared again.
class UnknownServerDialogTest : public nbk_interactive::InteractiveUiTest {
protected:

    // Puts the device and the profile in place; the server sends `sent`.
    void Prepare(const Deployment& d) {
        nbk_trust_test::InstallDeviceStores(d);
        ProfileData profile;
        SetProfileDefaults(&profile);
        // Copies the eight characters of the name and no terminator, so the field must already
        // hold a zero behind them.
        std::u16string(kProfile).copy(profile.ProfileName, std::u16string(kProfile).size());
        // Comes after the defaults so that the deployment's trust settings are laid over them and
        // not the other way round.
        nbk_trust_test::ApplyToProfile(d, &profile);
        ASSERT_EQ(SaveProfile((LPCWSTR)kProfile, nullptr, &profile), 0u);
        sent_ = Ders(d.chain);
        // The two verify flags travel with the server context, not with the profile saved above.
        verifyInstalled_ = d.verifyInstalled;
        verifyUsage_ = d.verifyUsage;
    }

    // Runs the dialog with the steps queued so far and returns once it has its answer.
    Answer Open() { return ui_.Invoke(*ServerContext(sent_, kProfile, verifyInstalled_, verifyUsage_)); }

    // Opens the dialog on the deployment, notes its tree and accept button,
    // and cancels it.
    void Look(const Deployment& d, std::vector<Item>* items, bool* accept) {
        Prepare(d);
        // Captures the two result pointers by value. The lambda runs later, inside Open, while the
        // caller's variables still exist.
        NbkScriptInspectWith([=](HWND dialog) {
            *items = ReadTree(dialog);
            *accept = AcceptEnabled(dialog);
        });
        // The script has to close the dialog itself, since Open returns only with its answer.
        NbkScriptCommand(IDCANCEL);
        EXPECT_EQ(Open().Data, WideAnswer(u"ERROR_CANCELLED"));
    }

    // Encoded certificates in sending order, the server's own first.
    std::vector<std::vector<uint8_t>> sent_;
    DWORD verifyInstalled_ = 0;
    DWORD verifyUsage_ = 1;
};

TEST_F(UnknownServerDialogTest, TheChainShowsRootFirstWithTheMarksValidationWouldGive) {
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    const TestCert& server = Pki(PkiCert::Server);
    std::vector<const TestCert*> deep = nbk_test::DeepChain();  // leaf, then five CAs up to the root
    TestCert garbage;
    garbage.der.assign(300, 0x30);

    struct Case {
        const char* what;
        Deployment deployment;
        std::vector<std::u16string> names;  // top to bottom
        std::vector<int> marks;
        std::vector<LPARAM> indexes;
        bool accept;
    };
    std::vector<Case> cases;
    {
        Deployment d = nbk_trust_test::Standard();
        cases.push_back({"trusted", d, {Name(intermediate), Name(server)}, {kTrusted, kTrusted}, {1, 0}, true});
        d.trusted = {&root};
        cases.push_back({"trusted root not sent", d, {Name(intermediate), Name(server)}, {kTrusted, kTrusted}, {1, 0},
                         true});
        // What the server sent completes the chain; the root is the device's.
        d.intermediates = {};
        cases.push_back({"intermediate only sent", d, {Name(intermediate), Name(server)}, {kTrusted, kTrusted}, {1, 0},
                         true});
        d.roots = {};
        cases.push_back({"intermediate only sent, root nowhere", d, {Name(intermediate), Name(server)},
                         {kNotTrusted, kNotTrusted}, {1, 0}, false});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.chain = {&server, &intermediate, &root};
        d.trusted = {};
        cases.push_back({"root not in the profile", d, {Name(root), Name(intermediate), Name(server)},
                         {kNotTrusted, kTrusted, kTrusted}, {2, 1, 0}, false});
        d.roots = {};
        d.trusted = {&root};
        cases.push_back({"root not on the device", d, {Name(root), Name(intermediate), Name(server)},
                         {kNotTrusted, kNotTrusted, kNotTrusted}, {2, 1, 0}, false});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.chain[0] = &Pki(PkiCert::ServerClientAuthOnly);
        cases.push_back({"wrong usage", d, {Name(intermediate), Name(*d.chain[0])}, {kTrusted, kNotTrusted}, {1, 0},
                         false});
        d.verifyUsage = 0;
        cases.push_back({"wrong usage, not checked", d, {Name(intermediate), Name(*d.chain[0])}, {kTrusted, kTrusted},
                         {1, 0}, true});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.verifyInstalled = 1;
        cases.push_back({"must be installed and is not", d, {Name(intermediate), Name(server)}, {kTrusted, kNotTrusted},
                         {1, 0}, false});
        d.chain = {&Pki(PkiCert::ServerByRoot)};
        d.verifyInstalled = 0;
        d.trusted = {&root};
        cases.push_back({"single certificate not installed", d, {Name(*d.chain[0])}, {kNotTrusted}, {0}, false});
        d.installed = {d.chain[0]};
        cases.push_back({"single certificate installed", d, {Name(*d.chain[0])}, {kTrusted}, {0}, true});
    }
    {
        // The undecodable one is left out; the next hangs under the one before.
        Deployment d = nbk_trust_test::Standard();
        d.chain = {&server, &garbage, &intermediate};
        cases.push_back({"undecodable in the middle", d, {Name(intermediate), Name(server)}, {kNotTrusted, kTrusted},
                         {2, 0}, false});
    }
    {
        Deployment d = nbk_trust_test::Standard();
        d.chain = {deep[0], deep[1], deep[2], deep[3], deep[4]};
        d.intermediates = {deep[1], deep[2], deep[3], deep[4], deep[5]};
        d.trusted = {&root};
        cases.push_back({"five certificates", d,
                         {Name(*deep[4]), Name(*deep[3]), Name(*deep[2]), Name(*deep[1]), Name(*deep[0])},
                         {kTrusted, kTrusted, kTrusted, kTrusted, kTrusted}, {4, 3, 2, 1, 0}, true});
        d.intermediates = {deep[1], deep[2], deep[3], deep[4]};
        cases.push_back({"five certificates, top CA's issuer unknown", d,
                         {Name(*deep[4]), Name(*deep[3]), Name(*deep[2]), Name(*deep[1]), Name(*deep[0])},
                         {kNotTrusted, kNotTrusted, kNotTrusted, kNotTrusted, kNotTrusted}, {4, 3, 2, 1, 0}, false});
    }
    for (const Case& c : cases) {
        std::vector<Item> items;
        bool accept = false;
        Look(c.deployment, &items, &accept);
        std::vector<std::u16string> names;
        std::vector<LPARAM> indexes;
        for (const Item& item : items) {
            names.push_back(item.text);
            indexes.push_back(item.index);
            EXPECT_EQ(item.selectedImage, item.image) << c.what;
            EXPECT_TRUE(item.expanded || &item == &items.back()) << c.what << ": the path is expanded";
        }
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(Marks(items), c.marks) << c.what;
        EXPECT_EQ(indexes, c.indexes) << c.what;
        EXPECT_EQ(accept, c.accept) << c.what;
    }
}

// Runs one dialog through refusal, chain install, loss of the root and a second install. It pins
// down that the marks follow the device's state while the accept button, once enabled, does not go
// back.
TEST_F(UnknownServerDialogTest, InstallWholeChainTrustsTheServerAndAcceptStaysEnabled) {
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    const TestCert& server = Pki(PkiCert::Server);
    Deployment d = nbk_trust_test::Standard();
    d.chain = {&server, &intermediate, &root};
    // One unrelated entry is in the list beforehand, so the install has to append: the root's hash
    // must land at index 1 and the count become 2.
    d.trusted = {&Pki(PkiCert::UnknownCa)};  // some other CA
    d.roots = {};
    d.intermediates = {};
    Prepare(d);

    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_EQ(Marks(ReadTree(dialog)), (std::vector<int>{kNotTrusted, kNotTrusted, kNotTrusted}));
        EXPECT_FALSE(AcceptEnabled(dialog));
    });
    NbkScriptClick(IDC_ACCEPT_SERVER);  // refused: a disabled button cannot be pressed
    NbkScriptClick(IDC_INSTALL_CHAIN);
    // Answers the message box that the install click raises, so it has to be queued right behind
    // that click.
    NbkScriptAnswer(IDOK);
    // Capturing by reference works because Open runs the queue while this test's variables are
    // still alive.
    NbkScriptInspectWith([&](HWND dialog) {
        // The server's certificate goes to MY and the others to ROOT, the intermediate included.
        // Only the root, the last of the chain, is added to the trusted list.
        EXPECT_TRUE(InStore(u"MY", server));
        EXPECT_TRUE(InStore(u"ROOT", intermediate));
        EXPECT_TRUE(InStore(u"ROOT", root));
        EXPECT_FALSE(InStore(u"MY", root));
        EXPECT_FALSE(InStore(u"ROOT", server));
        ProfileData saved = SavedProfile();
        ASSERT_EQ(saved.TrustedCaCount, 2u);
        EXPECT_EQ(Thumbprint(root), std::vector<uint8_t>(saved.TrustedCaHashes[1], saved.TrustedCaHashes[1] + 20))
            << "the root's hash is the new last entry";
        EXPECT_EQ(Marks(ReadTree(dialog)), (std::vector<int>{kTrusted, kTrusted, kTrusted}));
        EXPECT_TRUE(AcceptEnabled(dialog));
        // The device loses the root behind the dialog's back.
        ASSERT_EQ(NbkCertClearSystemStore(u"ROOT"), 0u);
    });
    // Installing the server again makes the dialog rebuild its tree without putting the root back,
    // so the loss must show in the new marks.
    NbkScriptSelect(IDC_CHAIN_TREE, (LPCWSTR)Name(server).c_str());
    NbkScriptClick(IDC_INSTALL_SELECTED);
    NbkScriptAnswer(IDOK);
    NbkScriptInspectWith([](HWND dialog) {
        // Items run root, intermediate, server, so index 1 is the intermediate.
        EXPECT_EQ(Marks(ReadTree(dialog))[1], kNotTrusted) << "the rebuilt tree shows it";
        EXPECT_TRUE(AcceptEnabled(dialog)) << "once enabled, accept stays enabled";
    });
    NbkScriptClick(IDC_ACCEPT_SERVER);
    Answer answer = Open();
    EXPECT_EQ(answer.Result, 0u);
    EXPECT_EQ(answer.Data, WideAnswer(u"ERROR_OK"));

    // Just one error may be on record, the press of the disabled accept button. A second one would
    // mean that some later step failed as well.
    ASSERT_EQ(NbkScriptErrorCount(), 1u) << NbkScriptErrorsText();
    char error[256] = {};
    NbkScriptError(0, error, sizeof(error));
    EXPECT_NE(std::string(error).find("click 1034"), std::string::npos) << error;
    NbkUseScriptedDriver();  // the expected error is not one for TearDown

    // Resetting the driver leaves the message box records in place. Box 0 comes from the chain
    // install and box 1 from the single one.
    ASSERT_EQ(NbkMessageBoxCount(), 2u);
    NbkMessageBoxRecord box;
    ASSERT_TRUE(NbkGetMessageBox(0, &box));
    EXPECT_EQ(std::u16string(box.Text), ResourceString(IDS_CHAIN_INSTALLED));
    EXPECT_EQ(std::u16string(box.Caption), ResourceString(IDS_INSTALL_CAPTION));
    EXPECT_EQ(box.Type, (UINT)MB_OK);
    ASSERT_TRUE(NbkGetMessageBox(1, &box));
    EXPECT_EQ(std::u16string(box.Text), ResourceString(IDS_CERTIFICATE_INSTALLED));
    EXPECT_EQ(std::u16string(box.Caption), ResourceString(IDS_INSTALL_CAPTION));
}

// A server that does not send its root, on a device without it: installing
// what was sent cannot make Accept available, and the dialog says what is
// missing instead of leaving the user to wonder.
TEST_F(UnknownServerDialogTest, InstallingAChainWithoutItsRootSaysWhichRootIsMissing) {
    const TestCert& root = Pki(PkiCert::RootCa);
    Deployment d = nbk_trust_test::Standard();
    d.trusted = {};
    d.roots = {};
    d.intermediates = {};
    Prepare(d);
    NbkScriptClick(IDC_INSTALL_CHAIN);
    NbkScriptAnswer(IDOK);
    NbkScriptAnswer(IDOK);
    NbkScriptInspectWith([](HWND dialog) { EXPECT_FALSE(AcceptEnabled(dialog)); });
    NbkScriptCommand(IDCANCEL);
    EXPECT_EQ(Open().Data, WideAnswer(u"ERROR_CANCELLED"));
    EXPECT_EQ(NbkScriptErrorCount(), 0u) << NbkScriptErrorsText();
    ASSERT_EQ(NbkMessageBoxCount(), 2u);
    NbkMessageBoxRecord box;
    ASSERT_TRUE(NbkGetMessageBox(0, &box));
    EXPECT_EQ(std::u16string(box.Text), ResourceString(IDS_CHAIN_INSTALLED));
    ASSERT_TRUE(NbkGetMessageBox(1, &box));
    std::u16string text = box.Text;
    EXPECT_NE(text.find(u"'" + Name(root) + u"'"), std::u16string::npos) << "names the missing root";
    EXPECT_EQ(std::u16string(box.Caption), ResourceString(IDS_INSTALL_CAPTION));
    EXPECT_EQ(box.Type, (UINT)MB_ICONWARNING);

    // With the root on the device the same install makes Accept available and says nothing more.
    d.roots = {&root};
    Prepare(d);
    NbkClearWindowRecords();
    NbkScriptClick(IDC_INSTALL_CHAIN);
    NbkScriptAnswer(IDOK);
    NbkScriptClick(IDC_ACCEPT_SERVER);
    EXPECT_EQ(Open().Data, WideAnswer(u"ERROR_OK"));
    EXPECT_EQ(NbkMessageBoxCount(), 1u);
}

// Checks where a single certificate goes and when it enters the trusted list: only as the last of
// the chain, and only if the list does not already cover it. With {server, intermediate} and the
// root trusted, installing the intermediate leaves one entry; with an empty list it makes one.
TEST_F(UnknownServerDialogTest, InstallingOneCertificateTouchesOnlyItsStoreAndTheLastOnesList) {
    const TestCert& root = Pki(PkiCert::RootCa);
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    const TestCert& server = Pki(PkiCert::Server);
    // A lone certificate is both the server's own and the last of the chain, so it goes to MY and
    // its hash is also saved.
    struct Case {
        const char* what;
        std::vector<const TestCert*> chain;
        std::vector<const TestCert*> trusted;
        const TestCert* selected;
        LPCWSTR store;
        DWORD trustedAfter;  // entries in the saved list afterwards
    } cases[] = {
        {"the server's own of two", {&server, &intermediate}, {}, &server, u"MY", 0},
        {"the last of two", {&server, &intermediate}, {}, &intermediate, u"ROOT", 1},
        {"the last, already trusted", {&server, &intermediate}, {&intermediate}, &intermediate, u"ROOT", 1},
        {"the last, its root trusted", {&server, &intermediate}, {&root}, &intermediate, u"ROOT", 1},
        {"a lone server certificate", {&Pki(PkiCert::ServerByRoot)}, {}, &Pki(PkiCert::ServerByRoot), u"MY", 1},
    };
    for (const Case& c : cases) {
        // Drops the boxes of the case before, so that box 0 below belongs to this one.
        NbkClearWindowRecords();
        Deployment d = nbk_trust_test::Standard();
        d.chain = c.chain;
        d.trusted = c.trusted;
        d.roots = {&root};
        d.intermediates = {};
        Prepare(d);
        // Counted after Prepare, which fills the stores, so the differences below come from the
        // dialog alone.
        DWORD myBefore = StoreCount(u"MY"), rootBefore = StoreCount(u"ROOT");
        NbkScriptSelect(IDC_CHAIN_TREE, (LPCWSTR)Name(*c.selected).c_str());
        NbkScriptClick(IDC_INSTALL_SELECTED);
        NbkScriptAnswer(IDOK);
        NbkScriptCommand(IDCANCEL);
        EXPECT_EQ(Open().Data, WideAnswer(u"ERROR_CANCELLED")) << c.what;
        EXPECT_TRUE(InStore(c.store, *c.selected)) << c.what;
        bool toMy = std::u16string(c.store) == u"MY";
        // The chosen store grows by one and the other keeps its count, which also catches a
        // certificate put into both.
        EXPECT_EQ(StoreCount(u"MY"), myBefore + (toMy ? 1 : 0)) << c.what << ": installed stays installed";
        EXPECT_EQ(StoreCount(u"ROOT"), rootBefore + (toMy ? 0 : 1)) << c.what;
        ProfileData saved = SavedProfile();
        EXPECT_EQ(saved.TrustedCaCount, c.trustedAfter) << c.what;
        if (c.trustedAfter > 0) {
            // If the list started empty, the selected certificate must be the entry; otherwise the
            // earlier entry must still be there, and the count of 1 shows that nothing was added
            // beside it.
            EXPECT_TRUE(Trusts(saved, c.trusted.empty() ? *c.selected : *c.trusted[0])) << c.what;
        }
        NbkMessageBoxRecord box;
        ASSERT_TRUE(NbkGetMessageBox(0, &box)) << c.what;
        EXPECT_EQ(std::u16string(box.Text), ResourceString(IDS_CERTIFICATE_INSTALLED)) << c.what;
    }
}

// Makes installs fail at different points and checks the error box, that the list stays empty, and
// that a chain install is not rolled back.
TEST_F(UnknownServerDialogTest, FailedInstallsShowTheFailureBoxAndKeepWhatWasInstalled) {
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    const TestCert& server = Pki(PkiCert::Server);
    Deployment d = nbk_trust_test::Standard();
    d.trusted = {};
    d.intermediates = {};
    Prepare(d);

    // The skip count picks the call that fails. With 1, the first add, the server's, passes and
    // the second, the intermediate's, is refused.
    struct Case {
        const char* what;
        int button;
        const char* failing;  // the operation made to fail, with the calls to let pass first
        DWORD skip;
        UINT text;
    } cases[] = {
        {"second add of the chain refused", IDC_INSTALL_CHAIN, "CertAddCertificateContextToStore", 1,
         IDS_CHAIN_INSTALL_FAILED},
        {"store does not open", IDC_INSTALL_SELECTED, "CertOpenStore", 0, IDS_CERTIFICATE_INSTALL_FAILED},
        {"list not saved", IDC_INSTALL_SELECTED, "RegSetValueExW", 0, IDS_CERTIFICATE_INSTALL_FAILED},
        {"nothing selected", IDC_INSTALL_SELECTED, nullptr, 0, IDS_CERTIFICATE_INSTALL_FAILED},
    };
    for (const Case& c : cases) {
        NbkClearWindowRecords();
        // Only the stores are reset for each case. The profile is saved once above and has to keep
        // its empty list through all four.
        nbk_trust_test::InstallDeviceStores(d);
        if (c.button == IDC_INSTALL_SELECTED && c.failing != nullptr)
            NbkScriptSelect(IDC_CHAIN_TREE, (LPCWSTR)Name(intermediate).c_str());
        // The fault is armed from inside the open dialog, so that calls made while it was opening
        // do not use it up.
        NbkScriptInspectWith([&](HWND) {
            if (c.failing != nullptr) NbkFailNext(c.failing, ERROR_ACCESS_DENIED, c.skip);
        });
        NbkScriptClick(c.button);
        NbkScriptAnswer(IDOK);
        NbkScriptCommand(IDCANCEL);
        EXPECT_EQ(Open().Data, WideAnswer(u"ERROR_CANCELLED")) << c.what;
        // Comes before the checks, because InStore and SavedProfile use the same store and
        // registry functions and could run into a fault left over.
        NbkClearFaults();
        NbkMessageBoxRecord box;
        ASSERT_TRUE(NbkGetMessageBox(0, &box)) << c.what;
        EXPECT_EQ(std::u16string(box.Text), ResourceString(c.text)) << c.what;
        EXPECT_EQ(std::u16string(box.Caption), ResourceString(IDS_ERROR_CAPTION)) << c.what;
        EXPECT_EQ(box.Type, (UINT)MB_ICONERROR) << c.what;
        if (c.button == IDC_INSTALL_CHAIN) {
            EXPECT_TRUE(InStore(u"MY", server)) << c.what << ": installed before the failure";
            EXPECT_FALSE(InStore(u"ROOT", intermediate)) << c.what;
        }
        EXPECT_EQ(SavedProfile().TrustedCaCount, 0u) << c.what;
    }
}

// Shows that the store and the list are separate steps: the certificate is installed although its
// hash no longer fits, and the user still gets the failure text.
TEST_F(UnknownServerDialogTest, AFullTrustedListTakesNoMoreAndSaysSo) {
    Deployment d = nbk_trust_test::Standard();
    d.intermediates = {};
    d.trusted.clear();
    // The same CA twenty times is enough, as it is the number of entries that fills the list.
    for (int i = 0; i < 20; ++i) d.trusted.push_back(&Pki(PkiCert::UnknownCa));
    Prepare(d);
    NbkScriptSelect(IDC_CHAIN_TREE, (LPCWSTR)Name(Pki(PkiCert::IntermediateCa)).c_str());
    NbkScriptClick(IDC_INSTALL_SELECTED);
    NbkScriptAnswer(IDOK);
    NbkScriptCommand(IDCANCEL);
    Open();
    EXPECT_TRUE(InStore(u"ROOT", Pki(PkiCert::IntermediateCa)));
    ProfileData saved = SavedProfile();
    EXPECT_EQ(saved.TrustedCaCount, 20u);
    EXPECT_FALSE(Trusts(saved, Pki(PkiCert::IntermediateCa)));
    NbkMessageBoxRecord box;
    ASSERT_TRUE(NbkGetMessageBox(0, &box));
    EXPECT_EQ(std::u16string(box.Text), ResourceString(IDS_CERTIFICATE_INSTALL_FAILED));
}

TEST_F(UnknownServerDialogTest, DoneDoesNotCloseAndCancelRefusesEvenAfterInstalling) {
    Deployment d = nbk_trust_test::Standard();
    d.trusted = {};
    Prepare(d);
    // Were Done to close the dialog, the steps queued after it would find no dialog to act on.
    NbkScriptCommand(IDOK);
    NbkScriptClick(IDC_INSTALL_CHAIN);
    NbkScriptAnswer(IDOK);
    NbkScriptInspectWith([](HWND dialog) {
        EXPECT_TRUE(IsWindow(dialog)) << "Done did not close it";
        EXPECT_TRUE(AcceptEnabled(dialog));
    });
    NbkScriptCommand(IDCANCEL);
    Answer answer = Open();
    // Cancelling is no error of the call: the result is 0 and the refusal is in the data.
    EXPECT_EQ(answer.Result, 0u);
    EXPECT_EQ(answer.Data, WideAnswer(u"ERROR_CANCELLED"));
    EXPECT_TRUE(InStore(u"MY", Pki(PkiCert::Server))) << "what was installed stays";
    EXPECT_TRUE(Trusts(SavedProfile(), Pki(PkiCert::IntermediateCa)));
    SHINITDLGINFO framing;
    // The framing and menu bar calls are recorded, so they can be checked after the dialog has
    // gone.
    ASSERT_TRUE(NbkGetInitDialog(0, &framing));
    EXPECT_EQ(framing.dwFlags, 13u);
    EXPECT_EQ(NbkMenuBarCount(), 1u);
}

// Reads a device file through its host path. Binary mode keeps the certificate's bytes unchanged,
// and a missing file gives an empty string.
std::string HostFile(LPCWSTR devicePath) {
    std::ifstream in(DeviceHostPath(devicePath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(UnknownServerDialogTest, ViewWritesTheCertificateAndOpensItInTheViewer) {
    Deployment d = nbk_trust_test::Standard();
    Prepare(d);
    const TestCert& server = Pki(PkiCert::Server);
    const TestCert& intermediate = Pki(PkiCert::IntermediateCa);
    // The sizes must differ, because the larger certificate is viewed first: bytes left behind by
    // it would then show up when the smaller one is written over it.
    ASSERT_NE(server.der.size(), intermediate.der.size());
    const TestCert& larger = server.der.size() > intermediate.der.size() ? server : intermediate;
    // Compares addresses, which works because larger is a reference to one of the two.
    const TestCert& smaller = &larger == &server ? intermediate : server;
    HWND shown = nullptr;
    NbkScriptClick(IDC_VIEW_CERTIFICATE);  // nothing selected: nothing happens
    NbkScriptSelect(IDC_CHAIN_TREE, (LPCWSTR)Name(larger).c_str());
    NbkScriptClick(IDC_VIEW_CERTIFICATE);
    // Looks at the file between the two views, since the second one replaces it, and keeps the
    // window handle for the owner check after closing.
    NbkScriptInspectWith([&](HWND dialog) {
        shown = dialog;
        EXPECT_EQ(HostFile(u"\\Temp\\tv.cer"), std::string(larger.der.begin(), larger.der.end()));
    });
    NbkScriptSelect(IDC_CHAIN_TREE, (LPCWSTR)Name(smaller).c_str());
    NbkScriptClick(IDC_VIEW_CERTIFICATE);
    NbkScriptCommand(IDCANCEL);
    Open();
    EXPECT_EQ(HostFile(u"\\Temp\\tv.cer"), std::string(smaller.der.begin(), smaller.der.end()))
        << "the later view replaces the file";

    // Three clicks but two launches: the click without a selection must not start the viewer.
    ASSERT_EQ(NbkShellExecuteCount(), 2u);
    NbkShellExecuteRecord open;
    ASSERT_TRUE(NbkGetShellExecute(0, &open));
    EXPECT_EQ(open.Size, (DWORD)sizeof(SHELLEXECUTEINFOW));
    EXPECT_EQ(open.Mask, (ULONG)SEE_MASK_FLAG_NO_UI);
    EXPECT_EQ(open.Window, shown);
    EXPECT_EQ(std::u16string(open.Verb), u"open");
    EXPECT_EQ(std::u16string(open.File), u"\\Temp\\tv.cer");
    EXPECT_EQ(open.Show, SW_SHOWNORMAL);
    ASSERT_EQ(NbkCertificateViewCount(), 2u);
    NbkCertificateViewRecord view;
    ASSERT_TRUE(NbkGetCertificateView(0, &view));
    // The records keep what each view showed, so the first can still be told from the second
    // although both used the same file.
    EXPECT_NE(std::string(view.Text).find("CN=" + larger.name), std::string::npos) << view.Text;
    ASSERT_TRUE(NbkGetCertificateView(1, &view));
    EXPECT_NE(std::string(view.Text).find("Subject: CN=" + smaller.name), std::string::npos) << view.Text;
}

}  // namespace
