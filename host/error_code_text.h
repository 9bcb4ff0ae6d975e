// Windows error codes as people look them up.
#pragma once

#include <cstdint>
#include <string>

// An HRESULT (top bit set) in hex, "0x800B0109"; a Win32 code such as 691 in
// decimal.
std::string ErrorCodeText(uint32_t code);
