/*
 * Joins the fragments of the server's first EAP-TTLS flight and walks its TLS records once, noting
 * a ChangeCipherSpec or a Certificate. ObserveServerPacket collects data until a fragment without
 * the more-fragments flag, then sets FirstFlightSeen and ignores later packets, so an observer
 * serves one conversation.
 */
#include "framework/ttls_flight_observer.h"

namespace {

constexpr BYTE EAP_REQUEST = 1;
constexpr BYTE EAP_TYPE_TTLS = 21;
constexpr BYTE TTLS_LENGTH_INCLUDED = 0x80;
constexpr BYTE TTLS_MORE_FRAGMENTS = 0x40;
constexpr BYTE TLS_CHANGE_CIPHER_SPEC = 20;
constexpr BYTE TLS_HANDSHAKE = 22;
constexpr BYTE TLS_CERTIFICATE = 11;

// Records of a whole flight; a handshake message is taken to sit within one
// record, which is how the test server writes its first flight.
void ReadFlight(TtlsFlightObserver* observer) {
    const Bytes& flight = observer->Flight;
    for (size_t at = 0; flight.size() - at >= 5;) {
        BYTE type = flight[at];
        size_t length = (size_t)flight[at + 3] << 8 | flight[at + 4];
        if (length > flight.size() - at - 5) return;
        if (type == TLS_CHANGE_CIPHER_SPEC) observer->Resumed = true;
        // Handshake records after a ChangeCipherSpec are encrypted, so their bytes cannot be read
        // as message headers.
        if (type == TLS_HANDSHAKE && !observer->Resumed) {
            for (size_t m = at + 5; at + 5 + length - m >= 4;) {
                size_t body = (size_t)flight[m + 1] << 16 | (size_t)flight[m + 2] << 8 | flight[m + 3];
                if (flight[m] == TLS_CERTIFICATE) observer->Certificate = true;
                if (body > at + 5 + length - m - 4) break;
                m += 4 + body;
            }
        }
        at += 5 + length;
    }
}

}  // namespace

void ObserveServerPacket(TtlsFlightObserver* observer, const Bytes& eap) {
    if (observer->FirstFlightSeen) return;
    if (eap.size() < 6 || eap[0] != EAP_REQUEST || eap[4] != EAP_TYPE_TTLS) return;
    BYTE flags = eap[5];
    // Four EAP header bytes, the type and the flags make 6; an included TLS length moves the data
    // to 10.
    size_t at = 6 + ((flags & TTLS_LENGTH_INCLUDED) ? 4 : 0);
    if (at > eap.size()) return;
    observer->Flight.append(eap.data() + at, eap.size() - at);
    // A start packet without data must not count as the first flight.
    if ((flags & TTLS_MORE_FRAGMENTS) != 0 || observer->Flight.empty()) return;
    observer->FirstFlightSeen = true;
    ReadFlight(observer);
}
