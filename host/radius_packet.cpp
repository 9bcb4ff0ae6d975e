// libcrypto's direct MD5 (deprecated in 3.0, kept), as host/digests.cpp has
// the direct SHAs: it sets nothing up, and it is among the few parts of
// libcrypto bin/nimbrook carries itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "host/radius_packet.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>

#include <cstring>
#include <initializer_list>

#include "base/byte_reader.h"

namespace {

constexpr size_t MD5_SIZE = 16;
// Type octet, length octet and the 16-octet HMAC: 18 in all, which is also the value of the
// attribute's length octet.
constexpr size_t MESSAGE_AUTHENTICATOR_ATTRIBUTE_SIZE = 2 + MD5_SIZE;

constexpr size_t MD5_BLOCK_SIZE = 64;

// One MD5 context for the digests of one packet, wiped when it goes.
class DigestContext {
public:
    DigestContext() = default;
    // Not copyable, so digest state that has absorbed the secret stays in the one place the
    // destructor wipes.
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext() { OPENSSL_cleanse(&context_, sizeof(context_)); }
    MD5_CTX* get() { return &context_; }

private:
    MD5_CTX context_ = {};
};

// A borrowed view of bytes; the memory must stay valid until the digest call returns.
struct DigestPart {
    const uint8_t* Bytes;
    size_t Length;
};

// Digests the parts as if they were one run of bytes, so callers need not join them in a buffer.
// MD5_Init restarts the context, which lets one context serve several digests in turn. The 16
// bytes at digest count only when the result is true.
bool Md5Of(MD5_CTX* context, std::initializer_list<DigestPart> parts, uint8_t* digest) {
    if (MD5_Init(context) != 1) return false;
    for (const DigestPart& part : parts)
        if (MD5_Update(context, part.Bytes, part.Length) != 1) return false;
    return MD5_Final(digest, context) == 1;
}

// RFC 2104 over the direct MD5: the HMAC algorithm of the MAC interface costs
// a set-up on first use and a context copy per packet, many times the two
// digests.
bool HmacMd5With(MD5_CTX* context, const std::string& secret, const uint8_t* data, size_t length, uint8_t* mac) {
    const uint8_t* secretBytes = reinterpret_cast<const uint8_t*>(secret.data());
    // The key fills one 64-byte block, and the zero initialisation is its padding. A 10-byte
    // secret is followed by 54 zeros; a 70-byte one is replaced by its 16-byte digest and 48
    // zeros.
    uint8_t key[MD5_BLOCK_SIZE] = {};
    if (secret.size() > MD5_BLOCK_SIZE) {
        if (!Md5Of(context, {{secretBytes, secret.size()}}, key)) return false;
    } else if (!secret.empty()) {
        std::memcpy(key, secretBytes, secret.size());
    }
    uint8_t pad[MD5_BLOCK_SIZE];
    for (size_t i = 0; i < MD5_BLOCK_SIZE; ++i) pad[i] = key[i] ^ 0x36;
    uint8_t inner[MD5_SIZE];
    // The inner digest covers the key block XOR 0x36 and then the data. The outer one below covers
    // the key block XOR 0x5C and then this result, and is skipped if this one failed.
    bool ok = Md5Of(context, {{pad, sizeof(pad)}, {data, length}}, inner);
    for (size_t i = 0; i < MD5_BLOCK_SIZE; ++i) pad[i] = key[i] ^ 0x5C;
    ok = ok && Md5Of(context, {{pad, sizeof(pad)}, {inner, sizeof(inner)}}, mac);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(pad, sizeof(pad));
    OPENSSL_cleanse(inner, sizeof(inner));
    return ok;
}

// A packet's header as its framing read it.
struct RadiusFraming {
    BYTE Code;
    BYTE Identifier;
    DWORD Length;  // the Length field: octets past it are padding
    uint8_t Authenticator[RADIUS_AUTHENTICATOR_SIZE];
    // Offset of the first Message-Authenticator's value, 0 when there is
    // none or it is not 16 octets.
    DWORD MessageAuthenticatorOffset;
    // Kept apart from the offset so that an attribute of the wrong size still counts as present.
    // VerifyRadiusReply then rejects such a Reject instead of treating it as one that carries
    // none.
    bool MessageAuthenticatorSeen;  // of any size
    bool EapMessageSeen;
};

// The framing of a packet: header, Length, attribute boundaries. The
// attributes are copied out only when asked for.
RadiusStatus ReadFraming(const uint8_t* wire, size_t length, RadiusFraming* framing,
                         std::vector<RadiusAttribute>* attributes) {
    // Rejected before the length is narrowed to DWORD for the reader.
    if (length > RADIUS_MAX_PACKET) return RADIUS_TOO_LARGE;
    ByteReader reader = MakeByteReader(wire, (DWORD)length);
    if (!ReadUint8(&reader, &framing->Code) || !ReadUint8(&reader, &framing->Identifier) ||
        !ReadUint16Be(&reader, &framing->Length))
        return RADIUS_MALFORMED;
    // Octets past the Length field are padding (RFC 2865 3); fewer is an error.
    if (framing->Length < RADIUS_HEADER_SIZE || framing->Length > length) return RADIUS_MALFORMED;
    // The reader is made anew over the Length field's extent, so padding is never taken for
    // attributes. With 60 octets received and a Length of 52, the last 8 are ignored.
    reader = MakeByteReader(wire, framing->Length);
    SkipBytes(&reader, 4);
    if (!CopyBytes(&reader, RADIUS_AUTHENTICATOR_SIZE, framing->Authenticator)) return RADIUS_MALFORMED;
    framing->MessageAuthenticatorOffset = 0;
    framing->MessageAuthenticatorSeen = false;
    framing->EapMessageSeen = false;
    while (!ReaderAtEnd(&reader)) {
        BYTE type = 0, attributeLength = 0;
        const BYTE* value = nullptr;
        // The length octet counts its own two header octets. A value of 0 or 1 would wrap the
        // unsigned subtraction below.
        if (!ReadUint8(&reader, &type) || !ReadUint8(&reader, &attributeLength) || attributeLength < 2)
            return RADIUS_MALFORMED;
        // Counted from the start of the packet, so it can index a copy of the wire bytes later.
        // The first possible value lies at 22, after the 20-octet header and two attribute octets,
        // which leaves 0 free to mean none.
        DWORD valueOffset = reader.Offset;
        if (!ReadBytes(&reader, attributeLength - 2u, &value)) return RADIUS_MALFORMED;
        if (type == RADIUS_ATTR_EAP_MESSAGE) framing->EapMessageSeen = true;
        if (type == RADIUS_ATTR_MESSAGE_AUTHENTICATOR && !framing->MessageAuthenticatorSeen) {
            framing->MessageAuthenticatorSeen = true;
            if (attributeLength == MESSAGE_AUTHENTICATOR_ATTRIBUTE_SIZE) framing->MessageAuthenticatorOffset = valueOffset;
        }
        if (attributes != nullptr)
            attributes->push_back(RadiusAttribute{type, std::vector<uint8_t>(value, value + (attributeLength - 2u))});
    }
    return RADIUS_OK;
}

}  // namespace

