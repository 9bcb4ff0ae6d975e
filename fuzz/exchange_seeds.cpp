// Writes the seed corpora of the in-process exchange targets: usage
// exchange_seeds <directory>. Under the directory:
//   server_flight/  the TLS records of every packet the test server sends in
//                   real full and resumed exchanges, reassembled;
//   tunnel_avps/    tunnel plaintexts as servers send them (State and
//                   EAP-Message AVPs, vendor AVPs, padding), cut in two;
//   trust_checks/   the test PKI's chains by reference (see the target).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/device_root.h"
#include "tests/exchange_driver.h"
#include "tunnel/tunnel_avps.h"

namespace {

using nbk_exchange::Bytes;

bool Write(const std::string& path, const Bytes& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

// The TLS data of one EAP-TTLS Request, or nothing.
Bytes TlsData(const Bytes& packet) {
    if (packet.size() < 6 || packet[0] != 1 || packet[4] != 21) return Bytes();
    size_t at = (packet[5] & 0x80) ? 10 : 6;
    return at <= packet.size() ? Bytes(packet.begin() + (long)at, packet.end()) : Bytes();
}

bool FlightSeeds(const std::string& directory) {
    MethodModule method;
    if (!LoadMethodModule(&method)) return false;
    nbk_exchange::StoreProfile([](ProfileData* p) { p->AllowSessionResumption = 1; });
    int written = 0;
    // TLS 1.0 with 3DES, and TLS 1.2 with AES (its ServerHello carrying
    // extensions), whole and in fragments.
    for (int maxVersion : {TLS1_VERSION, TLS1_2_VERSION}) {
        for (size_t fragment : {(size_t)0, (size_t)300}) {
            nbk_test::TtlsServerConfig config;
            config.fragmentSize = fragment;
            config.maxVersion = maxVersion;
            if (maxVersion == TLS1_2_VERSION) config.cipherList = "AES128-SHA@SECLEVEL=0";
            nbk_test::TtlsTestServer server(config);
            nbk_exchange::Outcome full = nbk_exchange::Authenticate(method, server);
            nbk_exchange::Outcome resumed = nbk_exchange::Authenticate(method, server, &full.userData);
            for (const nbk_exchange::Outcome* outcome : {&full, &resumed}) {
                Bytes joined;
                for (const Bytes& packet : outcome->serverPackets) {
                    Bytes tls = TlsData(packet);
                    joined.insert(joined.end(), tls.begin(), tls.end());
                    bool more = packet.size() > 5 && (packet[5] & 0x40) != 0;
                    if (more || joined.empty()) continue;
                    if (!Write(directory + "/flight-" + std::to_string(written++), joined)) return false;
                    joined.clear();
                }
            }
        }
    }
    UnloadMethodModule(&method);
    return written > 0;
}

Bytes Avp(DWORD code, const Bytes& data, BYTE flags = AVP_FLAG_MANDATORY, DWORD vendor = 0) {
    Bytes avp = {(BYTE)(code >> 24), (BYTE)(code >> 16), (BYTE)(code >> 8), (BYTE)code, flags};
    size_t length = (vendor ? AVP_VENDOR_HEADER_SIZE : AVP_HEADER_SIZE) + data.size();
    avp.insert(avp.end(), {(BYTE)(length >> 16), (BYTE)(length >> 8), (BYTE)length});
    if (vendor) avp.insert(avp.end(), {(BYTE)(vendor >> 24), (BYTE)(vendor >> 16), (BYTE)(vendor >> 8), (BYTE)vendor});
    avp.insert(avp.end(), data.begin(), data.end());
    while (avp.size() % 4 != 0) avp.push_back(0);
    return avp;
}

bool TunnelSeeds(const std::string& directory) {
    const Bytes identity = {1, 7, 0, 5, 1};
    const Bytes md5 = {1, 8, 0, 22, 4, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes state(20, 0x5A);
    const Bytes seeds[] = {
        Avp(AVP_EAP_MESSAGE, identity),
        Avp(AVP_STATE, state),
        [&] { Bytes b = Avp(AVP_STATE, state); Bytes m = Avp(AVP_EAP_MESSAGE, md5); b.insert(b.end(), m.begin(), m.end()); return b; }(),
        [&] { Bytes b = Avp(AVP_EAP_MESSAGE, md5, AVP_FLAG_MANDATORY | AVP_FLAG_VENDOR, 311); Bytes m = Avp(AVP_EAP_MESSAGE, identity); b.insert(b.end(), m.begin(), m.end()); return b; }(),
        Avp(18, Bytes{'W', 'e', 'l', 'c', 'o', 'm', 'e'}, 0),
    };
    int written = 0;
    for (const Bytes& plain : seeds) {
        for (BYTE cut : {(BYTE)255, (BYTE)128}) {
            Bytes seed = {cut};
            seed.insert(seed.end(), plain.begin(), plain.end());
            if (!Write(directory + "/tunnel-" + std::to_string(written++), seed)) return false;
        }
    }
    return true;
}

// Slots by reference: kind 1 names a PKI certificate (numbers as in the
// target: 0 root, 1 intermediate, 2 server, 3 server by root, ...); kind 2
// changes one byte of it.
bool TrustSeeds(const std::string& directory) {
    const Bytes seeds[] = {
        {1, 2, 1, 1},            // the standard chain
        {1, 2, 1, 1, 1, 0},      // and its root
        {1, 3},                  // a server issued by the root alone
        {1, 9, 1, 1},            // the largest server certificate
        {1, 6, 1, 1},            // expired
        {1, 8, 1, 7},            // an unknown CA's server
        {1, 10},                 // self-signed
        {2, 2, 0x01, 0x00, 0x01, 1, 1},  // the server with a byte changed
        {0, 0, 4, 0x30, 0x02, 0x05, 0x00, 1, 1},  // no certificate at all, then the intermediate
    };
    int written = 0;
    for (const Bytes& seed : seeds) {
        if (!Write(directory + "/chain-" + std::to_string(written++), seed)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    if (!nbk_test::UsePrivateDeviceRoot("fuzz")) abort();
    std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    for (const char* target : {"server_flight", "tunnel_avps", "trust_checks"}) mkdir((root + "/" + target).c_str(), 0755);
    bool ok = FlightSeeds(root + "/server_flight") && TunnelSeeds(root + "/tunnel_avps") &&
              TrustSeeds(root + "/trust_checks");
    if (!ok) fprintf(stderr, "exchange_seeds: could not write every seed\n");
    return ok ? 0 : 1;
}
