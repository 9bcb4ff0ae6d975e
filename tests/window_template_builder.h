// Dialog templates built in memory, in the layout the resource compiler
// writes, for tests of the window layer that need controls of their own.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

// Template returns a pointer into words_, so it is valid only until the next Template call or the
// end of the builder. No font fields are written, so the style must not contain DS_SETFONT.
class TemplateBuilder {
public:
    explicit TemplateBuilder(const std::u16string& caption, DWORD style = WS_POPUP | WS_CAPTION | WS_VISIBLE)
        : caption_(caption), style_(style) {}

    TemplateBuilder& Add(const std::u16string& className, const std::u16string& text, int id, DWORD style) {
        items_.push_back({className, text, id, (DWORD)(style | WS_CHILD)});
        return *this;
    }

    const DLGTEMPLATE* Template() {
        bytes_.clear();
        Dword(style_);
        Dword(0);
        Word((WORD)items_.size());
        for (int i = 0; i < 4; ++i) Word(10);
        Word(0);  // no menu
        Word(0);  // the dialog class
        Text(caption_);
        // Each item must begin on a DWORD boundary, counted from the start of the template. With
        // the caption "Container" the header takes 22 + 20 = 42 bytes, and two zero bytes bring
        // the first item to 44.
        for (const Item& item : items_) {
            while (bytes_.size() % 4 != 0) bytes_.push_back(0);
            Dword(item.Style);
            Dword(0);
            for (int i = 0; i < 4; ++i) Word(10);
            Word((WORD)item.Id);
            Text(item.ClassName);
            Text(item.Text);
            // A zero size: no creation data follows the control.
            Word(0);
        }
        // Rounded up to whole DWORDs, so 46 bytes take 12 of them.
        words_.assign((bytes_.size() + 3) / 4, 0);
        std::memcpy(words_.data(), bytes_.data(), bytes_.size());
        return (const DLGTEMPLATE*)words_.data();
    }

private:
    struct Item {
        std::u16string ClassName;
        std::u16string Text;
        int Id;
        DWORD Style;
    };
    void Word(WORD value) {
        bytes_.push_back((BYTE)(value & 0xFF));
        bytes_.push_back((BYTE)(value >> 8));
    }
    void Dword(DWORD value) {
        Word((WORD)(value & 0xFFFF));
        Word((WORD)(value >> 16));
    }
    void Text(const std::u16string& text) {
        for (char16_t c : text) Word((WORD)c);
        Word(0);
    }
    std::u16string caption_;
    DWORD style_;
    std::vector<Item> items_;
    std::vector<BYTE> bytes_;
    std::vector<DWORD> words_;  // keeps the template DWORD-aligned
};
