/*
 * Runs the configuration dialog on a private copy of the connection data, never on the framework's
 * own block. The copy is filled from the input or with the default profile name, edited by the
 * dialog, then handed to the caller or freed on cancel.
 */
#include "method/config_ui.h"

#include "base/byte_reader.h"
#include "method/eap_session.h"
#include "method/trace.h"
#include "method/user_data.h"
#include "profile/profile_store.h"
#include "resources/resource.h"
#include "ui/dialog_host.h"
#include "ui/profile_manager.h"

namespace {

// Returns the code it traces, so a failure can be logged and returned in one statement.
DWORD FailConfigUi(DWORD code) {
    TraceFailure(TEXT("RasEapInvokeConfigUI Failed"), 1, code);
    return code;
}

}  // namespace

NBK_EXPORT DWORD APIENTRY RasEapInvokeConfigUI(DWORD dwEapTypeId, HWND hwndParent, DWORD dwFlags,
                                               BYTE* pConnectionDataIn, DWORD dwSizeOfConnectionDataIn,
                                               BYTE** ppConnectionDataOut, DWORD* pdwSizeOfConnectionDataOut) {
    // Outputs are cleared before anything can fail, the type check included.
    if (ppConnectionDataOut != nullptr) *ppConnectionDataOut = nullptr;
    if (pdwSizeOfConnectionDataOut != nullptr) *pdwSizeOfConnectionDataOut = 0;
    if (dwEapTypeId != EAP_TYPE_TTLS) return FailConfigUi(ERROR_NOT_SUPPORTED);
    if (ppConnectionDataOut == nullptr || pdwSizeOfConnectionDataOut == nullptr)
        return FailConfigUi(ERROR_INVALID_PARAMETER);

    auto* block = (ConnectionData*)LocalAlloc(LPTR, sizeof(ConnectionData));
    if (block == nullptr) return FailConfigUi(ERROR_NOT_ENOUGH_MEMORY);
    ByteReader reader = MakeByteReader(pConnectionDataIn, dwSizeOfConnectionDataIn);
    // On a missing block or one of another size the copy is not tried, and the zeroed block gets
    // just the default name.
    if (pConnectionDataIn == nullptr || dwSizeOfConnectionDataIn != sizeof(ConnectionData) ||
        !CopyBytes(&reader, sizeof(ConnectionData), (BYTE*)block)) {
        lstrcpyW(block->ProfileName, DEFAULT_PROFILE_NAME);
    }
    // The name is read as text by the dialog; a block from outside may lack
    // its terminator.
    block->ProfileName[TEXT_FIELD_CHARS - 1] = 0;

    // Zero means cancelled: the outputs are still null and 0, so the block must be freed here.
    if (OpenModalDialog(IDD_CONFIG, hwndParent, ConfigDlgProc, block) == 0) {
        LocalFree(block);
        return ERROR_CANCELLED;
    }
    *ppConnectionDataOut = (BYTE*)block;
    *pdwSizeOfConnectionDataOut = sizeof(ConnectionData);
    return 0;
}
