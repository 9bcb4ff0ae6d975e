// The module's entry table and session lifecycle, driven through the loaded
// TV_NBK_CE.dll as the framework drives it, against the SQLite registry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "method/entry_points.h"
#include "method/make_message.h"
#include "method/module_state.h"
#include "method/trace_log.h"
#include "platform/hooks.h"
#include "profile/profile_store.h"
#include "tests/fixtures/recording_inner/module_driver.h"

namespace {

// Registry key under HKEY_LOCAL_MACHINE that holds the stub's Attached and Detached counters.
// StubCount reads them and ProcessAttachTest::SetUp deletes the key, so each test there counts
// from zero.
const std::u16string kStubKey = u"SOFTWARE\\Nimbrook Tests\\ResourceStub";

// Reads up to the first zero character, so the field must be terminated. Whatever lies behind the
// terminator takes no part in a comparison.
std::u16string Text(const WCHAR* field) { return std::u16string(field); }

// Sets the defaults first and applies the edit on top, so a test names just the fields it cares
// about. Saving under the same name again replaces the settings of an earlier loop pass.
void SaveTestProfile(const std::u16string& name, const std::function<void(ProfileData*)>& edit) {
    ProfileData profile;
    SetProfileDefaults(&profile);
    edit(&profile);
    SaveProfile((LPCWSTR)name.c_str(), nullptr, &profile);
}

// The block is zeroed before the name is copied, so the bytes after the name are known. lstrcpyW
// checks no bounds: the name and its terminator must fit into ProfileName.
ConnectionData NamingProfile(const std::u16string& name) {
    ConnectionData connection = {};
    lstrcpyW(connection.ProfileName, (LPCWSTR)name.c_str());
    return connection;
}

// Loads the method module anew for each test and unloads it afterwards. Profiles saved to the
// registry are not removed here, so a test that depends on a profile's settings saves that profile
// itself.
class EntryPointsTest : public testing::Test {
protected:
    void SetUp() override {
        // A fault still armed from an earlier test could otherwise strike while the module loads.
        NbkClearFaults();
        ASSERT_TRUE(LoadMethodModule(&method_));
    }
    void TearDown() override {
        // Disarms first, so that unloading runs without injected failures even when a test stopped
        // early at a failed ASSERT.
        NbkClearFaults();
        UnloadMethodModule(&method_);
    }

    // Begins with the given input; *session is what the work-buffer pointer holds.
    DWORD Begin(PPP_EAP_INPUT* input, EapSession** session) {
        // Starts as null, so a Begin that leaves the pointer untouched shows up as a null session.
        void* work = nullptr;
        DWORD result = method_.Info.RasEapBegin(&work, input);
        *session = (EapSession*)work;
        return result;
    }

    // A session only when Begin succeeded as expected; a failed Begin must
    // leave none behind.
    EapSession* BeginExpecting(PPP_EAP_INPUT* input, DWORD expected) {
        EapSession* session = nullptr;
        DWORD result = Begin(input, &session);
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // cannot be used in a function that returns a pointer.
        EXPECT_EQ(expected, result);
        // The caller owns the returned session and has to pass it to RasEapEnd. On null the loops
        // move on to their next case, since there is nothing to compare or end.
        if (result == 0 && expected == 0 && session != nullptr) return session;
        EXPECT_EQ(nullptr, session);
        return nullptr;
    }

    // The input borrows the character buffers of identity_ and password_. Assign those strings
    // before calling this: changing them later can leave the input pointing at freed memory. User
    // data and connection data stay null, which selects the DEFAULT profile.
    PPP_EAP_INPUT CredentialsInput() {
        PPP_EAP_INPUT input = {};
        input.dwSizeInBytes = sizeof(input);
        input.pwszIdentity = (WCHAR*)identity_.c_str();
        input.pwszPassword = (WCHAR*)password_.c_str();
        return input;
    }

