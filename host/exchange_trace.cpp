/*
 * Prints a readable account of a RADIUS exchange, one packet at a time, to the trace's stream.
 * OpenTrace has to run first, since it sets the level and stream the other calls read. EAP-TTLS
 * fragments collect per direction in Pending; the packet without the More flag releases the joined
 * message to the record parser, which passes plaintext handshake bodies on to the hello and
 * certificate printers. The hellos also feed the Tunnel view, which receives a direction's records
 * once that side has sent ChangeCipherSpec.
 */
#include "host/exchange_trace.h"

#include <string>

#include "base/byte_reader.h"
#include "host/certificate_text.h"
#include "host/eap_wire.h"
#include "host/tls_hello_text.h"

namespace {

using namespace eap_wire;

// Limit in bytes on the joined EAP-TTLS message of one direction.
constexpr size_t MAX_MESSAGE = 65536;

const char* Side(bool fromServer) { return fromServer ? "server" : "client"; }

const char* RadiusCodeName(uint8_t code) {
    switch (code) {
        case RADIUS_ACCESS_REQUEST: return "Access-Request";
        case RADIUS_ACCESS_ACCEPT: return "Access-Accept";
        case RADIUS_ACCESS_REJECT: return "Access-Reject";
        case RADIUS_ACCESS_CHALLENGE: return "Access-Challenge";
    }
    return "RADIUS packet";
}

// "(N bytes)", with `more` before the parenthesis closes.
std::string SizeText(size_t size, const char* more) {
    // Room for a 20-digit size_t, the fixed words and the short suffixes used here; snprintf cuts
    // a longer suffix instead of overrunning.
    char text[64];
    std::snprintf(text, sizeof(text), "(%zu bytes%s)", size, more);
    return text;
}

// How AttributeValue renders a value. VALUE_SECRET and VALUE_SIZE_ONLY both print just a size; the
// first also says that the content was withheld.
enum ValueKind { VALUE_TEXT, VALUE_NUMBER, VALUE_ADDRESS, VALUE_SIZE_ONLY, VALUE_SECRET };

struct AttributeName {
    uint8_t Type;
    const char* Name;
    ValueKind Kind;
};

// TraceRadius looks types up here. An attribute without an entry prints as a number and a size, so
// its value stays hidden until a kind is chosen for it.
const AttributeName ATTRIBUTE_NAMES[] = {
    {RADIUS_ATTR_USER_NAME, "User-Name", VALUE_TEXT},
    {RADIUS_ATTR_USER_PASSWORD, "User-Password", VALUE_SECRET},
    {RADIUS_ATTR_NAS_IP_ADDRESS, "NAS-IP-Address", VALUE_ADDRESS},
    {RADIUS_ATTR_SERVICE_TYPE, "Service-Type", VALUE_NUMBER},
    {RADIUS_ATTR_FRAMED_MTU, "Framed-MTU", VALUE_NUMBER},
    {RADIUS_ATTR_REPLY_MESSAGE, "Reply-Message", VALUE_TEXT},
    {RADIUS_ATTR_STATE, "State", VALUE_SIZE_ONLY},
    {27, "Session-Timeout", VALUE_NUMBER},
    {RADIUS_ATTR_CALLED_STATION_ID, "Called-Station-Id", VALUE_TEXT},
    {RADIUS_ATTR_CALLING_STATION_ID, "Calling-Station-Id", VALUE_TEXT},
    {RADIUS_ATTR_NAS_IDENTIFIER, "NAS-Identifier", VALUE_TEXT},
    {RADIUS_ATTR_NAS_PORT_TYPE, "NAS-Port-Type", VALUE_NUMBER},
    {RADIUS_ATTR_MESSAGE_AUTHENTICATOR, "Message-Authenticator", VALUE_SECRET},
};


// A number or an address must be exactly four bytes. Any other length breaks out of the switch and
// prints as a size, so the indexing stays inside the vector.
std::string AttributeValue(const AttributeName& name, const std::vector<uint8_t>& value) {
    switch (name.Kind) {
        case VALUE_TEXT: return TracePrintable(value);
        case VALUE_NUMBER:
            // Network byte order: 00 00 05 78 gives 1400. The casts come before the shifts so that
            // a first byte of 0x80 or more does not shift into the sign bit of an int.
            if (value.size() == 4)
                return std::to_string((uint32_t)value[0] << 24 | (uint32_t)value[1] << 16 | (uint32_t)value[2] << 8 |
                                      value[3]);
            break;
        case VALUE_ADDRESS:
            if (value.size() == 4)
                return std::to_string(value[0]) + "." + std::to_string(value[1]) + "." + std::to_string(value[2]) +
                       "." + std::to_string(value[3]);
            break;
        case VALUE_SECRET: return SizeText(value.size(), ", not shown");
        case VALUE_SIZE_ONLY: break;
    }
    return SizeText(value.size(), "");
}

// Vendor-Specific: the Microsoft MPPE keys by name, never their values.
std::string VendorAttribute(const std::vector<uint8_t>& value) {
    // The value starts with a four-byte vendor id, then the type of the first sub-attribute. Fewer
    // than five bytes leave nothing to name, and only the size is printed.
    ByteReader reader = MakeByteReader(value.data(), (DWORD)value.size());
    DWORD vendor = 0;
    BYTE type = 0;
    if (!ReadUint32Be(&reader, &vendor) || !ReadUint8(&reader, &type))
        return "Vendor-Specific (" + std::to_string(value.size()) + " bytes)";
    if (vendor == RADIUS_VENDOR_MICROSOFT && type == MS_MPPE_SEND_KEY) return "MS-MPPE-Send-Key (encrypted key, not shown)";
    if (vendor == RADIUS_VENDOR_MICROSOFT && type == MS_MPPE_RECV_KEY) return "MS-MPPE-Recv-Key (encrypted key, not shown)";
    return "Vendor-Specific vendor " + std::to_string(vendor) + " type " + std::to_string(type) + " (" +
           std::to_string(value.size()) + " bytes, not shown)";
}


const char* HandshakeName(BYTE type) {
    switch (type) {
        case 0: return "HelloRequest";
        case TLS_CLIENT_HELLO: return "ClientHello";
        case TLS_SERVER_HELLO: return "ServerHello";
        case TLS_CERTIFICATE: return "Certificate";
        case 12: return "ServerKeyExchange";
        case 13: return "CertificateRequest";
        case 14: return "ServerHelloDone";
        case 15: return "CertificateVerify";
        case 16: return "ClientKeyExchange";
        case 20: return "Finished";
    }
    return "unknown handshake message";
}


// The index and size are printed before decoding, so a certificate that does not decode still
// shows its place in the list.
void TraceCertificate(FILE* out, size_t index, const BYTE* der, DWORD length) {
    CertificateText text;
    std::fprintf(out, "      certificate %zu (%u bytes)\n", index, length);
    if (!DescribeCertificate(der, length, &text)) {
        std::fprintf(out, "        (does not decode)\n");
        return;
    }
    std::fprintf(out, "        subject: %s\n", text.Subject.c_str());
    std::fprintf(out, "        issuer:  %s\n", text.Issuer.c_str());
    std::fprintf(out, "        valid:   %s to %s\n", text.NotBefore.c_str(), text.NotAfter.c_str());
    std::fprintf(out, "        SHA-1:   %s\n", text.Sha1.c_str());
    std::fprintf(out, "        SHA-256: %s\n", text.Sha256.c_str());
}

// Expects the reader just past the handshake header and reads in wire order, so no step can move.
// A message that ends early stops the printing at the field that failed.
void TraceHello(ExchangeTrace* trace, bool fromServer, ByteReader* message) {
    DWORD version = 0, suite = 0;
    BYTE idLength = 0, compression = 0;
    const BYTE* id = nullptr;
    const BYTE* random = nullptr;
    if (!ReadUint16Be(message, &version) || !ReadBytes(message, TLS_RANDOM_SIZE, &random)) return;
    // TLS key derivation mixes the randoms of both sides, so each hello's random goes to the
    // tunnel view.
    TunnelSawRandom(&trace->Tunnel, fromServer, random);
    if (!ReadUint8(message, &idLength) || idLength > TLS_SESSION_ID_MAX || !ReadBytes(message, idLength, &id)) return;
    // The high byte is the major version: 0x0303, which is TLS 1.2, prints as 3.3.
    std::fprintf(trace->Out, "      version %u.%u, session id of %u bytes", version >> 8, version & 0xFF, idLength);
    if (!fromServer) {
        DWORD suitesLength = 0;
        std::string suites;
        // i counts bytes, two for each suite: a length of 4 reads at i = 0 and i = 2. An odd last
        // byte is left unread, and a length of 0 reads nothing.
        if (ReadUint16Be(message, &suitesLength))
            for (DWORD i = 0; i + 1 < suitesLength && ReadUint16Be(message, &suite); i += 2)
                suites += (suites.empty() ? "" : ", ") + TlsSuiteNameAndNumber((uint16_t)suite);
        std::fprintf(trace->Out, "%s, suites offered: %s\n", idLength ? " (resumption offered)" : "", suites.c_str());
        return;
    }
    if (!ReadUint16Be(message, &suite) || !ReadUint8(message, &compression)) return;
    // Reached only when suite and compression were both read, so a truncated ServerHello gives the
    // view no version or suite.
    TunnelSawServerHello(&trace->Tunnel, (uint16_t)version, (uint16_t)suite);
    std::fprintf(trace->Out, ", suite %s, compression %u\n", TlsSuiteNameAndNumber((uint16_t)suite).c_str(),
                 compression);
}

// The message is a three-byte total, then entries of a three-byte length and the DER bytes. An
// entry that overruns the list ends the walk and leaves those already printed.
void TraceCertificates(ExchangeTrace* trace, ByteReader* message) {
    DWORD total = 0;
    ByteReader list;
    if (!ReadUint24Be(message, &total) || !ReadSubReader(message, total, &list)) return;
    for (size_t index = 1; !ReaderAtEnd(&list); ++index) {
        DWORD length = 0;
        const BYTE* der = nullptr;
        if (!ReadUint24Be(&list, &length) || !ReadBytes(&list, length, &der)) return;
        TraceCertificate(trace->Out, index, der, length);
    }
    // With a total of 0 the loop never runs, and this line is what shows the empty list.
    if (total == 0) std::fprintf(trace->Out, "      (no certificate)\n");
}

// One record body may hold several messages. The sub-reader confines the detail printers to their
// own message, so what they leave unread does not shift the start of the next one.
void TraceHandshakeMessages(ExchangeTrace* trace, bool fromServer, const BYTE* body, DWORD length) {
    ByteReader reader = MakeByteReader(body, length);
    while (!ReaderAtEnd(&reader)) {
        BYTE type = 0;
        DWORD messageLength = 0;
        ByteReader message;
        if (!ReadUint8(&reader, &type) || !ReadUint24Be(&reader, &messageLength) ||
            !ReadSubReader(&reader, messageLength, &message)) {
            std::fprintf(trace->Out, "    TLS handshake data that does not parse\n");
            return;
        }
        std::fprintf(trace->Out, "    TLS %s %s (%u bytes)\n", Side(fromServer), HandshakeName(type), messageLength);
        if (type == TLS_CLIENT_HELLO || type == TLS_SERVER_HELLO) TraceHello(trace, fromServer, &message);
        if (type == TLS_CERTIFICATE && fromServer) TraceCertificates(trace, &message);
    }
}

// The records of one whole EAP-TTLS message.
void TraceRecords(ExchangeTrace* trace, bool fromServer, const std::vector<uint8_t>& data) {
    ByteReader records = MakeByteReader(data.data(), (DWORD)data.size());
    // A reference into the trace, because the state must outlast this call: records that follow a
    // ChangeCipherSpec may arrive in a later message.
    bool& isProtected = trace->Protected[fromServer ? 1 : 0];
    while (!ReaderAtEnd(&records)) {
        BYTE type = 0;
        DWORD version = 0, length = 0;
        const BYTE* body = nullptr;
        if (!ReadUint8(&records, &type) || !ReadUint16Be(&records, &version) || !ReadUint16Be(&records, &length) ||
            !ReadBytes(&records, length, &body)) {
            std::fprintf(trace->Out, "    TLS data that is not a whole record (%u bytes)\n", ReaderRemaining(&records));
            return;
        }
        // ChangeCipherSpec is tested first and flips the state for the records after it. From then
        // on a body is ciphertext and must not reach the handshake parser.
        if (type == TLS_RECORD_CHANGE_CIPHER_SPEC) {
            std::fprintf(trace->Out, "    TLS %s ChangeCipherSpec\n", Side(fromServer));
            isProtected = true;
        } else if (isProtected) {
            // The record header stays readable after encryption, so the label comes from its type
            // byte alone.
            const char* what = type == TLS_RECORD_HANDSHAKE ? "Finished (protected handshake record)"
                               : type == TLS_RECORD_ALERT   ? "protected alert"
                               : type == 23                 ? "protected application data"
                                                            : "protected record";
            std::fprintf(trace->Out, "    TLS %s %s, %u bytes\n", Side(fromServer), what, length);
            TunnelRecord(&trace->Tunnel, trace->Out, trace->Level, fromServer, type, body, length);
        } else if (type == TLS_RECORD_HANDSHAKE) {
            TraceHandshakeMessages(trace, fromServer, body, length);
        } else if (type == TLS_RECORD_ALERT && length == 2) {
            // The two bytes are level and description: 02 28 prints as fatal, description 40. An
            // alert of another length goes to the generic line below, which does not index the
            // body.
            std::fprintf(trace->Out, "    TLS %s alert: %s, description %u\n", Side(fromServer),
                         body[0] == 2 ? "fatal" : "warning", body[1]);
        } else {
            std::fprintf(trace->Out, "    TLS %s record of type %u, %u bytes\n", Side(fromServer), type, length);
        }
    }
}

}  // namespace

