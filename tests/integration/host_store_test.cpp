// What the framework stand-in keeps per connection: owner-only files below
// the device root, names that cannot leave their directory, damage reported;
// the connection data the command line makes for a profile, as the module
// reads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/connection_profile.h"
#include "host/connection_store.h"
#include "host/handshake_observer.h"
#include "host/user_data_layout.h"
#include "host/wide_text.h"
#include "support/test_pki.h"
#include "tests/process_helper.h"
#include "method/connection_profile_name.h"
#include "method/user_data.h"

namespace {

// Gives the permission bits alone, without the file type. A path that cannot be read gives 0,
// which matches neither 0600 nor 0700, so a missing file fails the comparisons below instead of
// slipping through.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// The host knows the block's layout without the module's headers, so the
// module's own reader is the judge of every block it makes.
TEST(ConnectionProfile, BlocksNameTheProfileAsTheModuleReadsThem) {
    // The two lengths of 'p' mark the limit from both sides: 255 characters are built and 256 are
    // refused, not shortened. "Gäste-WLAN" has a character that takes two bytes in UTF-8, so its
    // round trip through wide text would show a conversion that works byte by byte.
    struct Case {
        std::string Name;
        bool Built;
    } cases[] = {
        {"campus", true},
        {"Gäste-WLAN", true},
        {std::string(255, 'p'), true},
        {std::string(256, 'p'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The block starts with three bytes in it so that a refused name has something to clear.
        // With an empty block at the start, the emptiness check below would pass even if a refusal
        // left the caller's old bytes alone.
        std::vector<uint8_t> block = {1, 2, 3};
        ASSERT_EQ(ConnectionDataForProfile(c.Name, &block), c.Built);
        if (!c.Built) {
            EXPECT_TRUE(block.empty());
            continue;
        }
        WCHAR read[TEXT_FIELD_CHARS];
        // The name is read back by two routes, the module's reader here and the host's own reader
        // after it. Both have to give the UTF-8 name that went in; if only one did, host and
        // module would disagree about which profile a block names.
        ProfileNameFromConnectionData(block.data(), (DWORD)block.size(), read);
        EXPECT_EQ(WideToUtf8(read), c.Name);
        EXPECT_EQ(ProfileOfConnectionData(block), c.Name);
        // A block one byte short names no profile at all. The name's own characters may still all
        // be there, so this shows that the host's reader judges the block by its length before it
        // reads the name.
        block.pop_back();
        EXPECT_EQ(ProfileOfConnectionData(block), "");
    }
}

// Follows one connection through its whole life: saved, loaded, saved again with another outcome,
// and forgotten. The same `loaded` object is passed to each load, so every load has to replace
// what the one before it left there.
TEST(ConnectionStore, KeepsBlocksOwnerOnlyAndHandsThemBack) {
    KeptConnection kept;
    kept.UserData.assign(4196, 0x5C);
    kept.ConnectionData.assign(520, 0x11);
    kept.LastSucceeded = true;
    ASSERT_EQ(SaveConnection("office-wlan", kept), CONNECTION_STORE_OK);

    std::string directory = ConnectionStoreDirectory();
    EXPECT_EQ(ModeOf(directory), 0700u);
    // One connection is kept as three files that share its name, and each is checked by itself
    // because each is created separately. The suffix is added to the failure text to show which
    // file has the wrong mode.
    for (const char* suffix : {".userdata", ".conndata", ".state"})
        EXPECT_EQ(ModeOf(directory + "/office-wlan" + suffix), 0600u) << suffix;

    KeptConnection loaded;
    ASSERT_EQ(LoadConnection("office-wlan", &loaded), CONNECTION_STORE_OK);
    EXPECT_EQ(loaded.UserData, kept.UserData);
    EXPECT_EQ(loaded.ConnectionData, kept.ConnectionData);
    EXPECT_TRUE(loaded.LastSucceeded);

    // A later failure keeps the new block and remembers the outcome.
    kept.UserData.assign(4196, 0x01);
    // The flag goes from true to false together with a new block, so the load below can pass only
    // if both the user data and the outcome were replaced.
    kept.LastSucceeded = false;
    ASSERT_EQ(SaveConnection("office-wlan", kept), CONNECTION_STORE_OK);
    ASSERT_EQ(LoadConnection("office-wlan", &loaded), CONNECTION_STORE_OK);
    EXPECT_EQ(loaded.UserData, kept.UserData);
    EXPECT_FALSE(loaded.LastSucceeded);

    ASSERT_EQ(ForgetConnection("office-wlan"), CONNECTION_STORE_OK);
    EXPECT_EQ(LoadConnection("office-wlan", &loaded), CONNECTION_STORE_NOT_FOUND);
    // `loaded` still held the 4196 bytes of the previous load. A load that finds nothing must
    // empty it, or a caller that ignores the status would go on with the credentials of a
    // forgotten connection.
    EXPECT_TRUE(loaded.UserData.empty());
}

// Lists every file of the store, lock files included. Tests compare the result with earlier
// listings and with sorted lists of names, so they depend on the names coming back in sorted
// order.
std::vector<std::string> ConnectionFiles() { return nbk_test::FileNamesIn(ConnectionStoreDirectory()); }

// A connection that was never used leaves nothing, whatever is asked of it,
// and one forgotten leaves nothing either.
TEST(ConnectionStore, NothingIsLeftOfAConnectionNeverKeptOrForgotten) {
    // The neighbour gives the store a file before the listing is taken, so "nothing changed" is
    // measured against a directory that exists and is not empty. It carries no blocks, which also
    // shows that an outcome alone can be saved.
    KeptConnection other;
    other.LastSucceeded = true;
    ASSERT_EQ(SaveConnection("neighbour", other), CONNECTION_STORE_OK);
    std::vector<std::string> before = ConnectionFiles();
    ASSERT_FALSE(before.empty());

    KeptConnection loaded;
    EXPECT_EQ(LoadConnection("never-used", &loaded), CONNECTION_STORE_NOT_FOUND);
    KnownConnection known;
    EXPECT_EQ(LoadConnection("never-used", &loaded, &known), CONNECTION_STORE_NOT_FOUND);
    EXPECT_EQ(ForgetConnection("never-used"), CONNECTION_STORE_NOT_FOUND);
    // This is the unfiltered listing, so a lock file made just to look for the unknown connection
    // would show up here. The load is tried with and without a record because both ways must leave
    // the directory alone.
    EXPECT_EQ(ConnectionFiles(), before);

    KeptConnection kept;
    kept.ConnectionData.assign(520, 0x22);
    ASSERT_EQ(SaveConnection("short-lived", kept), CONNECTION_STORE_OK);
    ASSERT_EQ(LoadConnection("short-lived", &loaded), CONNECTION_STORE_OK);
    EXPECT_EQ(ForgetConnection("short-lived"), CONNECTION_STORE_OK);
    // Forgetting has to take all that the save and the load made, not the data files alone, for
    // the listing to equal the one taken before.
    EXPECT_EQ(ConnectionFiles(), before);
    EXPECT_EQ(LoadConnection("short-lived", &loaded), CONNECTION_STORE_NOT_FOUND);
    EXPECT_EQ(ForgetConnection("short-lived"), CONNECTION_STORE_NOT_FOUND);
    EXPECT_EQ(ConnectionFiles(), before);

    // Kept again after it was forgotten, by a series that knew it before.
    ASSERT_EQ(SaveConnection("short-lived", kept, true, &known), CONNECTION_STORE_OK);
    // The record has been through a load that found nothing, so this load must go by what the save
    // has just written and not by the earlier absence.
    ASSERT_EQ(LoadConnection("short-lived", &loaded, &known), CONNECTION_STORE_OK);
    EXPECT_EQ(loaded.ConnectionData, kept.ConnectionData);
    EXPECT_EQ(ForgetConnection("short-lived"), CONNECTION_STORE_OK);
    EXPECT_EQ(ConnectionFiles(), before);
}

// Reads the raw bytes from the disk, past the store, which is how the sealing test sees what is
// really written. A file that cannot be opened reads as an empty string.
std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The kept block holds a password: at rest it is sealed for this device and
// this connection, and anything else in its place is refused, not used.
TEST(ConnectionStore, UserDataIsSealedAndBoundToItsConnection) {
    const std::string secret = "kept-secret-password";
    KeptConnection kept;
    kept.UserData.assign(secret.begin(), secret.end());
    kept.Identity = "anonymous@example.org";
    kept.LastSucceeded = true;
    ASSERT_EQ(SaveConnection("sealed", kept), CONNECTION_STORE_OK);
    std::string path = ConnectionStoreDirectory() + "/sealed.userdata";
    std::string stored = FileText(path);
    // Neither the password nor the identity may be found in the raw file. The identity is looked
    // for here because it is sealed in the same file as the user data, and a change of the
    // identity alone rewrites that file.
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_EQ(stored.find(kept.Identity), std::string::npos);

    KeptConnection loaded;
    ASSERT_EQ(LoadConnection("sealed", &loaded), CONNECTION_STORE_OK);
    EXPECT_EQ(loaded.UserData, kept.UserData);
    EXPECT_EQ(loaded.Identity, kept.Identity);

    // A save without a block leaves the kept one.
    KeptConnection stateOnly;
    // An empty `UserData` means "leave what is kept", not "erase it". Callers that only want to
    // record an outcome depend on this; if an empty block were written through, noting a failure
    // would cost the user the kept credentials.
    stateOnly.LastSucceeded = false;
    ASSERT_EQ(SaveConnection("sealed", stateOnly), CONNECTION_STORE_OK);
    ASSERT_EQ(LoadConnection("sealed", &loaded), CONNECTION_STORE_OK);
    EXPECT_EQ(loaded.UserData, kept.UserData);

    // Each entry is put in place of the user data of the connection "other". The first is a
    // perfectly good sealed file, only made for "sealed", so it can be refused only if the seal is
    // tied to the connection's name. The third differs from it in one bit of the last byte.
    struct Case {
        const char* Name;
        std::string Bytes;
    } cases[] = {
        {"copied from another connection", stored},
        {"clear text from an older nimbrook", std::string(4196, 'p')},
        {"one byte changed", stored.substr(0, stored.size() - 1) + char(stored.back() ^ 1)},
        {"cut short", stored.substr(0, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Saving first gives "other" a valid state file, so the user data is the only thing wrong
        // with it. From the second round on the damaged file of the round before is still there,
        // since this save carries no block, and the stream below truncates it.
        ASSERT_EQ(SaveConnection("other", stateOnly), CONNECTION_STORE_OK);
        std::ofstream(ConnectionStoreDirectory() + "/other.userdata", std::ios::binary) << c.Bytes;
        EXPECT_EQ(LoadConnection("other", &loaded), CONNECTION_STORE_CORRUPT);
        // In the first round `loaded` still holds the password block of "sealed". A refused load
        // must empty it, so that nobody takes the old block for that of "other".
        EXPECT_TRUE(loaded.UserData.empty());
    }
    std::vector<std::string> names;
    ASSERT_EQ(ListConnections(&names), CONNECTION_STORE_OK);
    EXPECT_NE(std::find(names.begin(), names.end(), "sealed"), names.end());
    // A connection whose user data does not unseal is still listed. Otherwise a user could not
    // find the name to forget, and forgetting, checked next, is the way to get rid of the damage.
    EXPECT_NE(std::find(names.begin(), names.end(), "other"), names.end());
    ASSERT_EQ(ForgetConnection("other"), CONNECTION_STORE_OK);
    ASSERT_EQ(ListConnections(&names), CONNECTION_STORE_OK);
    EXPECT_EQ(std::find(names.begin(), names.end(), "other"), names.end());
}

// The host reads the user's "Save my credentials" where the module keeps it.
TEST(UserDataSaveFlag, ReadsTheChoiceWhereTheModuleKeepsIt) {
    // The value 0x100 is there for its lowest byte, which is zero: a reader that looked at one
    // byte of the little-endian field instead of the whole DWORD would take it for "no".
    for (DWORD choice : {0u, 1u, 0x100u}) {
        SCOPED_TRACE(choice);
        UserData block = {};
        // All other bytes are 0xFF, so a reader that looks at the wrong offset finds something
        // other than zero and answers yes for the choice 0. Over a zeroed block that mistake would
        // go unseen.
        std::memset(&block, 0xFF, sizeof(block));
        block.SaveCredentials = choice;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&block);
        std::vector<uint8_t> offered(bytes, bytes + sizeof(block));
        EXPECT_EQ(UserDataAsksToSaveCredentials(offered), choice != 0);
        // A block one byte short is not trusted for its flag, whatever the flag says. For the
        // choices 1 and 0x100 the answer therefore turns from yes to no.
        offered.pop_back();
        EXPECT_FALSE(UserDataAsksToSaveCredentials(offered));
    }
}

// A save rewrites only what changed, synced or not (the sealed user data is
// compared by what it seals), and what it writes is there for the next load
// at once.
TEST(ConnectionStore, SavesRewriteOnlyWhatChanged) {
    // Tells a rewritten file from one left alone. A save writes a temporary file and renames it
    // over the old one; both exist at the same moment, so the new file has another inode number.
    // Comparing contents could not show a needless rewrite of equal bytes. A missing file gives 0.
    auto inodeOf = [](const std::string& suffix) {
        struct stat info;
        return stat((ConnectionStoreDirectory() + "/roaming" + suffix).c_str(), &info) == 0 ? info.st_ino : 0;
    };
    KeptConnection kept;
    kept.UserData.assign(4196, 0x21);
    kept.ConnectionData.assign(520, 0x22);
    kept.LastSucceeded = true;
    ASSERT_EQ(SaveConnection("roaming", kept), CONNECTION_STORE_OK);
    const ino_t connectionData = inodeOf(".conndata"), state = inodeOf(".state"), sealed = inodeOf(".userdata");
    ASSERT_NE(connectionData, 0u);

    for (bool synced : {false, true}) {
        ASSERT_EQ(SaveConnection("roaming", kept, synced), CONNECTION_STORE_OK);
        EXPECT_EQ(inodeOf(".conndata"), connectionData) << synced;
        EXPECT_EQ(inodeOf(".state"), state) << synced;
        EXPECT_EQ(inodeOf(".userdata"), sealed) << synced;
    }
    // The identity changes while the user data stays as it was. A comparison that looked at the
    // block alone would skip this write and keep the wrong identity.
    kept.Identity = "someone-else";
    ASSERT_EQ(SaveConnection("roaming", kept), CONNECTION_STORE_OK);
    EXPECT_NE(inodeOf(".userdata"), sealed);

    // One byte of the block and the outcome change, the connection data does not, so exactly two
    // of the three inodes must move. This save is not synced, and the load that follows must see
    // it all the same.
    kept.UserData[100] = 0x7E;
    kept.LastSucceeded = false;
    const ino_t sealedBefore = inodeOf(".userdata");
    ASSERT_EQ(SaveConnection("roaming", kept, false), CONNECTION_STORE_OK);
    EXPECT_NE(inodeOf(".userdata"), sealedBefore);
    EXPECT_NE(inodeOf(".state"), state);
    EXPECT_EQ(inodeOf(".conndata"), connectionData);
    // The mode is checked again because the file is a new one by now: its permissions come from
    // the temporary file that took its place, not from the file first created.
    EXPECT_EQ(ModeOf(ConnectionStoreDirectory() + "/roaming.userdata"), 0600u);
    KeptConnection loaded;
    ASSERT_EQ(LoadConnection("roaming", &loaded), CONNECTION_STORE_OK);
    EXPECT_EQ(loaded.UserData, kept.UserData);
    EXPECT_FALSE(loaded.LastSucceeded);
    EXPECT_EQ(loaded.Identity, "someone-else");
    // The one file not yet rewritten gets its turn, which shows that the unchanged inode until now
    // came from a comparison and not from connection data being written only once.
    kept.ConnectionData[0] = 0x23;
    ASSERT_EQ(SaveConnection("roaming", kept), CONNECTION_STORE_OK);
    EXPECT_NE(inodeOf(".conndata"), connectionData);
    ASSERT_EQ(LoadConnection("roaming", &loaded), CONNECTION_STORE_OK);
    EXPECT_EQ(loaded.ConnectionData, kept.ConnectionData);
}

ino_t InodeOf(const std::string& name, const char* suffix) {
    struct stat info;
    return stat((ConnectionStoreDirectory() + "/" + name + suffix).c_str(), &info) == 0 ? info.st_ino : 0;
}

// Makes a connection whose two blocks differ from each other and from those of the other fills
// used here: 0x31 gives user data of 0x31 and connection data of 0x32, 0x41 gives 0x41 and 0x42. A
// block taken from the wrong connection or the wrong file is therefore noticed.
KeptConnection KeptOf(uint8_t fill, const std::string& identity, bool succeeded) {
    KeptConnection kept;
    kept.UserData.assign(4253, fill);
    kept.Identity = identity;
    kept.ConnectionData.assign(520, (uint8_t)(fill + 1));
    kept.LastSucceeded = succeeded;
    return kept;
}

// Compares field by field so that a failure says which part is wrong. The checks are not fatal, so
// one call can report several wrong fields and the calling test goes on.
void ExpectSame(const KeptConnection& loaded, const KeptConnection& expected) {
    EXPECT_EQ(loaded.UserData, expected.UserData);
    EXPECT_EQ(loaded.Identity, expected.Identity);
    EXPECT_EQ(loaded.ConnectionData, expected.ConnectionData);
    EXPECT_EQ(loaded.LastSucceeded, expected.LastSucceeded);
}

// A series of loads and saves that knows what it read and wrote still sees
// what another process kept meanwhile, and its own save puts its blocks
// back over them.
TEST(ConnectionStore, ASeriesSeesWhatAnotherProcessKeptMeanwhile) {
    const KeptConnection ours = KeptOf(0x31, "anonymous@example.org", true);
    const KeptConnection theirs = KeptOf(0x41, "other@example.org", false);
    // `Change` runs in another process between two loads of the series. `Loads` and `Expected` are
    // what the second load must give through the series' own record; where nothing can be loaded,
    // the expected connection is an empty one.
    struct Case {
        const char* Name;
        std::function<bool()> Change;
        ConnectionStoreStatus Loads;
        KeptConnection Expected;
    };
    KeptConnection configuration;  // a save of another configuration alone
    configuration.ConnectionData.assign(520, 0x55);
    configuration.LastSucceeded = true;
    // A save that brings connection data alone leaves the user data and identity in place, so the
    // expected result is a mix: our credentials with the other process's configuration. `failed`
    // below is built in the same way for a save that brings an outcome alone.
    KeptConnection reconfigured = ours;
    reconfigured.ConnectionData = configuration.ConnectionData;
    KeptConnection failure;  // a save of a failure alone
    failure.LastSucceeded = false;
    KeptConnection failed = ours;
    failed.LastSucceeded = false;
    // The returned function keeps a reference to the connection, not a copy. It may be given only
    // objects that live as long as the cases, such as the locals above; a temporary would be gone
    // by the time the change runs.
    auto saves = [](const KeptConnection& kept) {
        return [&kept] { return SaveConnection("series", kept) == CONNECTION_STORE_OK; };
    };
    // In "the same blocks written anew" the other process deletes the files and writes equal
    // contents again. The record then describes files that no longer exist, yet the load has to
    // succeed with the same data.
    const Case cases[] = {
        {"all replaced", saves(theirs), CONNECTION_STORE_OK, theirs},
        {"the same blocks written anew",
         [&] { return ForgetConnection("series") == CONNECTION_STORE_OK && saves(ours)(); }, CONNECTION_STORE_OK, ours},
        {"another configuration", saves(configuration), CONNECTION_STORE_OK, reconfigured},
        {"a failure", saves(failure), CONNECTION_STORE_OK, failed},
        {"forgotten", [] { return ForgetConnection("series") == CONNECTION_STORE_OK; }, CONNECTION_STORE_NOT_FOUND,
         KeptConnection()},
        {"user data damaged",
         [&] {
             // The other process first saves a good set and then overwrites its user data with
             // plain text. The stream is turned into a bool so that a failed write fails the
             // change itself and not, in a puzzling way, the load after it.
             return saves(theirs)() &&
                    (bool)(std::ofstream(ConnectionStoreDirectory() + "/series.userdata") << "not sealed");
         },
         CONNECTION_STORE_CORRUPT, KeptConnection()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        KnownConnection known;
        // Every case gets a new record, filled by this save and load before the other process
        // steps in. A record that had seen nothing yet could not go stale, and the test would
        // prove little.
        ASSERT_EQ(SaveConnection("series", ours, false, &known), CONNECTION_STORE_OK);
        KeptConnection loaded;
        ASSERT_EQ(LoadConnection("series", &loaded, &known), CONNECTION_STORE_OK);
        ExpectSame(loaded, ours);
        // The change has to happen in a process of its own: made here, it could reach state that
        // this process's store code holds in memory, and the record would not be tested against a
        // change it can learn of only from the disk.
        ASSERT_TRUE(InAnotherProcess(c.Change));
        EXPECT_EQ(LoadConnection("series", &loaded, &known), c.Loads);
        ExpectSame(loaded, c.Expected);
        // The same save again rewrites what the other process changed.
        ASSERT_EQ(SaveConnection("series", ours, false, &known), CONNECTION_STORE_OK);
        // Two loads check the save: this one has no record and must go to the files, the next uses
        // the record. If the save had wrongly believed its blocks were still in place, this one
        // would find those of the other process.
        KeptConnection fresh;
        ASSERT_EQ(LoadConnection("series", &fresh), CONNECTION_STORE_OK);
        ExpectSame(fresh, ours);
        ASSERT_EQ(LoadConnection("series", &loaded, &known), CONNECTION_STORE_OK);
        ExpectSame(loaded, ours);
        ASSERT_EQ(ForgetConnection("series"), CONNECTION_STORE_OK);
    }
}

// A series that knows what it wrote writes only what changed too, and what
// it leaves in place is what a process of its own reads.
TEST(ConnectionStore, ASeriesRewritesOnlyWhatChanged) {
    // The order here is that of `Rewritten` in the steps below, and the two are matched by index.
    // Moving one means moving the other.
    const char* suffixes[] = {".userdata", ".conndata", ".state"};
    auto inodes = [&] {
        std::vector<ino_t> all;
        for (const char* suffix : suffixes) all.push_back(InodeOf("repeated", suffix));
        return all;
    };
    KnownConnection known;
    KeptConnection kept = KeptOf(0x61, "anonymous@example.org", true);
    ASSERT_EQ(SaveConnection("repeated", kept, false, &known), CONNECTION_STORE_OK);
    // The steps build on each other, since `Change` is applied to the same connection each time.
    // After "a failure" the outcome stays false through the next three steps, which is why they
    // expect no new state file, until the last step sets it back to true.
    struct Step {
        const char* Name;
        std::function<void(KeptConnection*)> Change;
        bool Synced;
        std::vector<bool> Rewritten;  // user data, connection data, state
    };
    const Step steps[] = {
        {"nothing changed", [](KeptConnection*) {}, false, {false, false, false}},
        {"nothing changed, synced", [](KeptConnection*) {}, true, {false, false, false}},
        {"a failure", [](KeptConnection* k) { k->LastSucceeded = false; }, false, {false, false, true}},
        {"a new session", [](KeptConnection* k) { k->UserData[4000] ^= 1; }, true, {true, false, false}},
        {"another identity", [](KeptConnection* k) { k->Identity = "someone@example.org"; }, false,
         {true, false, false}},
        {"another configuration", [](KeptConnection* k) { k->ConnectionData[0] ^= 1; }, false, {false, true, false}},
        {"user data left as kept", [](KeptConnection* k) { k->UserData.clear(); k->LastSucceeded = true; }, true,
         {false, false, true}},
    };
    // Follows what should be on disk, which is not always what was passed in. The last step clears
    // the user data, so `kept` has an empty block while the block and identity of the steps before
    // must still load; they are therefore copied only when there is a block.
    KeptConnection expected = kept;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        std::vector<ino_t> before = inodes();
        step.Change(&kept);
        if (!kept.UserData.empty()) {
            expected.UserData = kept.UserData;
            expected.Identity = kept.Identity;
        }
        expected.ConnectionData = kept.ConnectionData;
        expected.LastSucceeded = kept.LastSucceeded;
        ASSERT_EQ(SaveConnection("repeated", kept, step.Synced, &known), CONNECTION_STORE_OK);
        std::vector<ino_t> after = inodes();
        // Checks both directions at once: a file that should have been rewritten and was not
        // fails, and so does one rewritten for nothing. For "a new session", only the first of the
        // three inodes may differ.
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i] != before[i], step.Rewritten[i]) << suffixes[i];
        EXPECT_EQ(ModeOf(ConnectionStoreDirectory() + "/repeated.userdata"), 0600u);
        KeptConnection loaded;
        ASSERT_EQ(LoadConnection("repeated", &loaded, &known), CONNECTION_STORE_OK);
        // The load through the record and the one without it must agree. A record that had drifted
        // from the disk would satisfy the first and fail the second.
        ExpectSame(loaded, expected);
        KeptConnection fresh;
        ASSERT_EQ(LoadConnection("repeated", &fresh), CONNECTION_STORE_OK);
        ExpectSame(fresh, expected);
    }
    // A record that knew one connection reads another as it is.
    KeptConnection other = KeptOf(0x71, "", false);
    // Saved without the record, so the record still describes only "repeated". The load below must
    // notice that it is asked for another name and not answer with what it remembers.
    ASSERT_EQ(SaveConnection("repeated-other", other), CONNECTION_STORE_OK);
    KeptConnection loaded;
    ASSERT_EQ(LoadConnection("repeated-other", &loaded, &known), CONNECTION_STORE_OK);
    ExpectSame(loaded, other);
}

TEST(ConnectionStore, RefusesNamesThatCouldLeaveTheDirectory) {
    KeptConnection kept;
    kept.UserData.assign(8, 1);
    kept.LastSucceeded = false;
    // Each name breaks the rule in its own way: empty, the parent directory, a path through it, a
    // separator, a leading dot, a control character, punctuation, and letters outside ASCII. Names
    // become file names as they are, so refusing them is what keeps files inside the store's
    // directory.
    for (const char* name : {"", "..", "../etc", "a/b", ".hidden", "tab\tname", "semi;colon", "ünï"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SaveConnection(name, kept), CONNECTION_STORE_BAD_NAME);
        // Loading checks the name as saving does, and answers "bad name" instead of "not found".
        // Were only saves checked, a load could still be led to read a file elsewhere.
        EXPECT_EQ(LoadConnection(name, &kept), CONNECTION_STORE_BAD_NAME);
    }
    EXPECT_EQ(SaveConnection(std::string(129, 'a'), kept), CONNECTION_STORE_BAD_NAME);
    // A dot, underscore, hyphen, digits and capitals are fine inside a name. A file name can
    // therefore have a dot before its suffix, which any code that splits such names has to allow
    // for.
    EXPECT_EQ(SaveConnection("Lab_2.4GHz-guest", kept), CONNECTION_STORE_OK);
}

// Connects sharing a connection name save at once: every save succeeds,
// and a load sees one writer's whole set, never parts of two.
TEST(ConnectionStore, ConcurrentSavesOfOneConnectionStayWhole) {
    // Six processes make 20 saves each, 120 in all, while the parent keeps loading. Real processes
    // are used and not threads because the connects that share a name are separate processes too.
    constexpr int kWriters = 6;
    constexpr int kSaves = 20;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            KeptConnection kept;
            // Each writer marks both blocks with its own number, from 1 to 6, so a loaded block
            // tells who wrote it. Zero is never used, which leaves it free to mean "no data" in
            // the parent's check.
            kept.UserData.assign(4196, (uint8_t)(w + 1));
            kept.ConnectionData.assign(520, (uint8_t)(w + 1));
            kept.LastSucceeded = w % 2 == 0;
            int failures = 0;
            for (int i = 0; i < kSaves; ++i) failures += SaveConnection("shared", kept) != CONNECTION_STORE_OK;
            // `_exit` ends the child at once. A normal return would run the rest of the test
            // program a second time in the child, and its results would mix with the parent's.
            _exit(failures == 0 ? 0 : 1);
        }
        writers.push_back(pid);
    }
    int torn = 0, loads = 0;
    std::vector<int> exits(kWriters, -1);
    for (int running = kWriters; running > 0;) {
        KeptConnection loaded;
        ConnectionStoreStatus status = LoadConnection("shared", &loaded);
        if (status == CONNECTION_STORE_OK) {
            ++loads;
            // The first byte names the writer, and all else must fit it. Writer byte 3 is child 2,
            // which saves a success; if the blocks are all 3 but the state says failure, the state
            // came from another child and the load was torn.
            uint8_t writer = loaded.UserData.empty() ? 0 : loaded.UserData[0];
            bool whole = writer != 0 && loaded.UserData == std::vector<uint8_t>(4196, writer) &&
                         loaded.ConnectionData == std::vector<uint8_t>(520, writer) &&
                         loaded.LastSucceeded == ((writer - 1) % 2 == 0);
            torn += !whole;
        } else {
            // Until the first save is complete there is nothing to find. No other status is
            // accepted: a file caught half written would be reported as corrupt and fail here.
            EXPECT_EQ(status, CONNECTION_STORE_NOT_FOUND);
        }
        for (int w = 0; w < kWriters; ++w) {
            int result = 0;
            // The wait does not block, so the parent goes on loading while writers run. The check
            // for a negative exit keeps a child from being waited for twice, since after the first
            // time its pid is no longer ours.
            if (exits[w] < 0 && waitpid(writers[w], &result, WNOHANG) == writers[w]) {
                // A child ended by a signal gets 128, which is not zero, so a crash counts as a
                // failed save just as exit code 1 does.
                exits[w] = WIFEXITED(result) ? WEXITSTATUS(result) : 128;
                --running;
            }
        }
    }
    EXPECT_EQ(exits, std::vector<int>(kWriters, 0)) << "a save failed";
    EXPECT_EQ(torn, 0) << "of " << loads << " loads";
}

