#include "method/inner_host.h"

#include "base/secret_memory.h"
#include "profile/profile_store.h"

namespace {

// Clears pointers only and frees nothing, so the library has to be unloaded first.
// StartInnerMethod opens with this call, so a method still running must be stopped before another
// start.
void ForgetInnerModule(EapSession* session) {
    session->InnerModule = nullptr;
    session->InnerInitialize = nullptr;
    session->InnerBegin = nullptr;
    session->InnerEnd = nullptr;
    session->InnerMakeMessage = nullptr;
    session->InnerWorkBuffer = nullptr;
}

// Undoes a start that failed part-way.
DWORD AbandonStart(EapSession* session, DWORD code) {
    // A start can fail before the library is loaded. InnerModule is then null, because
    // StartInnerMethod cleared it first.
    if (session->InnerModule != nullptr) FreeLibrary(session->InnerModule);
    ForgetInnerModule(session);
    WipeAndFree(session->InnerConfig, sizeof(InnerEapConfig));
    session->InnerConfig = nullptr;
    // The input took its connection data from the configuration just freed, so it must not outlive
    // it.
    session->InnerInput = PPP_EAP_INPUT{};
    return code;
}

void BuildInnerInput(EapSession* session) {
    InnerEapConfig* config = session->InnerConfig;
    UserData* user = session->User;
    bool passPassword = config->InvokePasswordDialog == 1;

    PPP_EAP_INPUT* input = &session->InnerInput;
    *input = PPP_EAP_INPUT{};
    input->dwSizeInBytes = sizeof(PPP_EAP_INPUT);
    input->fFlags = session->OuterFlags | (passPassword ? RAS_EAP_FLAG_LOGON : 0);
    input->fAuthenticator = FALSE;
    input->pwszIdentity = user->InnerIdentity;
    input->pwszPassword = passPassword ? user->UserPassword : nullptr;
    input->bInitialId = 0;
    input->pUserAttributes = session->OuterUserAttributes;
    input->hTokenImpersonateUser = session->OuterToken;
    input->pConnectionData = config->ConfigData;
    input->dwSizeOfConnectionData = config->ConfigDataSize;
    input->pUserData = user->InnerUserData;
    input->dwSizeOfUserData = user->InnerUserDataSize;
    input->hReserved = nullptr;
}

}  // namespace

bool ProfileUsesInnerEap(const ProfileData* profile) {
    return TextFieldEquals(profile->InnerMethod, TEXT("EAP"));
}

bool InnerMethodStarted(const EapSession* session) { return session->InnerModule != nullptr; }

DWORD StartInnerMethod(EapSession* session) {
    ForgetInnerModule(session);
    session->InnerConfig = (InnerEapConfig*)LocalAlloc(LPTR, sizeof(InnerEapConfig));
    if (session->InnerConfig == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

    DWORD result = ReadInnerEapConfig(session->Profile->InnerEapType, session->ProfileName, session->InnerConfig);
    if (result != 0) return AbandonStart(session, result);

    session->InnerModule = LoadLibraryW(session->InnerConfig->Path);
    if (session->InnerModule == nullptr) return AbandonStart(session, ERROR_DLL_INIT_FAILED);

    // Through void(*)(void): the one cast between function types that GCC
    // accepts without a warning.
    RasEapGetInfoFn getInfo =
        (RasEapGetInfoFn)(void (*)(void))GetProcAddressW(session->InnerModule, TEXT("RasEapGetInfo"));
    if (getInfo == nullptr) return AbandonStart(session, ERROR_DLL_INIT_FAILED);

    PPP_EAP_INFO info = {};
    info.dwSizeInBytes = sizeof(PPP_EAP_INFO);
    result = getInfo(session->InnerConfig->EapType, &info);
    if (result != 0) return AbandonStart(session, result);
    // A method that reports success but leaves out an operation it must have
    // cannot be driven; calling through a null entry would crash the host.
    if (info.RasEapBegin == nullptr || info.RasEapEnd == nullptr || info.RasEapMakeMessage == nullptr)
        return AbandonStart(session, ERROR_DLL_INIT_FAILED);

    session->InnerInitialize = info.RasEapInitialize;
    session->InnerBegin = info.RasEapBegin;
    session->InnerEnd = info.RasEapEnd;
    session->InnerMakeMessage = info.RasEapMakeMessage;

    if (session->InnerInitialize != nullptr) {
        result = session->InnerInitialize(TRUE);
        if (result != 0) return AbandonStart(session, result);
    }

    BuildInnerInput(session);

    result = session->InnerBegin(&session->InnerWorkBuffer, &session->InnerInput);
    if (result != 0) {
        // Initialised, so deinitialised before the unload, as every stop does.
        if (session->InnerInitialize != nullptr) session->InnerInitialize(FALSE);
        return AbandonStart(session, result);
    }

    session->InnerState = INNER_START;
    return 0;
}

DWORD StopInnerMethod(EapSession* session) {
    // Returns 0 when nothing is hosted, so a second stop after a successful one does nothing.
    if (session->InnerModule == nullptr || session->InnerEnd == nullptr) return 0;
    DWORD result = session->InnerEnd(session->InnerWorkBuffer);
    if (result != 0) return result;  // the method may still own state: keep its module
    if (session->InnerInitialize != nullptr) session->InnerInitialize(FALSE);
    FreeLibrary(session->InnerModule);
    ForgetInnerModule(session);
    return 0;
}
