/*
 * Measures and compares fixed text fields without reading past their bound; a field with no
 * terminator in its 256 characters equals no text.
 */
#include "base/text_field.h"

DWORD BoundedTextLength(const WCHAR* text, DWORD limit) {
    DWORD length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

bool TextFieldEquals(const WCHAR* field, const WCHAR* text) {
    DWORD i = 0;
    for (; i < TEXT_FIELD_CHARS && text[i] != 0; ++i)
        if (field[i] != text[i]) return false;
    return i < TEXT_FIELD_CHARS && field[i] == 0;
}
