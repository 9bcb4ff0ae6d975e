// RADIUS packets as the framework stand-in speaks them to an authentication
// server: Access-Request out; Access-Challenge, -Accept and -Reject back,
// with the EAP attributes (EAP-Message, Message-Authenticator) and the
// Microsoft MPPE key attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t RADIUS_ACCESS_REQUEST = 1;
constexpr uint8_t RADIUS_ACCESS_ACCEPT = 2;
constexpr uint8_t RADIUS_ACCESS_REJECT = 3;
constexpr uint8_t RADIUS_ACCESS_CHALLENGE = 11;

constexpr uint8_t RADIUS_ATTR_USER_NAME = 1;
constexpr uint8_t RADIUS_ATTR_USER_PASSWORD = 2;
constexpr uint8_t RADIUS_ATTR_NAS_IP_ADDRESS = 4;
constexpr uint8_t RADIUS_ATTR_SERVICE_TYPE = 6;
constexpr uint8_t RADIUS_ATTR_FRAMED_MTU = 12;
constexpr uint8_t RADIUS_ATTR_REPLY_MESSAGE = 18;
constexpr uint8_t RADIUS_ATTR_STATE = 24;
constexpr uint8_t RADIUS_ATTR_VENDOR_SPECIFIC = 26;
constexpr uint8_t RADIUS_ATTR_CALLED_STATION_ID = 30;
constexpr uint8_t RADIUS_ATTR_CALLING_STATION_ID = 31;
constexpr uint8_t RADIUS_ATTR_NAS_IDENTIFIER = 32;
constexpr uint8_t RADIUS_ATTR_NAS_PORT_TYPE = 61;
constexpr uint8_t RADIUS_ATTR_EAP_MESSAGE = 79;
constexpr uint8_t RADIUS_ATTR_MESSAGE_AUTHENTICATOR = 80;

constexpr uint32_t RADIUS_VENDOR_MICROSOFT = 311;
constexpr uint8_t MS_MPPE_SEND_KEY = 16;
constexpr uint8_t MS_MPPE_RECV_KEY = 17;

constexpr size_t RADIUS_HEADER_SIZE = 20;
constexpr size_t RADIUS_MAX_PACKET = 4096;
constexpr size_t RADIUS_MAX_ATTRIBUTE_VALUE = 253;
constexpr size_t RADIUS_AUTHENTICATOR_SIZE = 16;

enum RadiusStatus {
    RADIUS_OK = 0,
    RADIUS_MALFORMED,        // lengths that do not add up, short header, bad attribute
    RADIUS_TOO_LARGE,        // more than a RADIUS packet may carry
    RADIUS_BAD_AUTHENTICATOR,  // Response Authenticator does not match
    RADIUS_BAD_MESSAGE_AUTHENTICATOR,  // missing or wrong Message-Authenticator
    RADIUS_NOT_FOUND,
    RADIUS_CRYPTO_FAILED,
};

const char* RadiusStatusText(RadiusStatus status);

struct RadiusAttribute {
    uint8_t Type;
    std::vector<uint8_t> Value;
};

struct RadiusPacket {
    uint8_t Code;
    uint8_t Identifier;
    uint8_t Authenticator[RADIUS_AUTHENTICATOR_SIZE];
    std::vector<RadiusAttribute> Attributes;
};

// Attribute helpers for building requests.
void AddAttribute(RadiusPacket* packet, uint8_t type, const void* value, size_t length);
void AddStringAttribute(RadiusPacket* packet, uint8_t type, const std::string& value);
void AddUint32Attribute(RadiusPacket* packet, uint8_t type, uint32_t value);
// Splits an EAP packet into EAP-Message attributes of at most 253 bytes.
void AddEapMessage(RadiusPacket* packet, const uint8_t* eap, size_t length);

// Every EAP-Message attribute's value joined in order; RADIUS_NOT_FOUND when
// there is none.
RadiusStatus JoinEapMessage(const RadiusPacket& packet, std::vector<uint8_t>* eap);
const RadiusAttribute* FindAttribute(const RadiusPacket& packet, uint8_t type);
// Value of the Microsoft vendor attribute `vendorType` (salt and encrypted
// string, after the vendor type and length bytes).
RadiusStatus FindMicrosoftAttribute(const RadiusPacket& packet, uint8_t vendorType, std::vector<uint8_t>* value);

// HMAC-MD5 (RFC 2104) of `length` bytes under the shared secret, as the
// Message-Authenticator takes it: 16 bytes into `mac`.
bool HmacMd5(const std::string& secret, const uint8_t* data, size_t length, uint8_t* mac);

// Encodes an Access-Request with a Message-Authenticator computed over it; the
// packet's Authenticator is the Request Authenticator the caller chose.
RadiusStatus EncodeAccessRequest(const RadiusPacket& packet, const std::string& secret, std::vector<uint8_t>* wire);

// Parses the framing only: header, length, attribute boundaries.
RadiusStatus ParseRadiusPacket(const uint8_t* wire, size_t length, RadiusPacket* packet);

// Checks a reply to the request whose Request Authenticator is given: the
// Response Authenticator and the Message-Authenticator, which every reply must
// carry.
RadiusStatus VerifyRadiusReply(const uint8_t* wire, size_t length, const uint8_t* requestAuthenticator,
                               const std::string& secret);

// Recovers the key of an MS-MPPE-Send-Key or MS-MPPE-Recv-Key value (salt and
// encrypted string) sent in reply to the given Request Authenticator.
RadiusStatus DecryptMppeKey(const std::vector<uint8_t>& value, const std::string& secret,
                            const uint8_t* requestAuthenticator, std::vector<uint8_t>* key);
