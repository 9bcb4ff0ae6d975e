// The identity request without a prompt: the outer identity forms, the realm
// in a stored user name, the refusals, and the inner EAP method's identity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/hooks.h"
#include "tests/fixtures/identity_inner/identity_inner.h"
#include "tests/identity_test_support.h"

namespace {

// Register spells this number as text in the registry path, so the two must change together.
constexpr DWORD kInnerType = 77;

// Starts each test from an empty registry state and without injected faults. TearDown then checks
// for the whole fixture that no dialog was opened and that the script reported no errors, so
// single tests need not repeat this.
class IdentityTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(resources_.Loaded());
        NbkClearFaults();
        // The results are ignored because the keys may not exist yet. The last of the three holds
        // what the inner method noted, including counts that would otherwise carry over between
        // tests.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_CURRENT_USER, PROFILES_KEY_PATH);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, IDENTITY_INNER_KEY);
    }
    void TearDown() override {
        NbkClearFaults();
        // No dialog was ever opened on these paths.
        EXPECT_EQ(0u, NbkInitDialogCount());
        EXPECT_EQ("", NbkScriptErrorsText());
    }
    // As a member it is built before SetUp, which checks it, and is destroyed after TearDown.
    WithResources resources_;
};

// The stored settings come first, then what is expected: Identity is the outer identity, BlockUser
// and BlockDomain are the name and realm in the returned user block.
struct FormCase {
    const char* Name;
    std::u16string UserName, UserDomain;
    DWORD UseAlternate, UseAnonymous;
    std::u16string Alternate;
    std::u16string Identity, BlockUser, BlockDomain;
};

TEST_F(IdentityTest, OuterIdentityFormsFromStoredCredentials) {
    const FormCase cases[] = {
        {"own name with realm", u"alice", u"example.org", 0, 0, u"", u"alice@example.org", u"alice", u"example.org"},
        {"own name alone", u"alice", u"", 0, 1, u"", u"alice", u"alice", u""},
        {"anonymous with realm", u"alice", u"example.org", 1, 1, u"", u"anonymous@example.org", u"alice", u"example.org"},
        {"anonymous alone", u"alice", u"", 1, 1, u"", u"anonymous", u"alice", u""},
        {"alternate verbatim", u"alice", u"example.org", 1, 0, u"Outer@Id x", u"Outer@Id x", u"alice", u"example.org"},
        {"realm in the user name", u"bob@realm.net", u"a.much.longer.domain.example", 0, 0, u"", u"bob@realm.net", u"bob",
         u"realm.net"},
        {"realm in the user name, anonymous", u"bob@realm.net", u"", 1, 1, u"", u"anonymous@realm.net", u"bob", u"realm.net"},
    };
    for (const FormCase& c : cases) {
        StoredProfile stored;
        stored.UserName = c.UserName;
        stored.UserDomain = c.UserDomain;
        stored.UserPassword = u"secret";
        stored.UseAlternateIdentity = c.UseAlternate;
        stored.UseAnonymousIdentity = c.UseAnonymous;
        stored.AlternateIdentity = c.Alternate;
        SaveStoredProfile(stored);
        IdentityCall call = GetIdentity(0);
        ASSERT_EQ(0u, call.Result) << c.Name;
        EXPECT_EQ(sizeof(UserData), call.Size) << c.Name;
        EXPECT_EQ(c.Identity, call.Identity) << c.Name;
        EXPECT_EQ(c.BlockUser, std::u16string(call.Block.UserName)) << c.Name;
        EXPECT_EQ(c.BlockDomain, std::u16string(call.Block.UserDomain)) << c.Name;
        // The password stays for the session to take from the profile.
        EXPECT_EQ(0, call.Block.UserPassword[0]) << c.Name;
        // Nothing of a longer stored text is left after a terminator.
        UserData clean = {};
        SetText(clean.UserName, c.BlockUser);
        SetText(clean.UserDomain, c.BlockDomain);
        EXPECT_EQ(0, std::memcmp(&clean, &call.Block, sizeof(UserData))) << c.Name;
    }
}

