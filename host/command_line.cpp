#include "host/command_line.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

Arguments MakeArguments(int argc, char** argv, int first) {
    Arguments args;
    for (int i = first; i < argc; ++i) args.Words.push_back(argv[i]);
    args.Next = 0;
    return args;
}

bool AtEnd(const Arguments& args) { return args.Next >= args.Words.size(); }

bool NextOption(Arguments* args, std::string* name, std::string* inlineValue, bool* hasInline) {
    if (AtEnd(*args)) return false;
    const std::string& word = args->Words[args->Next];
    // A lone "-" is no option, because it stands for standard input where a source is expected.
    if (word.size() < 2 || word[0] != '-' || word == "-") return false;
    ++args->Next;
    // The cut is at the first '=', so "--server-name=a=b" gives the value "a=b".
    size_t equals = word.find('=');
    *hasInline = equals != std::string::npos;
    *name = *hasInline ? word.substr(0, equals) : word;
    *inlineValue = *hasInline ? word.substr(equals + 1) : std::string();
    return true;
}

bool OptionValue(Arguments* args, const std::string& name, const std::string& inlineValue, bool hasInline,
                 std::string* value) {
    if (hasInline) {
        *value = inlineValue;
        return true;
    }
    // The following word is taken even when it starts with a dash, which lets "--password-file -"
    // work. An earlier error is not overwritten.
    if (AtEnd(*args)) {
        if (args->Error.empty()) args->Error = name + " needs a value";
        return false;
    }
    *value = args->Words[args->Next++];
    return true;
}

bool NextPositional(Arguments* args, std::string* word) {
    if (AtEnd(*args)) return false;
    const std::string& next = args->Words[args->Next];
    if (next.size() > 1 && next[0] == '-') return false;
    *word = next;
    ++args->Next;
    return true;
}

bool ParseUint(const std::string& text, uint64_t maximum, uint64_t* value) {
    // The largest 64-bit value has 20 digits. The digit test below is needed because strtoull
    // itself accepts spaces and signs.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. Twenty nines pass the length test and are caught this way.
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed > maximum) return false;
    *value = parsed;
    return true;
}

bool ParseSwitch(const std::string& text, uint32_t* value) {
    if (text != "0" && text != "1") return false;
    *value = text == "1" ? 1 : 0;
    return true;
}

bool ReadSecret(const std::string& source, std::string* secret, std::string* error) {
    secret->clear();
    FILE* file = source == "-" ? stdin : std::fopen(source.c_str(), "r");
    if (file == nullptr) {
        *error = "cannot read " + source + ": " + std::strerror(errno);
        return false;
    }
    char buffer[1024];
    bool got = std::fgets(buffer, sizeof(buffer), file) != nullptr;
    if (file != stdin) std::fclose(file);
    if (got) {
        // Dropping both '\r' and '\n' makes a file with CRLF line ends give the same secret as one
        // with LF.
        size_t length = std::strlen(buffer);
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
        secret->assign(buffer, length);
    }
    // A plain memset on a buffer that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(buffer, sizeof(buffer));
    if (secret->empty()) {
        *error = "no secret in " + (source == "-" ? std::string("standard input") : source);
        return false;
    }
    return true;
}

std::string HexBytes(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The high half comes first: 0xa5 gives "a5".
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

bool UsableInputFile(const std::string& path, uint64_t maximum, const char* kind, std::string* problem) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return *problem = "cannot read " + path + ": " + std::strerror(errno), false;
    if (!S_ISREG(info.st_mode)) return *problem = path + " is not a file", false;
    // The message shows the limit in MiB: 1048576 >> 20 is 1.
    if ((uint64_t)info.st_size > maximum)
        return *problem = path + " is larger than " + std::to_string(maximum >> 20) + " MiB, too large for " + kind,
               false;
    return true;
}
