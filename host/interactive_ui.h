// The framework's side of interactive UI: when RasEapMakeMessage asks for
// it, the module's own RasEapInvokeInteractiveUI shows its dialog (answered
// by the configured dialog driver, the console at a terminal), or a server
// decision given beforehand answers without one.
#pragma once

#include <string>
#include <vector>

#include "host/method_module.h"

enum ServerDecision {
    SERVER_DECISION_ASK_MODULE = 0,  // RasEapInvokeInteractiveUI (its dialog, answered by the driver)
    SERVER_DECISION_ACCEPT,          // the module's dialog, driven as a person would: Install all, then Accept
    SERVER_DECISION_REFUSE,          // answer "ERROR_CANCELLED"
};

// The answer for the next RasEapMakeMessage, taken from the module's block
// (freed with its RasEapFreeMemory) or made from `decision`. 0, or the
// module's failure code (ERROR_PROC_NOT_FOUND when it has no such export)
// with words for it in *detail. With SERVER_DECISION_ACCEPT the dialog
// installs the whole chain and accepts only when its Accept button then is
// available, as the dialog's rule says; *acceptUnavailable tells when it was
// not (the answer then refuses).
DWORD AnswerInteractiveUI(const MethodModule& module, ServerDecision decision, const PPP_EAP_OUTPUT& request,
                          std::vector<uint8_t>* answer, std::string* detail, bool* acceptUnavailable);