// The files of the connections whose names start with one of `prefixes`
// (other tests keep theirs in the same folder), lock files aside.
std::vector<std::string> ConnectionFiles(const std::vector<std::string>& prefixes) {
    std::vector<std::string> names;
    for (const std::string& name : ConnectionFiles()) {
        bool ours = false;
        // A plain prefix match, so "orphaned" also takes in the files of "orphaned-too". The test
        // of temporary files makes use of that to see that a neighbour's file survives.
        for (const std::string& prefix : prefixes) ours = ours || name.compare(0, prefix.size(), prefix) == 0;
        if (ours && name.find(".lock") == std::string::npos) names.push_back(name);
    }
    return names;
}

// Two forms of one connection that differ in every file: each a whole,
// as the profile, credentials and outcome of one authentication.
KeptConnection KillForm(bool second) {
    // Every field depends on `second`, so files from both forms can never make up a valid whole:
    // user data of 0xA1 beside connection data of 0x0B fits neither. This is how the kill test
    // recognises a save that was only half applied.
    KeptConnection kept;
    kept.UserData.assign(4196, second ? 0xB2 : 0xA1);
    kept.Identity = second ? "bob@example.org" : "alice@example.org";
    kept.ConnectionData.assign(520, second ? 0x0B : 0x0A);
    kept.LastSucceeded = !second;
    return kept;
}

