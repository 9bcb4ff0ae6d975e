// Dialog templates in the binary layout the resource compiler writes: the
// plain DLGTEMPLATE form and the extended form (DIALOGEX).
#include <cstring>

#include "window_internal.h"

namespace {

// A bounded cursor over the template bytes.
struct Cursor {
    const BYTE* Data;
    size_t Limit;
    size_t At;
    bool Failed;

    // At stays at or below Limit, so Limit - At cannot wrap. With Limit 10 and At 8, Need(4) fails
    // since 4 > 2. Failed stays set, and later reads give 0 without moving, so callers can check
    // once at the end.
    bool Need(size_t n) {
        if (Failed || n > Limit - At) Failed = true;
        return !Failed;
    }
    WORD Word() {
        if (!Need(2)) return 0;
        WORD v;
        // Copied because a field may lie at an address not aligned for its type.
        std::memcpy(&v, Data + At, 2);
        At += 2;
        return v;
    }
    DWORD Dword() {
        if (!Need(4)) return 0;
        DWORD v;
        std::memcpy(&v, Data + At, 4);
        At += 4;
        return v;
    }
    short Short() { return (short)Word(); }
    void Align4() {
        // Rounds the offset from the template's start, not the address: 30 becomes 32, and 28
        // stays. Padding that would run past Limit fails.
        size_t aligned = (At + 3) & ~(size_t)3;
        if (aligned > Limit) {
            Failed = true;
            return;
        }
        At = aligned;
    }
    void Skip(size_t n) {
        if (Need(n)) At += n;
    }
    std::u16string String() {
        std::u16string text;
        while (!Failed) {
            char16_t c = (char16_t)Word();
            // Text that reaches Limit without a terminator sets Failed.
            if (Failed || c == 0) break;
            text.push_back(c);
        }
        return text;
    }
    // A name or a number (0xFFFF and a WORD); *ordinal receives the number.
    std::u16string NameOrOrdinal(WORD* ordinal) {
        *ordinal = 0;
        if (!Need(2)) return std::u16string();
        WORD first;
        // Looks ahead without moving, so that String can read ordinary text from its first
        // character; an empty name is a lone zero.
        std::memcpy(&first, Data + At, 2);
        if (first == 0xFFFF) {
            At += 2;
            *ordinal = Word();
            return std::u16string();
        }
        return String();
    }
};

std::u16string ClassOfAtom(WORD atom) {
    switch (atom) {
    case 0x80: return u"Button";
    case 0x81: return u"Edit";
    case 0x82: return u"Static";
    case 0x83: return u"ListBox";
    case 0x84: return u"ScrollBar";
    case 0x85: return u"ComboBox";
    // An unknown atom gives an empty name, which makes the parse fail for an item but not for the
    // dialog itself.
    default: return std::u16string();
    }
}

}  // namespace

// Use *result only when this returns true; after a failure it may hold the part read so far.
bool NbkParseDialogTemplate(const BYTE* data, size_t limit, DialogTemplate* result) {
    if (data == nullptr || result == nullptr) return false;
    *result = DialogTemplate();
    Cursor c = {data, limit, 0, false};
    bool extended = false;
    WORD count = 0;
    // The extended form opens with version 1 and 0xFFFF, where the plain form has its style. It
    // also puts the extended style before the style.
    if (limit >= 4 && data[0] == 1 && data[1] == 0 && data[2] == 0xFF && data[3] == 0xFF) {
        extended = true;
        c.Skip(4);
        c.Dword();  // help id
        result->ExStyle = c.Dword();
        result->Style = c.Dword();
    } else {
        result->Style = c.Dword();
        result->ExStyle = c.Dword();
    }
    count = c.Word();
    result->X = c.Short();
    result->Y = c.Short();
    result->Cx = c.Short();
    result->Cy = c.Short();
    WORD ordinal = 0;
    c.NameOrOrdinal(&ordinal);  // menu
    result->ClassName = c.NameOrOrdinal(&ordinal);
    if (ordinal != 0) result->ClassName = ClassOfAtom(ordinal);
    result->Title = c.String();
    // The font fields exist only with this style; without stepping over them the items would be
    // read from the wrong place.
    if ((result->Style & DS_SETFONT) != 0) {
        c.Word();  // point size
        if (extended) c.Skip(4);  // weight, italic, character set
        c.String();               // typeface
    }
    // Stopping on Failed keeps a count larger than the data from adding empty items up to 65535.
    for (WORD i = 0; i < count && !c.Failed; ++i) {
        c.Align4();
        DialogItemTemplate item;
        if (extended) {
            c.Dword();  // help id
            item.ExStyle = c.Dword();
            item.Style = c.Dword();
        } else {
            item.Style = c.Dword();
            item.ExStyle = c.Dword();
        }
        item.X = c.Short();
        item.Y = c.Short();
        item.Cx = c.Short();
        item.Cy = c.Short();
        item.Id = extended ? c.Dword() : c.Word();
        // Sign-extended to match the extended form's 32-bit ids: 0xFFFF becomes 0xFFFFFFFF.
        if (!extended) item.Id = (DWORD)(int)(short)item.Id;  // -1 for IDC_STATIC
        WORD atom = 0;
        item.ClassName = c.NameOrOrdinal(&atom);
        if (atom != 0) item.ClassName = ClassOfAtom(atom);
        item.Title = c.NameOrOrdinal(&item.TitleOrdinal);
        WORD extra = c.Word();
        c.Skip(extra);
        // Without a class no control can be created, so the whole template is refused.
        if (item.ClassName.empty()) c.Failed = true;
        result->Items.push_back(item);
    }
    return !c.Failed;
}