    // Filled by LoadMethodModule in SetUp. Its Info member holds the entry table through which the
    // tests call Begin, MakeMessage and End.
    MethodModule method_;
    // Kept as members so that the buffers outlive the inputs pointing into them.
    std::u16string identity_ = u"alice@example.net";
    std::u16string password_ = u"typed-secret";
};

// Type 21 gets a filled table; the other types are refused and the caller's structure must stay as
// it was.
TEST_F(EntryPointsTest, GetInfoAnswersOnlyForTtls) {
    for (DWORD type : {21u, 0u, 4u, 20u, 22u, 25u, 254u}) {
        SCOPED_TRACE(type);
        PPP_EAP_INFO info;
        // A non-zero pattern makes a stray write visible even if it only stores zeros. The copy
        // taken next is what the refused types are compared with.
        std::memset(&info, 0xA5, sizeof(info));
        PPP_EAP_INFO before = info;
        DWORD result = method_.GetInfo(type, &info);
        if (type != 21) {
            EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, result);
            EXPECT_EQ(0, std::memcmp(&before, &info, sizeof(info)));
            continue;
        }
        EXPECT_EQ(0u, result);
        EXPECT_EQ(sizeof(PPP_EAP_INFO), info.dwSizeInBytes);
        EXPECT_EQ(21u, info.dwEapTypeId);
        EXPECT_EQ(nullptr, info.RasEapInitialize);
        EXPECT_NE(nullptr, info.RasEapBegin);
        EXPECT_NE(nullptr, info.RasEapEnd);
        EXPECT_NE(nullptr, info.RasEapMakeMessage);
    }
}

// For a router or authenticator Begin reports success yet makes no session. Either condition alone
// is enough, and adding the logon flag does not change that.
TEST_F(EntryPointsTest, RouterOrAuthenticatorRoleMakesNoSession) {
    struct Case {
        DWORD Flags;
        BOOL Authenticator;
    } cases[] = {{RAS_EAP_FLAG_ROUTER, FALSE}, {0, TRUE}, {RAS_EAP_FLAG_ROUTER | RAS_EAP_FLAG_LOGON, TRUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Flags);
        PPP_EAP_INPUT input = CredentialsInput();
        input.fFlags = c.Flags;
        input.fAuthenticator = c.Authenticator;
        // An address Begin could not produce itself. Finding it unchanged proves that the work
        // pointer was not written, not even with null.
        void* sentinel = (void*)&input;
        void* work = sentinel;
        EXPECT_EQ(0u, method_.Info.RasEapBegin(&work, &input));
        EXPECT_EQ(sentinel, work);
    }

    // The framework then has no session to pass along.
    BYTE send[1500] = {};
    PPP_EAP_OUTPUT output = {};
    PPP_EAP_INPUT input = CredentialsInput();
    // Without a session the call itself still returns 0. The failure travels in the output
    // instead: the action is Done and dwAuthResultCode carries the error.
    EXPECT_EQ(0u, method_.Info.RasEapMakeMessage(nullptr, nullptr, (PPP_EAP_PACKET*)send, sizeof(send), &output, &input));
    EXPECT_EQ(EAPACTION_Done, output.Action);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, output.dwAuthResultCode);
}

// Checks the state Begin leaves before any packet arrives: profile and user data are already
// loaded, while the crypto provider and the inner method are not there yet.
TEST_F(EntryPointsTest, NewSessionStartsAtTheBeginning) {
    PPP_EAP_INPUT input = CredentialsInput();
    // Not a real token. The value only has to be recognisable when it is compared with the
    // session's copy.
    input.hTokenImpersonateUser = (HANDLE)0x5150;
    EapSession* session = nullptr;
    ASSERT_EQ(0u, Begin(&input, &session));
    ASSERT_NE(nullptr, session);
    EXPECT_EQ((DWORD)TTLS_START, session->State);
    EXPECT_EQ(0xFFFFFFFFu, session->ClientSequence);
    EXPECT_EQ(input.hTokenImpersonateUser, session->ImpersonationToken);
    // The input carries no connection data, so the name falls back to DEFAULT, in the session and
    // in its profile record alike.
    EXPECT_EQ(u"DEFAULT", Text(session->ProfileName));
    ASSERT_NE(nullptr, session->User);
    ASSERT_NE(nullptr, session->Profile);
    EXPECT_EQ(u"DEFAULT", Text(session->Profile->ProfileName));
    EXPECT_EQ(identity_, Text(session->User->UserName));
    EXPECT_EQ(password_, Text(session->User->UserPassword));
    EXPECT_EQ(0u, session->Provider);
    EXPECT_EQ(nullptr, session->InnerConfig);
    EXPECT_EQ(nullptr, session->InnerModule);
    EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
}

