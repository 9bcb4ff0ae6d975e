// Which server check failed, and on what, in the words of what the command
// line saw: the certificates the server sent and the profile the connection
// uses. The module's own result code is reported beside it unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/authentication.h"

// Empty when the outcome is not a refusal of the server, or nothing more
// can be said.
std::string DiagnoseServerRefusal(const AuthenticationOutcome& outcome);

// What the device's chain engine finds wrong with the server's chain, built
// as the module builds it (what the server sent offered beside the device's
// stores), link by link: expired or not yet valid with the dates, a missing
// issuer by name, a root not in "ROOT", a signature, a revocation. Empty
// when the chain is clean.
std::string DiagnoseChain(const std::vector<std::vector<uint8_t>>& sent);