// Answers with a bool instead of raising test failures because the kill test accepts either of two
// forms, and not matching one of them is no failure there.
bool SameForm(const KeptConnection& a, const KeptConnection& b) {
    return a.UserData == b.UserData && a.Identity == b.Identity && a.ConnectionData == b.ConnectionData &&
           a.LastSucceeded == b.LastSucceeded;
}

TEST(ConnectionStore, DamagedStateIsReportedNotGuessed) {
    KeptConnection kept;
    kept.UserData.assign(16, 2);
    kept.LastSucceeded = true;
    ASSERT_EQ(SaveConnection("lab", kept), CONNECTION_STORE_OK);
    // Writes over the state in place, past the store, while the user data stays good. One bad file
    // is enough to make the whole load fail, and the success saved before must not be reported
    // from a state that cannot be read.
    std::ofstream(ConnectionStoreDirectory() + "/lab.state") << "last=maybe\n";
    KeptConnection loaded;
    EXPECT_EQ(LoadConnection("lab", &loaded), CONNECTION_STORE_CORRUPT);
    EXPECT_FALSE(loaded.LastSucceeded);
}

// Every damaged kept file is named as damaged, with what to do; none is read
// as something else (a cut .conndata would name no profile, and the module
// would take DEFAULT).
TEST(ConnectionStore, EachDamagedFileIsNamedWithWhatToDo) {
    // Each case damages one file of an otherwise good connection. The connection data keeps the
    // byte the save gave it, 0x0A, and differs from the right 520 bytes only in length, once too
    // short and once too long. The first journal points outside the directory; the second lacks
    // its line end, so it may have been cut.
    std::string directory = ConnectionStoreDirectory();
    struct Case {
        const char* What;
        const char* File;
        std::string Content;
    } cases[] = {
        {"a state of another text", "/damaged.state", "last=maybe\n"},
        {"connection data cut to 100 bytes", "/damaged.conndata", std::string(100, '\x0A')},
        {"connection data one byte too long", "/damaged.conndata", std::string(521, '\x0A')},
        {"user data that does not unseal", "/damaged.userdata", std::string(300, 'x')},
        {"a journal naming another file", "/damaged.journal", "../outside.userdata.AAAAAA\n"},
        {"a journal cut in its line", "/damaged.journal", "damaged.state.AbCdEf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Clears what a failed round may have left, above all the damaged file itself. The result
        // is not checked, as in the first round there is normally nothing to forget.
        ForgetConnection("damaged");
        ASSERT_EQ(SaveConnection("damaged", KillForm(false)), CONNECTION_STORE_OK);
        std::ofstream(directory + c.File, std::ios::binary | std::ios::trunc) << c.Content;
        KeptConnection loaded;
        std::string damaged;
        // The fourth argument receives the path of the damaged file. It must be the full path of
        // the very file the case overwrote, since the message for the user is made from it.
        EXPECT_EQ(LoadConnection("damaged", &loaded, nullptr, &damaged), CONNECTION_STORE_CORRUPT);
        EXPECT_EQ(damaged, directory + c.File);
        std::string told = ConnectionStoreProblem("damaged", CONNECTION_STORE_CORRUPT, damaged);
        // The message has to hold three things: the damaged file's path, the error number, and the
        // command that gets rid of the damage with this connection's name filled in. The rest of
        // its wording is free to change.
        EXPECT_NE(told.find(directory + c.File + " is damaged"), std::string::npos) << told;
        EXPECT_NE(told.find("(1015)"), std::string::npos) << told;
        EXPECT_NE(told.find("'nimbrook connection forget damaged'"), std::string::npos) << told;
        // What to do works: forgetting takes it all, and a save starts afresh.
        EXPECT_EQ(ForgetConnection("damaged"), CONNECTION_STORE_OK);
        // The journal cases matter most here: forgetting must also take away a journal it cannot
        // read, or the connection would stay damaged for the next save.
        EXPECT_EQ(ConnectionFiles({"damaged"}), std::vector<std::string>{});
    }
}

// A save killed between writing a temporary file and renaming it leaves
// that file, sealed credentials and a TLS master secret in it: forgetting
// the connection removes it, and so does the connection's next save.
TEST(ConnectionStore, TemporaryFilesOfAKilledSaveDoNotOutliveTheConnection) {
    KeptConnection kept;
    kept.UserData.assign(64, 7);
    kept.ConnectionData.assign(520, 3);
    kept.LastSucceeded = true;
    std::string directory = ConnectionStoreDirectory();
    // A temporary file is named after the file it is to become, with a dot and six more characters
    // behind it. There is one for each of the three files, because a save may be killed while
    // writing any of them.
    const char* orphans[] = {"/orphaned.userdata.Ab12Cd", "/orphaned.conndata.x0Y1z2", "/orphaned.state.QQQQQQ"};
    // `Left` holds what may remain of "orphaned" itself: nothing after forgetting, and exactly its
    // three proper files after a save. The files of the neighbours are added in the loop.
    struct Case {
        const char* What;
        std::function<ConnectionStoreStatus()> Then;
        std::vector<std::string> Left;
    } cases[] = {
        {"forget", [] { return ForgetConnection("orphaned"); }, {}},
        {"the next save", [&kept] { return SaveConnection("orphaned", kept); },
         {"orphaned.conndata", "orphaned.state", "orphaned.userdata"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ForgetConnection("orphaned");
        ASSERT_EQ(SaveConnection("bystander", kept), CONNECTION_STORE_OK);
        // The files are planted directly, without ever saving the connection, so at this point
        // "orphaned" consists of leftovers alone.
        for (const char* orphan : orphans) std::ofstream(directory + orphan) << "sealed secrets";
        // Another connection's temporary file is not this one's to remove.
        std::ofstream(directory + "/orphaned-too.userdata.Ab12Cd") << "not ours";
        EXPECT_EQ(c.Then(), CONNECTION_STORE_OK);
        std::vector<std::string> left = c.Left;
        // The bystander's files and the temporary file of "orphaned-too" must come through. That
        // name begins with "orphaned", so a cleanup that matched the bare prefix without the dot
        // after it would delete it as well.
        left.insert(left.begin(), {"bystander.conndata", "bystander.state", "bystander.userdata"});
        left.push_back("orphaned-too.userdata.Ab12Cd");
        // Sorted to match the listing, which the hand-made order does not: '-' comes before '.',
        // so "orphaned-too.userdata.Ab12Cd" belongs ahead of "orphaned.conndata".
        std::sort(left.begin(), left.end());
        EXPECT_EQ(ConnectionFiles({"orphaned", "bystander"}), left);
        unlink((directory + "/orphaned-too.userdata.Ab12Cd").c_str());
        ForgetConnection("bystander");
    }
    // Only temporary files: forgetting finds something to remove.
    std::ofstream(directory + orphans[0]) << "sealed secrets";
    // The result must be OK and not "not found". If forgetting looked only for the three proper
    // files, it would report nothing to do and leave the sealed secrets lying there.
    EXPECT_EQ(ForgetConnection("orphaned"), CONNECTION_STORE_OK);
    EXPECT_EQ(ConnectionFiles({"orphaned"}), std::vector<std::string>{});
}

// On a device that is full a save says so, and what was kept before stays
// whole, with no temporary file left beside it.
TEST(ConnectionStore, AFullDeviceIsReportedAndKeepsWhatWasKept) {
    std::string small = std::string(NbkGetDeviceRoot()) + "/small-disk";
    mkdir(small.c_str(), 0700);
    int status = 0;
    // The mount and the change of the device root are made in a child, so that they end with it
    // and the tests that follow keep the normal root.
    pid_t pid = fork();
    if (pid == 0) {
        // Exit code 77 is set apart for "cannot be tried here" and becomes a skip in the parent.
        // The codes 1 to 5 each stand for one failed step, as the child has no other way to tell
        // the parent what went wrong.
        if (!MountSmallDisk(small, "64k")) _exit(77);
        NbkSetDeviceRoot(small.c_str());
        KeptConnection kept;
        kept.UserData.assign(4196, 1);
        kept.ConnectionData.assign(520, 2);
        kept.LastSucceeded = true;
        if (SaveConnection("full", kept) != CONNECTION_STORE_OK) _exit(1);
        // The disk is filled only after a good save, so there is something to lose. The next save
        // changes all three files, and a replacement that got through for just one of them would
        // show in the load below.
        FillDisk(small);
        KeptConnection changed;
        changed.UserData.assign(4196, 9);
        changed.ConnectionData.assign(520, 8);
        changed.LastSucceeded = false;
        if (SaveConnection("full", changed) != CONNECTION_STORE_DISK_FULL) _exit(2);
        KeptConnection loaded;
        if (LoadConnection("full", &loaded) != CONNECTION_STORE_OK || loaded.UserData != kept.UserData ||
            loaded.ConnectionData != kept.ConnectionData || !loaded.LastSucceeded)
            _exit(3);
        // A temporary file that could not be finished would appear here. Left on a full device it
        // would also hold on to space that the next save needs.
        if (ConnectionFiles({"full"}) != std::vector<std::string>{"full.conndata", "full.state", "full.userdata"}) _exit(4);
        // Comparing the position with 0 demands that the text begins with this phrase; finding it
        // further on is not enough.
        if (std::string(ConnectionStoreStatusText(CONNECTION_STORE_DISK_FULL)).find("the device is full (112)") != 0)
            _exit(5);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The saves each fsync case makes in a process of its own, after the
// connection was kept as KillForm(false).
const struct SyncCase {
    // The table is used by two processes of the same program: the tracing test passes an index,
    // and the helper makes the saves of that entry. In the second case the later save changes
    // nothing, yet it must sync the state file the earlier one wrote without waiting.
    const char* What;
    std::vector<std::pair<KeptConnection, bool>> Saves;  // what, synced
    // Compared with a sorted list without duplicates, so the entries must be in sorted order, with
    // the empty string for the directory first.
    std::vector<std::string> Synced;  // the files it waits for, "" for the directory
} kSyncCases[] = {
    {"a synced save of what is kept", {{KillForm(false), true}}, {}},
    {"an unsynced save that changes the state, then a synced one of the same",
     {{[] { KeptConnection k = KillForm(false); k.LastSucceeded = false; return k; }(), false},
      {[] { KeptConnection k = KillForm(false); k.LastSucceeded = false; return k; }(), true}},
     {"", "synced.state"}},
    {"a synced save of new user data",
     {{[] { KeptConnection k = KillForm(false); k.UserData[9] ^= 1; return k; }(), true}},
     {"", "synced.userdata"}},
};

// Not a test of its own but the entry point for child processes. The program is started again with
// a filter for this one test, and the role comes from the environment. In an ordinary run there is
// no role and it is skipped. A failed assertion makes the process exit with an error, which the
// parent sees.
TEST(ConnectionStoreHelper, Run) {
    long argument = 0;
    std::string role = HelperRole(&argument);
    if (role.empty()) GTEST_SKIP() << "run by the kill and fsync tests";
    if (role == "save-second") {
        ASSERT_EQ(SaveConnection("killed", KillForm(true)), CONNECTION_STORE_OK);
    }
    if (role == "sync-case") {
        // One record serves all saves of the case. The second save of the unsynced case has to
        // know that this process wrote the state file earlier without waiting for the disk, so the
        // saves must stay in one process and share the record.
        KnownConnection known;
        for (const auto& [kept, synced] : kSyncCases[argument].Saves)
            ASSERT_EQ(SaveConnection("synced", kept, synced, &known), CONNECTION_STORE_OK);
    }
}

// Looks only in the two usual places and gives an empty string if neither holds a program that can
// be run. The tests that need it then skip themselves.
std::string Strace() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return std::string();
}

// StartHelper's environment, without the leak checker, which cannot work
// under ptrace and would fail the helper.
std::vector<std::string> TracedHelperVariables(const std::string& role, long argument) {
    std::vector<std::string> variables = {"NBK_HELPER_ROLE=" + role, "NBK_HELPER_ARGUMENT=" + std::to_string(argument),
                                          std::string("NBK_HELPER_ROOT=") + NbkGetDeviceRoot(),
                                          std::string("TMPDIR=") + NbkGetDeviceRoot(), "ASAN_OPTIONS=detect_leaks=0"};
    // The rest of the environment is passed on, except for the variables set above. Without the
    // filter a name could occur twice, and which of the two values the helper saw would be left to
    // chance. `rfind` with position 0 is true only for a match at the very start.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        if (variable.rfind("NBK_HELPER_", 0) != 0 && variable.rfind("TMPDIR=", 0) != 0 &&
            variable.rfind("ASAN_OPTIONS=", 0) != 0)
            variables.push_back(variable);
    }
    return variables;
}

std::string SelfPath() {
    char self[4096];
    // `readlink` does not end its result with a zero byte, so the string is built from the
    // returned length. On failure the result is empty.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return length > 0 ? std::string(self, (size_t)length) : std::string();
}

// A save waits for the disk only for what it wrote: a file it left as it is
// is synced only when this process wrote it earlier without waiting, and the
// directory only when something of it changed. Seen by strace (-y names the
// file of each descriptor) in a process of its own.
TEST(ConnectionStore, ASaveSyncsOnlyWhatThisProcessWrote) {
    std::string strace = Strace();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    // Having strace installed is not enough, as a container may forbid tracing. A trial run on
    // /bin/true settles it, so that such a place gives a skip and not a failure that looks like a
    // fault of the store.
    if (WaitHelper(StartProcess({strace, "-qq", "-o", "/dev/null", "-e", "trace=none", "/bin/true"}, {})) != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string directory = ConnectionStoreDirectory();
    const std::string log = std::string(NbkGetDeviceRoot()) + "/fsync.log";
    for (size_t i = 0; i < std::size(kSyncCases); ++i) {
        const SyncCase& c = kSyncCases[i];
        SCOPED_TRACE(c.What);
        // Brings the files back to the first form before each case, since the case before may have
        // changed them. It is done in this process, so the helper starts with files that it did
        // not write itself.
        ASSERT_EQ(SaveConnection("synced", KillForm(false)), CONNECTION_STORE_OK);
        int status = WaitHelper(StartProcess({strace, "-f", "-qq", "-y", "-o", log, "-e", "trace=fsync,fdatasync,sync_file_range",
                                              SelfPath(), "--gtest_filter=ConnectionStoreHelper.Run",
                                              "--gtest_brief=1"},
                                             TracedHelperVariables("sync-case", (long)i)));
        ASSERT_EQ(status, 0);
        std::vector<std::string> synced;
        std::ifstream traced(log);
        for (std::string line; std::getline(traced, line);) {
            // A traced line has the file in angle brackets, as in
            // fsync(4</root/synced.state.AbCdEf>), and the path is what stands between them. Lines
            // without a sync call or without a path are passed over.
            size_t open = line.find('<'), close = line.find('>', open);
            if (line.find("sync") == std::string::npos || open == std::string::npos || close == std::string::npos) continue;
            std::string path = line.substr(open + 1, close - open - 1);
            // The helper's own start (its registry, for one) is not the save's.
            if (path == directory) path.clear();
            else if (path.rfind(directory + "/", 0) == 0) path = path.substr(directory.size() + 1);
            else continue;
            // A temporary file is synced before its rename: named by what it becomes.
            size_t dot = path.find('.', path.find('.') + 1);
            // Cuts the random ending at the second dot: "synced.state.AbCdEf" becomes
            // "synced.state", while "synced.state" has no second dot and stays. This works only
            // because the connection name itself contains no dot.
            if (path.rfind("synced.", 0) == 0 && dot != std::string::npos) path.resize(dot);
            synced.push_back(path);
        }
        // A file or the directory may be synced more than once in a case. Only which ones were
        // synced is compared, not how often or in what order.
        std::sort(synced.begin(), synced.end());
        synced.erase(std::unique(synced.begin(), synced.end()), synced.end());
        EXPECT_EQ(synced, c.Synced);
    }
    ASSERT_EQ(ForgetConnection("synced"), CONNECTION_STORE_OK);
}

// A save killed at any write, fsync or rename of its own (strace stops it
// there) leaves the connection as it was or as the save meant it, never one
// file of each; whoever comes next finds it so, and no temporary file
// outlives the next save.
TEST(ConnectionStore, ASaveKilledAtAnyStepChangesAllItsFilesOrNone) {
    std::string strace = Strace();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    // A container may forbid tracing altogether.
    if (WaitHelper(StartProcess({strace, "-qq", "-o", "/dev/null", "-e", "trace=none", "/bin/true"}, {})) != 0)
        GTEST_SKIP() << "strace cannot trace here";
    std::string program = SelfPath();
    ASSERT_FALSE(program.empty());
    const KeptConnection first = KillForm(false), second = KillForm(true);
    for (const char* call : {"write", "fsync", "rename"}) {
        bool finished = false;
        int kills = 0;
        // Each round kills the helper at the n-th call of one kind, one call later than the round
        // before. With five renames, rounds 1 to 5 are killed and round 6 runs to its end, which
        // shows that every rename had its turn. The limit of 200 keeps a helper that never
        // finishes from looping for ever.
        for (int n = 1; !finished && n < 200; ++n) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(n));
            // Each round starts again from the first form. This save also runs straight after a
            // kill, so it has to cope with whatever the killed helper left behind.
            ASSERT_EQ(SaveConnection("killed", first), CONNECTION_STORE_OK);
            std::vector<std::string> arguments = {strace,
                                                  "-f",
                                                  "-qq",
                                                  "-o",
                                                  "/dev/null",
                                                  "-e",
                                                  std::string("trace=") + call,
                                                  "-e",
                                                  std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n),
                                                  program,
                                                  "--gtest_filter=ConnectionStoreHelper.Run",
                                                  "--gtest_brief=1"};
            int status = WaitHelper(StartProcess(arguments, TracedHelperVariables("save-second", 0)));
            // Zero means that the n-th call never came and the save was completed. A death by
            // SIGKILL is the expected interruption. Anything else says that the setup is broken,
            // and the round would prove nothing.
            if (status == 0) finished = true;
            else if (status == 128 + SIGKILL) ++kills;
            else FAIL() << "strace or the helper failed: " << status;
            KeptConnection found;
            // The load itself must succeed after a kill. Reporting damage would not do, since an
            // interrupted save is something the store has to settle by itself, either back to the
            // old form or on to the new one.
            ASSERT_EQ(LoadConnection("killed", &found), CONNECTION_STORE_OK);
            EXPECT_TRUE(SameForm(found, first) || SameForm(found, second))
                << "identity " << found.Identity << ", connection data " << (int)found.ConnectionData[0]
                << ", user data " << (int)found.UserData[0] << ", last " << found.LastSucceeded;
            if (finished) {
                // When nothing was interrupted, only the new form will do. Otherwise a save that
                // never changed anything would pass every round.
                EXPECT_TRUE(SameForm(found, second));
            }
        }
        EXPECT_TRUE(finished) << call;
        // At least one round must have been cut short. Without this check, a fault injection that
        // had no effect would finish in the first round and the test would pass without testing
        // anything.
        EXPECT_GT(kills, 0) << call;
        // The next save leaves nothing of the killed ones behind.
        ASSERT_EQ(SaveConnection("killed", first), CONNECTION_STORE_OK);
        // The exact list rules out a journal left behind as well as temporary files; only lock
        // files are left out of the listing.
        EXPECT_EQ(ConnectionFiles({"killed"}),
                  (std::vector<std::string>{"killed.conndata", "killed.state", "killed.userdata"}));
    }
    ASSERT_EQ(ForgetConnection("killed"), CONNECTION_STORE_OK);
    EXPECT_EQ(ConnectionFiles({"killed"}), std::vector<std::string>{});
}

