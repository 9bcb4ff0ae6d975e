// Argument handling shared by the nimbrook subcommands: "--name value" and
// "--name=value" options, flags, positional words, and secrets read from a
// file or standard input so that they never appear on a command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1;  // the authentication or operation was refused
constexpr int EXIT_USAGE = 2;    // bad arguments
constexpr int EXIT_FAILED = 3;   // unreachable server, timeout, files, registry

struct Arguments {
    std::vector<std::string> Words;
    size_t Next;
    std::string Error;  // first problem met; reported by the caller
};

Arguments MakeArguments(int argc, char** argv, int first);
bool AtEnd(const Arguments& args);
// The next word when it is an option ("--x" or "--x=v"): its name, and its
// inline value if one was given.
bool NextOption(Arguments* args, std::string* name, std::string* inlineValue, bool* hasInline);
// The value of the option just read: inline or the following word.
bool OptionValue(Arguments* args, const std::string& name, const std::string& inlineValue, bool hasInline,
                 std::string* value);
bool NextPositional(Arguments* args, std::string* word);

bool ParseUint(const std::string& text, uint64_t maximum, uint64_t* value);
bool ParseSwitch(const std::string& text, uint32_t* value);  // "0" or "1", the one form every switch takes

// Reads a secret: "-" is standard input (first line), anything else a file
// (first line). Refuses an empty secret.
bool ReadSecret(const std::string& source, std::string* secret, std::string* error);

std::string HexBytes(const uint8_t* bytes, size_t length);

// A file a command is given to read: there, a regular file, and at most
// `maximum` bytes (`kind` names what it should be, for the message). False
// with the line to show in `problem`.
bool UsableInputFile(const std::string& path, uint64_t maximum, const char* kind, std::string* problem);
