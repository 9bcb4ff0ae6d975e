#include "tunnel/inner_eap.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/secret_memory.h"
#include "profile/profile_data.h"
#include "tls/record_layer.h"
#include "tunnel/tunnel_avps.h"

namespace {

constexpr DWORD EAP_HEADER_SIZE = 4;
constexpr DWORD IDENTIFIER_OFFSET = 1;
constexpr DWORD EAP_RESPONSE_HEADER_SIZE = 5;
constexpr DWORD MESSAGE_AUTHENTICATOR_SIZE = 16;
// The identity's ANSI form: up to four bytes for each of 255 characters.
constexpr DWORD IDENTITY_BYTES = 4 * TEXT_FIELD_CHARS;

struct ReceivedPacket {
    BYTE Code;
    BYTE Identifier;
    DWORD Length;  // its own Length field, within what the tunnel delivered
    BOOL HasType;
    BYTE Type;
};

// The kept packet's header. A Length beyond the bytes received would have the
// hosted method read past them.
bool ReadKeptPacket(const EapSession* session, ReceivedPacket* packet) {
    ByteReader reader = MakeByteReader(session->InnerPacket, session->InnerPacketLength);
    if (!ReadUint8(&reader, &packet->Code) || !ReadUint8(&reader, &packet->Identifier) ||
        !ReadUint16Be(&reader, &packet->Length) || packet->Length < EAP_HEADER_SIZE ||
        packet->Length > session->InnerPacketLength) {
        return false;
    }
    packet->HasType = packet->Length > EAP_HEADER_SIZE && ReadUint8(&reader, &packet->Type);
    return true;
}

// EAP-Message with the packet, Message-Authenticator of zeros, and State when
// one is kept and asked for, in one protected record. The Message-
// Authenticator goes without the M bit: a server that does not know it in the
// tunnel must then pass it over instead of failing the authentication.
DWORD SendInTunnel(EapSession* session, const BYTE* packet, DWORD packetLength, bool withState,
                   PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_OUTPUT* output) {
    const BYTE zeros[MESSAGE_AUTHENTICATOR_SIZE] = {};
    const bool state = withState && session->StateAttributeLength != 0;
    DWORD total = AvpSize(packetLength) + AvpSize(MESSAGE_AUTHENTICATOR_SIZE);
    if (state) total += AvpSize(session->StateAttributeLength);
    SecretBuffer avps;
    if (!avps.Allocate(total)) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter writer = MakeByteWriter(avps.Data, avps.Size);
    WriteAvp(&writer, AVP_EAP_MESSAGE, AVP_FLAG_MANDATORY, packet, packetLength);
    WriteAvp(&writer, AVP_MESSAGE_AUTHENTICATOR, 0, zeros, sizeof(zeros));
    if (state) WriteAvp(&writer, AVP_STATE, AVP_FLAG_MANDATORY, session->StateAttribute, session->StateAttributeLength);
    if (!WriterOk(&writer) || writer.Size != total) return ERROR_INTERNAL_ERROR;
    const RecordDirection client = ClientDirection(session);
    DWORD result = AppendTlsRecord(&client, TLS_CONTENT_APPLICATION_DATA, avps.Data, avps.Size, TRUE,
                                   (BYTE*)sendPacket, cbSendPacket);
    if (result != 0) return result;
    output->Action = EAPACTION_Send;
    session->InnerState = INNER_RUNNING;
    return 0;
}

DWORD SendResponse(EapSession* session, BYTE type, BYTE identifier, const BYTE* data, DWORD dataLength,
                   bool withState, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_OUTPUT* output) {
    BYTE* packet = nullptr;
    DWORD length = 0;
    DWORD result = BuildEapResponse(type, identifier, data, dataLength, &packet, &length);
    if (result == 0) result = SendInTunnel(session, packet, length, withState, sendPacket, cbSendPacket, output);
    WipeAndFree(packet, length);
    return result;
}

DWORD SendIdentity(EapSession* session, BYTE identifier, bool withState, PPP_EAP_PACKET* sendPacket,
                   DWORD cbSendPacket, PPP_EAP_OUTPUT* output) {
    char identity[IDENTITY_BYTES];
    int length = 0;
    DWORD chars = BoundedTextLength(session->User->InnerIdentity);
    if (chars != 0) {
        length = WideCharToMultiByte(CP_ACP, 0, session->User->InnerIdentity, (int)chars, identity, sizeof(identity),
                                     nullptr, nullptr);
        if (length <= 0) return ERROR_INVALID_DATA;
    }
    return SendResponse(session, EAP_TYPE_IDENTITY, identifier, (const BYTE*)identity, (DWORD)length, withState,
                        sendPacket, cbSendPacket, output);
}

// The hosted method hears of its UI's answer once, on the call that brings it.
void ForgetUiAnswer(PPP_EAP_INPUT* input) {
    input->fDataReceivedFromInteractiveUI = FALSE;
    input->pDataFromInteractiveUI = nullptr;
    input->dwSizeOfDataFromInteractiveUI = 0;
}

void KeepInnerUserData(EapSession* session, const PPP_EAP_OUTPUT* inner) {
    if (!inner->fSaveUserData || inner->dwSizeOfUserData > sizeof(session->User->InnerUserData)) return;
    if (inner->dwSizeOfUserData != 0 && inner->pUserData == nullptr) return;
    UserData* user = session->User;
    // A method may hand back the very block it was given: move, then clear
    // what the old data left beyond the new.
    if (inner->dwSizeOfUserData != 0) memmove(user->InnerUserData, inner->pUserData, inner->dwSizeOfUserData);
    WipeMemory(user->InnerUserData + inner->dwSizeOfUserData,
               sizeof(user->InnerUserData) - inner->dwSizeOfUserData);
    user->InnerUserDataSize = inner->dwSizeOfUserData;
    session->InnerInput.dwSizeOfUserData = user->InnerUserDataSize;  // what the method reads next time
}

DWORD AskForInnerUi(EapSession* session, const PPP_EAP_OUTPUT* inner, PPP_EAP_OUTPUT* output) {
    if (inner->dwSizeOfUIContextData > INNER_UI_CONTEXT_CAPACITY ||
        (inner->dwSizeOfUIContextData != 0 && inner->pUIContextData == nullptr)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    memset(session->InnerUiContext, 0, sizeof(session->InnerUiContext));
    if (inner->dwSizeOfUIContextData != 0)
        memcpy(session->InnerUiContext, inner->pUIContextData, inner->dwSizeOfUIContextData);
    session->InnerUiContextSize = inner->dwSizeOfUIContextData;
    session->UiRequest = UI_REQUEST_INNER;
    session->InnerState = INNER_WAIT_UI;
    output->fInvokeInteractiveUI = TRUE;
    output->pUIContextData = (PBYTE)session;
    output->dwSizeOfUIContextData = sizeof(EapSession);
    output->Action = EAPACTION_NoAction;
    return 0;
}

// The hosted method's packet, its length from its own Length field.
DWORD ForwardInnerPacket(EapSession* session, const BYTE* packet, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                         PPP_EAP_OUTPUT* output) {
    ByteReader reader = MakeByteReader(packet, INNER_SEND_CAPACITY);
    DWORD length = 0;
    if (!SkipBytes(&reader, 2) || !ReadUint16Be(&reader, &length) || length < EAP_HEADER_SIZE ||
        length > INNER_SEND_CAPACITY) {
        return ERROR_INTERNAL_ERROR;  // the method wrote no packet that fits its buffer
    }
    return SendInTunnel(session, packet, length, true, sendPacket, cbSendPacket, output);
}

DWORD CallHostedMethod(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_OUTPUT* output) {
    BYTE innerSend[INNER_SEND_CAPACITY] = {};
    PPP_EAP_OUTPUT inner = {};
    inner.dwSizeInBytes = sizeof(PPP_EAP_OUTPUT);
    DWORD result = session->InnerMakeMessage(session->InnerWorkBuffer, (PPP_EAP_PACKET*)session->InnerPacket,
                                             (PPP_EAP_PACKET*)innerSend, sizeof(innerSend), &inner,
                                             &session->InnerInput);
    if (result == 0) {
        KeepInnerUserData(session, &inner);
        // Only the method knows when it has done its part, such as checking
        // the server's proof: the outer EAP-Success is honoured only then.
        if (inner.Action == EAPACTION_Done || inner.Action == EAPACTION_SendAndDone)
            session->InnerCompleted = inner.dwAuthResultCode == 0;
        if (inner.Action == EAPACTION_Send || inner.Action == EAPACTION_SendWithTimeout ||
            inner.Action == EAPACTION_SendWithTimeoutInteractive)
            session->InnerCompleted = FALSE;
        output->Action = inner.Action;
        if (inner.fInvokeInteractiveUI) {
            result = AskForInnerUi(session, &inner, output);
        } else {
            switch (inner.Action) {
                case EAPACTION_Done:
                    // The hosted method's verdict. A refusal ends the
                    // authentication with its code; its success does not end
                    // it, since only the outer EAP-Success brings the keys:
                    // the server's Request is acknowledged meanwhile.
                    if (inner.dwAuthResultCode != 0) {
                        result = inner.dwAuthResultCode;
                        break;
                    }
                    result = BuildTtlsAck(session->EapId, (BYTE*)sendPacket, cbSendPacket);
                    if (result == 0) output->Action = EAPACTION_Send;
                    break;
                case EAPACTION_SendAndDone:
                    output->dwAuthResultCode = inner.dwAuthResultCode;
                    result = ForwardInnerPacket(session, innerSend, sendPacket, cbSendPacket, output);
                    break;
                case EAPACTION_Send:
                case EAPACTION_SendWithTimeout:
                case EAPACTION_SendWithTimeoutInteractive:
                    result = ForwardInnerPacket(session, innerSend, sendPacket, cbSendPacket, output);
                    break;
                default:
                    break;  // passed on, nothing sent
            }
        }
    }
    WipeMemory(innerSend, sizeof(innerSend));
    return result;
}

DWORD Converse(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_OUTPUT* output) {
    ReceivedPacket packet;
    if (!ReadKeptPacket(session, &packet)) return ERROR_PPP_INVALID_PACKET;
    if (packet.Code != EAPCODE_Request && packet.Code != EAPCODE_Success && packet.Code != EAPCODE_Failure)
        return ERROR_PPP_INVALID_PACKET;
    // Success and Failure carry no Type: they go to the hosted method as
    // they are, as RFC 3748 delivers them to a method.
    if (packet.Code == EAPCODE_Request) {
        if (!packet.HasType) return ERROR_PPP_INVALID_PACKET;
        // Identity and Notification are EAP's own, never a method to refuse.
        if (packet.Type == EAP_TYPE_IDENTITY)
            return SendIdentity(session, packet.Identifier, true, sendPacket, cbSendPacket, output);
        if (packet.Type == EAP_TYPE_NOTIFICATION)
            return SendResponse(session, EAP_TYPE_NOTIFICATION, packet.Identifier, nullptr, 0, true, sendPacket,
                                cbSendPacket, output);
        const BYTE hostedType = (BYTE)session->InnerConfig->EapType;
        if (packet.Type != hostedType)
            return SendResponse(session, EAP_TYPE_NAK, packet.Identifier, &hostedType, 1, true, sendPacket,
                                cbSendPacket, output);
    }
    return CallHostedMethod(session, sendPacket, cbSendPacket, output);
}

}  // namespace

DWORD BuildEapResponse(BYTE type, BYTE identifier, const BYTE* data, DWORD dataLength, BYTE** packet,
                       DWORD* length) {
    *packet = nullptr;
    *length = 0;
    if (dataLength > 0xFFFF - EAP_RESPONSE_HEADER_SIZE || (dataLength != 0 && data == nullptr))
        return ERROR_INVALID_PARAMETER;
    const DWORD total = EAP_RESPONSE_HEADER_SIZE + dataLength;
    BYTE* block = (BYTE*)LocalAlloc(LPTR, total);
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ByteWriter writer = MakeByteWriter(block, total);
    WriteUint8(&writer, EAPCODE_Response);
    WriteUint8(&writer, identifier);
    WriteUint16Be(&writer, total);
    WriteUint8(&writer, type);
    WriteBytes(&writer, data, dataLength);
    if (!WriterOk(&writer)) {
        WipeAndFree(block, total);
        return ERROR_INTERNAL_ERROR;
    }
    *packet = block;
    *length = total;
    return 0;
}

DWORD RunInnerEap(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket, PPP_EAP_INPUT* input,
                  PPP_EAP_OUTPUT* output) {
    PPP_EAP_INPUT* innerInput = &session->InnerInput;
    ForgetUiAnswer(innerInput);
    if (session->InnerConfig == nullptr || session->InnerMakeMessage == nullptr) return ERROR_INTERNAL_ERROR;
    switch (session->InnerState) {
        case INNER_START:
            // No inner Identity request comes first: the client opens.
            return SendIdentity(session, 0, false, sendPacket, cbSendPacket, output);
        case INNER_WAIT_UI:
            if (input == nullptr || !input->fDataReceivedFromInteractiveUI) {
                output->Action = EAPACTION_NoAction;
                return 0;
            }
            innerInput->fDataReceivedFromInteractiveUI = TRUE;
            innerInput->pDataFromInteractiveUI = input->pDataFromInteractiveUI;
            innerInput->dwSizeOfDataFromInteractiveUI = input->dwSizeOfDataFromInteractiveUI;
            session->InnerState = INNER_RUNNING;
            return Converse(session, sendPacket, cbSendPacket, output);
        case INNER_RUNNING:
            return Converse(session, sendPacket, cbSendPacket, output);
        default:
            return ERROR_PPP_INVALID_PACKET;
    }
}

DWORD OfferSuccessToHostedMethod(EapSession* session) {
    if (session->InnerMakeMessage == nullptr) return ERROR_AUTHENTICATION_FAILURE;
    // A method may read past the header it was given: the rest reads as zeros.
    BYTE success[2 * EAP_HEADER_SIZE] = {};
    ByteReader kept = MakeByteReader(session->InnerPacket, session->InnerPacketLength);
    BYTE identifier = 0;  // nothing received yet: that of the opening identity
    if (SkipBytes(&kept, IDENTIFIER_OFFSET)) ReadUint8(&kept, &identifier);
    ByteWriter writer = MakeByteWriter(success, EAP_HEADER_SIZE);
    WriteUint8(&writer, EAPCODE_Success);
    WriteUint8(&writer, identifier);
    WriteUint16Be(&writer, EAP_HEADER_SIZE);
    if (!WriterOk(&writer)) return ERROR_INTERNAL_ERROR;

    BYTE innerSend[INNER_SEND_CAPACITY] = {};
    PPP_EAP_OUTPUT inner = {};
    inner.dwSizeInBytes = sizeof(PPP_EAP_OUTPUT);
    ForgetUiAnswer(&session->InnerInput);
    DWORD result = session->InnerMakeMessage(session->InnerWorkBuffer, (PPP_EAP_PACKET*)success,
                                             (PPP_EAP_PACKET*)innerSend, sizeof(innerSend), &inner,
                                             &session->InnerInput);
    WipeMemory(innerSend, sizeof(innerSend));
    if (result != 0) return ERROR_AUTHENTICATION_FAILURE;
    KeepInnerUserData(session, &inner);
    bool done = inner.Action == EAPACTION_Done && inner.dwAuthResultCode == 0 && !inner.fInvokeInteractiveUI;
    session->InnerCompleted = done ? TRUE : FALSE;
    return done ? 0 : ERROR_AUTHENTICATION_FAILURE;
}