// Uses a context of its own for one HMAC; VerifyRadiusReply calls HmacMd5With directly to reuse
// the context it already has.
bool HmacMd5(const std::string& secret, const uint8_t* data, size_t length, uint8_t* mac) {
    DigestContext context;
    return HmacMd5With(context.get(), secret, data, length, mac);
}

const char* RadiusStatusText(RadiusStatus status) {
    switch (status) {
        case RADIUS_OK: return "ok";
        case RADIUS_MALFORMED: return "malformed RADIUS packet";
        case RADIUS_TOO_LARGE: return "RADIUS packet too large";
        case RADIUS_BAD_AUTHENTICATOR: return "wrong Response Authenticator";
        case RADIUS_BAD_MESSAGE_AUTHENTICATOR: return "missing or wrong Message-Authenticator";
        case RADIUS_NOT_FOUND: return "attribute not present";
        case RADIUS_CRYPTO_FAILED: return "cryptographic operation failed";
    }
    return "unknown RADIUS status";
}

// Copies the value and does not check its size. One longer than 253 bytes is refused only when
// EncodeAccessRequest runs.
void AddAttribute(RadiusPacket* packet, uint8_t type, const void* value, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    packet->Attributes.push_back(RadiusAttribute{type, std::vector<uint8_t>(bytes, bytes + length)});
}

