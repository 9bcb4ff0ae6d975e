// One authentication as the device's EAP framework runs it: the identity from
// the module (or the caller), RasEapBegin, RasEapMakeMessage for every EAP
// packet the RADIUS server sends, interactive UI on request, RasEapEnd; the
// UserData and ConnectionData kept per connection; the module's MPPE keys
// compared with the ones in the Access-Accept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/connection_store.h"
#include "host/handshake_observer.h"
#include "host/interactive_ui.h"
#include "host/method_module.h"
#include "host/radius_client.h"

struct AuthenticationRequest {
    std::string ConnectionName;
    // A configuration for the connection, kept with it from now on, as the
    // module's configuration dialog hands one over; empty: the kept one.
    std::vector<uint8_t> ConnectionData;
    // The framework's own-prompt path: both set, RasEapGetIdentity not called.
    bool CallerCredentials;
    std::string Identity;
    std::string Password;
    DWORD Flags;  // RAS_EAP_FLAG_*
    // Re-authenticate the connection with the block the module offered last
    // (held from the previous run, else kept between runs), without an
    // identity request and without a prompt.
    bool Reauthenticate;
    // Keep the offered block (credentials, TLS session) after a success
    // between runs; without it only a block whose user chose "Save my
    // credentials" is kept.
    bool KeepUserData;
    ServerDecision Decision;
    // NAS side of the RADIUS conversation.
    uint32_t FramedMtu;
    std::string NasIdentifier;
    std::string CallingStationId;
    uint32_t MaxRoundTrips;
    // False when another authentication of the connection follows at once:
    // what is kept then reaches the disk without being waited for.
    bool SyncKept = true;
    int Verbosity;  // 0 quiet; 1 the exchange on standard error; 2 with hex dumps
};

// What the framework holds of a connection between its authentications in
// one run: the outer identity and the block the module offered last, and
// what it last read or wrote of the connection's kept files.
struct HeldConnection {
    std::string Identity;
    std::vector<uint8_t> UserData;  // empty: nothing to re-authenticate with
    KnownConnection Kept;
};

enum AuthenticationStage {
    STAGE_NONE = 0,
    STAGE_SETUP,      // bad request or kept data
    STAGE_IDENTITY,   // RasEapGetIdentity
    STAGE_BEGIN,      // RasEapBegin
    STAGE_EXCHANGE,   // RasEapMakeMessage and the RADIUS conversation
    STAGE_TRANSPORT,  // the RADIUS server did not answer
    STAGE_KEYS,       // success without the expected keys
};

struct AuthenticationOutcome {
    bool Succeeded;  // Access-Accept, module Done with 0, and matching keys
    DWORD ResultCode;  // the module's (or framework's) Windows code; 0 on success
    AuthenticationStage Stage;
    std::string Detail;  // words for a failure that has no module code
    std::string OuterIdentity;
    uint8_t RadiusCode;  // last RADIUS reply code, 0 when none
    bool Resumed;
    bool Reauthenticated;  // the held or kept block was used, no identity request
    bool UserDataKept;     // the offered block is now kept between runs
    bool CredentialsSaved;  // the user's "Save my credentials": the profile now holds them
    // Why a success could not be kept between runs; empty when it was, or
    // when nothing was to be kept.
    std::string KeepProblem;
    std::string ProfileName;  // the profile the connection data names
    std::vector<std::vector<uint8_t>> ServerCertificates;  // as the server sent them, DER
    bool AcceptUnavailable = false;  // --accept-server found Accept unavailable after installing the chain
    bool KeysPresent;  // module handed MPPE attributes and the Accept carried both keys
    bool KeysMatch;
    std::vector<uint8_t> ModuleSendKey, ModuleReceiveKey;
    std::vector<uint8_t> ServerSendKey, ServerReceiveKey;  // as named by the server
    uint32_t RoundTrips;
    uint32_t ServerFirstFlightFragments;
    TlsHelloSummary Hello;  // what the hellos showed
    double Seconds;
};

void ClearOutcome(AuthenticationOutcome* outcome);
std::string ResultCodeText(DWORD code);

// Runs one authentication. The RADIUS client is open towards the server.
// `held`, when given, is the connection's state in this run, read for a
// re-authentication and updated after each authentication.
void Authenticate(const MethodModule& module, RadiusClient* radius, const AuthenticationRequest& request,
                  AuthenticationOutcome* outcome, HeldConnection* held = nullptr);
void WipeHeldConnection(HeldConnection* held);
