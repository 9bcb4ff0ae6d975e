// Helpers shared by the stand-in's own sources.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sdk/types.h"

// UTF-16 to UTF-8 and back, independent of the ANSI code page.
std::string NbkWideToUtf8(LPCWSTR text);
// The whole text, NUL characters included.
std::string NbkWideToUtf8(const std::u16string& text);
std::u16string NbkUtf8ToWide(const std::string& text);
// The same without replacement: false at the first malformed sequence, with
// its byte offset in *badOffset.
bool NbkUtf8ToWideExact(const std::string& text, std::u16string* out, size_t* badOffset);

// The case folding of lstrcmpiW: ASCII and Latin-1 letters to upper case.
// The registry folds its names with it too, so both agree on which names match.
char16_t NbkFoldCase(char16_t c);

// Creates a host directory and its parents (mode 0700 for new ones).
bool NbkMakeDirectories(const std::string& hostPath);

// The forks this process came through, counted from the first call on. False
// when they cannot be counted: compare process ids instead.
bool NbkForkCount(uint64_t* forks);
