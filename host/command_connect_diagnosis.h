// Which server check failed, and on what, in the words of what the command
// line saw: the certificates the server sent and the profile the connection
// uses. The module's own result code is reported beside it unchanged.
#pragma once

#include <string>

#include "host/authentication.h"

// Empty when the outcome is not a refusal of the server, or nothing more
// can be said.
std::string DiagnoseServerRefusal(const AuthenticationOutcome& outcome);
