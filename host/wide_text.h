// UTF-8 text of the host's command line and files against the UTF-16 text of
// the module's interface, converted by the platform's code-page operations.
#pragma once

#include <string>

#include "platform/win32.h"

// Empty for text that is not valid UTF-8: nothing is stored with
// replacement characters.
std::u16string Utf8ToWide(const std::string& text);
bool ValidUtf8(const std::string& text);
std::string WideToUtf8(const WCHAR* text);