// A single control byte, DEL or double quote turns the whole value into a size, so an ESC sent by
// the peer does not reach the output and the closing quote is unambiguous. Bytes from 0x80 up pass
// unchanged, which lets UTF-8 through. An empty value gives a pair of quotes.
std::string TracePrintable(const std::vector<uint8_t>& value) {
    for (uint8_t c : value)
        if (c < 0x20 || c == 0x7F || c == '"') return SizeText(value.size(), "");
    std::string text;
    text.reserve(value.size() + 2);
    text += '"';
    text.append(value.begin(), value.end());
    text += '"';
    return text;
}

// Each row starts with its hex offset. 20 bytes make rows 0000 and 0010, the second with the four
// bytes left over.
void TraceHexDump(FILE* out, const char* indent, const uint8_t* bytes, size_t length) {
    for (size_t line = 0; line < length; line += 16) {
        size_t count = length - line < 16 ? length - line : 16;
        std::fprintf(out, "%s%04zx  %s\n", indent, line, HexWithSeparator(bytes + line, count, " ").c_str());
    }
}

// Needed again before a struct is reused: a Protected flag left set would have the next plaintext
// hello treated as ciphertext, and old fragments would be joined to new ones.
void OpenTrace(ExchangeTrace* trace, int level, FILE* out) {
    trace->Level = level;
    trace->Out = out;
    for (int side = 0; side < 2; ++side) {
        trace->Pending[side].clear();
        trace->Protected[side] = false;
    }
    OpenTunnelView(&trace->Tunnel);
}