// Both texts may have up to 253 characters, but one more is handled differently. An identity of
// 254 makes Begin fail, while a password of 254 is dropped and the session starts with an empty
// one. Empty strings pass; null pointers are the subject of the next test.
TEST_F(EntryPointsTest, IdentityAndPasswordLengths) {
    struct Case {
        size_t IdentityChars;
        size_t PasswordChars;
        DWORD Result;
        bool PasswordKept;
    } cases[] = {
        {253, 12, 0, true},     {254, 12, ERROR_NOT_ENOUGH_MEMORY, false}, {600, 12, ERROR_NOT_ENOUGH_MEMORY, false},
        {0, 0, 0, true},        {12, 253, 0, true},
        {12, 254, 0, false},    {12, 900, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.IdentityChars << "/" << c.PasswordChars);
        // Both strings are set before CredentialsInput takes their addresses.
        identity_ = std::u16string(c.IdentityChars, u'i');
        password_ = std::u16string(c.PasswordChars, u'p');
        PPP_EAP_INPUT input = CredentialsInput();
        EapSession* session = BeginExpecting(&input, c.Result);
        if (session == nullptr) continue;
        EXPECT_EQ(identity_, Text(session->User->UserName));
        EXPECT_EQ(c.PasswordKept ? password_ : u"", Text(session->User->UserPassword));
        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
    }
}

// A null identity or password fails when there is no user data block, unlike the empty strings
// accepted above.
TEST_F(EntryPointsTest, CredentialsAreNeededWithoutUserData) {
    // Pass 0 removes the identity, pass 1 the password; the other one stays valid, so each is
    // shown to be required by itself.
    for (int missing = 0; missing < 2; ++missing) {
        PPP_EAP_INPUT input = CredentialsInput();
        (missing == 0 ? input.pwszIdentity : input.pwszPassword) = nullptr;
        EapSession* session = nullptr;
        EXPECT_EQ((DWORD)ERROR_NO_SUCH_USER, Begin(&input, &session));
        EXPECT_EQ(nullptr, session);
    }
}

// With PromptUser 0 and no machine flag the stored password replaces the typed one, and an empty
// stored password fails Begin although one was typed. Prompting or machine authentication keeps
// the typed password. When prompting, a typed password that is too long leaves an empty one, not
// the stored one.
TEST_F(EntryPointsTest, StoredPasswordStandsInUnlessPromptingOrMachine) {
    struct Case {
        DWORD PromptUser;
        const char16_t* Stored;
        DWORD Flags;
        size_t TypedChars;  // 0: the default typed password
        DWORD Result;
        // Null in the row where Begin fails. That row leaves the loop body before a string is
        // built from this pointer.
        const char16_t* Expected;
    } cases[] = {
        {0, u"stored-secret", 0, 0, 0, u"stored-secret"},
        {0, u"stored-secret", 0, 254, 0, u"stored-secret"},  // too long a typed password is dropped, then replaced
        {0, u"", 0, 0, ERROR_NO_SUCH_USER, nullptr},
        {0, u"", RAS_EAP_FLAG_MACHINE_AUTH, 0, 0, u"typed-secret"},
        {0, u"stored-secret", RAS_EAP_FLAG_MACHINE_AUTH, 0, 0, u"typed-secret"},
        {1, u"stored-secret", 0, 0, 0, u"typed-secret"},
        {1, u"stored-secret", 0, 254, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.PromptUser << " " << c.Flags << " " << c.TypedChars);
        // Saved again in each pass, because PromptUser and the stored password are read from the
        // registry profile and differ from row to row.
        SaveTestProfile(u"Corp", [&](ProfileData* profile) {
            profile->PromptUser = c.PromptUser;
            lstrcpyW(profile->UserPassword, (LPCWSTR)c.Stored);
        });
        ConnectionData connection = NamingProfile(u"Corp");
        // 254 characters is one past the longest password that is kept, so those rows exercise the
        // dropping of the typed text.
        password_ = c.TypedChars == 0 ? std::u16string(u"typed-secret") : std::u16string(c.TypedChars, u'p');
        PPP_EAP_INPUT input = CredentialsInput();
        input.fFlags = c.Flags;
        input.pConnectionData = (BYTE*)&connection;
        input.dwSizeOfConnectionData = sizeof(connection);
        EapSession* session = BeginExpecting(&input, c.Result);
        if (session == nullptr) continue;
        EXPECT_EQ(std::u16string(c.Expected), Text(session->User->UserPassword));
        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
    }
}

