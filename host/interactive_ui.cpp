#include "host/interactive_ui.h"

#include <openssl/crypto.h>

#include "platform/dialog_driver.h"
#include "platform/reg_file.h"
#include "resources/resource.h"

namespace {

const char16_t ANSWER_ACCEPT[] = u"ERROR_OK";
const char16_t ANSWER_REFUSE[] = u"ERROR_CANCELLED";
// No block of the module is larger; a size beyond it is not believed.
constexpr DWORD MAX_ANSWER_SIZE = 65536;

// Copies the text with its terminating null: "ERROR_OK" has 8 characters, so 9 times 2 gives 18
// bytes.
void WideAnswer(const char16_t* text, std::vector<uint8_t>* answer) {
    size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(text);
    answer->assign(raw, raw + bytes);
}

}  // namespace

DWORD AnswerInteractiveUI(const MethodModule& module, ServerDecision decision, const PPP_EAP_OUTPUT& request,
                          std::vector<uint8_t>* answer, std::string* detail, bool* acceptUnavailable) {
    answer->clear();
    detail->clear();
    *acceptUnavailable = false;
    if (decision == SERVER_DECISION_REFUSE) {
        WideAnswer(ANSWER_REFUSE, answer);
        return 0;
    }
    // What the scripted installs wrote is kept only when they let Accept
    // through: a server that stays refused leaves no CA of its own behind.
    bool installsUndoable = false;
    if (decision == SERVER_DECISION_ACCEPT) {
        installsUndoable = NbkRegBeginTransaction() == ERROR_SUCCESS;
        // A disabled Accept cannot be clicked: the script then runs out and
        // the dialog is cancelled, as it is for a person who gives up.
        NbkUseScriptedDriver();
        NbkScriptClick(IDC_INSTALL_CHAIN);
        NbkScriptAnswer(IDOK);
        NbkScriptClick(IDC_ACCEPT_SERVER);
    }
    if (module.InvokeInteractiveUI == nullptr) {
        if (installsUndoable) NbkRegEndTransaction(FALSE);
        NbkUseCancellingDriver();
        *detail = "the module asked for interactive UI it does not export";
        return ERROR_PROC_NOT_FOUND;
    }
    // The module gets a copy of the context it handed out, as from the
    // framework's own process; the copy holds session secrets.
    std::vector<uint8_t> context;
    if (request.pUIContextData != nullptr && request.dwSizeOfUIContextData > 0 &&
        request.dwSizeOfUIContextData <= MAX_ANSWER_SIZE)
        context.assign(request.pUIContextData, request.pUIContextData + request.dwSizeOfUIContextData);
    BYTE* data = nullptr;
    DWORD size = 0;
    DWORD result = module.InvokeInteractiveUI(module.EapType, nullptr, context.empty() ? nullptr : context.data(),
                                              (DWORD)context.size(), &data, &size);
    if (!context.empty()) OPENSSL_cleanse(context.data(), context.size());
    if (result == 0 && data != nullptr && size > 0 && size <= MAX_ANSWER_SIZE) answer->assign(data, data + size);
    if (data != nullptr) module.FreeMemory(data);
    if (result != 0) *detail = "RasEapInvokeInteractiveUI failed";
    if (decision == SERVER_DECISION_ACCEPT) {
        NbkUseCancellingDriver();
        std::vector<uint8_t> accepted;
        WideAnswer(ANSWER_ACCEPT, &accepted);
        *acceptUnavailable = result == 0 && *answer != accepted;
        if (installsUndoable) {
            DWORD ended = NbkRegEndTransaction(result == 0 && !*acceptUnavailable ? TRUE : FALSE);
            if (ended != ERROR_SUCCESS && result == 0 && !*acceptUnavailable) {
                // The pin did not reach the store: not accepted after all.
                WideAnswer(ANSWER_REFUSE, answer);
                *detail = "the accepted server's certificates could not be kept";
                result = ended;
            }
        }
    }
    return result;
}
