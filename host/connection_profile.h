// The profile a ConnectionData block names, for the command line: the block
// `connect --profile` makes, as the module's configuration dialog would when
// the user picks that profile, and the name `configure` reports. The
// framework itself keeps the block as bytes and hands it back; only these two
// know where the module keeps the name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// False (and no block) for an empty name or one of 256 characters or more.
bool ConnectionDataForProfile(const std::string& profileName, std::vector<uint8_t>* block);
// The name in a block of the module's size; empty for any other block.
std::string ProfileOfConnectionData(const std::vector<uint8_t>& block);
