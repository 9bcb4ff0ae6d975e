// EAP-MSCHAPv2 (type 26): RFC 2759's MS-CHAPv2 in the EAP framing Windows and
// FreeRADIUS use. The server's Challenge gets the Response; its Success
// request must carry the authenticator response this password gives, and is
// answered with a Success response; a Failure request is answered with a
// Failure response, and the EAP-Failure that follows ends with its error.
#include "inner/common/inner_crypt.h"
#include "inner/common/inner_method.h"
#include "inner/mschapv2/mschapv2_crypto.h"

namespace {

constexpr BYTE EAP_TYPE_MSCHAPV2 = 26;
constexpr BYTE OPCODE_CHALLENGE = 1;
constexpr BYTE OPCODE_RESPONSE = 2;
constexpr BYTE OPCODE_SUCCESS = 3;
constexpr BYTE OPCODE_FAILURE = 4;

// After the EAP header: OpCode, MS-CHAPv2-ID, MS-Length, then the value.
constexpr DWORD OPCODE_OFFSET = EAP_REQUEST_HEADER_SIZE;
constexpr DWORD MS_HEADER_SIZE = 4;
constexpr DWORD VALUE_OFFSET = OPCODE_OFFSET + MS_HEADER_SIZE;
constexpr DWORD RESPONSE_VALUE_SIZE = 49;  // peer challenge, 8 reserved, NT-Response, flags
constexpr DWORD NAME_BYTES = 4 * INNER_TEXT_CHARS;

// The user name without a "DOMAIN\" prefix, as the challenge hash takes it.
void BareUserName(const BYTE* name, DWORD length, const BYTE** bare, DWORD* bareLength) {
    DWORD start = 0;
    for (DWORD i = 0; i < length; ++i)
        if (name[i] == '\\') start = i + 1;
    *bare = name + start;
    *bareLength = length - start;
}

DWORD AnswerChallenge(InnerMethodSession* session, const BYTE* request, DWORD length, PPP_EAP_PACKET* send,
                      DWORD cbSend, PPP_EAP_OUTPUT* output) {
    if (length < VALUE_OFFSET + 1 + MSCHAPV2_CHALLENGE_SIZE || request[VALUE_OFFSET] != MSCHAPV2_CHALLENGE_SIZE)
        return ERROR_PPP_INVALID_PACKET;
    const BYTE* authenticatorChallenge = request + VALUE_OFFSET + 1;
    char name[NAME_BYTES];
    DWORD nameLength = 0;
    if (!IdentityInAnsi(session->Identity, name, sizeof(name), &nameLength)) return ERROR_INVALID_PARAMETER;

    BYTE peerChallenge[MSCHAPV2_CHALLENGE_SIZE];
    InnerProvider provider;
    if (!provider.Acquire() || !CryptGenRandom(provider.Handle, sizeof(peerChallenge), peerChallenge))
        return ERROR_ENCRYPTION_FAILED;
    const BYTE* bare;
    DWORD bareLength;
    BareUserName((const BYTE*)name, nameLength, &bare, &bareLength);
    BYTE ntResponse[MSCHAPV2_NT_RESPONSE_SIZE];
    DWORD result = MsChapV2NtResponse(authenticatorChallenge, peerChallenge, bare, bareLength, session->Password,
                                      ntResponse);
    if (result == 0)
        result = MsChapV2AuthenticatorResponse(session->Password, ntResponse, peerChallenge, authenticatorChallenge,
                                               bare, bareLength, session->ExpectedAuthenticatorResponse);
    if (result != 0) return result;

    const DWORD msLength = MS_HEADER_SIZE + 1 + RESPONSE_VALUE_SIZE + nameLength;
    BYTE* data;
    if (!StartInnerResponse(request, msLength, send, cbSend, &data)) return ERROR_NOT_ENOUGH_MEMORY;
    data[0] = OPCODE_RESPONSE;
    data[1] = request[OPCODE_OFFSET + 1];  // the MS-CHAPv2-ID of the challenge
    data[2] = (BYTE)(msLength >> 8);
    data[3] = (BYTE)msLength;
    data[4] = RESPONSE_VALUE_SIZE;
    BYTE* value = data + 5;
    for (DWORD i = 0; i < RESPONSE_VALUE_SIZE; ++i) value[i] = 0;
    for (DWORD i = 0; i < MSCHAPV2_CHALLENGE_SIZE; ++i) value[i] = peerChallenge[i];
    for (DWORD i = 0; i < MSCHAPV2_NT_RESPONSE_SIZE; ++i) value[MSCHAPV2_CHALLENGE_SIZE + 8 + i] = ntResponse[i];
    for (DWORD i = 0; i < nameLength; ++i) value[RESPONSE_VALUE_SIZE + i] = (BYTE)name[i];
    session->ChallengeAnswered = TRUE;
    session->Completed = FALSE;
    output->Action = EAPACTION_Send;
    return 0;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// The message of a Success or Failure request: from after MS-Length to the
// end of the packet.
void RequestMessage(const BYTE* request, DWORD length, const char** text, DWORD* textLength) {
    *text = (const char*)request + VALUE_OFFSET;
    *textLength = length > VALUE_OFFSET ? length - VALUE_OFFSET : 0;
}

// Only a server that knows the password can send the authenticator response.
DWORD AnswerSuccess(InnerMethodSession* session, const BYTE* request, DWORD length, PPP_EAP_PACKET* send,
                    DWORD cbSend, PPP_EAP_OUTPUT* output) {
    const char* text;
    DWORD textLength;
    RequestMessage(request, length, &text, &textLength);
    const DWORD expected = MSCHAPV2_AUTHENTICATOR_TEXT_SIZE - 1;
    bool proven = session->ChallengeAnswered && textLength >= expected &&
                  (textLength == expected || text[expected] == ' ');
    for (DWORD i = 0; proven && i < expected; ++i) proven = Upper(text[i]) == session->ExpectedAuthenticatorResponse[i];
    if (!proven) {
        output->Action = EAPACTION_Done;
        output->dwAuthResultCode = ERROR_AUTHENTICATION_FAILURE;
        return 0;
    }
    BYTE* data;
    if (!StartInnerResponse(request, 1, send, cbSend, &data)) return ERROR_NOT_ENOUGH_MEMORY;
    data[0] = OPCODE_SUCCESS;
    session->Completed = TRUE;
    output->Action = EAPACTION_SendAndDone;
    output->dwAuthResultCode = 0;
    return 0;
}

// "E=691 R=0 C=... V=3 M=...": the error the EAP-Failure will end with.
DWORD FailureError(const char* text, DWORD length) {
    DWORD value = 0;
    DWORD i = 2;
    if (length < 3 || text[0] != 'E' || text[1] != '=') return ERROR_AUTHENTICATION_FAILURE;
    for (; i < length && i < 8 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (DWORD)(text[i] - '0');
    bool known = value == ERROR_AUTHENTICATION_FAILURE || (value >= 646 && value <= 649);
    return known ? value : ERROR_AUTHENTICATION_FAILURE;
}

DWORD AnswerFailure(InnerMethodSession* session, const BYTE* request, DWORD length, PPP_EAP_PACKET* send,
                    DWORD cbSend, PPP_EAP_OUTPUT* output) {
    const char* text;
    DWORD textLength;
    RequestMessage(request, length, &text, &textLength);
    session->FailureCode = FailureError(text, textLength);
    session->Completed = FALSE;
    BYTE* data;
    if (!StartInnerResponse(request, 1, send, cbSend, &data)) return ERROR_NOT_ENOUGH_MEMORY;
    data[0] = OPCODE_FAILURE;
    output->Action = EAPACTION_Send;
    return 0;
}

DWORD AnswerMsChapV2(InnerMethodSession* session, const BYTE* request, DWORD length, PPP_EAP_PACKET* send,
                     DWORD cbSend, PPP_EAP_OUTPUT* output) {
    if (length < VALUE_OFFSET) return ERROR_PPP_INVALID_PACKET;
    switch (request[OPCODE_OFFSET]) {
        case OPCODE_CHALLENGE:
            return AnswerChallenge(session, request, length, send, cbSend, output);
        case OPCODE_SUCCESS:
            return AnswerSuccess(session, request, length, send, cbSend, output);
        case OPCODE_FAILURE:
            return AnswerFailure(session, request, length, send, cbSend, output);
        default:
            return ERROR_PPP_INVALID_PACKET;
    }
}

}  // namespace

const InnerMethod g_innerMethod = {EAP_TYPE_MSCHAPV2, TEXT("EAP-MSCHAPv2 Credentials"), AnswerMsChapV2};
