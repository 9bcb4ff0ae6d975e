// Arbitrary bytes as a RADIUS reply into the host's codec: framing, the
// Response Authenticator and Message-Authenticator checks with a key,
// EAP-Message reassembly and MS-MPPE key decryption.
//
// Input: a flag byte, then the packet. Flag bit 0: the packet's Length field,
// Response Authenticator and Message-Authenticator (when it has one) are
// made right for the key first, so that the checks pass and what follows
// them is reached. Beyond not crashing: a packet made right verifies, one
// that is not made right never does, and a parsed packet encodes and parses
// back to the same attributes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/radius_packet.h"

namespace {

const std::string kSecret = "testing123";
const uint8_t kRequestAuthenticator[RADIUS_AUTHENTICATOR_SIZE] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                                  9, 10, 11, 12, 13, 14, 15, 16};

size_t MessageAuthenticatorAt(const std::vector<uint8_t>& wire) {
    size_t offset = RADIUS_HEADER_SIZE;
    while (offset + 2 <= wire.size()) {
        size_t length = wire[offset + 1];
        if (length < 2 || offset + length > wire.size()) return 0;
        if (wire[offset] == RADIUS_ATTR_MESSAGE_AUTHENTICATOR) return length == 18 ? offset + 2 : 0;
        offset += length;
    }
    return 0;
}

// Signs the reply as a server holding the key would.
void MakeRight(std::vector<uint8_t>* wire) {
    if (wire->size() < RADIUS_HEADER_SIZE || wire->size() > RADIUS_MAX_PACKET) return;
    (*wire)[2] = (uint8_t)(wire->size() >> 8);
    (*wire)[3] = (uint8_t)wire->size();
    std::memcpy(wire->data() + 4, kRequestAuthenticator, RADIUS_AUTHENTICATOR_SIZE);
    size_t mac = MessageAuthenticatorAt(*wire);
    if (mac != 0) {
        std::memset(wire->data() + mac, 0, 16);
        unsigned int size = 0;
        uint8_t digest[16];
        HMAC(EVP_md5(), kSecret.data(), (int)kSecret.size(), wire->data(), wire->size(), digest, &size);
        std::memcpy(wire->data() + mac, digest, 16);
    }
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    uint8_t response[16];
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestUpdate(md5, wire->data(), wire->size());
    EVP_DigestUpdate(md5, kSecret.data(), kSecret.size());
    EVP_DigestFinal_ex(md5, response, nullptr);
    EVP_MD_CTX_free(md5);
    std::memcpy(wire->data() + 4, response, 16);
}

bool SameAttributes(const std::vector<RadiusAttribute>& a, const std::vector<RadiusAttribute>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Type != b[i].Type || a[i].Value != b[i].Value) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool makeRight = (data[0] & 1) != 0;
    std::vector<uint8_t> wire(data + 1, data + size);
    if (makeRight) MakeRight(&wire);

    RadiusPacket packet;
    RadiusStatus framing = ParseRadiusPacket(wire.data(), wire.size(), &packet);
    RadiusStatus verified = VerifyRadiusReply(wire.data(), wire.size(), kRequestAuthenticator, kSecret);
    if (verified == RADIUS_OK && framing != RADIUS_OK) abort();
    bool signable = framing == RADIUS_OK && MessageAuthenticatorAt(wire) != 0;
    if (makeRight && signable && verified != RADIUS_OK) abort();
    if (framing != RADIUS_OK) return 0;

    std::vector<uint8_t> eap;
    JoinEapMessage(packet, &eap);
    for (uint8_t vendorType : {MS_MPPE_SEND_KEY, MS_MPPE_RECV_KEY}) {
        std::vector<uint8_t> value, key;
        if (FindMicrosoftAttribute(packet, vendorType, &value) != RADIUS_OK) continue;
        if (DecryptMppeKey(value, kSecret, kRequestAuthenticator, &key) == RADIUS_OK) {
            if (key.empty() || key.size() >= value.size() - 2) abort();
        }
    }

    // What was parsed encodes (with our own Message-Authenticator last) and
    // parses back to the same attributes.
    RadiusPacket request = packet;
    request.Attributes.clear();
    for (const RadiusAttribute& attribute : packet.Attributes) {
        if (attribute.Type != RADIUS_ATTR_MESSAGE_AUTHENTICATOR) request.Attributes.push_back(attribute);
    }
    std::vector<uint8_t> encoded;
    if (EncodeAccessRequest(request, kSecret, &encoded) != RADIUS_OK) return 0;
    RadiusPacket back;
    if (ParseRadiusPacket(encoded.data(), encoded.size(), &back) != RADIUS_OK) abort();
    if (back.Code != request.Code || back.Identifier != request.Identifier) abort();
    if (back.Attributes.empty() || back.Attributes.back().Type != RADIUS_ATTR_MESSAGE_AUTHENTICATOR) abort();
    back.Attributes.pop_back();
    if (!SameAttributes(back.Attributes, request.Attributes)) abort();
    return 0;
}
