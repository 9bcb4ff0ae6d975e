// Writes the seed corpus of make_message_fuzz from real exchanges with the
// in-process test server: usage make_message_seeds <directory>.
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "tests/exchange_driver.h"

namespace {

using nbk_exchange::Bytes;

struct Variant {
    const char* name;
    std::function<void(nbk_test::TtlsServerConfig*)> configure;
};

void AppendRaw(Bytes* seed, const Bytes& packet) {
    seed->push_back(0);
    seed->push_back((uint8_t)(packet.size() >> 8));
    seed->push_back((uint8_t)packet.size());
    seed->insert(seed->end(), packet.begin(), packet.end());
}

// The server's real next packet, unchanged.
void AppendPending(Bytes* seed) { seed->insert(seed->end(), {0x08, 0, 0}); }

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
    char root[] = "/tmp/nbk-seeds-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    NbkSetDeviceRoot(root);

    MethodModule method;
    if (!LoadMethodModule(&method)) {
        fprintf(stderr, "cannot load TV_NBK_CE.dll\n");
        return 1;
    }
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });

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
    };
    int written = 0;
    for (const Variant& variant : variants) {
        nbk_test::TtlsTestServer server;
        variant.configure(&server.config());
        nbk_exchange::Outcome full = nbk_exchange::Authenticate(method, server);
        const std::vector<Bytes>& packets = full.serverPackets;
        // Fresh session: the whole recorded conversation.
        Bytes fresh = {0, 1};
        for (const Bytes& packet : packets) AppendRaw(&fresh, packet);
        written += Write(directory, std::string("fresh_") + variant.name, fresh);
        // After the ClientHello: the server's flights as recorded.
        Bytes hello = {1, 1};
        for (size_t i = 1; i < packets.size(); ++i) AppendRaw(&hello, packets[i]);
        written += Write(directory, std::string("hello_") + variant.name, hello);
        // Later states: the real conversation onward, then recorded bytes.
        for (uint8_t scenario : {2, 3, 5}) {
            Bytes later = {scenario, 1};
            for (int i = 0; i < 6; ++i) AppendPending(&later);
            if (!packets.empty()) AppendRaw(&later, packets.back());
            written += Write(directory, "state" + std::to_string(scenario) + "_" + variant.name, later);
        }
        if (full.done && full.resultCode == 0) {
            nbk_exchange::Outcome resumed = nbk_exchange::Authenticate(method, server, &full.userData);
            Bytes seed = {4, 1};
            for (size_t i = 1; i < resumed.serverPackets.size(); ++i) AppendRaw(&seed, resumed.serverPackets[i]);
            AppendPending(&seed);
            written += Write(directory, std::string("resumed_") + variant.name, seed);
        }
    }
    UnloadMethodModule(&method);
    printf("%d seeds written to %s\n", written, directory.c_str());
    return written > 0 ? 0 : 1;
}