TEST_F(IdentityTest, RefusalsLeaveNoOutputs) {
    // Each row but the one with no user name has a stored name, so its refusal comes from the
    // method name, the flag or the prompt setting. Lower-case "pap" is refused because the method
    // name is compared with its case.
    struct Case {
        const char* Name;
        std::u16string InnerMethod;
        DWORD PromptUser;
        std::u16string UserName;
        DWORD Flags;
        DWORD Expected;
    } cases[] = {
        {"router", u"PAP", 0, u"alice", RAS_EAP_FLAG_ROUTER, ERROR_NOT_SUPPORTED},
        {"neither PAP nor EAP", u"CHAP", 0, u"alice", 0, ERROR_NOT_SUPPORTED},
        {"PAP in other case", u"pap", 0, u"alice", 0, ERROR_NOT_SUPPORTED},
        {"no stored user name", u"PAP", 0, u"", 0, ERROR_NO_SUCH_USER},
        {"machine authentication", u"PAP", 0, u"alice", RAS_EAP_FLAG_MACHINE_AUTH, ERROR_NO_SUCH_USER},
        {"prompt forbidden", u"PAP", 1, u"alice", RAS_EAP_FLAG_NON_INTERACTIVE, ERROR_INTERACTIVE_MODE},
    };
    for (const Case& c : cases) {
        StoredProfile stored;
        stored.InnerMethod = c.InnerMethod;
        stored.PromptUser = c.PromptUser;
        stored.UserName = c.UserName;
        SaveStoredProfile(stored);
        IdentityCall call = GetIdentity(c.Flags);
        EXPECT_EQ(c.Expected, call.Result) << c.Name;
        EXPECT_FALSE(call.HasBlock) << c.Name;
        EXPECT_FALSE(call.HasIdentity) << c.Name;
        EXPECT_EQ(0u, call.Size) << c.Name;
    }
    // The profile of the last case is still stored, with PromptUser set. This call lacks the
    // non-interactive flag, so the error comes from the failed allocation and not from the prompt
    // rule, and it must come before any dialog opens.
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    IdentityCall call = GetIdentity(0);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, call.Result);
    EXPECT_FALSE(call.HasBlock);
}

TEST_F(IdentityTest, ProfileComesFromTheConnectionDataOfExactSize) {
    StoredProfile home;
    home.Name = u"Home";
    home.UserName = u"homer";
    SaveStoredProfile(home);
    StoredProfile fallback;
    fallback.UserName = u"default-user";
    SaveStoredProfile(fallback);
    // Two profiles are stored with different user names, so the identity that comes back tells
    // which one was read.
    ConnectionData connection = ConnectionFor(u"Home");
    EXPECT_EQ(u"homer", GetIdentity(0, &connection).Identity);
    // One byte short of the structure and the connection data is ignored as a whole, although its
    // name is intact.
    EXPECT_EQ(u"default-user", GetIdentity(0, &connection, sizeof(ConnectionData) - 1).Identity);
    EXPECT_EQ(u"default-user", GetIdentity(0).Identity);
    // The same profile RasEapBegin picks: a name that is no single key means DEFAULT.
    for (const char16_t* name : {u"", u"Home\\", u"Home\\Credentials", u"\\Home"}) {
        ConnectionData odd = ConnectionFor(name);
        EXPECT_EQ(u"default-user", GetIdentity(0, &odd).Identity) << (int)odd.ProfileName[0];
    }

    // The framework's old block is never carried over.
    UserData old = {};
    SetText(old.UserName, u"someone-else");
    old.SessionIdLength = 32;
    old.LastResult = LAST_RESULT_SUCCESS;
    IdentityCall call = GetIdentity(0, &connection, sizeof(ConnectionData), (BYTE*)&old, sizeof(old));
    EXPECT_EQ(u"homer", std::u16string(call.Block.UserName));
    EXPECT_EQ(0u, call.Block.SessionIdLength);
    EXPECT_EQ(0u, call.Block.LastResult);
}

