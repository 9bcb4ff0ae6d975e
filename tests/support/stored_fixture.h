// Bytes kept in the repository as hexadecimal text: values an earlier build
// stored (tests/stored/), which every later build must read as they are.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nbk_test {

// Pairs of hexadecimal digits; whitespace between them is ignored.
inline std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (!std::isspace((unsigned char)c)) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

// tests/stored/NAME as bytes; empty when the file is missing.
inline std::vector<uint8_t> StoredFixture(const std::string& name) {
    std::ifstream in(std::string(NBK_SOURCE_ROOT) + "/tests/stored/" + name);
    return FromHex(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace nbk_test
