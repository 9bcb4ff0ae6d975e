/*
 * Prints 0x80000000 and above as eight hex digits, smaller codes in decimal.
 */
#include "host/error_code_text.h"

#include <cstdio>

std::string ErrorCodeText(uint32_t code) {
    if ((code & 0x80000000u) == 0) return std::to_string(code);
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}
