/*
 * Follows the opening of a TLS handshake through the EAP-TTLS packets of both sides and records
 * what the hellos, the server's certificates and a refusing alert say. After ResetObservation,
 * client packets are scanned until a ClientHello is found; only then are server packets gathered
 * into ServerFlight, up to the first without the More flag. The joined flight is scanned once.
 * HandshakeResumed judges by the fields this fills, so its answer counts only after that scan.
 */
#include "host/handshake_observer.h"

#include "base/byte_reader.h"
#include "host/eap_wire.h"

namespace {

using namespace eap_wire;

constexpr size_t MAX_FLIGHT = 65536;

// TLS data of an EAP-TTLS packet; false when it is not one or carries none.
bool TtlsData(const uint8_t* eap, size_t length, BYTE* flags, const BYTE** data, DWORD* dataLength) {
    ByteReader reader = MakeByteReader(eap, (DWORD)length);
    BYTE code = 0, identifier = 0, type = 0;
    DWORD declared = 0;
    if (!ReadUint8(&reader, &code) || !ReadUint8(&reader, &identifier) || !ReadUint16Be(&reader, &declared) ||
        declared > length || declared < TTLS_HEADER_SIZE || !ReadUint8(&reader, &type) || type != EAP_TYPE_TTLS ||
        !ReadUint8(&reader, flags))
        return false;
    // Keeps bytes after the declared length out of the TLS data.
    reader.Size = declared;
    // The total sits between flags and data; left in place, its four bytes would be taken for the
    // start of a record.
    if ((*flags & TTLS_FLAG_LENGTH) && !SkipBytes(&reader, TTLS_MESSAGE_LENGTH_SIZE)) return false;
    *dataLength = ReaderRemaining(&reader);
    return ReadBytes(&reader, *dataLength, data);
}

// What a hello says after the session id: the suites offered (a list) or
// chosen (one), and whether the extended master secret is among its
// extensions.
bool ReadHelloTail(ByteReader* message, bool fromServer, TlsHelloSummary* hello) {
    // Expects the reader just past the session id. Fields are stored as they are read, so a hello
    // cut short keeps what came before.
    if (fromServer) {
        DWORD suite = 0;
        BYTE compression = 0;
        if (!ReadUint16Be(message, &suite) || !ReadUint8(message, &compression)) return false;
        hello->ServerSuite = (uint16_t)suite;
    } else {
        DWORD suitesLength = 0;
        ByteReader suites;
        BYTE compressions = 0;
        // The compression methods are a one-byte count and that many bytes, skipped to reach the
        // extensions.
        if (!ReadUint16Be(message, &suitesLength) || !ReadSubReader(message, suitesLength, &suites) ||
            !ReadUint8(message, &compressions) || !SkipBytes(message, compressions))
            return false;
        DWORD suite = 0;
        while (ReadUint16Be(&suites, &suite)) hello->OfferedSuites.push_back((uint16_t)suite);
    }
    DWORD extensionsLength = 0;
    ByteReader extensions;
    if (!ReadUint16Be(message, &extensionsLength) || !ReadSubReader(message, extensionsLength, &extensions))
        return true;  // no extensions
    DWORD type = 0, dataLength = 0;
    // Each extension is a type, a two-byte length and its data. The data is skipped in the
    // condition, so continue already stands at the next one. 00 17 00 00 is the extended master
    // secret with no data, and sets the flag.
    while (ReadUint16Be(&extensions, &type) && ReadUint16Be(&extensions, &dataLength) &&
           SkipBytes(&extensions, dataLength)) {
        if (type != TLS_EXTENSION_EXTENDED_MASTER_SECRET) continue;
        if (fromServer) hello->ServerExtendedMasterSecret = true;
        else hello->OfferedExtendedMasterSecret = true;
    }
    return true;
}

// Handshake messages of the plaintext records at the start of `flight`.
void ScanHandshake(const uint8_t* flight, size_t length, HandshakeObservation* observation, bool fromServer) {
    // Handshake bodies are joined before parsing, because TLS may split one message over several
    // records.
    std::vector<uint8_t> messages;
    ByteReader records = MakeByteReader(flight, (DWORD)length);
    while (!ReaderAtEnd(&records)) {
        BYTE contentType = 0;
        DWORD version = 0, recordLength = 0;
        const BYTE* body = nullptr;
        // An incomplete record ends the gathering, but the messages collected so far are still
        // parsed.
        if (!ReadUint8(&records, &contentType) || !ReadUint16Be(&records, &version) ||
            !ReadUint16Be(&records, &recordLength) || !ReadBytes(&records, recordLength, &body))
            break;
        // Has to come before the test below, which leaves the loop at an alert.
        if (contentType == TLS_RECORD_ALERT && fromServer && recordLength == 2) {
            observation->Hello.AlertSeen = true;
            observation->Hello.AlertLevel = body[0];
            observation->Hello.AlertDescription = body[1];
        }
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
        // A hello counts only when it comes from the side that sends it.
        if ((type == TLS_CLIENT_HELLO && !fromServer) || (type == TLS_SERVER_HELLO && fromServer)) {
            BYTE idLength = 0;
            DWORD version = 0;
            const BYTE* id = nullptr;
            if (!ReadUint16Be(&message, &version) || !SkipBytes(&message, TLS_RANDOM_SIZE) ||
                !ReadUint8(&message, &idLength) || idLength > TLS_SESSION_ID_MAX || !ReadBytes(&message, idLength, &id))
                return;
            if (fromServer) {
                observation->ServerHelloSeen = true;
                observation->ServerSessionId.assign(id, id + idLength);
                observation->Hello.ServerVersion = (uint16_t)version;
            } else {
                // This flag makes ObserveClientPacket ignore later packets and lets
                // ObserveServerPacket start collecting. It is set before the tail is read, so a
                // tail that does not parse does not hold either back.
                observation->ClientHelloSeen = true;
                observation->OfferedSessionId.assign(id, id + idLength);
                observation->Hello.OfferedVersion = (uint16_t)version;
            }
            ReadHelloTail(&message, fromServer, &observation->Hello);
        } else if (type == TLS_CERTIFICATE && fromServer) {
            // Set before the list is parsed: HandshakeResumed needs to know only that the message
            // came.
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

// Must run before first use, since the struct gives its flags and counters no initial values.
// TlsHelloSummary() zeroes the numbers and flags inside Hello.
void ResetObservation(HandshakeObservation* observation) {
    observation->Hello = TlsHelloSummary();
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
    // Server packets before the ClientHello, such as the EAP-TTLS Start, are neither collected nor
    // counted.
    if (!observation->ClientHelloSeen || observation->ServerFlightComplete) return;
    BYTE flags = 0;
    const BYTE* data = nullptr;
    DWORD dataLength = 0;
    if (!TtlsData(eap, length, &flags, &data, &dataLength) || dataLength == 0) return;
    // An oversized flight is closed without a scan, so the server's fields stay as the reset left
    // them.
    if (observation->ServerFlight.size() + dataLength > MAX_FLIGHT) {
        observation->ServerFlightComplete = true;
        return;
    }
    ++observation->ServerFragments;
    observation->ServerFlight.insert(observation->ServerFlight.end(), data, data + dataLength);
    // More fragments follow; a scan now would see a cut record.
    if (flags & TTLS_FLAG_MORE) return;
    observation->ServerFlightComplete = true;
    ScanHandshake(observation->ServerFlight.data(), observation->ServerFlight.size(), observation, true);
}

// Before TLS 1.3 a server resumes by returning the offered session id and sending no certificate.
// The test for an empty id is needed because two empty ids compare equal, as when the client
// offers nothing and the server assigns none.
bool HandshakeResumed(const HandshakeObservation& observation) {
    return observation.ServerHelloSeen && !observation.ServerCertificateSeen &&
           !observation.OfferedSessionId.empty() && observation.OfferedSessionId == observation.ServerSessionId;
}
