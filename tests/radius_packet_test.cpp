// RADIUS codec of the framework stand-in: EAP-Message splitting, the
// Message-Authenticator and Response Authenticator, and MPPE key recovery.
// Expected values are computed here with OpenSSL directly, not with the codec.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/radius_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Md5(const Bytes& data) {
    Bytes digest(16);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// The reference result from OpenSSL. It shares its name with the codec's global function, and
// inside this namespace the plain name means this one.
Bytes HmacMd5(const std::string& key, const Bytes& data) {
    Bytes mac(16);
    unsigned int size = 0;
    HMAC(EVP_md5(), key.data(), (int)key.size(), data.data(), data.size(), mac.data(), &size);
    return mac;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes FromString(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Steps of 7 modulo 256 repeat only after 256 bytes, so lost, swapped or shifted chunks show up in
// a comparison. Pattern(3, 9) gives 9, 16, 23.
Bytes Pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = (uint8_t)(seed + i * 7);
    return bytes;
}

// A server reply built by hand: header, attributes, Message-Authenticator
// (optional), Response Authenticator.
Bytes BuildReply(uint8_t code, uint8_t id, const Bytes& requestAuthenticator, const Bytes& attributes,
                 const std::string& secret, bool withMessageAuthenticator) {
    Bytes body = attributes;
    size_t macOffset = 0;
    if (withMessageAuthenticator) {
        // Position of the MAC value: header, the attributes so far, then the type and length
        // octets. With 8 octets of attributes that is 20 + 8 + 2 = 30.
        macOffset = 20 + body.size() + 2;
        body.push_back(80);
        body.push_back(18);
        body.insert(body.end(), 16, 0);
    }
    // Measured after the Message-Authenticator was appended, because both signatures cover the
    // Length field. With 8 octets of attributes it is 20 + 8 + 18 = 46.
    size_t length = 20 + body.size();
    // The request's Authenticator fills the header field while both signatures are computed.
    Bytes packet = Concat({{code, id, (uint8_t)(length >> 8), (uint8_t)length}, requestAuthenticator, body});
    if (withMessageAuthenticator) {
        // The MAC has to be written before the MD5 below, which covers it. In the other order the
        // Response Authenticator would be computed over zeros and not match.
        Bytes mac = HmacMd5(secret, packet);
        std::memcpy(packet.data() + macOffset, mac.data(), 16);
    }
    Bytes response = Md5(Concat({packet, FromString(secret)}));
    // Only now does the reply's own authenticator replace the request's.
    std::memcpy(packet.data() + 4, response.data(), 16);
    return packet;
}

// RFC 2548 2.4.2 encryption of a key, written out independently of the codec.
Bytes EncryptMppeKey(const Bytes& key, const std::string& secret, const Bytes& requestAuthenticator,
                     const Bytes& salt) {
    // The plaintext is a length octet, the key, and zeros up to a multiple of 16. A 32 byte key
    // makes 33 octets, padded to 48, which is three blocks.
    Bytes plain = Concat({{(uint8_t)key.size()}, key});
    while (plain.size() % 16 != 0) plain.push_back(0);
    Bytes cipher;
    // The first block is masked with MD5(secret + request authenticator + salt); each later block
    // uses the previous cipher block in place of authenticator and salt.
    Bytes previous = Concat({requestAuthenticator, salt});
    for (size_t offset = 0; offset < plain.size(); offset += 16) {
        Bytes b = Md5(Concat({FromString(secret), previous}));
        Bytes c(16);
        for (size_t i = 0; i < 16; ++i) c[i] = plain[offset + i] ^ b[i];
        cipher.insert(cipher.end(), c.begin(), c.end());
        // Chains the blocks, so the loop must run from front to back.
        previous = c;
    }
    // The salt travels in the clear ahead of the cipher text, as decryption needs it for the first
    // block. A 32 byte key gives 2 + 48 = 50 octets.
    return Concat({salt, cipher});
}

// Reads two digits per byte; an odd digit at the end is ignored.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

Bytes CodecHmacMd5(const Bytes& key, const Bytes& data) {
    Bytes mac(16, 0);
    // The leading :: selects the codec's function; the plain name would find the OpenSSL helper
    // above, and the codec would go untested.
    EXPECT_TRUE(::HmacMd5(std::string(key.begin(), key.end()), data.data(), data.size(), mac.data()));
    return mac;
}

// The Message-Authenticator's HMAC-MD5 gives the test vectors of RFC 2202,
// keys shorter and longer than a block among them.
TEST(RadiusCodec, HmacMd5GivesTheRfc2202Vectors) {
    // The bytes 0x01 to 0x19, the 25 byte key of one of the RFC's cases.
    Bytes counting;
    for (uint8_t i = 1; i <= 25; ++i) counting.push_back(i);
    struct Case {
        Bytes Key;
        Bytes Data;
        const char* Mac;
    } cases[] = {
        {Bytes(16, 0x0B), FromString("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {FromString("Jefe"), FromString("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xAA), Bytes(50, 0xDD), "56be34521d144c88dbb8c733f0e8b3f6"},
        {counting, Bytes(50, 0xCD), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Bytes(16, 0x0C), FromString("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Bytes(80, 0xAA), FromString("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(80, 0xAA), FromString("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mac);
        EXPECT_EQ(CodecHmacMd5(c.Key, c.Data), FromHex(c.Mac));
    }
    // Keys at the block's edges and none at all, data of no bytes, against OpenSSL's HMAC.
    for (size_t keyLength : {0u, 1u, 63u, 64u, 65u, 200u}) {
        // 55 and 56 straddle the point where MD5's padding spills into another block: 55 bytes,
        // the marker octet and the 8 octet length fill exactly 64.
        for (size_t dataLength : {0u, 55u, 56u, 64u, 4096u}) {
            SCOPED_TRACE(std::to_string(keyLength) + " byte key, " + std::to_string(dataLength) + " bytes");
            // Different seeds keep key and data apart, so passing one for the other would show.
            Bytes key = Pattern(keyLength, 3), data = Pattern(dataLength, 9);
            EXPECT_EQ(CodecHmacMd5(key, data), HmacMd5(std::string(key.begin(), key.end()), data));
        }
    }
}

// An attribute's length is one octet that also counts the type and length octets, so a value holds
// at most 255 - 2 = 253. An EAP packet of 1400 thus becomes five full chunks and one of 135.
TEST(RadiusCodec, EapMessageSplitsAt253AndJoinsBack) {
    struct Case {
        size_t Length;
        std::vector<size_t> Chunks;
    };
    const Case cases[] = {
        {1, {1}},
        {252, {252}},
        {253, {253}},
        {254, {253, 1}},
        {506, {253, 253}},
        {507, {253, 253, 1}},
        {1400, {253, 253, 253, 253, 253, 135}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        RadiusPacket packet{};
        // An attribute of another type goes first, so joining has to pick out the EAP-Message
        // attributes and not simply take everything.
        AddStringAttribute(&packet, RADIUS_ATTR_USER_NAME, "alice");
        Bytes eap = Pattern(c.Length, 3);
        AddEapMessage(&packet, eap.data(), eap.size());
        std::vector<size_t> chunks;
        // Sizes are gathered in packet order, so the comparison checks the order of the chunks as
        // well as their lengths.
        for (const RadiusAttribute& attribute : packet.Attributes)
            if (attribute.Type == RADIUS_ATTR_EAP_MESSAGE) chunks.push_back(attribute.Value.size());
        EXPECT_EQ(chunks, c.Chunks);

        // Through the wire and back: the EAP packet survives intact.
        std::memset(packet.Authenticator, 0x5A, 16);
        Bytes wire;
        ASSERT_EQ(EncodeAccessRequest(packet, "s3cret", &wire), RADIUS_OK);
        RadiusPacket parsed{};
        ASSERT_EQ(ParseRadiusPacket(wire.data(), wire.size(), &parsed), RADIUS_OK);
        Bytes joined;
        ASSERT_EQ(JoinEapMessage(parsed, &joined), RADIUS_OK);
        EXPECT_EQ(joined, eap);
    }
    RadiusPacket empty{};
    // Starts non-empty to prove that a failed join clears the output.
    Bytes joined = {1};
    EXPECT_EQ(JoinEapMessage(empty, &joined), RADIUS_NOT_FOUND);
    EXPECT_TRUE(joined.empty());
}

TEST(RadiusCodec, AccessRequestCarriesMessageAuthenticatorOverWholePacket) {
    RadiusPacket packet{};
    packet.Code = RADIUS_ACCESS_REQUEST;
    packet.Identifier = 0x42;
    Bytes authenticator = Pattern(16, 9);
    std::memcpy(packet.Authenticator, authenticator.data(), 16);
    AddStringAttribute(&packet, RADIUS_ATTR_USER_NAME, "anonymous@example.org");
    AddUint32Attribute(&packet, RADIUS_ATTR_FRAMED_MTU, 1400);
    // 300 bytes need two EAP-Message attributes, 253 and 47, so the MAC is checked over a split
    // message.
    Bytes eap = Pattern(300, 1);
    AddEapMessage(&packet, eap.data(), eap.size());
    Bytes wire;
    ASSERT_EQ(EncodeAccessRequest(packet, "testing123", &wire), RADIUS_OK);

    // 38 is the 20 octet header plus the 18 octet Message-Authenticator. The check guards the
    // fixed offsets read below.
    ASSERT_GE(wire.size(), 38u);
    EXPECT_EQ(wire[0], RADIUS_ACCESS_REQUEST);
    EXPECT_EQ(wire[1], 0x42);
    // Length is sent high octet first and counts the whole packet, header included.
    EXPECT_EQ((size_t)(wire[2] << 8 | wire[3]), wire.size());
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 20), authenticator);
    // Message-Authenticator is last; HMAC-MD5 over the packet with it zeroed.
    size_t macOffset = wire.size() - 16;
    EXPECT_EQ(wire[macOffset - 2], 80);
    EXPECT_EQ(wire[macOffset - 1], 18);
    Bytes zeroed = wire;
    // The sender computes the MAC with its own field zero, so the same state is restored before
    // recomputing it.
    std::fill(zeroed.begin() + (ptrdiff_t)macOffset, zeroed.end(), 0);
    EXPECT_EQ(Bytes(wire.begin() + (ptrdiff_t)macOffset, wire.end()), HmacMd5("testing123", zeroed));

    // Values that cannot be one attribute, or a packet over 4096 bytes, are refused.
    RadiusPacket tooLong{};
    // A value of 254 would need a length octet of 256, which does not fit.
    tooLong.Attributes.push_back(RadiusAttribute{RADIUS_ATTR_STATE, Bytes(254, 1)});
    EXPECT_EQ(EncodeAccessRequest(tooLong, "x", &wire), RADIUS_TOO_LARGE);
    RadiusPacket tooBig{};
    // Split into 17 attributes, each of a legal size, so only the total is too large.
    Bytes big(4100, 7);
    AddEapMessage(&tooBig, big.data(), big.size());
    EXPECT_EQ(EncodeAccessRequest(tooBig, "x", &wire), RADIUS_TOO_LARGE);
    // A refused encode must not leave bytes from an earlier packet in the output.
    EXPECT_TRUE(wire.empty());
}

// The rows pin the order of the checks as well as their results: the Response Authenticator is
// judged first, and the Message-Authenticator status appears only when that one is right.
TEST(RadiusCodec, ReplyIsBelievedOnlyWithBothAuthenticatorsRight) {
    const std::string secret = "testing123";
    Bytes request = Pattern(16, 77);
    Bytes attributes = {79, 8, 1, 5, 0, 6, 21, 0x20};  // EAP-Message: TTLS Start
    Bytes good = BuildReply(RADIUS_ACCESS_CHALLENGE, 7, request, attributes, secret, true);

    struct Case {
        const char* Name;
        Bytes Wire;
        std::string Secret;
        Bytes Request;
        RadiusStatus Expected;
    };
    Bytes flippedResponse = good;
    flippedResponse[4] ^= 1;
    Bytes flippedMac = good;
    // The last octet belongs to the MAC, but the Response Authenticator covers it too. The
    // expected status is therefore RADIUS_BAD_AUTHENTICATOR; reaching the MAC check takes wrongMac
    // below.
    flippedMac[good.size() - 1] ^= 1;
    // A correct Response Authenticator around a wrong Message-Authenticator.
    Bytes badMacAttributes = Concat({attributes, {80, 18}, Bytes(16, 0xEE)});
    // Passing false keeps BuildReply from adding a second, correct MAC. The Response Authenticator
    // is computed over the wrong one and so matches.
    Bytes wrongMac = BuildReply(RADIUS_ACCESS_CHALLENGE, 7, request, badMacAttributes, secret, false);
    Bytes noMac = BuildReply(RADIUS_ACCESS_CHALLENGE, 7, request, attributes, secret, false);
    // The length octet 10 agrees with 2 + 8, so the framing is valid and only the size of the MAC
    // is wrong.
    Bytes shortMacAttributes = Concat({attributes, {80, 10}, Bytes(8, 0)});
    Bytes shortMac = BuildReply(RADIUS_ACCESS_CHALLENGE, 7, request, shortMacAttributes, secret, false);
    Bytes flippedBody = good;
    // Offset 26 is the EAP type inside the EAP-Message, 20 + 6. Lengths stay intact, so the packet
    // still parses and only the authenticator can reveal the change.
    flippedBody[26] ^= 0x10;
    // Length still says 46 while 43 octets are left, which is a framing error and is reported
    // before any signature.
    Bytes truncated(good.begin(), good.end() - 3);
    // A server that refuses before EAP starts (an empty User-Name) sends a
    // bare Reject: no EAP-Message, so no Message-Authenticator either.
    Bytes replyMessage = {18, 6, 'n', 'o', 'p', 'e'};
    Bytes bareReject = BuildReply(RADIUS_ACCESS_REJECT, 7, request, replyMessage, secret, false);
    // Octet 5 lies inside the Response Authenticator, the one protection a bare Reject has.
    Bytes forgedReject = bareReject;
    forgedReject[5] ^= 1;
    // Once an EAP-Message is present, a Reject needs the Message-Authenticator like other replies.
    Bytes rejectWithEap = BuildReply(RADIUS_ACCESS_REJECT, 7, request, {79, 6, 4, 5, 0, 4}, secret, false);
    // Has the same attributes as bareReject and differs in the code alone, which shows that the
    // exemption does not extend to an Accept.
    Bytes bareAccept = BuildReply(RADIUS_ACCESS_ACCEPT, 7, request, replyMessage, secret, false);
    Bytes padded = Concat({good, {0, 0, 0}});  // octets past Length are padding
    const Case cases[] = {
        {"good", good, secret, request, RADIUS_OK},
        {"padding ignored", padded, secret, request, RADIUS_OK},
        {"response authenticator flipped", flippedResponse, secret, request, RADIUS_BAD_AUTHENTICATOR},
        {"message authenticator flipped", flippedMac, secret, request, RADIUS_BAD_AUTHENTICATOR},
        {"attribute byte flipped", flippedBody, secret, request, RADIUS_BAD_AUTHENTICATOR},
        {"wrong message authenticator", wrongMac, secret, request, RADIUS_BAD_MESSAGE_AUTHENTICATOR},
        {"no message authenticator", noMac, secret, request, RADIUS_BAD_MESSAGE_AUTHENTICATOR},
        {"message authenticator of 8 octets", shortMac, secret, request, RADIUS_BAD_MESSAGE_AUTHENTICATOR},
        {"other secret", good, "testing124", request, RADIUS_BAD_AUTHENTICATOR},
        {"other request", good, secret, Pattern(16, 78), RADIUS_BAD_AUTHENTICATOR},
        {"truncated", truncated, secret, request, RADIUS_MALFORMED},
        {"Reject before EAP", bareReject, secret, request, RADIUS_OK},
        {"Reject before EAP, other secret", bareReject, "testing124", request, RADIUS_BAD_AUTHENTICATOR},
        {"Reject before EAP, forged", forgedReject, secret, request, RADIUS_BAD_AUTHENTICATOR},
        {"Reject with EAP, no message authenticator", rejectWithEap, secret, request,
         RADIUS_BAD_MESSAGE_AUTHENTICATOR},
        {"Accept without message authenticator", bareAccept, secret, request, RADIUS_BAD_MESSAGE_AUTHENTICATOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(VerifyRadiusReply(c.Wire.data(), c.Wire.size(), c.Request.data(), c.Secret), c.Expected);
    }
}

TEST(RadiusCodec, MalformedFramingIsRefused) {
    // Filler for the 16 octet Authenticator field; parsing fails before its content matters.
    Bytes auth(16, 0);
    struct Case {
        const char* Name;
        Bytes Wire;
    };
    // In the attribute rows Length agrees with the data, for example 20 + 3 = 23, so the header
    // passes and the fault lies in the attribute itself.
    const Case cases[] = {
        {"short header", {2, 1, 0, 20}},
        {"length below header", Concat({{2, 1, 0, 19}, auth})},
        {"length beyond data", Concat({{2, 1, 0, 30}, auth, {1, 4, 'a', 'b'}})},
        {"attribute length 1", Concat({{2, 1, 0, 23}, auth, {1, 1, 0}})},
        {"attribute past end", Concat({{2, 1, 0, 24}, auth, {1, 9, 'a', 'b'}})},
        {"lone type byte", Concat({{2, 1, 0, 21}, auth, {1}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RadiusPacket packet{};
        // Put in beforehand so that the empty list afterwards proves the parser clears old
        // attributes when it fails.
        packet.Attributes.push_back(RadiusAttribute{1, {1}});
        EXPECT_EQ(ParseRadiusPacket(c.Wire.data(), c.Wire.size(), &packet), RADIUS_MALFORMED);
        EXPECT_TRUE(packet.Attributes.empty());
        // Verification must refuse the same bytes; which status it gives is left open.
        EXPECT_NE(VerifyRadiusReply(c.Wire.data(), c.Wire.size(), auth.data(), "s"), RADIUS_OK);
    }
    // One octet over the limit has its own status, separate from broken framing.
    Bytes huge(RADIUS_MAX_PACKET + 1, 0);
    RadiusPacket packet{};
    EXPECT_EQ(ParseRadiusPacket(huge.data(), huge.size(), &packet), RADIUS_TOO_LARGE);
}

TEST(RadiusCodec, MppeKeysDecryptAsRfc2548Describes) {
    const std::string secret = "testing123";
    Bytes request = Pattern(16, 200);
    Bytes sendKey = Pattern(32, 11);
    Bytes recvKey = Pattern(32, 99);
    // The two salts differ and both have the high bit of the first octet set, which decryption
    // insists on.
    Bytes sendValue = EncryptMppeKey(sendKey, secret, request, {0x80, 0x01});
    Bytes recvValue = EncryptMppeKey(recvKey, secret, request, {0xC3, 0x7F});
    // 2 octets of salt, then 1 + 32 octets of plaintext padded to 48.
    ASSERT_EQ(sendValue.size(), 2u + 48u);

    // Both keys inside one Microsoft Vendor-Specific attribute each, as a server sends them.
    RadiusPacket accept{};
    accept.Code = RADIUS_ACCESS_ACCEPT;
    for (auto [type, value] : {std::pair<uint8_t, Bytes>{MS_MPPE_SEND_KEY, sendValue}, {MS_MPPE_RECV_KEY, recvValue}}) {
        // The vendor id is four octets, 1 * 256 + 55 = 311 for Microsoft. The inner length counts
        // its own two octets, so a value of 50 gives 52.
        Bytes vsa = Concat({{0, 0, 1, 55, type, (uint8_t)(2 + value.size())}, value});
        accept.Attributes.push_back(RadiusAttribute{RADIUS_ATTR_VENDOR_SPECIFIC, vsa});
    }
    // Placed at the front, so the search has to compare vendor ids and step past this one before
    // it reaches the keys.
    accept.Attributes.insert(accept.Attributes.begin(),
                             RadiusAttribute{RADIUS_ATTR_VENDOR_SPECIFIC, {0, 0, 0x37, 0x2A, 1, 3, 9}});  // other vendor

    Bytes found, key;
    ASSERT_EQ(FindMicrosoftAttribute(accept, MS_MPPE_SEND_KEY, &found), RADIUS_OK);
    // The found value begins at the salt, with the vendor id, inner type and length stripped,
    // which is the form DecryptMppeKey takes.
    EXPECT_EQ(found, sendValue);
    // Decryption takes the Authenticator of the request, not the one in the reply that carried the
    // key.
    ASSERT_EQ(DecryptMppeKey(found, secret, request.data(), &key), RADIUS_OK);
    EXPECT_EQ(key, sendKey);
    ASSERT_EQ(FindMicrosoftAttribute(accept, MS_MPPE_RECV_KEY, &found), RADIUS_OK);
    ASSERT_EQ(DecryptMppeKey(found, secret, request.data(), &key), RADIUS_OK);
    EXPECT_EQ(key, recvKey);
    // Microsoft attributes are present but none has this type, so matching the vendor alone is not
    // enough.
    EXPECT_EQ(FindMicrosoftAttribute(accept, 12, &found), RADIUS_NOT_FOUND);

    // A different request authenticator or secret yields other bytes, never the key.
    ASSERT_EQ(DecryptMppeKey(sendValue, "testing124", request.data(), &key) == RADIUS_OK && key == sendKey, false);

    struct Bad {
        const char* Name;
        Bytes Value;
    };
    Bytes noHighBit = sendValue;
    noHighBit[0] = 0x00;
    // Leaves 2 + 47 octets, so the cipher text is no longer a multiple of 16.
    Bytes ragged(sendValue.begin(), sendValue.end() - 1);
    // Key length byte larger than what follows it.
    Bytes overlong = EncryptMppeKey(Bytes(15, 1), secret, request, {0x80, 0x02});
    {
        // Rebuilds the mask of the first block. The salt must be the one used for `overlong` just
        // above, or the forced length would decrypt to some other number.
        Bytes block = Md5(Concat({FromString(secret), request, {0x80, 0x02}}));
        // Index 2 is the first cipher octet after the salt and hides the key length. It decrypts
        // to 200, although a single block leaves room for only 15 key bytes.
        overlong[2] = (uint8_t)(200 ^ block[0]);
    }
    const Bad bad[] = {
        {"salt without high bit", noHighBit},
        {"not whole blocks", ragged},
        {"salt only", {0x80, 0x01}},
        {"key length past the end", overlong},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.Name);
        // Stale content makes sure the failure itself empties the key, so a caller cannot go on
        // with an old one.
        key = {1, 2, 3};
        EXPECT_EQ(DecryptMppeKey(b.Value, secret, request.data(), &key), RADIUS_MALFORMED);
        EXPECT_TRUE(key.empty());
    }
}

}  // namespace
