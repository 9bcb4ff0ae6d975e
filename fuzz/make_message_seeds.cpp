// Writes the seed corpus of make_message_fuzz from real exchanges with the
// in-process test server: usage make_message_seeds <directory>.
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "support/device_root.h"
#include "support/inner_eap_server.h"
#include "tests/exchange_driver.h"

namespace {

using nbk_exchange::Bytes;

struct Variant {
    const char* name;
    std::function<void(nbk_test::TtlsServerConfig*)> configure;
    uint8_t innerType = 0;  // 4 or 26: the tunnel runs inner EAP of that type
};

// The fuzzer's profile bits (make_message_fuzz.cpp): resumption, server
// verification against the test CA, and inner EAP with MS-CHAPv2 or MD5.
constexpr uint8_t PROFILE_RESUMPTION = 1;
constexpr uint8_t PROFILE_VERIFY_SERVER = 2;
constexpr uint8_t PROFILE_INNER_EAP = 4;
constexpr uint8_t PROFILE_MSCHAPV2 = 32;

uint8_t ProfileBits(const Variant& variant) {
    if (variant.innerType == 0) return PROFILE_RESUMPTION;
    return PROFILE_RESUMPTION | PROFILE_INNER_EAP | (variant.innerType == 26 ? PROFILE_MSCHAPV2 : 0);
}

// The block RasEapGetIdentity makes for the inner method's user.
Bytes UserDataBlock() {
    UserData user = {};
    lstrcpyW(user.UserName, u"alice");
    lstrcpyW(user.UserPassword, u"wonderland");
    lstrcpyW(user.InnerIdentity, u"alice");
    return Bytes((const uint8_t*)&user, (const uint8_t*)&user + sizeof(user));
}

void AppendRaw(Bytes* seed, const Bytes& packet) {
    seed->push_back(0);
    seed->push_back((uint8_t)(packet.size() >> 8));
    seed->push_back((uint8_t)packet.size());
    seed->insert(seed->end(), packet.begin(), packet.end());
}

// The server's real next packet, unchanged.
void AppendPending(Bytes* seed) { seed->insert(seed->end(), {0x08, 0, 0}); }

// The user's answer "ERROR_OK".
void AppendUserOk(Bytes* seed) { seed->push_back(0x03); }

bool Write(const std::string& directory, const std::string& name, const Bytes& seed) {
    std::string path = directory + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(seed.data(), 1, seed.size(), file) == seed.size();
    return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::string directory = argv[1];
    if (!nbk_test::UsePrivateDeviceRoot("seeds")) return 1;

    MethodModule method;
    if (!LoadMethodModule(&method)) {
        fprintf(stderr, "cannot load TV_NBK_CE.dll\n");
        return 1;
    }

    const Variant variants[] = {
        {"whole", [](auto*) {}},
        {"fragments", [](auto* c) { c->fragmentSize = 300; }},
        {"small_fragments", [](auto* c) { c->fragmentSize = 40; }},
        {"certificate_request", [](auto* c) { c->requestClientCertificate = true; }},
        {"deep_chain", [](auto* c) { c->chain = nbk_test::DeepChain(); }},
        {"alert", [](auto* c) { c->alert = nbk_test::AlertPoint::InsteadOfFirstFlight; }},
        {"tunnel_alert", [](auto* c) { c->alert = nbk_test::AlertPoint::InTunnel; }},
        {"wrong_password", [](auto* c) { c->password = "other"; }},
        {"suite_13", [](auto* c) { c->cipherSuiteOverride = 0x0013; }},
        {"length_on_every_fragment", [](auto* c) {
             c->fragmentSize = 500;
             c->lengthOnEveryFragment = true;
         }},
        {"inner_md5", [](auto*) {}, 4},
        {"inner_mschapv2", [](auto*) {}, 26},
        {"inner_md5_wrong_password", [](auto* c) { c->password = "other"; }, 4},
        {"inner_mschapv2_wrong_password", [](auto* c) { c->password = "other"; }, 26},
    };
    int written = 0;
    for (const Variant& variant : variants) {
        nbk_exchange::StoreProfile([&variant](ProfileData* p) {
            p->AllowSessionResumption = 1;
            p->PromptUser = 1;
            if (variant.innerType != 0) {
                lstrcpyW(p->InnerMethod, u"EAP");
                p->InnerEapType = variant.innerType;
            }
        });
        nbk_test::TtlsTestServer server;
        variant.configure(&server.config());
        // The inner side: a State to echo, and the other type offered first.
        nbk_test::InnerEapServerConfig innerConfig;
        innerConfig.method = variant.innerType;
        innerConfig.password = server.config().password;
        innerConfig.firstOfferedType = variant.innerType == 26 ? 4 : 0;
        innerConfig.states = {"seed-state"};
        nbk_test::InnerEapServer inner(innerConfig);
        if (variant.innerType != 0) inner.Attach(&server.config());
        Bytes block = UserDataBlock();
        nbk_exchange::Outcome full = nbk_exchange::Authenticate(method, server, &block);
        const std::vector<Bytes>& packets = full.serverPackets;
        // Fresh session: the whole recorded conversation.
        const uint8_t profile = ProfileBits(variant);
        Bytes fresh = {0, profile};
        for (const Bytes& packet : packets) AppendRaw(&fresh, packet);
        written += Write(directory, std::string("fresh_") + variant.name, fresh);
        // After the ClientHello: the server's flights as recorded.
        Bytes hello = {1, profile};
        for (size_t i = 1; i < packets.size(); ++i) AppendRaw(&hello, packets[i]);
        written += Write(directory, std::string("hello_") + variant.name, hello);
        // Later states: the real conversation onward, then recorded bytes;
        // the user accepts the unknown server first. The same with a profile
        // that verifies the server against the test CA.
        for (uint8_t verify : {uint8_t{0}, PROFILE_VERIFY_SERVER}) {
            for (uint8_t scenario : {2, 3, 5}) {
                if (verify && scenario == 5) continue;  // that scenario verifies anyway
                Bytes later = {scenario, (uint8_t)(profile | verify)};
                if (scenario == 5) AppendUserOk(&later);
                for (int i = 0; i < 6; ++i) AppendPending(&later);
                if (!packets.empty()) AppendRaw(&later, packets.back());
                written += Write(directory, std::string(verify ? "verified_" : "") + "state" +
                                                std::to_string(scenario) + "_" + variant.name,
                                 later);
            }
        }
        if (full.done && full.resultCode == 0) {
            nbk_exchange::Outcome resumed = nbk_exchange::Authenticate(method, server, &full.userData);
            Bytes seed = {4, profile};
            for (size_t i = 1; i < resumed.serverPackets.size(); ++i) AppendRaw(&seed, resumed.serverPackets[i]);
            AppendPending(&seed);
            written += Write(directory, std::string("resumed_") + variant.name, seed);
        }
    }
    UnloadMethodModule(&method);
    printf("%d seeds written to %s\n", written, directory.c_str());
    return written > 0 ? 0 : 1;
}
