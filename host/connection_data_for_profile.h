// The ConnectionData block that names a profile, for `connect --profile`: the
// block the module's configuration dialog hands the framework when the user
// picks that profile. Only the command line builds one; the framework keeps
// it as bytes and hands it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// False (and no block) for an empty name or one of 256 characters or more.
bool ConnectionDataForProfile(const std::string& profileName, std::vector<uint8_t>* block);
