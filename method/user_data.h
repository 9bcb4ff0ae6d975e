// Blocks the framework stores for the module: UserData between
// authentications, ConnectionData with a connection. Both are stored formats.
#pragma once

#include <cstddef>

#include "platform/win32.h"
#include "profile/profile_data.h"

constexpr DWORD TLS_SESSION_ID_MAX = 32;
constexpr DWORD TLS_MASTER_SECRET_SIZE = 48;
constexpr DWORD INNER_USER_DATA_CAPACITY = 1024;

// The session's master secret is the extended one (RFC 7627).
constexpr BYTE SESSION_FLAG_EXTENDED_MASTER_SECRET = 0x01;

// These numbers are stored in UserData.LastResult, so changing one would give records already
// saved another meaning.
enum LastResultValue : DWORD {
    LAST_RESULT_NONE = 0,
    LAST_RESULT_FAILURE = 1,
    LAST_RESULT_SUCCESS = 2,
};

struct UserData {
    WCHAR UserName[TEXT_FIELD_CHARS];
    WCHAR UserPassword[TEXT_FIELD_CHARS];
    WCHAR UserDomain[TEXT_FIELD_CHARS];
    BYTE Reserved1[1024];
    DWORD SaveCredentials;
    DWORD SessionIdLength;
    BYTE SessionId[TLS_SESSION_ID_MAX];
    // What a resumption of that session must agree on. A block written
    // before these were kept holds zeros here: TLS 1.0, 3DES, no extended
    // master secret.
    BYTE SessionVersionMinor;  // 0 or 1: TLS 1.0; 3: TLS 1.2
    BYTE SessionFlags;         // SESSION_FLAG_*
    BYTE SessionSuite[2];      // 0, 0: 0x00, 0x0A
    BYTE MasterSecret[TLS_MASTER_SECRET_SIZE];
    DWORD LastResult;
    WCHAR InnerIdentity[TEXT_FIELD_CHARS];
    BYTE InnerUserData[INNER_USER_DATA_CAPACITY];
    // Passed to the inner method as the length of InnerUserData, so it must not exceed
    // INNER_USER_DATA_CAPACITY.
    DWORD InnerUserDataSize;
};

static_assert(sizeof(UserData) == 4196);
static_assert(offsetof(UserData, UserName) == 0);
static_assert(offsetof(UserData, UserPassword) == 512);
static_assert(offsetof(UserData, UserDomain) == 1024);
static_assert(offsetof(UserData, Reserved1) == 1536);
static_assert(offsetof(UserData, SaveCredentials) == 2560);
static_assert(offsetof(UserData, SessionIdLength) == 2564);
static_assert(offsetof(UserData, SessionId) == 2568);
static_assert(offsetof(UserData, SessionVersionMinor) == 2600);
static_assert(offsetof(UserData, SessionFlags) == 2601);
static_assert(offsetof(UserData, SessionSuite) == 2602);
static_assert(offsetof(UserData, MasterSecret) == 2604);
static_assert(offsetof(UserData, LastResult) == 2652);
static_assert(offsetof(UserData, InnerIdentity) == 2656);
static_assert(offsetof(UserData, InnerUserData) == 3168);
static_assert(offsetof(UserData, InnerUserDataSize) == 4192);

struct ConnectionData {
    DWORD WindowSlot;
    DWORD Reserved;
    WCHAR ProfileName[TEXT_FIELD_CHARS];
};

// Two DWORDs take 8 bytes, which leaves 512 for ProfileName.
static_assert(sizeof(ConnectionData) == 520);
static_assert(offsetof(ConnectionData, WindowSlot) == 0);
static_assert(offsetof(ConnectionData, Reserved) == 4);
static_assert(offsetof(ConnectionData, ProfileName) == 8);
