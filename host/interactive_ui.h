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
    SERVER_DECISION_ACCEPT,          // answer "ERROR_OK" without showing anything
    SERVER_DECISION_REFUSE,          // answer "ERROR_CANCELLED"
};

// The answer for the next RasEapMakeMessage, taken from the module's block
// (freed with its RasEapFreeMemory) or made from `decision`. 0, or the
// module's failure code (ERROR_PROC_NOT_FOUND when it has no such export)
// with words for it in *detail.
DWORD AnswerInteractiveUI(const MethodModule& module, ServerDecision decision, const PPP_EAP_OUTPUT& request,
                          std::vector<uint8_t>* answer, std::string* detail);