// The inner method, registered under its type, answering from its script.
class InnerIdentityTest : public IdentityTest {
protected:
    // Finds a module that lies beside the test program. readlink adds no terminator, so the
    // returned length bounds the string. If it fails, the path is empty and the bare file name is
    // left. Widening byte by byte keeps only ASCII paths correct.
    static std::u16string ModulePath(const char* file) {
        char self[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string path(self, n > 0 ? (size_t)n : 0);
        path = path.substr(0, path.rfind('/') + 1) + file;
        return std::u16string(path.begin(), path.end());
    }
    // Creates the key or opens the existing one, so a second call in the same test replaces the
    // module path and the dialog setting. A non-zero invokeUsernameDialog makes the host collect
    // the credentials instead of asking the method.
    void Register(DWORD invokeUsernameDialog, const std::u16string& path = ModulePath("identity_inner.dll")) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        std::u16string keyPath = u"Comm\\EAP\\Extension\\" + std::u16string(u"77");
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, (LPCWSTR)keyPath.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, &disposition));
        auto setText = [&](LPCWSTR name, const std::u16string& value) {
            // The registry wants the size in bytes with the terminator: a text of 4 characters
            // takes (4 + 1) * 2 = 10.
            RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value.c_str(), (DWORD)((value.size() + 1) * 2));
        };
        setText(TEXT("FriendlyName"), u"Identity test method");
        setText(TEXT("Path"), path);
        RegSetValueExW(key, TEXT("InvokeUsernameDialog"), 0, REG_DWORD, (const BYTE*)&invokeUsernameDialog, 4);
        RegCloseKey(key);
    }
    // The script travels to the inner method as its stored configuration, copied byte for byte. It
    // must therefore stay a plain structure without pointers and fit into ConfigData.
    void Script(const IdentityInnerScript& script) {
        InnerEapConfig config = {};
        std::memcpy(config.ConfigData, &script, sizeof(script));
        config.ConfigDataSize = sizeof(script);
        SaveInnerEapConfigData(kInnerType, TEXT("DEFAULT"), &config);
    }
    static IdentityInnerScript Answer(const std::u16string& identity, DWORD userDataSize) {
        IdentityInnerScript script = {};
        script.UserDataSize = userDataSize;
        // A longer text is cut without notice. IDENTITY_INNER_MAX must be at least 256, or the
        // case with 256 characters would send a shorter identity and no longer test the limit. The
        // zeroed script supplies the rest.
        for (size_t i = 0; i < identity.size() && i < IDENTITY_INNER_MAX; ++i) script.Identity[i] = identity[i];
        return script;
    }
    // Reads a value the inner method noted about its calls. 0xFFFF means that nothing was noted,
    // which keeps "never ran" apart from a noted 0.
    static DWORD Noted(LPCWSTR name) {
        HKEY key = nullptr;
        DWORD value = 0, size = 4, type = 0;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, IDENTITY_INNER_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFF;
        if (RegQueryValueExW(key, name, nullptr, &type, (BYTE*)&value, &size) != ERROR_SUCCESS) value = 0xFFFF;
        RegCloseKey(key);
        return value;
    }
    // The alternate text is filled in even where the flags should ignore it, so using it by
    // mistake would show in the identity.
    StoredProfile EapProfile(DWORD useAlternate, DWORD useAnonymous) {
        StoredProfile stored;
        stored.InnerMethod = u"EAP";
        stored.InnerEapType = kInnerType;
        stored.UseAlternateIdentity = useAlternate;
        stored.UseAnonymousIdentity = useAnonymous;
        stored.AlternateIdentity = u"fixed-outer";
        return stored;
    }
};

TEST_F(InnerIdentityTest, InnerMethodSuppliesIdentityAndUserData) {
    Register(0);
    struct Case {
        DWORD UseAlternate, UseAnonymous;
        std::u16string Identity;
    } cases[] = {{1, 1, u"anonymous@d.example"}, {0, 1, u"user@d.example"}, {1, 0, u"fixed-outer"}};
    for (const Case& c : cases) {
        SaveStoredProfile(EapProfile(c.UseAlternate, c.UseAnonymous));
        Script(Answer(u"user@d.example", 100));
        IdentityCall call = GetIdentity(RAS_EAP_FLAG_LOGON);
        ASSERT_EQ(0u, call.Result);
        EXPECT_EQ(c.Identity, call.Identity);
        EXPECT_EQ(u"user@d.example", std::u16string(call.Block.InnerIdentity));
        ASSERT_EQ(100u, call.Block.InnerUserDataSize);
        // The inner method fills its data with this pattern, starting 1, 8, 15 and wrapping at a
        // byte. The zero expected at index 100 shows that the copy stopped at the reported size.
        for (DWORD i = 0; i < 100; ++i) ASSERT_EQ((BYTE)(i * 7 + 1), call.Block.InnerUserData[i]);
        EXPECT_EQ(0, call.Block.InnerUserData[100]);
        EXPECT_EQ(0, call.Block.UserName[0]);
        EXPECT_EQ(kInnerType, Noted(TEXT("Type")));
        EXPECT_EQ((DWORD)RAS_EAP_FLAG_LOGON, Noted(TEXT("Flags")));
        EXPECT_EQ(0u, Noted(TEXT("UserDataIn")));
        EXPECT_EQ(0u, Noted(TEXT("Loaded")));  // unloaded after the call
    }
    // Both blocks went back to the inner method's own RasEapFreeMemory.
    EXPECT_EQ(6u, Noted(TEXT("Freed")));
}

