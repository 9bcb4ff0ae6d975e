// The shared frame of the device's inner EAP methods: the published entry
// points live in common/, and each method module gives one InnerMethod
// record with what is its own.
#pragma once

#include "platform/win32.h"

// The published entry points; on Win32 a .def file gives their plain names.
#ifdef _WIN32
#define INNER_EXPORT extern "C"
#else
#define INNER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

constexpr DWORD INNER_TEXT_CHARS = 256;
constexpr BYTE EAP_TYPE_IDENTITY = 1;
constexpr DWORD EAP_REQUEST_HEADER_SIZE = 5;  // Code, Identifier, Length, Type
constexpr DWORD MSCHAPV2_AUTHENTICATOR_RESPONSE_CHARS = 42;  // "S=" and 40 hex digits

// One authentication of an inner method, its work buffer.
struct InnerMethodSession {
    WCHAR Identity[INNER_TEXT_CHARS];
    WCHAR Password[INNER_TEXT_CHARS];
    // The method has done its part: an EAP-Success from now on is believed.
    BOOL Completed;
    // What an EAP-Failure ends the authentication with.
    DWORD FailureCode;
    // MS-CHAPv2: the authenticator response the server must send back.
    char ExpectedAuthenticatorResponse[MSCHAPV2_AUTHENTICATOR_RESPONSE_CHARS];
    BOOL ChallengeAnswered;
};

struct InnerMethod {
    DWORD EapType;
    LPCWSTR PromptCaption;
    // Answers a Request of the method's own type. `request` holds the whole
    // packet (`length` bytes, the EAP header included).
    DWORD (*AnswerRequest)(InnerMethodSession* session, const BYTE* request, DWORD length, PPP_EAP_PACKET* send,
                           DWORD cbSend, PPP_EAP_OUTPUT* output);
};

// Defined by each method module.
extern const InnerMethod g_innerMethod;

// The module's instance handle (its resources), kept at process attach.
HINSTANCE InnerModuleInstance();

// Starts a Response to `request` of the method's type with room for
// `dataLength` bytes after the Type; false when the send buffer is too small.
bool StartInnerResponse(const BYTE* request, DWORD dataLength, PPP_EAP_PACKET* send, DWORD cbSend, BYTE** data);

// The identity in the device's ANSI code page, without its terminator, into
// `out` (capacity bytes); false when it does not fit or does not convert.
bool IdentityInAnsi(const WCHAR* identity, char* out, DWORD capacity, DWORD* length);

// Wipes memory that held a password so that the compiler keeps the stores.
void WipeInnerSecret(void* block, SIZE_T size);