// EAP-TTLS packets carrying plaintext handshake records.
std::vector<uint8_t> Ttls(uint8_t code, uint8_t flags, const std::vector<uint8_t>& tls, uint32_t total) {
    // Starts with the code, the identifier 1, two length bytes filled in at the end, type 21 for
    // EAP-TTLS, and the flags. The length cannot be written yet because it depends on what is
    // added below.
    std::vector<uint8_t> eap = {code, 1, 0, 0, 21, flags};
    // Flag 0x80 says that the total length of the TLS data follows in four bytes, highest byte
    // first. For a fragmented message this is the length of the whole message, not of the piece in
    // this packet, so the caller passes it in.
    if (flags & 0x80) eap.insert(eap.end(), {(uint8_t)(total >> 24), (uint8_t)(total >> 16), (uint8_t)(total >> 8), (uint8_t)total});
    eap.insert(eap.end(), tls.begin(), tls.end());
    // The EAP length counts the whole packet with its header. With the length field, 85 bytes of
    // TLS data make 10 + 85 = 95, stored as 0 and 95.
    eap[2] = (uint8_t)(eap.size() >> 8);
    eap[3] = (uint8_t)eap.size();
    return eap;
}

// Builds one TLS record around a hello of the given type, with the session id in the place where
// client and server hello both have it: behind two version bytes, 32 random bytes and the length
// of the id.
std::vector<uint8_t> HelloRecord(uint8_t type, const std::vector<uint8_t>& sessionId, bool withCertificate) {
    std::vector<uint8_t> body = {3, 1};
    body.insert(body.end(), 32, 0xAB);
    body.push_back((uint8_t)sessionId.size());
    body.insert(body.end(), sessionId.begin(), sessionId.end());
    body.insert(body.end(), {0x00, 0x0A, 0x00});
    // A handshake message has a three-byte length, and only the lowest byte is filled here, so the
    // body must stay below 256 bytes. With an id of 32 bytes it is 2 + 32 + 1 + 32 + 3 = 70.
    std::vector<uint8_t> messages = {type, 0, 0, (uint8_t)body.size()};
    messages.insert(messages.end(), body.begin(), body.end());
    // An empty certificate message, type 11 with an empty list, put into the same record. An
    // observer that looked only at the first message of a record would miss it and take a full
    // handshake for a resumed one.
    if (withCertificate) messages.insert(messages.end(), {11, 0, 0, 3, 0, 0, 0});
    std::vector<uint8_t> record = {22, 3, 1, (uint8_t)(messages.size() >> 8), (uint8_t)messages.size()};
    record.insert(record.end(), messages.begin(), messages.end());
    return record;
}

