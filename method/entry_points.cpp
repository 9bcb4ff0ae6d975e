/*
 * Gives the framework the method's function table and runs the start and end of one
 * authentication. RasEapBegin builds a zero-filled EapSession, attaches user data and a profile to
 * it, and hands it out as the work buffer that RasEapEnd later takes apart. Failures in between go
 * through FailBegin, which frees what was attached so far. User data, profile and session are
 * wiped as they are freed, since they hold passwords and key material.
 */
#include "method/entry_points.h"

#include "method/connection_profile_name.h"
#include "method/inner_host.h"
#include "method/make_message.h"
#include "base/secret_memory.h"
#include "method/trace.h"
#include "profile/profile_store.h"
#include "base/byte_reader.h"
#include "tls/prf.h"

namespace {

// Identities of this many characters or more do not fit the user data with
// room to spare; passwords this long are dropped.
constexpr int kLongTextChars = 254;

// The destination needs room for length + 1 characters; nothing here checks it, so callers bound
// the length first.
void CopyText(WCHAR* destination, const WCHAR* source, int length) {
    for (int i = 0; i < length; ++i) destination[i] = source[i];
    destination[length] = 0;
}

// The last character of every text field of a block that came from outside
// is a terminator, so nothing reads past a field. A valid block has a zero
// there already.
void TerminateUserDataTexts(UserData* user) {
    user->UserName[TEXT_FIELD_CHARS - 1] = 0;
    user->UserPassword[TEXT_FIELD_CHARS - 1] = 0;
    user->UserDomain[TEXT_FIELD_CHARS - 1] = 0;
    user->InnerIdentity[TEXT_FIELD_CHARS - 1] = 0;
}

// The block is stored in *user before the checks, so after an error return it is still attached to
// the session and FailBegin releases it. Fields not filled here stay zero from LPTR.
DWORD UserDataFromCredentials(const PPP_EAP_INPUT* input, UserData** user) {
    *user = (UserData*)LocalAlloc(LPTR, sizeof(UserData));
    if (*user == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (input->pwszIdentity == nullptr || input->pwszPassword == nullptr) return ERROR_NO_SUCH_USER;
    int identityLength = lstrlenW(input->pwszIdentity);
    // 253 characters pass and put the terminator at index 253; 254 are refused.
    if (identityLength >= kLongTextChars) return ERROR_NOT_ENOUGH_MEMORY;
    CopyText((*user)->UserName, input->pwszIdentity, identityLength);
    int passwordLength = lstrlenW(input->pwszPassword);
    // An overlong password does not fail the call: the field stays an empty string.
    if (passwordLength < kLongTextChars) CopyText((*user)->UserPassword, input->pwszPassword, passwordLength);
    return 0;
}

// Works on a private copy, so later changes to the user data do not touch the framework's block.
DWORD UserDataFromBlock(const PPP_EAP_INPUT* input, UserData** user) {
    if (input->dwSizeOfUserData != sizeof(UserData)) return ERROR_NO_SUCH_USER;
    *user = (UserData*)LocalAlloc(LPTR, sizeof(UserData));
    if (*user == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ByteReader reader = MakeByteReader(input->pUserData, input->dwSizeOfUserData);
    if (!CopyBytes(&reader, sizeof(UserData), (BYTE*)*user)) return ERROR_NO_SUCH_USER;
    // Lengths beyond their fields make the block unusable like one of the
    // wrong size: later steps would read past SessionId or InnerUserData.
    if ((*user)->SessionIdLength > TLS_SESSION_ID_MAX || (*user)->InnerUserDataSize > INNER_USER_DATA_CAPACITY)
        return ERROR_NO_SUCH_USER;
    // Has to follow the copy, which would overwrite the terminators.
    TerminateUserDataTexts(*user);
    return 0;
}

void FreeUserData(UserData* user) { WipeAndFree(user, sizeof(UserData)); }

void FreeProfile(ProfileData* profile) { WipeAndFree(profile, sizeof(ProfileData)); }

// Frees the record alone. Whatever it points to must be released earlier, because the pointers are
// wiped with it.
void FreeSession(EapSession* session) { WipeAndFree(session, sizeof(EapSession)); }

// Accepts a null session or a partly built one. RasEapBegin opens no keys or provider, so only
// memory is released here. The code is returned unchanged so that callers can trace, clean up and
// return in one statement.
DWORD FailBegin(EapSession* session, DWORD code) {
    if (session != nullptr) {
        WipeAndFree(session->InnerConfig, sizeof(InnerEapConfig));
        FreeProfile(session->Profile);
        FreeUserData(session->User);
        FreeSession(session);
    }
    TraceFailure(TEXT("RasEapBegin Failed"), 1, code);
    return code;
}

}  // namespace

// The type is checked before the pointer, so a foreign type with a null pointer gives
// ERROR_NOT_SUPPORTED.
NBK_EXPORT DWORD APIENTRY RasEapGetInfo(DWORD dwEapTypeId, PPP_EAP_INFO* pEapInfo) {
    if (dwEapTypeId != EAP_TYPE_TTLS) {
        TraceFailure(TEXT("RasEapGetInfo Failed"), 1, ERROR_NOT_SUPPORTED);
        return ERROR_NOT_SUPPORTED;
    }
    if (pEapInfo == nullptr) {
        TraceFailure(TEXT("RasEapGetInfo Failed"), 1, ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    pEapInfo->dwSizeInBytes = sizeof(PPP_EAP_INFO);
    pEapInfo->dwEapTypeId = EAP_TYPE_TTLS;
    pEapInfo->RasEapInitialize = nullptr;
    pEapInfo->RasEapBegin = RasEapBegin;
    pEapInfo->RasEapEnd = RasEapEnd;
    pEapInfo->RasEapMakeMessage = RasEapMakeMessage;
    return 0;
}

DWORD APIENTRY RasEapBegin(VOID** ppWorkBuffer, PPP_EAP_INPUT* pPppEapInput) {
    if (ppWorkBuffer == nullptr || pPppEapInput == nullptr) return FailBegin(nullptr, ERROR_INVALID_PARAMETER);
    const PPP_EAP_INPUT* input = pPppEapInput;
    // This method only ever authenticates the device itself.
    if ((input->fFlags & RAS_EAP_FLAG_ROUTER) != 0 || input->fAuthenticator) return 0;

    *ppWorkBuffer = nullptr;
    // Zero filling matters beyond the start state: RasEapEnd tells by zero handles and null
    // pointers what was never created.
    EapSession* session = (EapSession*)LocalAlloc(LPTR, sizeof(EapSession));
    if (session == nullptr) return FailBegin(nullptr, ERROR_NOT_ENOUGH_MEMORY);

    static_assert(TTLS_START == 0, "a zero-filled session starts the exchange");
    session->ClientSequence = 0xFFFFFFFF;  // the first protected record then carries 0
    session->ImpersonationToken = input->hTokenImpersonateUser;
    session->OuterFlags = input->fFlags;
    session->OuterUserAttributes = input->pUserAttributes;
    session->OuterToken = input->hTokenImpersonateUser;

    // A user data block takes precedence: the identity and password of the input are read only
    // when pUserData is null.
    DWORD result = input->pUserData == nullptr ? UserDataFromCredentials(input, &session->User)
                                               : UserDataFromBlock(input, &session->User);
    if (result != 0) return FailBegin(session, result);
    UserData* user = session->User;

    ProfileNameFromConnectionData(input->pConnectionData, input->dwSizeOfConnectionData, session->ProfileName);

    session->Profile = (ProfileData*)LocalAlloc(LPTR, sizeof(ProfileData));
    if (session->Profile == nullptr) return FailBegin(session, ERROR_NOT_ENOUGH_MEMORY);
    LoadProfile(session->ProfileName, input->hTokenImpersonateUser, session->Profile);
    ProfileData* profile = session->Profile;

    // A master secret that will not be offered again has no use left; the
    // framework stores this block, so it does not keep it either.
    if (!(profile->AllowSessionResumption != 0 && user->LastResult == LAST_RESULT_SUCCESS)) {
        // Both conditions must hold to keep the session: with resumption allowed but another last
        // result, all three fields are still cleared.
        user->SessionIdLength = 0;
        WipeMemory(user->SessionId, sizeof(user->SessionId));
        WipeMemory(user->MasterSecret, sizeof(user->MasterSecret));
    }

    // Without prompting, the profile's password replaces the one from the user data, except in
    // machine authentication.
    if ((input->fFlags & RAS_EAP_FLAG_MACHINE_AUTH) == 0 && profile->PromptUser == 0) {
        int length = (int)BoundedTextLength(profile->UserPassword, TEXT_FIELD_CHARS - 1);
        // The whole field is cleared because CopyText writes only length + 1 characters: a
        // 5-character password over a 12-character one would leave the old characters 6 to 11 in
        // memory.
        WipeMemory(user->UserPassword, sizeof(user->UserPassword));
        CopyText(user->UserPassword, profile->UserPassword, length);
        // An empty profile password ends the attempt even if the user data carried one.
        if (length == 0) return FailBegin(session, ERROR_NO_SUCH_USER);
    }

    *ppWorkBuffer = session;
    return 0;
}

DWORD APIENTRY RasEapEnd(VOID* pWorkBuffer) {
    if (pWorkBuffer == nullptr) return 0;
    EapSession* session = (EapSession*)pWorkBuffer;

    // Keys go before their provider context, since releasing the context invalidates them.
    if (session->ServerWriteKey != 0) CryptDestroyKey(session->ServerWriteKey);
    if (session->ClientWriteKey != 0) CryptDestroyKey(session->ClientWriteKey);
    if (session->Provider != 0) CryptReleaseContext(session->Provider, 0);

    DWORD result = 0;
    // Must run before the profile is freed, which decides whether an inner method is hosted. Its
    // error is only remembered, so the remaining cleanup still happens.
    if (session->Profile != nullptr && ProfileUsesInnerEap(session->Profile)) result = StopInnerMethod(session);
    WipeAndFree(session->InnerConfig, sizeof(InnerEapConfig));

    FreeTunnelKeys(session->MppeAttributes);

    FreeUserData(session->User);
    FreeProfile(session->Profile);

    // The count is capped at the array's size, so a count of 12 would free the 10 entries and read
    // no further.
    DWORD kept = session->TranscriptCount < MAX_TRANSCRIPT_ENTRIES ? session->TranscriptCount : MAX_TRANSCRIPT_ENTRIES;
    for (DWORD i = 0; i < kept; ++i)
        if (session->Transcript[i] != nullptr) LocalFree(session->Transcript[i]);

    FreeSession(session);
    return result;
}

NBK_EXPORT DWORD APIENTRY RasEapFreeMemory(BYTE* pMemory) {
    // Blocks handed out may hold credentials; none leaves the module readable.
    if (pMemory != nullptr) WipeAndFree(pMemory, (DWORD)LocalSize(pMemory));
    return 0;
}