void AddStringAttribute(RadiusPacket* packet, uint8_t type, const std::string& value) {
    AddAttribute(packet, type, value.data(), value.size());
}

void AddUint32Attribute(RadiusPacket* packet, uint8_t type, uint32_t value) {
    uint8_t bytes[4];
    // Attribute integers travel in network byte order: 1500 becomes 00 00 05 DC.
    PutUint32Be(value, bytes);
    AddAttribute(packet, type, bytes, sizeof(bytes));
}

void AddEapMessage(RadiusPacket* packet, const uint8_t* eap, size_t length) {
    size_t offset = 0;
    // A 600-byte EAP packet becomes attributes of 253, 253 and 94 bytes. Their order matters,
    // since the receiver joins them as they come. An empty packet adds no attribute.
    while (offset < length) {
        size_t chunk = length - offset < RADIUS_MAX_ATTRIBUTE_VALUE ? length - offset : RADIUS_MAX_ATTRIBUTE_VALUE;
        AddAttribute(packet, RADIUS_ATTR_EAP_MESSAGE, eap + offset, chunk);
        offset += chunk;
    }
}

RadiusStatus JoinEapMessage(const RadiusPacket& packet, std::vector<uint8_t>* eap) {
    eap->clear();
    bool found = false;
    for (const RadiusAttribute& attribute : packet.Attributes) {
        if (attribute.Type != RADIUS_ATTR_EAP_MESSAGE) continue;
        eap->insert(eap->end(), attribute.Value.begin(), attribute.Value.end());
        // Tracked separately from the size, so an EAP-Message attribute with an empty value gives
        // RADIUS_OK and an empty result rather than RADIUS_NOT_FOUND.
        found = true;
    }
    return found ? RADIUS_OK : RADIUS_NOT_FOUND;
}

// Returns the first match, or null. The pointer refers into the packet's own vector, so it is
// valid only until Attributes changes or the packet is destroyed.
const RadiusAttribute* FindAttribute(const RadiusPacket& packet, uint8_t type) {
    for (const RadiusAttribute& attribute : packet.Attributes)
        if (attribute.Type == type) return &attribute;
    return nullptr;
}

RadiusStatus FindMicrosoftAttribute(const RadiusPacket& packet, uint8_t vendorType, std::vector<uint8_t>* value) {
    value->clear();
    for (const RadiusAttribute& attribute : packet.Attributes) {
        if (attribute.Type != RADIUS_ATTR_VENDOR_SPECIFIC) continue;
        ByteReader reader = MakeByteReader(attribute.Value.data(), (DWORD)attribute.Value.size());
        DWORD vendor = 0;
        // A vendor attribute too short for its 4-octet vendor number ends the whole search as
        // malformed, even if a later attribute would have matched.
        if (!ReadUint32Be(&reader, &vendor)) return RADIUS_MALFORMED;
        if (vendor != RADIUS_VENDOR_MICROSOFT) continue;
        // One vendor attribute may hold several sub-attributes in a row, each with its own type
        // and length octet, the length again counting those two. The first one of the wanted type
        // wins.
        while (!ReaderAtEnd(&reader)) {
            BYTE type = 0, length = 0;
            const BYTE* body = nullptr;
            if (!ReadUint8(&reader, &type) || !ReadUint8(&reader, &length) || length < 2 ||
                !ReadBytes(&reader, length - 2u, &body))
                return RADIUS_MALFORMED;
            if (type == vendorType) {
                value->assign(body, body + (length - 2u));
                return RADIUS_OK;
            }
        }
    }
    return RADIUS_NOT_FOUND;
}

