// What a device holds and what a profile says about servers, and the table of
// servers that validation must end for without asking the user. The table
// runs at two levels: on a session record (validate_server_test) and through
// whole authentications against OpenSSL's server (validate_server_peer_test).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win32.h"
#include "profile/profile_data.h"
#include "support/test_pki.h"

namespace nbk_trust_test {

struct Deployment {
    // Sent by the server, leaf first. Empty: a Certificate message that holds
    // no certificate at all.
    std::vector<const nbk_test::TestCert*> chain;
    std::vector<const nbk_test::TestCert*> trusted;  // the profile's trusted CAs
    std::vector<const nbk_test::TestCert*> roots;
    std::vector<const nbk_test::TestCert*> intermediates;
    std::vector<const nbk_test::TestCert*> installed;  // "MY"
    DWORD verifyInstalled = 0;
    DWORD verifyUsage = 1;
    DWORD verifyName = 1;
    DWORD prompt = 0;
    const char16_t* serverName = u"nimbrook.test";
    DWORD extraChainErrors = 0;  // added to every chain the engine builds
};

struct Case {
    const char* what;
    Deployment deployment;
    DWORD expected;
    int alert = -1;  // the alert a refusal sends, 0 for none; -1: the usual one for `expected`
};

// The TLS alert the client sends a server it refuses in case `c`; 0 when it
// sends none (it accepts the server, or ends before validation).
int ExpectedAlert(const Case& c);

// A server under the intermediate, root and intermediate on the device, the
// intermediate trusted by the profile (it is the last certificate sent).
Deployment Standard();

// Every server whose validation ends without a question to the user, with
// the code it ends with (0: accepted).
std::vector<Case> ServersThatEndWithoutAsking();

// Clears "MY", "ROOT" and "CA", installs the deployment's certificates and
// sets its extra chain errors.
void InstallDeviceStores(const Deployment& deployment);

// The deployment's verification switches, server name and trusted CAs.
void ApplyToProfile(const Deployment& deployment, ProfileData* profile);

// A server certificate from our intermediate whose name only ends like the
// expected one: "radius.badnimbrook.test" against "nimbrook.test".
const nbk_test::TestCert& BadNameServer();

// A self-signed CA that carries the test root's name under another key, and a
// server it issued: by name they lead to the trusted root, by signature not.
const nbk_test::TestCert& RootNameImpostorCa();
const nbk_test::TestCert& ServerOfRootNameImpostor();

// A server from our intermediate whose name is "RADIUS.Example.ORG".
const nbk_test::TestCert& MixedCaseServer();

// A server from our intermediate with the CN "something-else.example" and
// the subjectAltName DNS name "radius.test.invalid".
const nbk_test::TestCert& AlternativeNameServer();

// A server from our intermediate for "*.nimbrook.test" (CN and DNS name).
const nbk_test::TestCert& WildcardServer();

// The SHA-1 thumbprint a profile's trusted CA list holds.
void Thumbprint(const std::vector<uint8_t>& der, uint8_t* digest);

}  // namespace nbk_trust_test
