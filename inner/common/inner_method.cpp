// The published method interface of an inner method: the entry table and the
// frame every received packet goes through before the method's own part.
#include "inner/common/inner_method.h"

#include "inner/common/inner_user_data.h"

namespace {

HINSTANCE g_instance = nullptr;

// Never reads past `limit`, so text without a terminator is harmless here. A result equal to
// `limit` means no terminator was found, which is how CopyField recognises text that is too long.
DWORD TextLength(const WCHAR* text, DWORD limit) {
    DWORD length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

// Copies a framework string into a fixed field; false when it does not fit.
bool CopyField(WCHAR* field, const WCHAR* text) {
    DWORD length = TextLength(text, INNER_TEXT_CHARS);
    // The terminator needs the last place, so 255 characters fit and 256 do not.
    if (length >= INNER_TEXT_CHARS) return false;
    for (DWORD i = 0; i < length; ++i) field[i] = text[i];
    field[length] = 0;
    return true;
}

// The session holds the password in clear, so it is wiped before the memory goes back to the heap.
// Null is accepted because InnerBegin leaves the work buffer null when it fails.
void FreeSession(InnerMethodSession* session) {
    if (session == nullptr) return;
    WipeInnerSecret(session, sizeof(*session));
    LocalFree(session);
}

// The password comes from the framework if it gave one; the user data is looked at only when
// pwszPassword is null. The session is handed out only on success: a failure after the allocation
// frees it here and leaves *ppWorkBuffer null.
DWORD APIENTRY InnerBegin(VOID** ppWorkBuffer, PPP_EAP_INPUT* input) {
    if (ppWorkBuffer == nullptr || input == nullptr) return ERROR_INVALID_PARAMETER;
    *ppWorkBuffer = nullptr;
    if (input->fAuthenticator) return ERROR_NOT_SUPPORTED;  // the peer side only
    if (input->pwszIdentity == nullptr) return ERROR_NO_SUCH_USER;
    // LPTR zeroes the block, so Completed and ChallengeAnswered start as FALSE.
    auto* session = (InnerMethodSession*)LocalAlloc(LPTR, sizeof(InnerMethodSession));
    if (session == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD result = 0;
    if (!CopyField(session->Identity, input->pwszIdentity)) {
        result = ERROR_INVALID_PARAMETER;
    } else if (input->pwszPassword != nullptr) {
        if (!CopyField(session->Password, input->pwszPassword)) result = ERROR_INVALID_PARAMETER;
    } else if (input->pUserData != nullptr && input->dwSizeOfUserData != 0) {
        // Our own prompt asked for the password; it comes back protected.
        result = UnprotectInnerPassword(input->pUserData, input->dwSizeOfUserData, session->Password);
        if (result != 0) result = ERROR_NO_SUCH_USER;
    } else {
        result = ERROR_NO_SUCH_USER;  // nobody asked for a password
    }
    if (result != 0) {
        FreeSession(session);
        return result;
    }
    // Reported on an EAP-Failure unless the method stores a more exact code, as the MS-CHAPv2 one
    // does from the server's Failure request.
    session->FailureCode = ERROR_AUTHENTICATION_FAILURE;
    *ppWorkBuffer = session;
    return 0;
}

DWORD APIENTRY InnerEnd(VOID* pWorkBuffer) {
    FreeSession((InnerMethodSession*)pWorkBuffer);
    return 0;
}

// Success and Failure packets are settled here from the session's Completed and FailureCode; only
// a Request of the method's own type reaches AnswerRequest. That function has to set the action
// itself, since NoAction stands until then.
DWORD APIENTRY InnerMakeMessage(VOID* pWorkBuf, PPP_EAP_PACKET* pReceivePacket, PPP_EAP_PACKET* pSendPacket,
                                DWORD cbSendPacket, PPP_EAP_OUTPUT* pEapOutput, PPP_EAP_INPUT*) {
    auto* session = (InnerMethodSession*)pWorkBuf;
    if (session == nullptr || pEapOutput == nullptr) return ERROR_INVALID_PARAMETER;
    pEapOutput->Action = EAPACTION_NoAction;
    if (pReceivePacket == nullptr) return 0;
    const BYTE* packet = (const BYTE*)pReceivePacket;
    // The length is in network order: bytes 0x01 and 0x2C give 300.
    DWORD length = ((DWORD)pReceivePacket->Length[0] << 8) | pReceivePacket->Length[1];
    // Four bytes are Code, Identifier and Length. Success and Failure carry no Type, so the
    // five-byte minimum is tested only for a Request.
    if (length < 4) return ERROR_PPP_INVALID_PACKET;
    switch (pReceivePacket->Code) {
        case EAPCODE_Success:
            // A Success before the method has done its part would let anyone
            // in the tunnel's place skip the authentication.
            pEapOutput->Action = EAPACTION_Done;
            pEapOutput->dwAuthResultCode = session->Completed ? 0 : ERROR_AUTHENTICATION_FAILURE;
            return 0;
        case EAPCODE_Failure:
            pEapOutput->Action = EAPACTION_Done;
            pEapOutput->dwAuthResultCode = session->FailureCode;
            return 0;
        case EAPCODE_Request:
            if (length < EAP_REQUEST_HEADER_SIZE || packet[4] != g_innerMethod.EapType) return ERROR_PPP_INVALID_PACKET;
            if (pSendPacket == nullptr) return ERROR_INVALID_PARAMETER;
            return g_innerMethod.AnswerRequest(session, packet, length, pSendPacket, cbSendPacket, pEapOutput);
        default:
            return ERROR_PPP_INVALID_PACKET;
    }
}

}  // namespace

HINSTANCE InnerModuleInstance() { return g_instance; }

bool StartInnerResponse(const BYTE* request, DWORD dataLength, PPP_EAP_PACKET* send, DWORD cbSend, BYTE** data) {
    // With an MD5 answer for a five-byte name, dataLength is 1 + 16 + 5 = 22 and total is 27, sent
    // as the Length bytes 0x00 0x1B.
    DWORD total = EAP_REQUEST_HEADER_SIZE + dataLength;
    if (total > cbSend || total > 0xFFFF) return false;
    BYTE* out = (BYTE*)send;
    out[0] = EAPCODE_Response;
    // A Response repeats the Identifier of its Request, otherwise the server cannot match the two.
    out[1] = request[1];
    out[2] = (BYTE)(total >> 8);
    out[3] = (BYTE)total;
    out[4] = (BYTE)g_innerMethod.EapType;
    *data = out + EAP_REQUEST_HEADER_SIZE;
    return true;
}

bool IdentityInAnsi(const WCHAR* identity, char* out, DWORD capacity, DWORD* length) {
    *length = 0;
    DWORD chars = TextLength(identity, INNER_TEXT_CHARS);
    // An empty text is a success of length 0. It must return here because WideCharToMultiByte
    // treats a source length of 0 as an error.
    if (chars == 0) return true;
    // The explicit character count keeps the terminator out of the output and out of `written`.
    int written = WideCharToMultiByte(CP_ACP, 0, identity, (int)chars, out, (int)capacity, nullptr, nullptr);
    if (written <= 0) return false;
    *length = (DWORD)written;
    return true;
}

void WipeInnerSecret(void* block, SIZE_T size) {
    volatile BYTE* bytes = (volatile BYTE*)block;
    for (SIZE_T i = 0; i < size; ++i) bytes[i] = 0;
}

INNER_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_instance = instance;
    return TRUE;
}

INNER_EXPORT DWORD APIENTRY RasEapGetInfo(DWORD dwEapTypeId, PPP_EAP_INFO* pEapInfo) {
    if (pEapInfo == nullptr) return ERROR_INVALID_PARAMETER;
    if (dwEapTypeId != g_innerMethod.EapType) return ERROR_NOT_SUPPORTED;
    pEapInfo->dwSizeInBytes = sizeof(PPP_EAP_INFO);
    pEapInfo->dwEapTypeId = g_innerMethod.EapType;
    pEapInfo->RasEapInitialize = nullptr;
    pEapInfo->RasEapBegin = InnerBegin;
    pEapInfo->RasEapEnd = InnerEnd;
    pEapInfo->RasEapMakeMessage = InnerMakeMessage;
    return 0;
}
