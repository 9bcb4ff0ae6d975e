// Arbitrary bytes as the plaintext of the server's protected application
// data, into the handler the decrypted record reaches: the tunnel's AVPs
// (State, EAP-Message for the inner EAP method, vendor and unknown AVPs).
// The input is cut in two at its first byte's value and fed as two records,
// as a conversation would. Beyond not crashing: what is kept stays within
// the session's fields, and a refused record changes nothing kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/exchange_test_session.h"
#include "tunnel/tunnel_avps.h"

namespace {

struct Kept {
    std::vector<BYTE> State, Packet;
};

Kept KeptOf(const EapSession& session) {
    if (session.StateAttributeLength > STATE_ATTRIBUTE_CAPACITY || session.InnerPacketLength > INNER_PACKET_CAPACITY)
        abort();
    return Kept{std::vector<BYTE>(session.StateAttribute, session.StateAttribute + session.StateAttributeLength),
                std::vector<BYTE>(session.InnerPacket, session.InnerPacket + session.InnerPacketLength)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t cut = 1 + (size - 1) * data[0] / 255;
    nbk_exchange_test::TestSession s;
    const uint8_t* parts[] = {data + 1, data + cut};
    size_t lengths[] = {cut - 1, size - cut};
    for (int i = 0; i < 2; ++i) {
        Kept before = KeptOf(*s.session);
        // A copy exactly as long as the record, so any read past it is seen.
        std::vector<BYTE> record(parts[i], parts[i] + lengths[i]);
        DWORD result = ParseTunnelAvps(s.session.get(), record.data(), (DWORD)record.size());
        Kept after = KeptOf(*s.session);
        if (result != 0 && (after.State != before.State || after.Packet != before.Packet)) abort();
    }
    return 0;
}