// Connection data counts only at exactly 520 bytes with a usable name; otherwise DEFAULT is
// loaded. The two outer identities differ, which shows whose settings were read and not just which
// name was stored. A well-formed name without a saved profile is kept, with an empty alternate
// identity.
TEST_F(EntryPointsTest, ConnectionDataOfExactSizeNamesTheProfile) {
    SaveTestProfile(u"Corp", [](ProfileData* profile) { lstrcpyW(profile->AlternateIdentity, TEXT("corp-outer")); });
    SaveTestProfile(u"DEFAULT", [](ProfileData* profile) { lstrcpyW(profile->AlternateIdentity, TEXT("default-outer")); });

    // One byte larger than the structure, so the 521-byte case stays inside the array. The 519,
    // 520 and 521 cases share these bytes and differ only in the size they state.
    BYTE buffer[sizeof(ConnectionData) + 1] = {};
    ConnectionData corp = NamingProfile(u"Corp");
    std::memcpy(buffer, &corp, sizeof(corp));
    ConnectionData missing = NamingProfile(u"Missing");
    ConnectionData empty = NamingProfile(u"");
    // The backslash would make this a path to a subkey of Corp instead of one key name.
    ConnectionData nested = NamingProfile(u"Corp\\RootCACert");
    std::string unterminated(sizeof(ConnectionData), '\0');
    // Writes the low byte of each UTF-16 unit and leaves the high byte zero, giving a name of 'x'
    // up to the last character with no terminator. The session must cut it to 255 characters.
    for (DWORD i = offsetof(ConnectionData, ProfileName); i < sizeof(ConnectionData); i += 2) unterminated[i] = 'x';

    struct Case {
        const BYTE* Data;
        DWORD Size;
        std::u16string Name;
        std::u16string AlternateIdentity;
    } cases[] = {
        {buffer, 520, u"Corp", u"corp-outer"},
        {buffer, 519, u"DEFAULT", u"default-outer"},
        {buffer, 521, u"DEFAULT", u"default-outer"},
        {nullptr, 520, u"DEFAULT", u"default-outer"},
        {(const BYTE*)&missing, 520, u"Missing", u""},
        {(const BYTE*)unterminated.data(), 520, std::u16string(255, u'x'), u""},
        // Not one key name under the profiles key: taken as malformed.
        {(const BYTE*)&empty, 520, u"DEFAULT", u"default-outer"},
        {(const BYTE*)&nested, 520, u"DEFAULT", u"default-outer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        PPP_EAP_INPUT input = CredentialsInput();
        input.pConnectionData = (BYTE*)c.Data;
        input.dwSizeOfConnectionData = c.Size;
        EapSession* session = BeginExpecting(&input, 0);
        if (session == nullptr) continue;
        EXPECT_EQ(c.Name, Text(session->ProfileName));
        // The session and its profile record each hold the name, and they must agree even when a
        // fallback was taken.
        EXPECT_EQ(c.Name, Text(session->Profile->ProfileName));
        EXPECT_EQ(c.AlternateIdentity, Text(session->Profile->AlternateIdentity));
        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
    }
}

// A block that passes the checks of Begin, from which the tests spoil one property at a time. The
// session id counts up from 0x40 and the master secret from 0x90, so swapped or shifted bytes
// would not compare equal.
UserData SampleUserData() {
    UserData user = {};
    lstrcpyW(user.UserName, TEXT("bob"));
    lstrcpyW(user.UserPassword, TEXT("bob-secret"));
    lstrcpyW(user.UserDomain, TEXT("example.net"));
    user.SaveCredentials = 1;
    user.SessionIdLength = TLS_SESSION_ID_MAX;
    for (DWORD i = 0; i < TLS_SESSION_ID_MAX; ++i) user.SessionId[i] = (BYTE)(0x40 + i);
    for (DWORD i = 0; i < TLS_MASTER_SECRET_SIZE; ++i) user.MasterSecret[i] = (BYTE)(0x90 + i);
    user.LastResult = LAST_RESULT_SUCCESS;
    lstrcpyW(user.InnerIdentity, TEXT("bob-inner"));
    user.InnerUserDataSize = 3;
    user.InnerUserData[0] = 7;
    user.InnerUserData[1] = 8;
    user.InnerUserData[2] = 9;
    return user;
}

// The size must match exactly and both inner lengths must be in range. One bad value rejects the
// whole block, and Begin fails without taking the parts that were valid.
TEST_F(EntryPointsTest, UserDataIsTakenOnlyAsAWholeValidBlock) {
    struct Case {
        const char* Name;
        DWORD Size;
        std::function<void(UserData*)> Edit;
        DWORD Result;
    } cases[] = {
        {"exact", sizeof(UserData), [](UserData*) {}, 0},
        {"one short", sizeof(UserData) - 1, [](UserData*) {}, ERROR_NO_SUCH_USER},
        {"one long", sizeof(UserData) + 1, [](UserData*) {}, ERROR_NO_SUCH_USER},
        {"empty", 0, [](UserData*) {}, ERROR_NO_SUCH_USER},
        {"session id too long", sizeof(UserData), [](UserData* u) { u->SessionIdLength = 33; }, ERROR_NO_SUCH_USER},
        {"inner data too long", sizeof(UserData), [](UserData* u) { u->InnerUserDataSize = 1025; }, ERROR_NO_SUCH_USER},
    };
    // Resumable, so the TLS fields of the block stay to be compared too.
    SaveTestProfile(u"DEFAULT", [](ProfileData* profile) { profile->AllowSessionResumption = 1; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The spare byte keeps the "one long" case within allocated memory.
        std::vector<BYTE> block(sizeof(UserData) + 1, 0);
        UserData user = SampleUserData();
        // Edits are made before the block is copied, so the module sees them. The stated size
        // comes from the row and is independent of the edit.
        c.Edit(&user);
        std::memcpy(block.data(), &user, sizeof(user));
        // No identity or password is given, so in the accepted case the texts can only have come
        // from the block.
        PPP_EAP_INPUT input = {};
        input.pUserData = block.data();
        input.dwSizeOfUserData = c.Size;
        EapSession* session = BeginExpecting(&input, c.Result);
        if (session == nullptr) continue;
        ASSERT_NE((void*)block.data(), (void*)session->User);  // a copy of the session's own
        EXPECT_EQ(u"bob", Text(session->User->UserName));
        EXPECT_EQ(u"bob-secret", Text(session->User->UserPassword));
        EXPECT_EQ(u"example.net", Text(session->User->UserDomain));
        EXPECT_EQ(1u, session->User->SaveCredentials);
        EXPECT_EQ(u"bob-inner", Text(session->User->InnerIdentity));
        EXPECT_EQ(3u, session->User->InnerUserDataSize);
        EXPECT_EQ(0, std::memcmp(user.InnerUserData, session->User->InnerUserData, 3));
        EXPECT_EQ(0, std::memcmp(user.MasterSecret, session->User->MasterSecret, TLS_MASTER_SECRET_SIZE));
        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
    }
}

// A text without a terminator is not an error, unlike a bad length: it is shortened to fit its
// field.
TEST_F(EntryPointsTest, UnterminatedTextsOfUserDataEndInsideTheirFields) {
    UserData user = SampleUserData();
    // Fills the fields to their last character, overwriting the terminators. 255 characters are
    // expected back, which leaves room for the terminator inside the field.
    for (DWORD i = 0; i < TEXT_FIELD_CHARS; ++i) user.UserName[i] = user.InnerIdentity[i] = u'n';
    PPP_EAP_INPUT input = {};
    input.pUserData = (BYTE*)&user;
    input.dwSizeOfUserData = sizeof(user);
    EapSession* session = nullptr;
    ASSERT_EQ(0u, Begin(&input, &session));
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(std::u16string(255, u'n'), Text(session->User->UserName));
    EXPECT_EQ(std::u16string(255, u'n'), Text(session->User->InnerIdentity));
    EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
}

// Resumption needs both the profile's permission and a last result of success. In the other
// combinations the session still starts, but without a session id or master secret.
TEST_F(EntryPointsTest, SessionIdIsKeptOnlyAfterSuccessWhenResumptionIsAllowed) {
    struct Case {
        DWORD Allow;
        DWORD LastResult;
        bool Kept;
    } cases[] = {{1, LAST_RESULT_SUCCESS, true},
                 {1, LAST_RESULT_FAILURE, false},
                 {1, LAST_RESULT_NONE, false},
                 {0, LAST_RESULT_SUCCESS, false},
                 {0, LAST_RESULT_FAILURE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Allow << "/" << c.LastResult);
        SaveTestProfile(u"DEFAULT", [&](ProfileData* profile) { profile->AllowSessionResumption = c.Allow; });
        UserData user = SampleUserData();
        user.LastResult = c.LastResult;
        PPP_EAP_INPUT input = {};
        input.pUserData = (BYTE*)&user;
        input.dwSizeOfUserData = sizeof(user);
        EapSession* session = BeginExpecting(&input, 0);
        if (session == nullptr) continue;
        BYTE zero[TLS_SESSION_ID_MAX] = {};
        // Dropping the id means a zero length and cleared bytes, so nothing of the old session
        // stays behind in the block.
        EXPECT_EQ(c.Kept ? TLS_SESSION_ID_MAX : 0u, session->User->SessionIdLength);
        EXPECT_EQ(0, std::memcmp(c.Kept ? user.SessionId : zero, session->User->SessionId, TLS_SESSION_ID_MAX));
        // The master secret goes with the session id: kept only where it can be resumed.
        BYTE noSecret[TLS_MASTER_SECRET_SIZE] = {};
        EXPECT_EQ(0, std::memcmp(c.Kept ? user.MasterSecret : noSecret, session->User->MasterSecret,
                                 TLS_MASTER_SECRET_SIZE));
        // The recorded result itself is carried over unchanged, also when the resumption data is
        // dropped.
        EXPECT_EQ(c.LastResult, session->User->LastResult);
        EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
    }
}

// Fills a fresh session by hand with the resources a finished exchange would hold, then checks
// that one RasEapEnd releases them. A null session is accepted as well.
TEST_F(EntryPointsTest, EndReleasesWhatTheSessionOwns) {
    EXPECT_EQ(0u, method_.Info.RasEapEnd(nullptr));

    PPP_EAP_INPUT input = CredentialsInput();
    EapSession* session = nullptr;
    ASSERT_EQ(0u, Begin(&input, &session));
    ASSERT_NE(nullptr, session);

    // What the exchange would have left: a provider, both key handles, the
    // MPPE attributes and kept handshake messages.
    ASSERT_TRUE(CryptAcquireContextW(&session->Provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(CryptGenKey(session->Provider, CALG_3DES, CRYPT_EXPORTABLE, &session->ServerWriteKey));
    ASSERT_TRUE(CryptGenKey(session->Provider, CALG_3DES, CRYPT_EXPORTABLE, &session->ClientWriteKey));
    // Copied now, because the session may not be read once RasEapEnd has freed it.
    HCRYPTPROV provider = session->Provider;
    HCRYPTKEY serverKey = session->ServerWriteKey;
    HCRYPTKEY clientKey = session->ClientWriteKey;
    // Room for two attributes and the entry that ends the list. The values are separate blocks, so
    // they have to be freed before the array that points to them.
    session->MppeAttributes = (RAS_AUTH_ATTRIBUTE*)LocalAlloc(LPTR, 3 * sizeof(RAS_AUTH_ATTRIBUTE));
    ASSERT_NE(nullptr, session->MppeAttributes);
    for (int i = 0; i < 2; ++i) {
        session->MppeAttributes[i].raaType = raatVendorSpecific;
        session->MppeAttributes[i].dwLength = 40;
        session->MppeAttributes[i].Value = LocalAlloc(LPTR, 40);
    }
    // The list carries no count; raatMinimum marks its end.
    session->MppeAttributes[2].raaType = raatMinimum;
    for (DWORD i = 0; i < 4; ++i) {
        session->Transcript[i] = (BYTE*)LocalAlloc(LPTR, 64);
        session->TranscriptLengths[i] = 64;
    }
    // Has to match the number of slots filled above.
    session->TranscriptCount = 4;

    EXPECT_EQ(0u, method_.Info.RasEapEnd(session));
    // The handles are gone; the sanitizer build checks that every block went too.
    EXPECT_FALSE(CryptDestroyKey(serverKey));
    // Destroying a key that is already gone must fail. A success here would mean the session had
    // left the handle open.
    EXPECT_FALSE(CryptDestroyKey(clientKey));
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
}

TEST_F(EntryPointsTest, FreeMemoryAcceptsNullAndFramedBlocks) {
    EXPECT_EQ(0u, method_.FreeMemory(nullptr));
    EXPECT_EQ(0u, method_.FreeMemory((BYTE*)LocalAlloc(LPTR, 100)));
}

TEST_F(EntryPointsTest, AllocationFailuresLeaveNoSession) {
    // Session, user data and profile record are the first three allocations.
    for (DWORD skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE(skip);
        NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, skip);
        PPP_EAP_INPUT input = CredentialsInput();
        // Starts as non-null, so the null found afterwards was written by Begin. This differs from
        // the router and authenticator roles, where the pointer is left alone.
        void* work = &input;
        EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, method_.Info.RasEapBegin(&work, &input));
        EXPECT_EQ(nullptr, work);
        // Keeps a fault that did not fire from reaching the next pass.
        NbkClearFaults();
    }
}

// The trace hook is the module's own; these calls go to the linked-in copy of
// the module's operations so the test can read what was traced.
TEST(TraceFailureTest, FailurePathsAreTracedWithTheirCode) {
    std::u16string identity = u"carol";
    std::u16string password = u"carol-secret";
    // One character more than the longest identity Begin accepts.
    std::u16string tooLong(254, u'c');
    auto begin = [&](const std::function<void(PPP_EAP_INPUT*)>& edit) {
        PPP_EAP_INPUT input = {};
        input.pwszIdentity = (WCHAR*)identity.c_str();
        input.pwszPassword = (WCHAR*)password.c_str();
        // Runs last, so a row can override the valid credentials or add flags and user data.
        edit(&input);
        void* work = nullptr;
        DWORD result = RasEapBegin(&work, &input);
        // Ends a session that was made, so the successful row also covers a traceless RasEapEnd.
        if (work != nullptr) RasEapEnd(work);
        return result;
    };
    // Valid in content; its row fails on the stated size of 4000 alone. That row also has an
    // identity and password, so a rejected block is not replaced by typed credentials.
    UserData user = SampleUserData();
    struct Case {
        const char* Name;
        std::function<DWORD()> Call;
        const char16_t* Message;  // null: nothing traced
        DWORD Code;
    } cases[] = {
        {"get info type 25", [] { PPP_EAP_INFO info = {}; return RasEapGetInfo(25, &info); }, u"RasEapGetInfo Failed",
         ERROR_NOT_SUPPORTED},
        {"get info type 21", [] { PPP_EAP_INFO info = {}; return RasEapGetInfo(21, &info); }, nullptr, 0},
        {"identity too long", [&] { return begin([&](PPP_EAP_INPUT* in) { in->pwszIdentity = (WCHAR*)tooLong.c_str(); }); },
         u"RasEapBegin Failed", ERROR_NOT_ENOUGH_MEMORY},
        {"no password", [&] { return begin([](PPP_EAP_INPUT* in) { in->pwszPassword = nullptr; }); },
         u"RasEapBegin Failed", ERROR_NO_SUCH_USER},
        {"user data size", [&] { return begin([&](PPP_EAP_INPUT* in) { in->pUserData = (BYTE*)&user; in->dwSizeOfUserData = 4000; }); },
         u"RasEapBegin Failed", ERROR_NO_SUCH_USER},
        {"no memory", [&] { NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0); return begin([](PPP_EAP_INPUT*) {}); },
         u"RasEapBegin Failed", ERROR_NOT_ENOUGH_MEMORY},
        {"router", [&] { return begin([](PPP_EAP_INPUT* in) { in->fFlags = RAS_EAP_FLAG_ROUTER; }); }, nullptr, 0},
        {"session made and ended", [&] { return begin([](PPP_EAP_INPUT*) {}); }, nullptr, 0},
        {"end of nothing", [] { return RasEapEnd(nullptr); }, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared right before the call, so the count belongs to this row only.
        ClearTraceLog();
        EXPECT_EQ(c.Code, c.Call());
        // The "no memory" row arms an allocation fault, which must not carry over into the
        // following rows.
        NbkClearFaults();
        if (c.Message == nullptr) {
            EXPECT_EQ(0u, TraceCount());
            continue;
        }
        // Fatal on a mismatch, since the next step reads entry 0 and needs it to exist.
        ASSERT_EQ(1u, TraceCount());
        TraceEntry entry;
        ASSERT_TRUE(ReadTrace(0, &entry));
        EXPECT_EQ(std::u16string(c.Message), Text(entry.Message));
        EXPECT_EQ(1u, entry.Level);
        EXPECT_EQ(c.Code, entry.Code);
    }
}

// A value that is absent or not four bytes long counts as 0, so a stub that was never loaded reads
// as zero attachments.
DWORD StubCount(const char16_t* name) {
    std::string bytes;
    if (!ReadBinaryValue(HKEY_LOCAL_MACHINE, (LPCWSTR)kStubKey.c_str(), (LPCWSTR)name, &bytes) || bytes.size() != 4)
        return 0;
    DWORD value;
    // Copied bytewise because the string's buffer is not declared as a DWORD.
    std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

// Loads no module itself, as each test decides how the module is attached and what lies beside it.
class ProcessAttachTest : public testing::Test {
protected:
    void SetUp() override {
        NbkClearFaults();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (LPCWSTR)kStubKey.c_str());
        // Removes the resource module that ResourceInstanceFollowsTheResourceModule installs, so a
        // copy left by an earlier run cannot be picked up in its place.
        std::filesystem::remove(DeviceHostPath(TEXT("\\Windows\\tv_nbk_res.dll")));
    }
    void TearDown() override { NbkClearFaults(); }
};

// The stub is copied under the name the method looks for. Its counters live in the registry, so
// they can still be read after both modules are unloaded.
TEST_F(ProcessAttachTest, ResourceModuleBesideTheMethodIsLoadedAndFreed) {
    std::string directory = std::string(NbkGetDeviceRoot()) + "/with-resources";
    ASSERT_TRUE(CopyHostFile(BinaryDirectory() + "/TV_NBK_CE.dll", directory + "/TV_NBK_CE.dll"));
    ASSERT_TRUE(CopyHostFile(BinaryDirectory() + "/resource_stub.dll", directory + "/tv_nbk_res.dll"));
    MethodModule method;
    ASSERT_TRUE(LoadMethodModule(&method, directory + "/TV_NBK_CE.dll"));
    EXPECT_EQ(1u, StubCount(u"Attached"));
    EXPECT_EQ(0u, StubCount(u"Detached"));
    UnloadMethodModule(&method);
    // Only unloading the method module may raise this count, which shows that it frees the library
    // it loaded.
    EXPECT_EQ(1u, StubCount(u"Detached"));
}

// The resource module is optional: without it the method still loads and answers as type 21.
TEST_F(ProcessAttachTest, MethodLoadsWithoutTheResourceModule) {
    std::string directory = std::string(NbkGetDeviceRoot()) + "/without-resources";
    ASSERT_TRUE(CopyHostFile(BinaryDirectory() + "/TV_NBK_CE.dll", directory + "/TV_NBK_CE.dll"));
    MethodModule method;
    ASSERT_TRUE(LoadMethodModule(&method, directory + "/TV_NBK_CE.dll"));
    EXPECT_EQ(21u, method.Info.dwEapTypeId);
    EXPECT_EQ(0u, StubCount(u"Attached"));
    UnloadMethodModule(&method);
}

// The handles themselves are module state; the linked-in copy of the entry
// shows them.
TEST_F(ProcessAttachTest, ResourceInstanceFollowsTheResourceModule) {
    // A made-up instance handle that is only compared. UINT_PTR widens the number to pointer size
    // before the cast.
    HINSTANCE self = (HINSTANCE)(UINT_PTR)0x7E570000;
    ASSERT_TRUE(InstallModule("resource_stub.dll", TEXT("\\Windows\\tv_nbk_res.dll")));
    ASSERT_TRUE(DllMain(self, DLL_PROCESS_ATTACH, nullptr));
    ASSERT_NE(nullptr, ResourceModule);
    // With the resource module loaded, resources come from it and not from the method's own
    // instance.
    EXPECT_EQ((HINSTANCE)ResourceModule, ResourceInstance);
    WCHAR path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(ResourceModule, path, MAX_PATH), 0u);
    std::u16string name(path);
    // Compares from the last slash on, so the directory on the host does not matter.
    EXPECT_EQ(u"/tv_nbk_res.dll", name.substr(name.rfind(u'/')));
    EXPECT_TRUE(DllMain(self, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(nullptr, ResourceModule);

    // The file installed above is still in place, so the load has to be made to fail. Attaching
    // must succeed all the same, with ResourceInstance falling back to the method's own handle.
    NbkFailNext("LoadLibraryW", ERROR_MOD_NOT_FOUND, 0);
    EXPECT_TRUE(DllMain(self, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(nullptr, ResourceModule);
    EXPECT_EQ(self, ResourceInstance);
    // Detaching must also work when there is no resource module to free.
    EXPECT_TRUE(DllMain(self, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(nullptr, ResourceModule);
}

}  // namespace
