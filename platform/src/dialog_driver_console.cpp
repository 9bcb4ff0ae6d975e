// The console driver: a person at a terminal fills any dialog. It shows the
// caption and the controls with their labels, asks for each control that
// takes input in turn (a password box does not echo; a list, combo box or
// tree takes the number or text of an item), then OK, Cancel, or a button or
// tab by its label. Control numbers show only in verbose mode; scripts may
// type them always.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dialog_driver_internal.h"
#include "kernel_internal.h"
#include "window_internal.h"
#include "platform/dialog_driver.h"

namespace {

struct Console {
    int Input;
    int Output;
    bool Numbers = false;  // control numbers are shown
    bool Ended = false;    // no more input

    void Write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(Output, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += (size_t)n;
        }
    }

    // Shows the prompt and reads one line, without its end; false at the end
    // of input. A hidden line is not echoed by a terminal: echo is off before
    // the prompt appears.
    bool Ask(const std::string& prompt, std::string* line, bool hidden = false) {
        line->clear();
        // Room up front, so a hidden line is never copied by a regrowth.
        if (hidden) line->reserve(1024);
        if (Ended) return false;
        termios saved;
        bool restore = false;
        if (hidden && isatty(Input) && tcgetattr(Input, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~(tcflag_t)ECHO;
            quiet.c_lflag |= ECHONL;
            restore = tcsetattr(Input, TCSANOW, &quiet) == 0;
        }
        Write(prompt);
        bool any = false;
        char c;
        while (true) {
            ssize_t n = read(Input, &c, 1);
            if (n <= 0) {
                Ended = !any;
                // The prompt's line ends, so what follows starts on a line of its own.
                if (Ended) Write("(end of input: cancelled)\n");
                break;
            }
            any = true;
            if (c == '\n') break;
            if (c != '\r') line->push_back(c);
        }
        if (restore) tcsetattr(Input, TCSANOW, &saved);
        return any;
    }
};

void Wipe(void* data, size_t size) {
    volatile unsigned char* bytes = (volatile unsigned char*)data;
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

std::string Utf8(const std::u16string& text) {
    return NbkWideToUtf8((LPCWSTR)text.c_str());
}

std::u16string Wide(const std::string& text) {
    return NbkUtf8ToWide(text);
}

std::string NameOf(HWND control) {
    std::u16string label = NbkControlLabel(control);
    if (label.empty()) label = NbkControlText(control);
    std::string name = Utf8(label);
    // Labels carry the resource compiler's accelerator marks and colons.
    std::string clean;
    for (char c : name)
        if (c != '&') clean.push_back(c);
    while (!clean.empty() && (clean.back() == ':' || clean.back() == ' ')) clean.pop_back();
    if (clean.empty() && NbkControlKind(control) == ControlKind::Tab) return "Tabs";
    return clean.empty() ? "control " + std::to_string(GetDlgCtrlID(control)) : clean;
}

// The dialog a nested one was opened from (a page stands for its dialog), so
// a person sees where they return on OK or Cancel; empty for a first one.
std::string OpenedFrom(HWND dialog) {
    std::shared_ptr<Window> record = NbkFindWindowRecord(dialog);
    HWND owner = record != nullptr ? record->Owner : nullptr;
    for (std::shared_ptr<Window> up = NbkFindWindowRecord(owner); up != nullptr && up->Parent != nullptr;
         up = NbkFindWindowRecord(owner))
        owner = up->Parent;
    if (owner == nullptr || !IsWindowVisible(owner)) return "";
    std::string caption = Utf8(NbkControlText(owner));
    return caption.empty() ? "" : "  (opened from " + caption + ")";
}

bool IsPassword(HWND control) {
    return (NbkControlStyle(control) & ES_PASSWORD) != 0;
}

bool Takes(HWND control) {
    if (!NbkControlUsable(control)) return false;
    switch (NbkControlKind(control)) {
    case ControlKind::Edit:
        return (NbkControlStyle(control) & ES_READONLY) == 0;
    case ControlKind::ComboBox:
    case ControlKind::ListBox:
    case ControlKind::Tree:
        return true;
    case ControlKind::Button:
        return NbkIsCheckBox(control) || NbkIsRadioButton(control);
    default:
        return false;
    }
}

bool Ended(HWND dialog) {
    std::shared_ptr<Window> window = NbkFindWindowRecord(dialog);
    if (window == nullptr) return true;
    std::lock_guard<std::recursive_mutex> guard(NbkWindowLock());
    return window->Ended;
}

void Show(Console& console, HWND dialog) {
    std::string text = "\n== " + Utf8(NbkControlText(dialog)) + " ==" + OpenedFrom(dialog) + "\n";
    for (HWND control : NbkDialogControls(dialog)) {
        if (!IsWindowVisible(control)) continue;
        std::string mark = IsWindowEnabled(control) ? "" : " (unavailable)";
        std::string id;
        if (console.Numbers) {
            char number[24];
            std::snprintf(number, sizeof(number), "[%d] ", GetDlgCtrlID(control));
            id = number;
        }
        switch (NbkControlKind(control)) {
        case ControlKind::Edit: {
            std::u16string value = NbkControlText(control);
            std::string shown = IsPassword(control) ? (value.empty() ? "" : "(set)") : Utf8(value);
            text += "  " + id + NameOf(control) + ": " + shown + mark + "\n";
            break;
        }
        case ControlKind::Button:
            if (NbkIsCheckBox(control) || NbkIsRadioButton(control)) {
                bool on = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
                std::string box = NbkIsCheckBox(control) ? (on ? "[x] " : "[ ] ") : (on ? "(*) " : "( ) ");
                text += "  " + id + box + NameOf(control) + mark + "\n";
            } else if (NbkIsPushButton(control)) {
                text += "  " + id + "<" + NameOf(control) + ">" + mark + "\n";
            }
            break;
        case ControlKind::ComboBox:
        case ControlKind::ListBox:
        case ControlKind::Tab:
        case ControlKind::Tree: {
            int current = -1;
            std::vector<std::u16string> items = NbkChoiceItems(control, &current);
            text += "  " + id + NameOf(control) + ":" + mark + "\n";
            for (size_t i = 0; i < items.size(); ++i)
                text += std::string("      ") + ((int)i == current ? "> " : "  ") + std::to_string(i + 1) + ". " +
                        Utf8(items[i]) + "\n";
            break;
        }
        case ControlKind::Static: {
            // Labels show with their controls; other text stands alone.
            bool isLabel = false;
            for (HWND other : NbkDialogControls(dialog))
                if (other != control && !NbkControlLabel(other).empty() && NbkControlLabel(other) == NbkControlText(control))
                    isLabel = true;
            std::string value = Utf8(NbkControlText(control));
            if (!isLabel && !value.empty()) text += "      " + value + mark + "\n";
            break;
        }
        default:
            break;
        }
    }
    text += std::string("  keys: Enter keeps a value, \".\" clears a box; then o = OK, c = Cancel, or ") +
            (console.Numbers ? "the number of a control or tab\n" : "the name of a button or tab\n");
    console.Write(text);
}

// An answer the driver does not understand is said so, and asked again.
void NotUnderstood(Console& console, const std::string& line, const char* expected) {
    console.Write("  '" + line + "' is not an answer here: " + expected + "\n");
}

// Asks for one control; returns false when the input has ended.
bool Ask(Console& console, HWND dialog, HWND control) {
    int id = GetDlgCtrlID(control);
    std::string line;
    switch (NbkControlKind(control)) {
    case ControlKind::Edit: {
        bool hidden = IsPassword(control);
        std::string current = hidden ? (NbkControlText(control).empty() ? "" : "set") : Utf8(NbkControlText(control));
        if (!console.Ask(NameOf(control) + (current.empty() ? "" : " [" + current + "]") +
                             (hidden ? " (not shown)" : "") + ": ",
                         &line, hidden))
            return false;
        std::u16string typed = line == "." ? std::u16string() : Wide(line);
        if (!line.empty()) NbkPersonTypes(dialog, id, typed);
        // A password typed here leaves no copy behind in freed memory.
        if (hidden) {
            Wipe(&line[0], line.size());
            Wipe(&typed[0], typed.size() * sizeof(char16_t));
        }
        return true;
    }
    case ControlKind::Button: {
        bool on = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
        if (NbkIsRadioButton(control) && on) return true;
        bool want = false, refuse = false;
        for (;;) {
            if (!console.Ask(NameOf(control) +
                                 (NbkIsRadioButton(control) ? " (y to choose)" : on ? " [y/n, now y]" : " [y/n, now n]") +
                                 ": ",
                             &line))
                return false;
            want = line == "y" || line == "Y" || line == "yes";
            refuse = line == "n" || line == "N" || line == "no";
            if (line.empty() || want || refuse) break;
            NotUnderstood(console, line, "y, n, or Enter to keep it");
        }
        if ((want && !on) || (refuse && on && NbkIsCheckBox(control))) NbkPersonClicks(dialog, id);
        return true;
    }
    case ControlKind::ComboBox:
    case ControlKind::ListBox:
    case ControlKind::Tree: {
        int current = -1;
        std::vector<std::u16string> items = NbkChoiceItems(control, &current);
        if (items.empty()) return true;
        for (;;) {
            if (!console.Ask(NameOf(control) + " (number or text" +
                                 (current >= 0 ? ", now " + Utf8(items[(size_t)current]) : "") + "): ",
                             &line))
                return false;
            if (line.empty()) return true;
            // A number is a position in the list shown; anything else an item's text.
            char* end = nullptr;
            long number = std::strtol(line.c_str(), &end, 10);
            PersonAction done = end != nullptr && *end == 0 && number >= 1 && (size_t)number <= items.size()
                                    ? NbkPersonSelectsAt(dialog, id, (int)number - 1)
                                    : NbkPersonSelects(dialog, id, Wide(line));
            if (done == PersonAction::Done) return true;
            console.Write("  no such item: '" + line + "'; give the number or text of an item shown, or Enter to keep it\n");
        }
    }
    default:
        return true;
    }
}

// What a final answer names: a control by its number, a push button by its
// label, or a tab by its name (labels ignore case, as shown on screen).
struct Pressed {
    HWND Control = nullptr;
    std::u16string Tab;  // the tab named, when a tab was
};

Pressed Find(HWND dialog, const std::string& line) {
    Pressed found;
    if (line.empty()) return found;
    char* end = nullptr;
    long id = std::strtol(line.c_str(), &end, 10);
    if (*end == 0) {
        found.Control = NbkFindDialogControl(dialog, (int)id);
        return found;
    }
    std::u16string typed = Wide(line);
    for (HWND control : NbkDialogControls(dialog)) {
        if (!IsWindowVisible(control)) continue;
        if (NbkIsPushButton(control) && NbkTextEqualsIgnoreCase(Wide(NameOf(control)), typed)) {
            found.Control = control;
            return found;
        }
        if (NbkControlKind(control) != ControlKind::Tab) continue;
        int current = -1;
        for (const std::u16string& tab : NbkChoiceItems(control, &current))
            if (NbkTextEqualsIgnoreCase(tab, typed)) {
                found.Control = control;
                found.Tab = tab;
                return found;
            }
    }
    return found;
}

}  // namespace

void NbkConsoleTurn(HWND dialog, int input, int output, bool showNumbers) {
    Console console{input, output, showNumbers};
    Show(console, dialog);
    // Each control is looked at when its turn comes: an answer may enable or
    // disable the ones after it.
    for (HWND control : NbkDialogControls(dialog)) {
        if (!IsWindow(control) || !Takes(control)) continue;
        if (!Ask(console, dialog, control)) {
            NbkCancelDialog(dialog);
            return;
        }
    }
    const std::string choices = showNumbers ? "the number of a button or tab" : "the name of a button or tab";
    for (;;) {
        std::string line;
        if (!console.Ask("o = OK, c = Cancel, or " + choices + ": ", &line)) {
            NbkCancelDialog(dialog);
            return;
        }
        if (line == "o" || line == "O" || line == "ok" || line == "OK") {
            NbkPersonCommands(dialog, IDOK);
            // The dialog's own rules may keep it open: say so before it shows again.
            if (!Ended(dialog))
                console.Write("  OK refused: " + Utf8(NbkControlText(dialog)) +
                              " does not accept these values (for example a required box left empty)\n");
            return;
        }
        if (line == "c" || line == "C" || line == "cancel") {
            NbkPersonCommands(dialog, IDCANCEL);
            return;
        }
        Pressed pressed = Find(dialog, line);
        if (pressed.Control == nullptr) {
            NotUnderstood(console, line, ("o, c, or " + choices + " shown").c_str());
            continue;
        }
        int id = GetDlgCtrlID(pressed.Control);
        if (!pressed.Tab.empty()) {
            if (NbkPersonSelects(dialog, id, pressed.Tab) == PersonAction::Done) return;
        } else if (NbkControlKind(pressed.Control) == ControlKind::Tab) {
            int current = -1;
            std::vector<std::u16string> tabs = NbkChoiceItems(pressed.Control, &current);
            long tab = 0;
            for (;;) {
                if (!console.Ask("Tab number or name: ", &line)) {
                    NbkCancelDialog(dialog);
                    return;
                }
                char* end = nullptr;
                tab = std::strtol(line.c_str(), &end, 10);
                if (!line.empty() && *end == 0 && tab >= 1 && (size_t)tab <= tabs.size()) break;
                tab = 0;
                for (size_t i = 0; i < tabs.size() && tab == 0; ++i)
                    if (NbkTextEqualsIgnoreCase(tabs[i], Wide(line))) tab = (long)i + 1;
                if (tab != 0) break;
                NotUnderstood(console, line, "the number or name of a tab shown");
            }
            if (NbkPersonSelects(dialog, id, tabs[(size_t)tab - 1]) == PersonAction::Done) return;
        } else if (NbkPersonClicks(dialog, id) == PersonAction::Done) {
            return;
        }
        console.Write("  that cannot be pressed now\n");
    }
}

void NbkConsoleShowText(const std::string& text, int output) {
    Console console{-1, output};
    console.Write(text);
}

int NbkConsoleMessageBox(const std::u16string& text, const std::u16string& caption, UINT type, int input,
                         int output) {
    Console console{input, output};
    struct Choice {
        const char* Key;
        const char* Name;
        int Answer;
    };
    static const Choice kChoices[] = {{"o", "OK", IDOK},       {"c", "Cancel", IDCANCEL}, {"y", "Yes", IDYES},
                                      {"n", "No", IDNO},       {"a", "Abort", IDABORT},   {"r", "Retry", IDRETRY},
                                      {"i", "Ignore", IDIGNORE}};
    std::string prompt;
    for (const Choice& choice : kChoices)
        if (NbkAnswerAllowed(type, choice.Answer)) prompt += std::string(prompt.empty() ? "" : ", ") + choice.Key + " = " + choice.Name;
    console.Write("\n== " + Utf8(caption) + " ==\n  " + Utf8(text) + "\n");
    while (true) {
        std::string line;
        if (!console.Ask(prompt + ": ", &line)) return NbkSafestAnswer(type);
        for (const Choice& choice : kChoices)
            if (!line.empty() && (char)std::tolower((unsigned char)line[0]) == choice.Key[0] &&
                NbkAnswerAllowed(type, choice.Answer))
                return choice.Answer;
    }
}
