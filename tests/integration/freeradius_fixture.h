// A private FreeRADIUS on 127.0.0.1 for the integration tests, made and run by
// scripts/freeradius/radius-server.sh, and the device set-up the tests share:
// a test PKI, the CA in "ROOT", profiles written through the module's store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/authentication.h"
#include "host/method_module.h"

// The TLS 1.0 server (private OpenSSL, DES-CBC3-SHA only) unless `Stock`:
// then Debian's configuration as it comes (TLS 1.2, system OpenSSL, EAP-MD5
// first), which keeps sessions only with `Cache` and takes no fragment size
// or inner type of ours.
struct ServerOptions {
    uint32_t FragmentSize = 1024;
    bool Cache = true;
    bool UntrustedCertificate = false;
    const char* ServerCertificate = nullptr;  // a server of the test PKI by name, e.g. "chained-server"
    const char* InnerEapType = "md5";  // the type the server offers first inside the tunnel
    bool Stock = false;
};

// A stock server, its session cache off as Debian ships it unless `cache`.
ServerOptions StockServer(bool cache = false);

struct FreeRadius {
    std::string Directory;
    uint16_t Port = 0;
    bool Running = false;
};

// The test PKI and secrets of this process, made on first use.
const std::string& TestPkiDirectory();
const std::string& SecretFile();
extern const char TEST_SECRET[];
extern const char TEST_USER[];      // inner user name as the server knows it
extern const char TEST_PASSWORD[];
extern const char TEST_REALM[];

// Removes the PKI, secrets and server directories of this process.
void RemoveTestFiles();

// Runs a program (no shell); returns its exit status, or -1. Output goes to
// `output` when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output);
// The same with standard input read from the file `inputPath`.
int RunProgram(const std::vector<std::string>& argv, const std::string& inputPath, std::string* output);

// Sets up and starts a server; false with a message when it cannot.
bool StartFreeRadius(const ServerOptions& options, FreeRadius* server, std::string* error);
void StopFreeRadius(FreeRadius* server);
std::string ReadServerLog(const FreeRadius& server, const char* name);

// A PAP profile for TEST_USER in TEST_REALM trusting the test CA, with the
// anonymous outer identity; the password stored is `password`.
void WriteTestProfile(const std::u16string& name, const char* password, bool allowResumption);

AuthenticationRequest TestRequest(const std::string& connection, const std::string& profile);
