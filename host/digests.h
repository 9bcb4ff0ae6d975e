// SHA-1 and SHA-256 for the fingerprints the command line shows and matches,
// with libcrypto's direct digests: they set nothing up, and they are the few
// parts of libcrypto bin/nimbrook carries itself (the stand-in has the rest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

std::array<uint8_t, 20> Sha1Of(const uint8_t* bytes, size_t length);
std::array<uint8_t, 32> Sha256Of(const uint8_t* bytes, size_t length);