// At level 0 the view is not given the block, so no secret reaches it when nothing is printed.
void TraceUserData(ExchangeTrace* trace, const std::vector<uint8_t>& block) {
    if (trace->Level > 0) TunnelSawUserData(&trace->Tunnel, block);
}

// Does not look at the level, since OpenTrace opens the view at level 0 too.
void CloseTrace(ExchangeTrace* trace) { CloseTunnelView(&trace->Tunnel); }

void TraceNote(ExchangeTrace* trace, const char* text) {
    if (trace->Level > 0) std::fprintf(trace->Out, "%s\n", text);
}

void TraceRadius(ExchangeTrace* trace, bool fromServer, const RadiusPacket& packet) {
    if (trace->Level <= 0) return;
    size_t eapAttributes = 0, eapBytes = 0;
    // An EAP packet longer than the 253 bytes an attribute can hold is split over several. 600
    // bytes come as 253, 253 and 94, and are reported as 3 attributes, 600 bytes.
    for (const RadiusAttribute& attribute : packet.Attributes)
        if (attribute.Type == RADIUS_ATTR_EAP_MESSAGE) ++eapAttributes, eapBytes += attribute.Value.size();
    std::fprintf(trace->Out, "%s RADIUS %s id %u, %zu attributes\n", fromServer ? "<-" : "->",
                 RadiusCodeName(packet.Code), packet.Identifier, packet.Attributes.size());
    // Printed from the direction alone, because the client's packet is traced before this
    // attribute is added. In a server packet the loop below meets it like the others.
    if (!fromServer) std::fprintf(trace->Out, "    Message-Authenticator (16 bytes, not shown; added when sent)\n");
    if (eapAttributes > 0)
        std::fprintf(trace->Out, "    EAP-Message: %zu attribute%s, %zu bytes\n", eapAttributes,
                     eapAttributes == 1 ? "" : "s", eapBytes);
    for (const RadiusAttribute& attribute : packet.Attributes) {
        if (attribute.Type == RADIUS_ATTR_EAP_MESSAGE) continue;
        if (attribute.Type == RADIUS_ATTR_VENDOR_SPECIFIC) {
            std::fprintf(trace->Out, "    %s\n", VendorAttribute(attribute.Value).c_str());
            continue;
        }
        const AttributeName* name = nullptr;
        for (const AttributeName& candidate : ATTRIBUTE_NAMES)
            if (candidate.Type == attribute.Type) name = &candidate;
        // Nothing here says whether an unlisted value is secret, so its bytes are not printed.
        if (name == nullptr)
            std::fprintf(trace->Out, "    attribute %u (%zu bytes, not shown)\n", attribute.Type, attribute.Value.size());
        else
            std::fprintf(trace->Out, "    %s = %s\n", name->Name, AttributeValue(*name, attribute.Value).c_str());
    }
}