RadiusStatus EncodeAccessRequest(const RadiusPacket& packet, const std::string& secret, std::vector<uint8_t>* wire) {
    wire->clear();
    // Starts from what every request carries: a 20-octet header and the 18-octet
    // Message-Authenticator, 38 in all. A 5-byte User-Name adds 7 and makes 45.
    size_t total = RADIUS_HEADER_SIZE + MESSAGE_AUTHENTICATOR_ATTRIBUTE_SIZE;
    for (const RadiusAttribute& attribute : packet.Attributes) {
        // Keeps the attribute's length octet in range: 2 + 253 is 255, the most it can hold.
        if (attribute.Value.size() > RADIUS_MAX_ATTRIBUTE_VALUE) return RADIUS_TOO_LARGE;
        if (attribute.Type == RADIUS_ATTR_MESSAGE_AUTHENTICATOR) return RADIUS_MALFORMED;  // always ours
        total += 2 + attribute.Value.size();
    }
    if (total > RADIUS_MAX_PACKET) return RADIUS_TOO_LARGE;

    // The zero fill also provides the blank Message-Authenticator value that the HMAC below must
    // be taken over.
    std::vector<uint8_t> bytes(total, 0);
    bytes[0] = packet.Code;
    bytes[1] = packet.Identifier;
    PutUint16Be((DWORD)total, bytes.data() + 2);
    std::memcpy(bytes.data() + 4, packet.Authenticator, RADIUS_AUTHENTICATOR_SIZE);
    size_t offset = RADIUS_HEADER_SIZE;
    for (const RadiusAttribute& attribute : packet.Attributes) {
        bytes[offset] = attribute.Type;
        bytes[offset + 1] = (uint8_t)(2 + attribute.Value.size());
        if (!attribute.Value.empty()) std::memcpy(bytes.data() + offset + 2, attribute.Value.data(), attribute.Value.size());
        offset += 2 + attribute.Value.size();
    }
    // Message-Authenticator last, zero while the HMAC is taken over the packet.
    bytes[offset] = RADIUS_ATTR_MESSAGE_AUTHENTICATOR;
    bytes[offset + 1] = (uint8_t)MESSAGE_AUTHENTICATOR_ATTRIBUTE_SIZE;
    uint8_t mac[MD5_SIZE];
    // Runs only once header, total length and all attributes are in place, because the HMAC covers
    // the entire packet. Changing any byte afterwards would invalidate it.
    if (!HmacMd5(secret, bytes.data(), bytes.size(), mac)) return RADIUS_CRYPTO_FAILED;
    std::memcpy(bytes.data() + offset + 2, mac, MD5_SIZE);
    // The output receives bytes only here, so after any failure it is empty rather than half a
    // packet.
    wire->swap(bytes);
    return RADIUS_OK;
}

RadiusStatus ParseRadiusPacket(const uint8_t* wire, size_t length, RadiusPacket* packet) {
    // The packet is reset first and filled only after the framing has been read to its end, so a
    // malformed input leaves it empty instead of partly parsed. No authenticator is checked here.
    packet->Code = 0;
    packet->Identifier = 0;
    std::memset(packet->Authenticator, 0, sizeof(packet->Authenticator));
    packet->Attributes.clear();
    RadiusFraming framing;
    std::vector<RadiusAttribute> attributes;
    RadiusStatus status = ReadFraming(wire, length, &framing, &attributes);
    if (status != RADIUS_OK) return status;
    packet->Code = framing.Code;
    packet->Identifier = framing.Identifier;
    std::memcpy(packet->Authenticator, framing.Authenticator, RADIUS_AUTHENTICATOR_SIZE);
    packet->Attributes.swap(attributes);
    return RADIUS_OK;
}