// Two limits are tested from both sides: 1024 bytes of user data pass, and 255 characters of
// identity pass while 256 do not. A method that reports success without an identity is refused as
// well, and its own error code, here 1234, comes back unchanged.
TEST_F(InnerIdentityTest, InnerMethodFailuresAreReported) {
    Register(0);
    SaveStoredProfile(EapProfile(1, 1));
    struct Case {
        const char* Name;
        IdentityInnerScript Script;
        DWORD Expected;
    } cases[] = {
        {"too much user data", Answer(u"user@d.example", 2000), ERROR_NOT_ENOUGH_MEMORY},
        {"exactly 1024 bytes", Answer(u"user@d.example", 1024), NO_ERROR},
        {"identity of 256 characters", Answer(std::u16string(256, u'x'), 0), ERROR_NOT_ENOUGH_MEMORY},
        {"identity of 255 characters", Answer(std::u16string(255, u'x'), 0), NO_ERROR},
        {"no identity", [] { IdentityInnerScript s = Answer(u"", 0); s.NoIdentity = 1; return s; }(),
         ERROR_NOT_ENOUGH_MEMORY},
        {"its own failure", [] { IdentityInnerScript s = Answer(u"x", 0); s.Result = 1234; return s; }(), 1234},
    };
    for (const Case& c : cases) {
        Script(c.Script);
        IdentityCall call = GetIdentity(0);
        EXPECT_EQ(c.Expected, call.Result) << c.Name;
        EXPECT_EQ(c.Expected == NO_ERROR, call.HasBlock) << c.Name;
        EXPECT_EQ(c.Expected == NO_ERROR, call.HasIdentity) << c.Name;
        // The module has to be unloaded on the failing paths too, not just after a success.
        EXPECT_EQ(0u, Noted(TEXT("Loaded"))) << c.Name;
    }
    struct Missing {
        const char* Name;
        std::u16string Path;
    } missing[] = {{"no module", ModulePath("no_such_inner.dll")}, {"no entry", ModulePath("tv_nbk_res.dll")}};
    // A missing file and a module without the needed entry point end in the same error, so callers
    // can't tell them apart.
    for (const Missing& m : missing) {
        Register(0, m.Path);
        IdentityCall call = GetIdentity(0);
        EXPECT_EQ((DWORD)ERROR_DLL_INIT_FAILED, call.Result) << m.Name;
        EXPECT_FALSE(call.HasBlock) << m.Name;
    }
    StoredProfile unregistered = EapProfile(1, 1);
    // No key is registered for type 78. That gives a different error from a registered method
    // whose module can't be used.
    unregistered.InnerEapType = 78;
    SaveStoredProfile(unregistered);
    EXPECT_EQ((DWORD)ERROR_CANTOPEN, GetIdentity(0).Result);
}

// The inner identity is built from the stored name and domain and holds at most 255 characters.
// 200 + 1 + 54 = 255 just fits; 200 + 1 + 60 = 261 does not, so the domain is dropped whole and
// the name stays. The outer identity keeps the realm in both cases.
TEST_F(InnerIdentityTest, HostCollectsCredentialsWhenTheMethodAsks) {
    Register(1);
    struct Case {
        std::u16string UserName, UserDomain, InnerIdentity, Identity;
    } cases[] = {
        {u"carol", u"corp.example", u"carol@corp.example", u"anonymous@corp.example"},
        {u"carol", u"", u"carol", u"anonymous"},
        {std::u16string(200, u'u'), std::u16string(60, u'd'), std::u16string(200, u'u'), u"anonymous@" + std::u16string(60, u'd')},
        {std::u16string(200, u'u'), std::u16string(54, u'd'), std::u16string(200, u'u') + u"@" + std::u16string(54, u'd'),
         u"anonymous@" + std::u16string(54, u'd')},
    };
    for (const Case& c : cases) {
        StoredProfile stored = EapProfile(1, 1);
        stored.UserName = c.UserName;
        stored.UserDomain = c.UserDomain;
        SaveStoredProfile(stored);
        IdentityCall call = GetIdentity(0);
        ASSERT_EQ(0u, call.Result);
        EXPECT_EQ(c.InnerIdentity, std::u16string(call.Block.InnerIdentity));
        EXPECT_EQ(c.Identity, call.Identity);
        // SetUp deleted the key and only a running inner method writes to it, so 0xFFFF here means
        // that there was no note at all.
        EXPECT_EQ(0xFFFFu, Noted(TEXT("Loaded")));  // the inner module was never loaded
    }
}

}  // namespace
