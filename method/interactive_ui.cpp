/*
 * Runs the dialog that an authentication is waiting for and returns the answer as a block of
 * bytes. The exported entry point copies the context it is given, then chooses by UiRequest
 * between the question about the server and the inner method's own dialog. Both branches load the
 * profile afresh by the name in the context and give their answer through HandOut.
 * RasEapMakeMessage later receives that answer in its input.
 */
#include "method/interactive_ui.h"

#include "base/secret_memory.h"
#include "method/eap_session.h"
#include "method/trace.h"
#include "profile/profile_store.h"
#include "ui/unknown_server_dialog.h"

namespace {

typedef DWORD(APIENTRY* InnerInvokeInteractiveUiFn)(DWORD dwEapTypeId, HWND hwndParent, BYTE* pUIContextData,
                                                    DWORD dwSizeOfUIContextData, BYTE** ppDataFromInteractiveUI,
                                                    DWORD* pdwSizeOfDataFromInteractiveUI);
typedef DWORD(APIENTRY* InnerFreeMemoryFn)(BYTE* pMemory);

// Gives the code back unchanged, so that a caller can trace and return in one statement.
DWORD Fail(DWORD code) {
    TraceFailure(TEXT("RasEapInvokeInteractiveUI Failed"), 1, code);
    return code;
}

// The context as a record of this call: aligned, of its full size, its texts
// terminated and its counts within their fields. It holds the session's TLS
// secrets, so it is wiped when the call ends.
EapSession* CopyContext(const BYTE* data, DWORD size) {
    // A longer block is accepted, but only its first sizeof(EapSession) bytes are copied.
    if (size < sizeof(EapSession)) return nullptr;
    auto* copy = (EapSession*)LocalAlloc(LPTR, sizeof(EapSession));
    if (copy == nullptr) return nullptr;
    for (DWORD i = 0; i < sizeof(EapSession); ++i) ((BYTE*)copy)[i] = data[i];
    // LoadProfile gets this name as text, so it must end within its field whatever the context
    // held.
    copy->ProfileName[TEXT_FIELD_CHARS - 1] = 0;
    // These addresses belong to the record the context was made from and may mean nothing in this
    // process. AskAboutServer puts a profile of its own in place while its dialog is open.
    copy->User = nullptr;
    copy->Profile = nullptr;
    copy->InnerConfig = nullptr;
    copy->MppeAttributes = nullptr;
    return copy;
}

// Sets the outputs only once the copy exists, so a failed allocation leaves them null and 0 as the
// entry point set them. The size is in bytes.
DWORD HandOut(const BYTE* data, DWORD size, BYTE** out, DWORD* outSize) {
    BYTE* block = (BYTE*)LocalAlloc(LPTR, size);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    for (DWORD i = 0; i < size; ++i) block[i] = data[i];
    *out = block;
    *outSize = size;
    return 0;
}

// A refusal is also a successful call: it returns 0 with a different text. StepUserDecision
// compares size and bytes, terminator included, so "ERROR_OK" must go out as 9 characters, 18
// bytes with a 2-byte WCHAR.
DWORD AskAboutServer(EapSession* context, HWND hwndParent, BYTE** out, DWORD* outSize) {
    static const WCHAR kAccepted[] = TEXT("ERROR_OK");
    static const WCHAR kCancelled[] = TEXT("ERROR_CANCELLED");
    auto* profile = (ProfileData*)LocalAlloc(LPTR, sizeof(ProfileData));
    if (profile == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    LoadProfile(context->ProfileName, nullptr, profile);
    context->Profile = profile;
    INT_PTR accepted = OpenUnknownServerDialog(hwndParent, context);
    // The context must not keep a pointer to the profile that the next line frees.
    context->Profile = nullptr;
    WipeAndFree(profile, sizeof(ProfileData));
    return accepted != 0 ? HandOut((const BYTE*)kAccepted, sizeof(kAccepted), out, outSize)
                         : HandOut((const BYTE*)kCancelled, sizeof(kCancelled), out, outSize);
}

// The inner method's answer, copied into a block of ours so that the
// framework frees it with our RasEapFreeMemory.
DWORD AskInnerMethod(HMODULE module, const InnerEapConfig* config, const EapSession* context, HWND hwndParent,
                     BYTE** out, DWORD* outSize) {
    auto invoke = (InnerInvokeInteractiveUiFn)(void (*)(void))GetProcAddressW(module, TEXT("RasEapInvokeInteractiveUI"));
    if (invoke == nullptr) return ERROR_DLL_INIT_FAILED;
    // The inner context is the inner method's own copy; hand it its own copy too.
    BYTE innerContext[INNER_UI_CONTEXT_CAPACITY] = {};
    // Relies on PassToInnerMethod having checked the size against INNER_UI_CONTEXT_CAPACITY;
    // without that check this loop could write past the array.
    for (DWORD i = 0; i < context->InnerUiContextSize; ++i) innerContext[i] = context->InnerUiContext[i];
    BYTE* data = nullptr;
    DWORD size = 0;
    DWORD result = invoke(config->EapType, hwndParent, innerContext, context->InnerUiContextSize, &data, &size);
    auto release = (InnerFreeMemoryFn)(void (*)(void))GetProcAddressW(module, TEXT("RasEapFreeMemory"));
    // Without RasEapFreeMemory the method's block could not be given back, so a success is turned
    // into a failure, even when no data came with it.
    if (result == 0 && release == nullptr) result = ERROR_DLL_INIT_FAILED;
    // A success without data keeps result 0 and leaves the caller's outputs null and 0. The copy
    // has to be made before the release below.
    if (result == 0 && data != nullptr && size != 0) result = HandOut(data, size, out, outSize);
    // What the inner method handed out is its to free, even after its failure.
    if (data != nullptr && release != nullptr) release(data);
    // A plain clearing of a local about to go out of scope could be dropped by the compiler.
    WipeMemory(innerContext, sizeof(innerContext));
    return result;
}

DWORD PassToInnerMethod(const EapSession* context, HWND hwndParent, BYTE** out, DWORD* outSize) {
    // A size past the field would hand the inner method bytes that are not its own.
    if (context->InnerUiContextSize > INNER_UI_CONTEXT_CAPACITY) return ERROR_CANCELLED;
    auto* profile = (ProfileData*)LocalAlloc(LPTR, sizeof(ProfileData));
    auto* config = (InnerEapConfig*)LocalAlloc(LPTR, sizeof(InnerEapConfig));
    // Both allocations are tried before either is checked. One may have succeeded alone, and the
    // shared cleanup at the end covers that because WipeAndFree accepts null.
    DWORD result = profile != nullptr && config != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    if (result == 0) {
        LoadProfile(context->ProfileName, nullptr, profile);
        result = ReadInnerEapConfig(profile->InnerEapType, context->ProfileName, config);
    }
    if (result == 0) {
        // The dialog is loaded from InteractiveUIPath, not from the Path that StartInnerMethod
        // uses, so the two may be different libraries.
        HMODULE module = LoadLibraryW(config->InteractiveUIPath);
        if (module == nullptr) {
            result = ERROR_DLL_INIT_FAILED;
        } else {
            result = AskInnerMethod(module, config, context, hwndParent, out, outSize);
            // The answer is already in a block of ours by now, so nothing handed out depends on
            // the unloaded library.
            FreeLibrary(module);
        }
    }
    WipeAndFree(config, sizeof(InnerEapConfig));
    WipeAndFree(profile, sizeof(ProfileData));
    return result;
}

}  // namespace

NBK_EXPORT DWORD APIENTRY RasEapInvokeInteractiveUI(DWORD dwEapTypeId, HWND hwndParent, BYTE* pUIContextData,
                                                    DWORD dwSizeOfUIContextData, BYTE** ppDataFromInteractiveUI,
                                                    DWORD* pdwSizeOfDataFromInteractiveUI) {
    // Cleared before any check, so that each failure below leaves no stale pointer or size with
    // the caller.
    if (ppDataFromInteractiveUI != nullptr) *ppDataFromInteractiveUI = nullptr;
    if (pdwSizeOfDataFromInteractiveUI != nullptr) *pdwSizeOfDataFromInteractiveUI = 0;
    if (dwEapTypeId != EAP_TYPE_TTLS) return Fail(ERROR_NOT_SUPPORTED);
    if (ppDataFromInteractiveUI == nullptr || pdwSizeOfDataFromInteractiveUI == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (pUIContextData == nullptr) return Fail(ERROR_CANCELLED);
    // A context shorter than the session record cannot be read as one.
    EapSession* context = CopyContext(pUIContextData, dwSizeOfUIContextData);
    // CopyContext returns null for two reasons, and the size tells them apart: a short context
    // counts as cancelled, a full one means that memory ran out.
    if (context == nullptr)
        return Fail(dwSizeOfUIContextData < sizeof(EapSession) ? ERROR_CANCELLED : ERROR_NOT_ENOUGH_MEMORY);

    // Stays in force when UiRequest is neither of the two known requests.
    DWORD result = ERROR_CANCELLED;
    switch (context->UiRequest) {
    case UI_REQUEST_SERVER:
        result = AskAboutServer(context, hwndParent, ppDataFromInteractiveUI, pdwSizeOfDataFromInteractiveUI);
        break;
    case UI_REQUEST_INNER:
        result = PassToInnerMethod(context, hwndParent, ppDataFromInteractiveUI, pdwSizeOfDataFromInteractiveUI);
        break;
    default:
        break;
    }
    WipeAndFree(context, sizeof(EapSession));
    return result != 0 ? Fail(result) : 0;
}