TEST(HandshakeObserver, TellsResumedFromFullHandshakes) {
    std::vector<uint8_t> offered(32, 0x42), other(32, 0x43);
    // A handshake counts as resumed only if the server returns the offered id and sends no
    // certificate. The last case has the same id with a certificate and must be told as full, so
    // comparing ids alone is not enough; with nothing offered there is nothing to resume.
    struct Case {
        const char* Name;
        std::vector<uint8_t> Offered, Chosen;
        bool Certificate;
        bool Fragmented;
        bool Resumed;
    };
    const Case cases[] = {
        {"same id, no certificate", offered, offered, false, false, true},
        {"same id, fragmented flight", offered, offered, false, true, true},
        {"new id with certificate", offered, other, true, true, false},
        {"nothing offered", {}, other, true, false, false},
        {"same id but certificate sent", offered, offered, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HandshakeObservation observation;
        ResetObservation(&observation);
        // A packet of length 0 comes first. It must not upset the observation: the real hello
        // after it still has to be recognised, as the assertion below demands.
        ObserveClientPacket(&observation, Ttls(2, 0x80, HelloRecord(1, c.Offered, false), 0).data(), 0);
        std::vector<uint8_t> hello = HelloRecord(1, c.Offered, false);
        std::vector<uint8_t> client = Ttls(2, 0x80, hello, (uint32_t)hello.size());
        ObserveClientPacket(&observation, client.data(), client.size());
        ASSERT_TRUE(observation.ClientHelloSeen);
        std::vector<uint8_t> flight = HelloRecord(2, c.Chosen, c.Certificate);
        flight.insert(flight.end(), {20, 3, 1, 0, 1, 1});  // ChangeCipherSpec ends the plaintext
        if (c.Fragmented) {
            // Without a certificate the flight is 5 + 74 + 6 = 85 bytes, so the first packet
            // carries 42 and the session id, which starts at offset 44, comes wholly in the
            // second. With a certificate it is 92 bytes, and the cut at 46 goes through the id
            // itself. The observer has to join the pieces before it reads.
            size_t half = flight.size() / 2;
            std::vector<uint8_t> first(flight.begin(), flight.begin() + (ptrdiff_t)half), rest(flight.begin() + (ptrdiff_t)half, flight.end());
            // The first packet has 0xC0, length included and more to follow, and gives the length
            // of the whole flight. The second has no flags and no length field, which marks it as
            // the last piece.
            std::vector<uint8_t> a = Ttls(1, 0xC0, first, (uint32_t)flight.size()), b = Ttls(1, 0x00, rest, 0);
            ObserveServerPacket(&observation, a.data(), a.size());
            ObserveServerPacket(&observation, b.data(), b.size());
            EXPECT_EQ(observation.ServerFragments, 2u);
        } else {
            std::vector<uint8_t> whole = Ttls(1, 0x80, flight, (uint32_t)flight.size());
            ObserveServerPacket(&observation, whole.data(), whole.size());
            EXPECT_EQ(observation.ServerFragments, 1u);
        }
        EXPECT_TRUE(observation.ServerHelloSeen);
        EXPECT_EQ(HandshakeResumed(observation), c.Resumed);
    }
}

}  // namespace
