// Arbitrary packet sequences into RasEapMakeMessage of the loaded
// TV_NBK_CE.dll, in every state of the exchange, including states reached by
// a real handshake with the in-process test server first.
//
// Input: a scenario byte, a profile byte, then operations:
//   op & 3 == 0: a packet: 2-byte length, then the bytes. op & 4: its Length
//                field is set to the bytes given. op & 8: the bytes are XORed
//                over the server's real next packet instead.
//   op & 3 == 1: a call without a packet.
//   op & 3 == 2: a call without a packet carrying UI data: 1-byte size, bytes.
//   op & 3 == 3: a call without a packet carrying the answer "ERROR_OK".
// With the inner-EAP profile bit the tunnel runs the device's EAP-MD5 (or,
// with the MS-CHAPv2 bit, EAP-MSCHAPv2) against the test server's inner side.
#include <stdlib.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/device_root.h"
#include "method/eap_session.h"
#include "support/trust_deployments.h"
#include "support/inner_eap_server.h"
#include "platform/device.h"
#include "tests/exchange_driver.h"

namespace {

using nbk_exchange::Bytes;
using nbk_exchange::ModuleSession;

enum Scenario : uint8_t {
    FRESH,           // TTLS_START
    HELLO_SENT,      // the server's first flight is next
    FINISHED_SENT,   // the server's ChangeCipherSpec and Finished are next
    TUNNEL,          // PAP or the inner identity sent; the server's answer is next
    RESUMED,         // resumed Finished sent; the server's empty Request is next
    WAIT_USER,       // the server's first flight processed, the user asked
    SCENARIO_COUNT,
};

constexpr uint8_t PROFILE_RESUMPTION = 1;
constexpr uint8_t PROFILE_VERIFY_SERVER = 2;
constexpr uint8_t PROFILE_INNER_EAP = 4;
constexpr uint8_t PROFILE_SAVE_CREDENTIALS = 8;
constexpr uint8_t PROFILE_PROMPT_UNKNOWN = 16;
constexpr uint8_t PROFILE_MSCHAPV2 = 32;  // with PROFILE_INNER_EAP
constexpr int PROFILE_INPUT_VARIANTS = 64;  // the bits above, from the input
// Verifying without the test CA among the trusted ones, so that the server
// is unknown and the user is asked: the WAIT_USER scenario's profiles.
constexpr uint8_t PROFILE_NO_TRUSTED_CA = 64;
constexpr int PROFILE_VARIANTS = 128;
constexpr int MAX_CALLS = 64;

// The tunnel's inner side: PAP, the device's EAP-MD5, EAP-MSCHAPv2.
enum ServerKind { PAP_SERVER, MD5_SERVER, MSCHAPV2_SERVER, SERVER_KINDS };

struct Harness {
    MethodModule method;
    std::unique_ptr<nbk_test::TestCert> serverCertificate;
    nbk_test::TtlsTestServer servers[SERVER_KINDS];
    // User data whose session each server resumes.
    Bytes resumableUserData[SERVER_KINDS];
};

Harness* g_harness = nullptr;

std::u16string ProfileName(int variant) {
    std::u16string name = u"FUZZ";
    if (variant >= 100) name += (char16_t)(u'0' + variant / 100);
    name += (char16_t)(u'0' + variant / 10 % 10);
    name += (char16_t)(u'0' + variant % 10);
    return name;
}

Bytes UserDataBlock(uint8_t profileBits) {
    UserData user = {};
    lstrcpyW(user.UserName, u"alice");
    lstrcpyW(user.UserPassword, u"wonderland");
    lstrcpyW(user.InnerIdentity, u"alice");
    user.SaveCredentials = (profileBits & PROFILE_SAVE_CREDENTIALS) ? 1 : 0;
    return Bytes((const uint8_t*)&user, (const uint8_t*)&user + sizeof(user));
}

EapSession* SessionOf(ModuleSession& session) { return (EapSession*)session.work(); }

// Runs the real exchange until the session reaches `target`; *pending is then
// the server's next packet. False when the state was not reached.
bool Advance(ModuleSession& session, nbk_test::TtlsTestServer& server, DWORD target, Bytes* pending) {
    for (int i = 0; i < 40 && SessionOf(session)->State != target; ++i) {
        if (pending->empty()) return false;
        PPP_EAP_OUTPUT output = session.Call(pending);
        if (target == TTLS_WAIT_USER && SessionOf(session)->State == TTLS_HELLO_SENT &&
            output.Action == EAPACTION_Done) {
            // Validation that refuses outright never asks; put the question by hand.
            SessionOf(session)->State = TTLS_WAIT_USER;
            pending->clear();
            return true;
        }
        if (output.Action != EAPACTION_Send) return SessionOf(session)->State == target;
        *pending = server.Receive(session.response());
    }
    return SessionOf(session)->State == target;
}

// The servers' key: RSA of 1024 bits. Its private operation, once in every
// full handshake, costs a sixth of a 2048-bit one's; the client takes either
// through the same steps.
EVP_PKEY* ServerKey() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (key == nullptr) {
        fprintf(stderr, "cannot make the server's key\n");
        abort();
    }
    return key;
}

