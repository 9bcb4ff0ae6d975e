// Diameter attribute-value pairs carried inside the tunnel.
#pragma once

#include "base/byte_writer.h"
#include "method/eap_session.h"

constexpr DWORD AVP_HEADER_SIZE = 8;
constexpr BYTE AVP_FLAG_VENDOR = 0x80;
constexpr BYTE AVP_FLAG_MANDATORY = 0x40;
// A vendor AVP's header carries the Vendor-ID after the length.
constexpr DWORD AVP_VENDOR_HEADER_SIZE = 12;
// The length field is 24 bits wide.
constexpr DWORD AVP_MAX_DATA_LENGTH = 0xFFFFFF - AVP_HEADER_SIZE;

enum AvpCode : DWORD {
    AVP_USER_NAME = 1,
    AVP_USER_PASSWORD = 2,
    AVP_STATE = 24,
    AVP_EAP_MESSAGE = 79,
    AVP_MESSAGE_AUTHENTICATOR = 80,
};

// A new LocalAlloc block: the header (code, flags 0x40, length), the data and
// zero padding up to a multiple of 4; *avpLength counts the padding.
DWORD BuildAvp(DWORD code, const BYTE* data, DWORD dataLength, BYTE** avp, DWORD* avpLength);

// The same AVP, with the flags given, appended to a writer.
bool WriteAvp(ByteWriter* writer, DWORD code, BYTE flags, const BYTE* data, DWORD dataLength);
// Bytes an AVP of `dataLength` takes, padding included.
DWORD AvpSize(DWORD dataLength);

// Keeps the last State and EAP-Message values of the server's tunnel data in
// the session; every other attribute is passed over, and a vendor AVP is
// never taken for a standard one of the same code.
DWORD ParseTunnelAvps(EapSession* session, const BYTE* data, DWORD length);
