// .reg text import and export over the registry's storage.
#include "platform/reg_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_internal.h"
#include "platform/sdk/errors.h"
#include "platform/sdk/kernel.h"
#include "registry_store.h"

namespace {

// Reads .reg text into the registry and writes registry trees back out as such text. An import
// decodes the bytes, splits them into lines and feeds these to ImportSection and ImportValue,
// which share the currently open key through ImportState. It all runs in one write transaction,
// committed only after the last line has passed. An export collects the text under a read
// transaction, then releases the lock before writing the file. The exporter falls back to hex
// lists or refuses a name where the plain form would not read back the same.
const char16_t kHeaderV5[] = u"Windows Registry Editor Version 5.00";
const char16_t kHeaderV4[] = u"REGEDIT4";
// The width at which a hex list wraps. It is tested after a comma, so a line slightly exceeds it:
// continuation lines start at column 2 and take three columns a byte, hence 25 bytes, 77 columns
// and the backslash.
constexpr size_t kHexLineWidth = 76;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(const std::u16string& text) {
    size_t start = 0, end = text.size();
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

bool OnlyBlanksFrom(const std::u16string& text, size_t position) {
    for (size_t i = position; i < text.size(); ++i) {
        if (!IsBlank(text[i])) return false;
    }
    return true;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Parses `minDigits` to `maxDigits` hexadecimal digits, the whole of `text`.
bool ParseHexNumber(const std::u16string& text, size_t minDigits, size_t maxDigits, DWORD* value) {
    // Callers allow at most eight digits, which is what keeps the shifts below within a DWORD.
    // *value is untouched on failure.
    if (text.empty() || text.size() < minDigits || text.size() > maxDigits) return false;
    DWORD result = 0;
    for (char16_t c : text) {
        int digit = HexDigit(c);
        if (digit < 0) return false;
        result = (result << 4) | (DWORD)digit;
    }
    *value = result;
    return true;
}

// Only the text is folded, so the prefix must be given in lower case. A position at or past the
// end simply does not match.
bool StartsWithNoCase(const std::u16string& text, size_t position, const char* prefix) {
    for (size_t i = 0; prefix[i] != 0; ++i) {
        if (position + i >= text.size()) return false;
        char16_t c = text[position + i];
        if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
        if (c != (char16_t)prefix[i]) return false;
    }
    return true;
}

// A quoted text starting at text[*position] == '"'; \\ and \" are the only
// escapes. Leaves *position after the closing quote.
bool ParseQuoted(const std::u16string& text, size_t* position, std::u16string* out) {
    out->clear();
    size_t i = *position + 1;
    while (i < text.size()) {
        char16_t c = text[i];
        if (c == u'"') {
            *position = i + 1;
            return true;
        }
        if (c == u'\\') {
            // A backslash before another character, or at the end of the text, makes the whole
            // quoted text invalid instead of being kept literally.
            if (i + 1 >= text.size() || (text[i + 1] != u'\\' && text[i + 1] != u'"')) return false;
            c = text[i + 1];
            ++i;
        }
        out->push_back(c);
        ++i;
    }
    // The closing quote is missing. *position has not moved, and *out may hold part of the text.
    return false;
}

// Every byte is two digits and the list ends on one: a list cut short
// (a lone digit, a comma with nothing after it) is refused, not read as a
// shorter value.
bool ParseHexList(const std::u16string& text, std::vector<BYTE>* bytes) {
    bytes->clear();
    // A blank list is a valid value of no bytes, the form AppendValue produces for empty data.
    if (Trim(text).empty()) return true;
    size_t start = 0;
    // The bound includes text.size() so that a trailing comma gets one more round: after "01,"
    // start is 3, the item is empty and the list is refused. After "01,02" start is 6 and the loop
    // ends.
    while (start <= text.size()) {
        size_t comma = text.find(u',', start);
        if (comma == std::u16string::npos) comma = text.size();
        std::u16string item = Trim(text.substr(start, comma - start));
        DWORD value = 0;
        if (!ParseHexNumber(item, 2, 2, &value)) return false;
        bytes->push_back((BYTE)value);
        start = comma + 1;
    }
    return true;
}

// Low byte first, whatever the host's byte order: "A" with a terminator becomes 41 00 00 00.
void AppendUtf16Le(const std::u16string& text, bool terminate, std::vector<BYTE>* bytes) {
    for (char16_t c : text) {
        bytes->push_back((BYTE)c);
        bytes->push_back((BYTE)(c >> 8));
    }
    if (terminate) bytes->insert(bytes->end(), {0, 0});
}

// REGEDIT4 keeps expandable and multi-string data in the ANSI code page.
bool AnsiToUtf16Le(const std::vector<BYTE>& ansi, std::vector<BYTE>* wide) {
    wide->clear();
    // Empty input is answered here, since MultiByteToWideChar treats a length of 0 as an error.
    if (ansi.empty()) return true;
    // The first call measures, the second converts. The explicit length carries the NULs between
    // the strings of a multi-string value through the conversion.
    int count = MultiByteToWideChar(CP_ACP, 0, (LPCSTR)ansi.data(), (int)ansi.size(), nullptr, 0);
    if (count <= 0) return false;
    std::u16string text((size_t)count, u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, (LPCSTR)ansi.data(), (int)ansi.size(), (LPWSTR)text.data(), count) != count) {
        return false;
    }
    AppendUtf16Le(text, false, wide);
    return true;
}

// Lines count from 1, so the result is one more than the line breaks before the position.
DWORD LineAt(const std::u16string& text, size_t position) {
    DWORD line = 1;
    for (size_t i = 0; i < position && i < text.size(); ++i) line += text[i] == u'\n';
    return line;
}

// The file's text, exactly: an invalid UTF-8 sequence or a lone UTF-16
// surrogate would otherwise become U+FFFD, and two names that differ only
// there would become one. *errorLine is the line that holds it.
LONG DecodeText(const BYTE* data, DWORD size, std::u16string* text, DWORD* errorLine) {
    text->clear();
    *errorLine = 0;
    // FF FE marks UTF-16 little-endian; text without it is read as UTF-8.
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        // Half a unit at the end belongs to no particular line, so *errorLine stays 0.
        if (size % 2 != 0) return ERROR_INVALID_DATA;
        text->reserve(size / 2);
        for (DWORD i = 2; i < size; i += 2) text->push_back((char16_t)(data[i] | (data[i + 1] << 8)));
        for (size_t i = 0; i < text->size(); ++i) {
            char16_t c = (*text)[i];
            // A high half followed by a low half is valid, and the extra step skips the pair.
            // Whatever surrogate reaches the next test stands alone.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text->size() && (*text)[i + 1] >= 0xDC00 &&
                (*text)[i + 1] <= 0xDFFF) {
                ++i;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                *errorLine = LineAt(*text, i);
                return ERROR_INVALID_DATA;
            }
        }
        return ERROR_SUCCESS;
    }
    DWORD skip = (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ? 3 : 0;
    std::string bytes((const char*)data + skip, size - skip);
    size_t bad = 0;
    if (!NbkUtf8ToWideExact(bytes, text, &bad)) {
        *errorLine = 1;
        // The offset counts from after the byte order mark, as does bytes, so the two agree.
        for (size_t i = 0; i < bad; ++i) *errorLine += bytes[i] == '\n';
        // The strict converter leaves the part before the bad sequence in *text; it must not pass
        // for the file's content.
        text->clear();
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

// Accepts LF and CRLF endings. "a\r\nb\n" gives "a" and "b", and an empty text gives a single
// empty line.
std::vector<std::u16string> SplitLines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    size_t start = 0;
    // A final line break ends the last line; it does not start another.
    while (start < text.size() || (start == 0 && text.empty())) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// What one line leaves behind for the next. Lock is borrowed from the caller of ImportLines and
// must outlive the state.
struct ImportState {
    const RegistryLock* Lock;
    bool Version4;
    RegistryKeyId Key;  // 0 outside a section, and after a deleting one
};

// Outcome of one line: ERROR_INVALID_DATA for malformed input, or the
// registry's own error.
LONG ImportSection(ImportState* state, const std::u16string& line) {
    std::u16string trimmed = Trim(line);
    // At least one character must stand between the brackets. The opening bracket was checked by
    // ImportLines before the call.
    if (trimmed.size() < 3 || trimmed.back() != u']') return ERROR_INVALID_DATA;
    std::u16string inner = trimmed.substr(1, trimmed.size() - 2);
    // "[-HIVE\A\B]" asks for deletion. With the dash removed, the rest is parsed as for a normal
    // section: hive "HIVE", path "A\B".
    bool remove = !inner.empty() && inner[0] == u'-';
    if (remove) inner.erase(0, 1);
    size_t separator = inner.find(u'\\');
    std::u16string hiveName = inner.substr(0, separator);
    std::u16string path = separator == std::u16string::npos ? std::u16string() : inner.substr(separator + 1);
    HKEY hive = RegistryHiveByName(hiveName);
    if (hive == nullptr) return ERROR_INVALID_DATA;
    std::vector<std::u16string> components;
    if (RegistrySplitPath(path, &components) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
    RegistryKeyId root = RegistryHiveRoot(hive);
    // Closed before anything else happens, so that values after a deleting section cannot land in
    // the key of the section before it.
    state->Key = 0;
    if (remove) {
        if (components.empty()) return ERROR_INVALID_DATA;  // a hive is never deleted
        RegistryKeyId key = 0;
        LONG result = RegistryFindKey(*state->Lock, root, path, &key);
        // A key that is already absent is the wanted outcome, so a file with deletions can be
        // imported twice.
        if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        return result == ERROR_SUCCESS ? RegistryDeleteTree(*state->Lock, key) : result;
    }
    bool created = false;
    return RegistryCreateKey(*state->Lock, root, path, &state->Key, &created);
}

// A value line, with the hex continuation lines after it; *next is the index
// of the line after the last one used.
LONG ImportValue(ImportState* state, const std::vector<std::u16string>& lines, size_t* next) {
    // The line must not be blank, as line[0] is read below; ImportLines ensures it by its dispatch
    // on the first character.
    std::u16string line = Trim(lines[*next]);
    ++*next;
    // Refuses a value before the first section as well as one under a deleting section.
    if (state->Key == 0) return ERROR_INVALID_DATA;
    std::u16string name;
    size_t position = 0;
    // "@" stands for the key's default value, which is stored under the empty name.
    if (line[0] == u'@') {
        position = 1;
    } else if (!ParseQuoted(line, &position, &name) || RegistryCheckValueName(name) != ERROR_SUCCESS) {
        return ERROR_INVALID_DATA;
    }
    while (position < line.size() && IsBlank(line[position])) ++position;
    if (position >= line.size() || line[position] != u'=') return ERROR_INVALID_DATA;
    ++position;
    while (position < line.size() && IsBlank(line[position])) ++position;

    // A dash counts as deletion only when nothing but blanks follows; with other text after it the
    // line matches no data form and is refused. Deleting an absent value succeeds, as for keys.
    if (position < line.size() && line[position] == u'-' && OnlyBlanksFrom(line, position + 1)) {
        LONG result = RegistryDeleteValue(*state->Lock, state->Key, name);
        return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
    }
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (position < line.size() && line[position] == u'"') {
        std::u16string text;
        if (!ParseQuoted(line, &position, &text) || !OnlyBlanksFrom(line, position)) return ERROR_INVALID_DATA;
        type = REG_SZ;
        // The stored data of a REG_SZ includes its terminator, which the quoted form does not
        // show.
        AppendUtf16Le(text, true, &data);
    } else if (StartsWithNoCase(line, position, "dword:")) {
        DWORD value = 0;
        // Always eight digits: "dword:00" is a cut "dword:00000001", not 0.
        if (!ParseHexNumber(Trim(line.substr(position + 6)), 8, 8, &value)) return ERROR_INVALID_DATA;
        type = REG_DWORD;
        // Stored low byte first: dword:00000001 becomes 01 00 00 00. AppendValue puts the bytes
        // together in the same order.
        data = {(BYTE)value, (BYTE)(value >> 8), (BYTE)(value >> 16), (BYTE)(value >> 24)};
    } else if (StartsWithNoCase(line, position, "hex")) {
        position += 3;
        // Plain "hex:" means binary. A number in brackets, itself hexadecimal, replaces the type:
        // "hex(7):" is REG_MULTI_SZ and "hex(b):" is type 11.
        type = REG_BINARY;
        if (position < line.size() && line[position] == u'(') {
            size_t close = line.find(u')', position);
            if (close == std::u16string::npos) return ERROR_INVALID_DATA;
            if (!ParseHexNumber(line.substr(position + 1, close - position - 1), 1, 8, &type)) return ERROR_INVALID_DATA;
            position = close + 1;
        }
        if (position >= line.size() || line[position] != u':') return ERROR_INVALID_DATA;
        // Continuation lines are appended in place: the list is never copied
        // as a whole, so a long value costs the time of its length.
        std::u16string list = line.substr(position + 1);
        // Each round removes one backslash and joins the next line without its blanks: "01,\" and
        // "  02" become "01,02". If the joined line ends in a backslash too, the loop goes on.
        while (!list.empty() && list.back() == u'\\') {
            // A backslash on the last line promises data that never comes, so the value is refused
            // as incomplete.
            if (*next >= lines.size()) return ERROR_INVALID_DATA;
            list.pop_back();
            while (!list.empty() && IsBlank(list.back())) list.pop_back();
            const std::u16string& continued = lines[*next];
            size_t from = 0, to = continued.size();
            while (from < to && IsBlank(continued[from])) ++from;
            while (to > from && IsBlank(continued[to - 1])) --to;
            list.append(continued, from, to - from);
            ++*next;
        }
        if (!ParseHexList(list, &data)) return ERROR_INVALID_DATA;
        // Only these two types are converted, and only under the older header; version 5 hex data
        // is stored byte for byte.
        if (state->Version4 && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
            std::vector<BYTE> wide;
            if (!AnsiToUtf16Le(data, &wide)) return ERROR_INVALID_DATA;
            data.swap(wide);
        }
    } else {
        return ERROR_INVALID_DATA;
    }
    return RegistrySetValue(*state->Lock, state->Key, name, type, data.data(), (DWORD)data.size());
}

// Stops at the first line that fails and returns its error, with the line number counted from 1 in
// *errorLine. Changes made by earlier lines are left to the caller's transaction.
LONG ImportLines(const RegistryLock& lock, const std::vector<std::u16string>& lines, DWORD* errorLine) {
    size_t index = 0;
    while (index < lines.size() && Trim(lines[index]).empty()) ++index;
    if (index >= lines.size()) {
        *errorLine = (DWORD)lines.size();
        return ERROR_INVALID_DATA;
    }
    std::u16string header = Trim(lines[index]);
    // The key starts at 0, so a value line is refused until a section has opened one.
    ImportState state{&lock, header == kHeaderV4, 0};
    // The header has to match exactly, case included, and only blank lines may precede it; a
    // comment above it is refused.
    if (header != kHeaderV5 && header != kHeaderV4) {
        *errorLine = (DWORD)index + 1;
        return ERROR_INVALID_DATA;
    }
    ++index;
    while (index < lines.size()) {
        // ImportValue may move index over several lines. An error in a continuation line is
        // therefore reported at the line where the value begins.
        size_t first = index;
        std::u16string line = Trim(lines[index]);
        LONG result = ERROR_SUCCESS;
        if (line.empty() || line[0] == u';') {
            ++index;
        } else if (line[0] == u'[') {
            result = ImportSection(&state, line);
            ++index;
        } else if (line[0] == u'"' || line[0] == u'@') {
            result = ImportValue(&state, lines, &index);
        } else {
            result = ERROR_INVALID_DATA;
        }
        if (result != ERROR_SUCCESS) {
            *errorLine = (DWORD)first + 1;
            return result;
        }
    }
    return ERROR_SUCCESS;
}

// Export.

std::u16string Escape(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
        // Adds exactly the two escapes that ParseQuoted undoes.
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    return out;
}

// A REG_SZ that reads back the same when written as "text": one terminator
// at its end and nothing a quoted line cannot carry.
bool PlainString(const std::vector<BYTE>& data, std::u16string* text) {
    // Fewer than two bytes cannot hold the terminator, and an odd count is not UTF-16; such data
    // goes out as a hex list.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    text->clear();
    size_t count = data.size() / 2;
    for (size_t i = 0; i < count; ++i) {
        char16_t c = (char16_t)(data[2 * i] | (data[2 * i + 1] << 8));
        bool last = i + 1 == count;
        // The last unit alone decides: 41 00 00 00 is plain "A", whereas 41 00 has no terminator
        // and would gain one when read back.
        if (last) return c == 0;
        // An embedded NUL or line break sends the value to the hex form, and so does a surrogate,
        // even a paired one.
        if (c == 0 || c == u'\r' || c == u'\n' || (c >= 0xD800 && c <= 0xDFFF)) return false;
        text->push_back(c);
    }
    return false;
}

// Widens char by char, so the text must be ASCII; the callers pass only formatted prefixes and hex
// digits.
std::u16string FromAscii(const char* text) {
    std::u16string out;
    for (size_t i = 0; text[i] != 0; ++i) out.push_back((char16_t)text[i]);
    return out;
}

void AppendHexList(const std::vector<BYTE>& data, std::u16string* out) {
    // The value's name and type prefix already stand on this line and count towards its width.
    // After a prefix of 8 characters, 23 bytes fit before the first break.
    size_t lineStart = out->rfind(u'\n');
    size_t column = out->size() - (lineStart == std::u16string::npos ? 0 : lineStart + 1);
    for (size_t i = 0; i < data.size(); ++i) {
        char item[4];
        std::snprintf(item, sizeof(item), "%02x", data[i]);
        *out += FromAscii(item);
        column += 2;
        // No comma or continuation follows the last byte; ParseHexList would refuse the list
        // otherwise.
        if (i + 1 == data.size()) break;
        *out += u',';
        ++column;
        if (column >= kHexLineWidth) {
            *out += u"\\\n  ";
            column = 2;
        }
    }
}

void AppendValue(const RegistryValueRecord& value, std::u16string* out) {
    *out += value.Name.empty() ? std::u16string(u"@") : u"\"" + Escape(value.Name) + u"\"";
    *out += u'=';
    std::u16string text;
    char prefix[32];
    // Each short form is used only if it gives back the same bytes. A REG_SZ that is not plain is
    // written as "hex(1):", a REG_DWORD of a size other than four as "hex(4):".
    if (value.Type == REG_SZ && PlainString(value.Data, &text)) {
        *out += u"\"" + Escape(text) + u"\"";
    } else if (value.Type == REG_DWORD && value.Data.size() == 4) {
        // The top byte is widened to DWORD first, since shifting a value of 0x80 or more by 24
        // would overflow an int.
        DWORD number = value.Data[0] | (value.Data[1] << 8) | (value.Data[2] << 16) | ((DWORD)value.Data[3] << 24);
        std::snprintf(prefix, sizeof(prefix), "dword:%08x", number);
        *out += FromAscii(prefix);
    } else {
        if (value.Type == REG_BINARY) std::snprintf(prefix, sizeof(prefix), "hex:");
        else std::snprintf(prefix, sizeof(prefix), "hex(%x):", value.Type);
        *out += FromAscii(prefix);
        AppendHexList(value.Data, out);
    }
    *out += u'\n';
}

// A .reg line has no way to carry a line break in a name, and a NUL ends a
// name for every reader of the file; a file that wrote one would be refused
// by its own import. A lone surrogate has no UTF-8 form: written as U+FFFD,
// two names that differ only there would read back as one.
bool Writable(const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c == u'\n' || c == u'\0') return false;
        // A proper pair is encodable and is skipped as one; the next test catches a lone half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// A key still to be written, with the full path for its section line, so the walk need not look up
// parents again.
struct PendingKey {
    RegistryKeyId Key;
    std::u16string Path;
};

// Every key below and including `top`, parents before children and
// siblings in enumeration order. The walk keeps its own stack, so the
// depth of a tree costs memory, never the thread's stack.
// *refused is the path of the key whose own or value's name cannot be written.
LONG AppendTree(const RegistryLock& lock, RegistryKeyId top, const std::u16string& topPath, std::u16string* out,
                std::u16string* refused) {
    std::vector<PendingKey> pending{{top, topPath}};
    std::vector<RegistryValueRecord> values;
    std::vector<RegistrySubkeyRecord> subkeys;
    while (!pending.empty()) {
        // Moved out before the pop, because the pushes at the end of the round may reallocate the
        // vector.
        PendingKey current = std::move(pending.back());
        pending.pop_back();
        if (!Writable(current.Path)) {
            *refused = current.Path;
            return ERROR_INVALID_DATA;
        }
        *out += u"[" + current.Path + u"]\n";
        LONG result = RegistryListValues(lock, current.Key, &values);
        if (result != ERROR_SUCCESS) return result;
        for (const RegistryValueRecord& value : values) {
            // *refused receives the key's path, not the value's name, which is the part that
            // cannot be written.
            if (!Writable(value.Name)) {
                *refused = current.Path;
                return ERROR_INVALID_DATA;
            }
            AppendValue(value, out);
        }
        *out += u'\n';
        result = RegistryListSubkeys(lock, current.Key, &subkeys);
        if (result != ERROR_SUCCESS) return result;
        // Pushed in reverse so that the first subkey is on top. With subkeys A and B, A and
        // everything below it are written before B.
        for (size_t i = subkeys.size(); i > 0; --i) {
            pending.push_back(PendingKey{subkeys[i - 1].Id, current.Path + u"\\" + subkeys[i - 1].Name});
        }
    }
    return ERROR_SUCCESS;
}

// A full disk and an exhausted quota are reported alike; other causes become a general write
// error.
LONG WriteError(int error) { return error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ERROR_CANTWRITE; }

// Written beside the target under a name of its own (mkstemp makes it
// owner-only), so two exports to one file never write into each other.
LONG WriteWholeFile(const char* hostPath, const std::string& content) {
    // In the target's own directory, because rename cannot cross file systems. mkostemp replaces
    // the X characters in place, so the string then holds the real name.
    std::string temporary = std::string(hostPath) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return WriteError(errno);
    size_t written = 0;
    int error = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        // A signal that interrupted the write is no failure; the same range is tried again. A
        // short write continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that makes no progress sets no errno. Treating it as a full disk also keeps
            // the loop from running forever.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += (size_t)n;
    }
    // Flushed before the rename, so that the target's name does not come to stand for content that
    // has not reached the disk.
    if (error == 0 && fsync(fd) != 0) error = errno;
    // The descriptor is closed on every path, but an earlier error takes precedence over one from
    // close.
    if (close(fd) != 0 && error == 0) error = errno;
    // The rename replaces the target in one step. Until then an existing file there is unchanged,
    // and a failure leaves it so.
    if (error == 0 && rename(temporary.c_str(), hostPath) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return WriteError(error);
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Returns ERROR_SUCCESS or the first error. *errorLine, if wanted, is the line at fault, or 0
// where no line is to blame, as with a bad parameter or a failed commit.
NBK_PLATFORM_API DWORD NbkRegImportBuffer(const BYTE* data, DWORD size, DWORD* errorLine) {
    if (errorLine != nullptr) *errorLine = 0;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    std::u16string text;
    DWORD line = 0;
    LONG decoded = DecodeText(data, size, &text, &line);
    if (decoded != ERROR_SUCCESS) {
        if (errorLine != nullptr) *errorLine = line;
        return (DWORD)decoded;
    }
    // Decoding and splitting come before the lock, so malformed encoding is refused without
    // holding up other users of the registry.
    std::vector<std::u16string> lines = SplitLines(text);
    RegistryLock lock;
    // Declared after the lock, so it is destroyed first and ends while the lock is still held.
    RegistryTransaction write(lock, RegistryTransaction::Write);
    if (write.Status() != ERROR_SUCCESS) return (DWORD)write.Status();
    LONG result = ImportLines(lock, lines, &line);
    // Every editor ends its file with a line break; a file without one was
    // cut short, and its last line may be a shorter value than was meant.
    if (result == ERROR_SUCCESS && !text.empty() && text.back() != u'\n') {
        // Tested after the lines were processed, so a malformed line is reported in preference to
        // the missing break. Commit is then skipped.
        result = ERROR_INVALID_DATA;
        line = (DWORD)lines.size();
    }
    if (result == ERROR_SUCCESS) result = write.Commit();
    if (result != ERROR_SUCCESS && errorLine != nullptr) *errorLine = line;
    return (DWORD)result;
}

NBK_PLATFORM_API DWORD NbkRegImportFile(const char* hostPath, DWORD* errorLine) {
    if (errorLine != nullptr) *errorLine = 0;
    if (hostPath == nullptr) return ERROR_INVALID_PARAMETER;
    FILE* file = std::fopen(hostPath, "rb");
    if (file == nullptr) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_CANTOPEN;
    std::vector<BYTE> content;
    BYTE chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) content.insert(content.end(), chunk, chunk + n);
    // fread returns 0 at the end and on an error alike; only ferror tells them apart, and it must
    // be asked before fclose.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return ERROR_CANTOPEN;
    return NbkRegImportBuffer(content.data(), (DWORD)content.size(), errorLine);
}

NBK_PLATFORM_API DWORD NbkRegExportFile(const char* hostPath, HKEY hive, LPCWSTR subKey) {
    return NbkRegExportFileNamingRefusal(hostPath, hive, subKey, nullptr, 0);
}

// Exports subKey and everything below it; a null or empty subKey means the whole hive. If a name
// cannot be written, refusedKey receives the path of the key concerned. refusedKeyChars includes
// the terminator.
NBK_PLATFORM_API DWORD NbkRegExportFileNamingRefusal(const char* hostPath, HKEY hive, LPCWSTR subKey,
                                                     LPWSTR refusedKey, DWORD refusedKeyChars) {
    // Emptied first, so that the buffer holds a valid string after failures that concern no key.
    if (refusedKey != nullptr && refusedKeyChars > 0) refusedKey[0] = 0;
    if (hostPath == nullptr) return ERROR_INVALID_PARAMETER;
    const char16_t* hiveName = RegistryHiveName(hive);
    if (hiveName == nullptr) return ERROR_INVALID_HANDLE;
    std::u16string path = subKey ? std::u16string(subKey) : std::u16string();
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    // The version 5 header matches the data: hex lists carry the stored bytes unchanged, and an
    // import under this header does not convert them.
    std::u16string text = std::u16string(kHeaderV5) + u"\n\n";
    {
        RegistryLock lock;
        RegistryTransaction snapshot(lock, RegistryTransaction::Read);
        if (snapshot.Status() != ERROR_SUCCESS) return (DWORD)snapshot.Status();
        // The sections carry the keys' stored spelling, not the caller's.
        std::vector<std::u16string> components;
        // A path that cannot be split names no existing key, so it is reported as not found.
        LONG result = RegistrySplitPath(path, &components) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        RegistryKeyId key = RegistryHiveRoot(hive);
        std::u16string fullPath = hiveName;
        for (size_t i = 0; result == ERROR_SUCCESS && i < components.size(); ++i) {
            std::u16string stored;
            // Descends one component at a time, because the stored name of each key on the way is
            // needed for fullPath.
            result = RegistryFindKey(lock, key, components[i], &key);
            if (result == ERROR_SUCCESS) result = RegistryKeyName(lock, key, &stored);
            fullPath += u"\\" + stored;
        }
        std::u16string refused;
        if (result == ERROR_SUCCESS) result = AppendTree(lock, key, fullPath, &text, &refused);
        if (result != ERROR_SUCCESS) {
            if (refusedKey != nullptr && refusedKeyChars > 0) {
                // A path that is too long is cut to leave room for the terminator: a buffer of 8
                // units takes 7 of them. After other errors refused is empty, and so is the
                // result.
                size_t count = refused.size() < refusedKeyChars - 1 ? refused.size() : refusedKeyChars - 1;
                refused.copy((char16_t*)refusedKey, count);
                refusedKey[count] = 0;
            }
            return (DWORD)result;
        }
    }
    // The lock has been released, so a slow disk does not block the registry. Names with lone
    // surrogates were refused and strings with surrogates went out as hex, so the conversion has
    // nothing to replace.
    return (DWORD)WriteWholeFile(hostPath, NbkWideToUtf8(text));
}

NBK_PLATFORM_API DWORD NbkRegBeginTransaction(void) { return (DWORD)RegistryBeginHeld(); }

// Any nonzero value commits, not only TRUE.
NBK_PLATFORM_API DWORD NbkRegEndTransaction(BOOL commit) { return (DWORD)RegistryEndHeld(commit != FALSE); }

NBK_PLATFORM_API DWORD NbkRegTakeStoreFault(void) { return (DWORD)RegistryTakeStoreFault(); }

NBK_PLATFORM_API DWORD NbkRegBeginSnapshot(void) { return (DWORD)RegistryBeginSnapshot(); }

NBK_PLATFORM_API DWORD NbkRegEndSnapshot(void) { return (DWORD)RegistryEndSnapshot(); }

NBK_PLATFORM_API DWORD NbkRegCheckStore(void) {
    // Held for the whole check and released on return.
    RegistryLock lock;
    return (DWORD)RegistryCheckIntegrity(lock);
}