void Setup() {
    if (!nbk_test::UsePrivateDeviceRoot("fuzz")) abort();
    g_harness = new Harness();
    if (!LoadMethodModule(&g_harness->method)) {
        fprintf(stderr, "cannot load TV_NBK_CE.dll\n");
        abort();
    }
    // Profiles that verify the server trust the test PKI's intermediate, with
    // its root on the device, so that the checks after the trusted-CA step
    // are reached too.
    nbk_trust_test::Deployment trusted = nbk_trust_test::Standard();
    nbk_trust_test::InstallDeviceStores(trusted);
    for (int variant = 0; variant < PROFILE_VARIANTS; ++variant) {
        std::u16string name = ProfileName(variant);
        nbk_exchange::StoreProfile(
            [variant, &trusted](ProfileData* p) {
                p->AllowSessionResumption = (variant & PROFILE_RESUMPTION) ? 1 : 0;
                if ((variant & PROFILE_VERIFY_SERVER) && !(variant & PROFILE_NO_TRUSTED_CA))
                    nbk_trust_test::ApplyToProfile(trusted, p);
                p->VerifyServerCertificate = (variant & PROFILE_VERIFY_SERVER) ? 1 : 0;
                if (variant & PROFILE_INNER_EAP) {
                    lstrcpyW(p->InnerMethod, u"EAP");
                    p->InnerEapType = (variant & PROFILE_MSCHAPV2) ? 26 : 4;
                }
                p->PromptUser = 1;  // the password comes with the user data
                p->PromptUnknownServer = (variant & PROFILE_PROMPT_UNKNOWN) ? 1 : 0;
            },
            name.c_str());
    }
    // The device's inner methods stay loaded: each authentication's
    // RasEapEnd would otherwise unload them, and their coverage counters
    // with them.
    for (LPCWSTR inner : {TEXT("\\Windows\\eap_md5.dll"), TEXT("\\Windows\\eap_mschapv2.dll")}) {
        if (LoadLibraryW(inner) == nullptr) {
            fprintf(stderr, "the device root has no inner methods below \\Windows\n");
            abort();
        }
    }
    // The servers show what the test PKI's server shows (name, usage, issued
    // by its intermediate), with a key that is cheaper for them to use.
    nbk_test::CertSpec leaf;
    leaf.issuer = &nbk_test::Pki(nbk_test::PkiCert::IntermediateCa);
    leaf.key = ServerKey();
    g_harness->serverCertificate = nbk_test::MakeCert(leaf);
    EVP_PKEY_free(leaf.key);
    for (nbk_test::TtlsTestServer& server : g_harness->servers) {
        server.config().chain = {g_harness->serverCertificate.get(), &nbk_test::Pki(nbk_test::PkiCert::IntermediateCa)};
        server.config().exportKeyingMaterial = false;  // nothing here compares keys
    }
    // One successful run with each server gives the user data a resumed
    // session starts from; the inputs leave these sessions in the caches.
    std::u16string resumable = ProfileName(PROFILE_RESUMPTION);
    for (int kind = 0; kind < SERVER_KINDS; ++kind) {
        nbk_test::TtlsTestServer& server = g_harness->servers[kind];
        nbk_exchange::Outcome first = nbk_exchange::Authenticate(g_harness->method, server, nullptr,
                                                                 nbk_exchange::Hooks(), u"alice", u"wonderland",
                                                                 resumable.c_str());
        if (!first.done || first.resultCode != 0) {
            fprintf(stderr, "the first authentication failed: %s\n", server.observed().error.c_str());
            abort();
        }
        g_harness->resumableUserData[kind] = first.userData;
        server.End(true);
    }
}

// Every input ends its server's authentication, so that no input leaves
// anything behind for the next one, a session in the cache included.
struct EndsAuthentication {
    nbk_test::TtlsTestServer& server;
    ~EndsAuthentication() { server.End(false); }
};

