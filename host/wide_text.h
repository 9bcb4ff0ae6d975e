// UTF-8 text of the host's command line and files against the UTF-16 text of
// the module's interface, converted by the platform's code-page operations.
#pragma once

#include <string>

#include "platform/win32.h"

std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const WCHAR* text);