// Checks the Response Authenticator first and the Message-Authenticator second, both on one
// private copy of the packet, which is altered in place while the caller's bytes stay as received.
RadiusStatus VerifyRadiusReply(const uint8_t* wire, size_t length, const uint8_t* requestAuthenticator,
                               const std::string& secret) {
    RadiusFraming framing;
    RadiusStatus status = ReadFraming(wire, length, &framing, nullptr);
    if (status != RADIUS_OK) return status;

    // Response Authenticator = MD5(Code Identifier Length RequestAuth Attributes Secret).
    std::vector<uint8_t> copy(wire, wire + framing.Length);
    // The server computed its digest with the request's authenticator in this field, so it is put
    // back over the received one, which framing still holds for the comparison. The copy ends at
    // the Length field because padding is not part of the digest.
    std::memcpy(copy.data() + 4, requestAuthenticator, RADIUS_AUTHENTICATOR_SIZE);
    DigestContext context;
    uint8_t expected[MD5_SIZE];
    const uint8_t* secretBytes = reinterpret_cast<const uint8_t*>(secret.data());
    if (!Md5Of(context.get(), {{copy.data(), copy.size()}, {secretBytes, secret.size()}}, expected))
        return RADIUS_CRYPTO_FAILED;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a forged value was right.
    if (CRYPTO_memcmp(expected, framing.Authenticator, MD5_SIZE) != 0) return RADIUS_BAD_AUTHENTICATOR;

    // Message-Authenticator: HMAC-MD5 over the packet with the Request
    // Authenticator in place and the attribute's own value zeroed.
    // A Reject that carries no EAP needs none (RFC 3579 3.2): a server that
    // refuses the request before EAP starts sends it so, and its Response
    // Authenticator, checked above, is what vouches for it.
    if (framing.Code == RADIUS_ACCESS_REJECT && !framing.EapMessageSeen && !framing.MessageAuthenticatorSeen)
        return RADIUS_OK;
    size_t macOffset = framing.MessageAuthenticatorOffset;
    // Zero stands for both a missing attribute and one that is not 18 octets long, so the 16-byte
    // copy below stays inside the packet.
    if (macOffset == 0) return RADIUS_BAD_MESSAGE_AUTHENTICATOR;
    uint8_t received[MD5_SIZE];
    // The received value must be saved before it is zeroed, as the HMAC is taken with zeros there
    // and compared with it afterwards.
    std::memcpy(received, copy.data() + macOffset, MD5_SIZE);
    std::memset(copy.data() + macOffset, 0, MD5_SIZE);
    uint8_t mac[MD5_SIZE];
    if (!HmacMd5With(context.get(), secret, copy.data(), copy.size(), mac)) return RADIUS_CRYPTO_FAILED;
    if (CRYPTO_memcmp(mac, received, MD5_SIZE) != 0) return RADIUS_BAD_MESSAGE_AUTHENTICATOR;
    return RADIUS_OK;
}

RadiusStatus DecryptMppeKey(const std::vector<uint8_t>& value, const std::string& secret,
                            const uint8_t* requestAuthenticator, std::vector<uint8_t>* key) {
    key->clear();
    // Salt (2, high bit set), then the encrypted string in 16-byte blocks.
    if (value.size() < 2 + MD5_SIZE || (value.size() - 2) % MD5_SIZE != 0 || (value[0] & 0x80) == 0)
        return RADIUS_MALFORMED;
    const uint8_t* salt = value.data();
    const uint8_t* cipher = value.data() + 2;
    // A multiple of 16 and at least 16 after the check above. A 32-byte key with its length octet
    // takes 33 bytes, padded to 48, so its value is 50 bytes with the salt.
    size_t cipherLength = value.size() - 2;
    std::vector<uint8_t> plain(cipherLength);
    const uint8_t* secretBytes = reinterpret_cast<const uint8_t*>(secret.data());
    DigestContext context;
    uint8_t block[MD5_SIZE];
    for (size_t offset = 0; offset < cipherLength; offset += MD5_SIZE) {
        // b(1) = MD5(S + R + A), b(i) = MD5(S + c(i-1)).
        DigestPart key = {secretBytes, secret.size()};
        // The first block is keyed by the request's authenticator and the salt, later ones by the
        // ciphertext block before them. At offset 32 that is cipher bytes 16 to 31. Blocks chain
        // on ciphertext, not on the decrypted text.
        bool ok = offset == 0
                      ? Md5Of(context.get(), {key, {requestAuthenticator, RADIUS_AUTHENTICATOR_SIZE}, {salt, 2}}, block)
                      : Md5Of(context.get(), {key, {cipher + offset - MD5_SIZE, MD5_SIZE}}, block);
        if (!ok) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return RADIUS_CRYPTO_FAILED;
        }
        for (size_t i = 0; i < MD5_SIZE; ++i) plain[offset + i] = cipher[offset + i] ^ block[i];
    }
    // The first decrypted byte is the key's length, and padding follows the key. The range check
    // keeps the copy below inside the buffer.
    size_t keyLength = plain[0];
    if (keyLength == 0 || keyLength > plain.size() - 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        OPENSSL_cleanse(block, sizeof(block));
        return RADIUS_MALFORMED;
    }
    // With 48 decrypted bytes and a length of 32, bytes 1 to 32 are the key and the last 15 are
    // dropped.
    key->assign(plain.begin() + 1, plain.begin() + 1 + (ptrdiff_t)keyLength);
    // The working buffers are wiped here; the copy in *key now belongs to the caller, who has to
    // wipe it after use.
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(block, sizeof(block));
    return RADIUS_OK;
}