struct Input {
    const uint8_t* data;
    size_t size;
    size_t offset;
    bool Byte(uint8_t* value) {
        if (offset >= size) return false;
        *value = data[offset++];
        return true;
    }
    bool Take(size_t count, Bytes* out) {
        if (count > size - offset) return false;
        out->assign(data + offset, data + offset + count);
        offset += count;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_harness == nullptr) Setup();
    Input input{data, size, 0};
    uint8_t scenario;
    uint8_t profileBits;
    if (!input.Byte(&scenario) || !input.Byte(&profileBits)) return 0;
    scenario %= SCENARIO_COUNT;
    profileBits %= PROFILE_INPUT_VARIANTS;
    if (scenario == RESUMED) profileBits |= PROFILE_RESUMPTION;
    if (scenario == WAIT_USER) profileBits |= PROFILE_VERIFY_SERVER | PROFILE_PROMPT_UNKNOWN | PROFILE_NO_TRUSTED_CA;

    // A fresh inner conversation for every input.
    const bool innerEap = (profileBits & PROFILE_INNER_EAP) != 0;
    const bool msChap = innerEap && (profileBits & PROFILE_MSCHAPV2) != 0;
    nbk_test::InnerEapServerConfig innerConfig;
    innerConfig.method = msChap ? nbk_test::kEapTypeMsChapV2 : nbk_test::kEapTypeMd5;
    innerConfig.states = {"fuzz-state"};
    nbk_test::InnerEapServer inner(innerConfig);
    const ServerKind kind = !innerEap ? PAP_SERVER : msChap ? MSCHAPV2_SERVER : MD5_SERVER;
    nbk_test::TtlsTestServer& server = g_harness->servers[kind];
    if (innerEap) inner.Attach(&server.config());
    EndsAuthentication ends{server};
    ModuleSession session(g_harness->method);
    std::u16string profile = ProfileName(profileBits);
    Bytes userData = scenario == RESUMED ? g_harness->resumableUserData[kind] : UserDataBlock(profileBits);
    if (session.Begin(&userData, u"alice", u"wonderland", profile.c_str()) != 0) return 0;

    Bytes pending = server.Start();
    static const DWORD kTargets[SCENARIO_COUNT] = {TTLS_START,  TTLS_HELLO_SENT,           TTLS_FINISHED_SENT,
                                                   TTLS_TUNNEL, TTLS_RESUMED_FINISHED_SENT, TTLS_WAIT_USER};
    if (scenario != FRESH && !Advance(session, server, kTargets[scenario], &pending)) return 0;

    static const WCHAR kOk[] = u"ERROR_OK";
    for (int calls = 0; calls < MAX_CALLS; ++calls) {
        uint8_t op;
        if (!input.Byte(&op)) break;
        Bytes packet;
        Bytes uiData;
        bool withPacket = false;
        switch (op & 3) {
            case 0: {
                uint8_t high, low;
                if (!input.Byte(&high) || !input.Byte(&low)) return 0;
                Bytes given;
                if (!input.Take(((size_t)high << 8) | low, &given)) return 0;
                if (op & 8) {
                    packet = pending;
                    for (size_t i = 0; i < given.size() && i < packet.size(); ++i) packet[i] ^= given[i];
                } else {
                    packet = given;
                }
                if (packet.size() < 4) packet.resize(4);
                if (op & 4) {
                    packet[2] = (uint8_t)(packet.size() >> 8);
                    packet[3] = (uint8_t)packet.size();
                }
                // The framework hands over only what it received: a Length
                // beyond the bytes never reaches the module.
                if ((((size_t)packet[2] << 8) | packet[3]) > packet.size()) continue;
                withPacket = true;
                break;
            }
            case 1:
                break;
            case 2: {
                uint8_t n;
                if (!input.Byte(&n) || !input.Take(n, &uiData)) return 0;
                session.input()->fDataReceivedFromInteractiveUI = TRUE;
                session.input()->pDataFromInteractiveUI = uiData.empty() ? nullptr : uiData.data();
                session.input()->dwSizeOfDataFromInteractiveUI = (DWORD)uiData.size();
                break;
            }
            case 3:
                uiData.assign((const uint8_t*)kOk, (const uint8_t*)kOk + sizeof(kOk));
                session.input()->fDataReceivedFromInteractiveUI = TRUE;
                session.input()->pDataFromInteractiveUI = uiData.data();
                session.input()->dwSizeOfDataFromInteractiveUI = (DWORD)uiData.size();
                break;
        }
        PPP_EAP_OUTPUT output = session.Call(withPacket ? &packet : nullptr);
        if (output.Action == EAPACTION_Done) break;
        if (output.Action == EAPACTION_Send) pending = server.Receive(session.response());
    }
    session.End();
    return 0;
}
