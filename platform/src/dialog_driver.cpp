// Which driver answers modal dialogs and message boxes.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dialog_driver_internal.h"
#include "platform/dialog_driver.h"

namespace {

// Holds one process-wide choice of who answers dialogs and routes modal dialogs, message boxes and
// certificate views by it. The setters replace the whole choice under g_lock. The routing
// functions copy it under the lock and let go before they call a driver, so a driver whose action
// opens another dialog can come back through here without deadlock. A new choice therefore takes
// effect from the next turn, not within a running one.
enum class DriverKind { Cancelling, Scripted, Console };

struct DriverChoice {
    DriverKind Kind = DriverKind::Cancelling;
    int Input = 0;
    int Output = 1;
    bool Numbers = false;  // the console shows control numbers
};

std::mutex g_lock;

// Built on first use, so the environment is read once, and only the exact value "console" changes
// the default. The object is never deleted and stays valid during static destruction. Callers hold
// g_lock while they use the reference.
DriverChoice& Choice() {
    static DriverChoice* choice = [] {
        auto* made = new DriverChoice();
        const char* named = std::getenv("NBK_DIALOG_DRIVER");
        if (named != nullptr && std::strcmp(named, "console") == 0) made->Kind = DriverKind::Console;
        return made;
    }();
    return *choice;
}

DriverChoice Current() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Choice();
}

}  // namespace

NBK_PLATFORM_API void NbkUseCancellingDriver(void) {
    std::lock_guard<std::mutex> guard(g_lock);
    Choice() = DriverChoice{DriverKind::Cancelling, 0, 1};
}

NBK_PLATFORM_API void NbkUseConsoleDriverWith(int inputFd, int outputFd, BOOL showNumbers) {
    std::lock_guard<std::mutex> guard(g_lock);
    Choice() = DriverChoice{DriverKind::Console, inputFd, outputFd, showNumbers != FALSE};
}

NBK_PLATFORM_API void NbkUseConsoleDriver(int inputFd, int outputFd) {
    NbkUseConsoleDriverWith(inputFd, outputFd, FALSE);
}

void NbkStartScript();  // dialog_driver_scripted.cpp

NBK_PLATFORM_API void NbkUseScriptedDriver(void) {
    // Runs before the switch, so a change from another driver cannot route a turn to the script
    // ahead of its start.
    NbkStartScript();
    std::lock_guard<std::mutex> guard(g_lock);
    Choice() = DriverChoice{DriverKind::Scripted, 0, 1};
}

void NbkDriveModalDialog(HWND dialog) {
    DriverChoice choice = Current();
    switch (choice.Kind) {
    case DriverKind::Scripted:
        NbkScriptedTurn(dialog);
        break;
    case DriverKind::Console:
        NbkConsoleTurn(dialog, choice.Input, choice.Output, choice.Numbers);
        break;
    case DriverKind::Cancelling:
        NbkCancelDialog(dialog);
        break;
    }
}

NBK_PLATFORM_API void NbkDriveOneTurn(HWND dialog) {
    if (IsWindow(dialog)) NbkDriveModalDialog(dialog);
}

int NbkDriveMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) {
    DriverChoice choice = Current();
    switch (choice.Kind) {
    case DriverKind::Scripted:
        return NbkScriptedMessageBox(text, caption, type);
    case DriverKind::Console:
        return NbkConsoleMessageBox(text, caption, type, choice.Input, choice.Output);
    case DriverKind::Cancelling:
        break;
    }
    // The cancelling driver answers without showing anything, for example IDNO for a Yes/No box.
    return NbkSafestAnswer(type);
}

void NbkDriveCertificateView(const std::string& text) {
    DriverChoice choice = Current();
    if (choice.Kind == DriverKind::Console) NbkConsoleShowText(text, choice.Output);
}
