// The scripted driver: a queue of steps a test wrote, one run per turn of the
// innermost modal loop, and a list of what went wrong.
#include <deque>
#include <mutex>
#include <string>

#include "dialog_driver_internal.h"
#include "kernel_internal.h"
#include "platform/dialog_driver.h"

namespace {

// Plays a test's prepared steps against open dialogs in the order they were queued. The exported
// functions append steps to one queue; a call of NbkScriptedTurn takes one off the front and
// carries it out as a person's action, while NbkScriptedMessageBox takes the front one if it is an
// Answer. What does not go as scripted becomes a line of text in a second list, which the test can
// read back. One mutex guards both lists, and NbkStartScript empties both for a new script.
enum class StepKind { Type, Click, Select, Command, Answer, Inspect };

struct Step {
    StepKind Kind;
    // A control for Type, Click and Select, a command for Command, a message box button for
    // Answer; Inspect leaves it 0.
    int Id = 0;
    std::u16string Text;
    NbkInspectFn Inspect = nullptr;
    void* Context = nullptr;
};

std::mutex g_lock;

// Hold g_lock while using the returned reference. The queue is allocated once and not freed, so it
// stays usable while other statics are destroyed at exit.
std::deque<Step>& Steps() {
    static auto* steps = new std::deque<Step>();
    return *steps;
}

std::vector<std::string>& Errors() {
    static auto* errors = new std::vector<std::string>();
    return *errors;
}

void Queue(Step step) {
    std::lock_guard<std::mutex> guard(g_lock);
    Steps().push_back(std::move(step));
}

// Takes the front step, or returns false and leaves *step alone when none is left. The lock is
// released before the step runs, so an Inspect callback can queue more steps without deadlock.
bool Next(Step* step) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Steps().empty()) return false;
    *step = Steps().front();
    Steps().pop_front();
    return true;
}

void Fail(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_lock);
    Errors().push_back(text);
}

std::string Utf8(const std::u16string& text) {
    return NbkWideToUtf8((LPCWSTR)text.c_str());
}

std::string Describe(const Step& step) {
    switch (step.Kind) {
    case StepKind::Type: return "type into " + std::to_string(step.Id);
    case StepKind::Click: return "click " + std::to_string(step.Id);
    case StepKind::Select: return "select \"" + Utf8(step.Text) + "\" in " + std::to_string(step.Id);
    case StepKind::Command: return "command " + std::to_string(step.Id);
    case StepKind::Answer: return "answer " + std::to_string(step.Id);
    case StepKind::Inspect: return "inspect";
    }
    return "?";
}

}  // namespace

void NbkStartScript() {
    std::lock_guard<std::mutex> guard(g_lock);
    Steps().clear();
    Errors().clear();
}

void NbkScriptedTurn(HWND dialog) {
    std::string caption = "dialog \"" + Utf8(NbkControlText(dialog)) + "\"";
    Step step;
    if (!Next(&step)) {
        Fail("script exhausted while " + caption + " is open; cancelled");
        // With no step left to close it, the dialog would keep its modal loop turning, so it is
        // cancelled here.
        NbkCancelDialog(dialog);
        return;
    }
    PersonAction result = PersonAction::Done;
    switch (step.Kind) {
    case StepKind::Type:
        result = NbkPersonTypes(dialog, step.Id, step.Text);
        break;
    case StepKind::Click:
        result = NbkPersonClicks(dialog, step.Id);
        break;
    case StepKind::Select:
        result = NbkPersonSelects(dialog, step.Id, step.Text);
        break;
    case StepKind::Command:
        NbkPersonCommands(dialog, step.Id);
        break;
    case StepKind::Answer:
        // The step is used up, and result stays Done so that this is the one error recorded for
        // it.
        Fail(Describe(step) + ": no message box is open, " + caption + " is");
        break;
    case StepKind::Inspect:
        step.Inspect(dialog, step.Context);
        break;
    }
    if (result != PersonAction::Done) Fail(Describe(step) + " in " + caption + ": " + NbkPersonActionText(result));
}

int NbkScriptedMessageBox(const std::u16string& text, const std::u16string& caption, UINT type) {
    std::string box = "message box \"" + Utf8(caption) + "\": \"" + Utf8(text) + "\"";
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // A step of another kind stays queued for a later dialog turn. The error is pushed
        // directly because Fail would lock g_lock a second time.
        if (Steps().empty() || Steps().front().Kind != StepKind::Answer) {
            Errors().push_back("unexpected " + box);
            return NbkSafestAnswer(type);
        }
    }
    Step step;
    Next(&step);
    // Here the Answer is already consumed, even if the box has no such button.
    if (!NbkAnswerAllowed(type, step.Id)) {
        Fail(Describe(step) + " is not a button of " + box);
        return NbkSafestAnswer(type);
    }
    return step.Id;
}

NBK_PLATFORM_API void NbkScriptType(int controlId, LPCWSTR text) {
    Queue({StepKind::Type, controlId, NbkWideOrEmpty(text)});
}

NBK_PLATFORM_API void NbkScriptClick(int controlId) {
    Queue({StepKind::Click, controlId, {}});
}

NBK_PLATFORM_API void NbkScriptSelect(int controlId, LPCWSTR itemText) {
    Queue({StepKind::Select, controlId, NbkWideOrEmpty(itemText)});
}

NBK_PLATFORM_API void NbkScriptCommand(int commandId) {
    Queue({StepKind::Command, commandId, {}});
}

NBK_PLATFORM_API void NbkScriptAnswer(int buttonId) {
    Queue({StepKind::Answer, buttonId, {}});
}

NBK_PLATFORM_API void NbkScriptInspect(NbkInspectFn inspect, void* context) {
    if (inspect == nullptr) return;
    Queue({StepKind::Inspect, 0, {}, inspect, context});
}

NBK_PLATFORM_API DWORD NbkScriptPending(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return (DWORD)Steps().size();
}

NBK_PLATFORM_API DWORD NbkScriptErrorCount(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    return (DWORD)Errors().size();
}

NBK_PLATFORM_API BOOL NbkScriptError(DWORD index, char* text, size_t size) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (index >= Errors().size() || text == nullptr || size == 0) return FALSE;
    const std::string& error = Errors()[index];
    // Leaves room for the terminator: with size 5, a 9-byte error gives n = 4 and the zero goes to
    // text[4].
    size_t n = error.size() < size - 1 ? error.size() : size - 1;
    error.copy(text, n);
    text[n] = 0;
    return TRUE;
}