// Takes one whole EAP packet. Fragments must come in order and once each: they are appended as
// they arrive, so a repeated packet would be joined twice.
void TraceEap(ExchangeTrace* trace, bool fromServer, const uint8_t* eap, size_t length) {
    if (trace->Level <= 0) return;
    ByteReader reader = MakeByteReader(eap, (DWORD)length);
    BYTE code = 0, identifier = 0, type = 0, flags = 0;
    DWORD declared = 0;
    if (!ReadUint8(&reader, &code) || !ReadUint8(&reader, &identifier) || !ReadUint16Be(&reader, &declared) ||
        declared > length || declared < EAP_HEADER_SIZE) {
        std::fprintf(trace->Out, "  EAP packet that does not parse (%zu bytes)\n", length);
        return;
    }
    // Cuts off bytes after the declared length, which would otherwise count as TLS data. The check
    // above that declared does not exceed length keeps the reader inside the buffer.
    reader.Size = declared;
    // Entry 0 is filler, so that the code serves as the index; the range check covers the rest.
    static const char* const codes[] = {"?", "Request", "Response", "Success", "Failure"};
    const char* codeName = code >= 1 && code <= 4 ? codes[code] : "?";
    // Success and Failure carry no type byte. For the others this condition also reads the type
    // the later branches test, and a bare four-byte packet fails that read and ends here.
    if (code == EAP_SUCCESS || code == EAP_FAILURE || !ReadUint8(&reader, &type)) {
        std::fprintf(trace->Out, "  EAP %s id %u\n", codeName, identifier);
    } else if (type == EAP_TYPE_IDENTITY) {
        std::vector<uint8_t> identity(ReaderPosition(&reader), ReaderPosition(&reader) + ReaderRemaining(&reader));
        std::fprintf(trace->Out, "  EAP %s id %u Identity %s\n", codeName, identifier, TracePrintable(identity).c_str());
    } else if (type != EAP_TYPE_TTLS || !ReadUint8(&reader, &flags)) {
        // Reached by other methods and by a TTLS packet that ends before its flags byte.
        std::fprintf(trace->Out, "  EAP %s id %u type %u, %u bytes\n", codeName, identifier, type, declared);
    } else {
        DWORD total = 0;
        // The total must be read off before the rest is measured as the fragment. It is only
        // printed; the joining does not rely on it.
        bool hasTotal = (flags & TTLS_FLAG_LENGTH) && ReadUint32Be(&reader, &total);
        std::string names;
        if (flags & TTLS_FLAG_LENGTH) names += "L";
        if (flags & TTLS_FLAG_MORE) names += names.empty() ? "M" : ",M";
        if (flags & TTLS_FLAG_START) names += names.empty() ? "S" : ",S";
        // With 1024 bytes declared and the L flag set, 1014 remain after the EAP header, type,
        // flags and total.
        DWORD fragment = ReaderRemaining(&reader);
        std::fprintf(trace->Out, "  EAP %s id %u TTLS flags %s", codeName, identifier, names.empty() ? "-" : names.c_str());
        if (hasTotal) std::fprintf(trace->Out, ", TLS message %u bytes", total);
        std::fprintf(trace->Out, ", %s %u bytes\n",
                     fragment == 0 ? (flags & TTLS_FLAG_START ? "start," : "acknowledgement,") : "fragment", fragment);
        std::vector<uint8_t>& pending = trace->Pending[fromServer ? 1 : 0];
        // A fragment that would take the message past the limit is not added.
        if (pending.size() + fragment <= MAX_MESSAGE)
            pending.insert(pending.end(), ReaderPosition(&reader), ReaderPosition(&reader) + fragment);
        // A clear More flag marks the last fragment. An acknowledgement has it clear too, but
        // normally finds its own direction's buffer empty, so there is nothing to parse.
        if (!(flags & TTLS_FLAG_MORE) && !pending.empty()) {
            TraceRecords(trace, fromServer, pending);
            pending.clear();
        }
    }
    if (trace->Level >= 2) TraceHexDump(trace->Out, "      ", eap, declared);
}
