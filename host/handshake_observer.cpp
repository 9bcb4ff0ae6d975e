/*
 * Follows the start of a TLS handshake from outside, by parsing the EAP-TTLS packets of both
 * directions into one HandshakeObservation. Client packets are scanned one at a time until a
 * ClientHello is found. Server packets are ignored before that, then joined until one arrives
 * without the more-fragments flag, and the whole is scanned once. HandshakeResumed compares what
 * the two scans stored. ResetObservation has to run before the first packet, since the flags and
 * the counter have no initializers.
 */
#include "host/handshake_observer.h"

#include "base/byte_reader.h"
#include "host/eap_wire.h"

namespace {

using namespace eap_wire;

// Cap on the joined server flight. A flight of exactly 65536 bytes is still scanned; one byte more
// ends collection.
constexpr size_t MAX_FLIGHT = 65536;

// TLS data of an EAP-TTLS packet; false when it is not one or carries none.
bool TtlsData(const uint8_t* eap, size_t length, BYTE* flags, const BYTE** data, DWORD* dataLength) {
    ByteReader reader = MakeByteReader(eap, (DWORD)length);
    BYTE code = 0, identifier = 0, type = 0;
    DWORD declared = 0;
    // The EAP length field is the sender's claim: it may be smaller than the buffer, but a larger
    // one would lead reads past its end.
    if (!ReadUint8(&reader, &code) || !ReadUint8(&reader, &identifier) || !ReadUint16Be(&reader, &declared) ||
        declared > length || declared < TTLS_HEADER_SIZE || !ReadUint8(&reader, &type) || type != EAP_TYPE_TTLS ||
        !ReadUint8(&reader, flags))
        return false;
    reader.Size = declared;
    // The total-length field is skipped, not used: the end of a flight is told by the
    // more-fragments flag alone.
    if ((*flags & TTLS_FLAG_LENGTH) && !SkipBytes(&reader, TTLS_MESSAGE_LENGTH_SIZE)) return false;
    *dataLength = ReaderRemaining(&reader);
    return ReadBytes(&reader, *dataLength, data);
}

// Handshake messages of the plaintext records at the start of `flight`.
void ScanHandshake(const uint8_t* flight, size_t length, HandshakeObservation* observation, bool fromServer) {
    // A handshake message may span records, and a record may hold several messages, so the bodies
    // are joined first and cut into messages afterwards.
    std::vector<uint8_t> messages;
    ByteReader records = MakeByteReader(flight, (DWORD)length);
    while (!ReaderAtEnd(&records)) {
        BYTE contentType = 0;
        DWORD version = 0, recordLength = 0;
        const BYTE* body = nullptr;
        // A record cut short ends this loop but not the scan; the whole records before it are
        // still examined.
        if (!ReadUint8(&records, &contentType) || !ReadUint16Be(&records, &version) ||
            !ReadUint16Be(&records, &recordLength) || !ReadBytes(&records, recordLength, &body))
            break;
        if (contentType != TLS_RECORD_HANDSHAKE) break;  // ChangeCipherSpec: the rest is protected
        messages.insert(messages.end(), body, body + recordLength);
    }
    ByteReader reader = MakeByteReader(messages.data(), (DWORD)messages.size());
    while (!ReaderAtEnd(&reader)) {
        BYTE type = 0;
        DWORD messageLength = 0;
        ByteReader message;
        if (!ReadUint8(&reader, &type) || !ReadUint24Be(&reader, &messageLength) ||
            !ReadSubReader(&reader, messageLength, &message))
            return;
        if ((type == TLS_CLIENT_HELLO && !fromServer) || (type == TLS_SERVER_HELLO && fromServer)) {
            BYTE idLength = 0;
            const BYTE* id = nullptr;
            // Both hellos carry a 2-byte version and the random before the session id. An id
            // length over the maximum ends the scan with no flag set for this hello.
            if (!SkipBytes(&message, 2 + TLS_RANDOM_SIZE) || !ReadUint8(&message, &idLength) ||
                idLength > TLS_SESSION_ID_MAX || !ReadBytes(&message, idLength, &id))
                return;
            if (fromServer) {
                observation->ServerHelloSeen = true;
                observation->ServerSessionId.assign(id, id + idLength);
            } else {
                observation->ClientHelloSeen = true;
                observation->OfferedSessionId.assign(id, id + idLength);
            }
        } else if (type == TLS_CERTIFICATE && fromServer) {
            // Set before the list is parsed, so a malformed list still counts as a certificate
            // sent and the handshake is not taken for a resumed one.
            observation->ServerCertificateSeen = true;
            DWORD total = 0;
            ByteReader list;
            if (!ReadUint24Be(&message, &total) || !ReadSubReader(&message, total, &list)) return;
            while (!ReaderAtEnd(&list)) {
                DWORD certificateLength = 0;
                const BYTE* certificate = nullptr;
                if (!ReadUint24Be(&list, &certificateLength) || !ReadBytes(&list, certificateLength, &certificate)) return;
                observation->ServerCertificates.emplace_back(certificate, certificate + certificateLength);
            }
        }
    }
}

}  // namespace

// Needed before each new handshake: a ClientHelloSeen or ServerFlightComplete left over from the
// last one would make the observers ignore its packets.
void ResetObservation(HandshakeObservation* observation) {
    observation->OfferedSessionId.clear();
    observation->ServerSessionId.clear();
    observation->ClientHelloSeen = false;
    observation->ServerHelloSeen = false;
    observation->ServerCertificateSeen = false;
    observation->ServerCertificates.clear();
    observation->ServerFlight.clear();
    observation->ServerFlightComplete = false;
    observation->ServerFragments = 0;
}

void ObserveClientPacket(HandshakeObservation* observation, const uint8_t* eap, size_t length) {
    if (observation->ClientHelloSeen) return;
    BYTE flags = 0;
    const BYTE* data = nullptr;
    DWORD dataLength = 0;
    if (TtlsData(eap, length, &flags, &data, &dataLength) && dataLength > 0)
        ScanHandshake(data, dataLength, observation, false);
}

void ObserveServerPacket(HandshakeObservation* observation, const uint8_t* eap, size_t length) {
    if (!observation->ClientHelloSeen || observation->ServerFlightComplete) return;
    BYTE flags = 0;
    const BYTE* data = nullptr;
    DWORD dataLength = 0;
    // Packets without TLS data, such as an EAP-TTLS start, are neither counted nor taken as the
    // end of the flight.
    if (!TtlsData(eap, length, &flags, &data, &dataLength) || dataLength == 0) return;
    // An oversized flight is marked complete without a scan, so ServerHelloSeen stays false and
    // HandshakeResumed answers false.
    if (observation->ServerFlight.size() + dataLength > MAX_FLIGHT) {
        observation->ServerFlightComplete = true;
        return;
    }
    ++observation->ServerFragments;
    observation->ServerFlight.insert(observation->ServerFlight.end(), data, data + dataLength);
    // For a flight in three packets, the first two return here and the third runs the one scan,
    // with ServerFragments at 3.
    if (flags & TTLS_FLAG_MORE) return;
    observation->ServerFlightComplete = true;
    ScanHandshake(observation->ServerFlight.data(), observation->ServerFlight.size(), observation, true);
}

// A server resumes by repeating the offered id and sending no certificate. The test for an empty
// id matters because two empty ids would compare equal.
bool HandshakeResumed(const HandshakeObservation& observation) {
    return observation.ServerHelloSeen && !observation.ServerCertificateSeen &&
           !observation.OfferedSessionId.empty() && observation.OfferedSessionId == observation.ServerSessionId;
}
