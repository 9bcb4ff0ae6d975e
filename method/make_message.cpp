#include "method/make_message.h"

#include <cstring>

#include "method/fragment_reassembly.h"
#include "method/inner_host.h"
#include "method/trace.h"
#include "method/validate_server.h"
#include "profile/profile_store.h"
#include "base/byte_reader.h"
#include "tls/client_flight.h"
#include "tls/prf.h"
#include "tls/record_layer.h"
#include "tls/server_flight.h"
#include "tunnel/inner_authentication.h"
#include "tunnel/inner_eap.h"
#include "tunnel/tunnel_avps.h"

namespace {

enum PacketKind : DWORD {
    PACKET_NONE = 0,
    PACKET_REQUEST,
    PACKET_SUCCESS,
    PACKET_FAILURE,
    PACKET_OTHER,  // a Response, an unknown Code, or too short for its header
};

constexpr DWORD kEapHeaderSize = 4;
constexpr DWORD kFlagsOffset = 5;
// A step's way of saying that this call leaves the state as it found it.
constexpr DWORD kStateUnchanged = 0xFFFFFFFF;

// Everything one call works with.
struct Exchange {
    EapSession* Session;
    const PPP_EAP_PACKET* Received;
    DWORD ReceivedLength;  // the packet's own Length field
    PacketKind Kind;
    bool HasFlags;
    BYTE Flags;
    PPP_EAP_PACKET* Send;
    DWORD SendCapacity;
    PPP_EAP_INPUT* Input;
    PPP_EAP_OUTPUT* Output;
    bool SuccessCompleted;  // this call's Success handed out the keys
    DWORD Next;  // the state once the step succeeds: its row's, unless the step says otherwise
};

typedef DWORD (*ExchangeStep)(Exchange* exchange);

// The one place the exchange state changes.
void SetState(Exchange* x, DWORD state) { x->Session->State = state; }

DWORD Respond(Exchange* x) { return MakeTlsResponse(x->Session, x->Send, x->SendCapacity, x->Input, x->Output); }

// The tunnel's turn: the inner authentication the profile names answers.
DWORD RespondInTunnel(Exchange* x) {
    DWORD result = StartTtlsResponse(x->Session->EapId, (BYTE*)x->Send, x->SendCapacity);
    if (result != 0) return result;
    return RunInnerAuthentication(x->Session, x->Send, x->SendCapacity, x->Input, x->Output);
}

void ClearMessage(Exchange* x) { ClearReassembly(SessionReassembly(x->Session)); }

// Collects the packet into the reassembly buffer and, once the message is
// whole, hands it to the TLS engine. True when the state's own step is to run
// on the processed message; otherwise *result ends the dispatch.
bool ReceiveMessage(Exchange* x, DWORD* result) {
    EapSession* session = x->Session;
    bool acknowledged = false;
    *result = CollectFragment(SessionReassembly(session), session->EapId, x->Received, x->ReceivedLength, x->Send,
                              x->SendCapacity, x->Output, &acknowledged);
    if (acknowledged) {
        x->Next = kStateUnchanged;
        return false;
    }
    if (*result == 0) {
        *result = ProcessTlsRecords(session, session->ReceiveBuffer, session->ReceiveTotal, ParseTunnelAvps);
    }
    if (*result != 0) {
        ClearMessage(x);
        return false;
    }
    return true;
}

DWORD StepInvalid(Exchange*) { return ERROR_PPP_INVALID_PACKET; }

DWORD StepNothing(Exchange*) { return 0; }

DWORD StepFailureBeforeTunnel(Exchange*) { return ERROR_AUTH_INTERNAL; }

DWORD StepFailureInTunnel(Exchange*) { return ERROR_AUTHENTICATION_FAILURE; }

DWORD StepStart(Exchange* x) {
    if (!x->HasFlags || (x->Flags & TTLS_FLAG_START) == 0) return ERROR_PPP_INVALID_PACKET;
    return Respond(x);
}

// Tells the server with a fatal alert why it is refused instead of going
// silent; the authentication then ends with `code` on the next call
// (TTLS_REFUSED). Without room for the alert it ends at once.
DWORD RefuseServer(Exchange* x, DWORD code, BYTE alert) {
    EapSession* session = x->Session;
    if (BuildFatalAlertResponse(session, alert, (BYTE*)x->Send, x->SendCapacity) != 0) return code;
    session->RefusalCode = code;
    x->Output->Action = EAPACTION_Send;
    x->Next = TTLS_REFUSED;
    return 0;
}

DWORD StepRefused(Exchange* x) { return x->Session->RefusalCode != 0 ? x->Session->RefusalCode : ERROR_CANCELLED; }

DWORD StepServerFirstFlight(Exchange* x) {
    DWORD result;
    if (!ReceiveMessage(x, &result)) return result;
    EapSession* session = x->Session;
    x->Output->fInvokeInteractiveUI = FALSE;
    if (session->ServerFinishedVerified && session->CipherActive && session->Profile->AllowSessionResumption) {
        // The server resumed the session: nothing to validate.
        session->Resumed = TRUE;
        SetState(x, TTLS_RESUMING);
        x->Next = TTLS_RESUMED_FINISHED_SENT;
        result = Respond(x);
    } else {
        result = 0;
        if (session->Profile->VerifyServerCertificate) result = ValidateServer(session, x->Output);
        if (result == 0 && x->Output->fInvokeInteractiveUI) x->Next = TTLS_WAIT_USER;
        if (result == 0 && !x->Output->fInvokeInteractiveUI) result = Respond(x);
        else if (result != 0 && result != PENDING) result = RefuseServer(x, result, session->RefusalAlert);
    }
    ClearMessage(x);
    return result;
}

bool AnswerIsOk(const PPP_EAP_INPUT* input) {
    constexpr WCHAR kOk[] = TEXT("ERROR_OK");
    if (input->pDataFromInteractiveUI == nullptr || input->dwSizeOfDataFromInteractiveUI != sizeof(kOk)) return false;
    return memcmp(input->pDataFromInteractiveUI, kOk, sizeof(kOk)) == 0;
}

DWORD StepUserDecision(Exchange* x) {
    const PPP_EAP_INPUT* input = x->Input;
    if (input == nullptr || !input->fDataReceivedFromInteractiveUI) return PENDING;
    // Only the user's yes lets an untrusted server have the password: a
    // framework that showed nothing, or passes nothing back, has not asked.
    if (!AnswerIsOk(input)) return RefuseServer(x, ERROR_CANCELLED, TLS_ALERT_ACCESS_DENIED);
    return Respond(x);
}

DWORD StepServerFinished(Exchange* x) {
    DWORD result;
    if (!ReceiveMessage(x, &result)) return result;
    EapSession* session = x->Session;
    result = ERROR_PPP_INVALID_PACKET;
    if (session->CipherActive && session->ServerFinishedVerified) {
        // The tunnel is up, whatever the inner authentication makes of its first turn.
        SetState(x, TTLS_TUNNEL);
        result = RespondInTunnel(x);
    }
    ClearMessage(x);
    return result;
}

DWORD StepResumedAcknowledge(Exchange* x) {
    EapSession* session = x->Session;
    bool ready = x->HasFlags && x->Flags == 0 && session->Profile->AllowSessionResumption &&
                 session->CipherActive && session->ServerFinishedVerified && session->ClientFinishedSent;
    return ready ? Respond(x) : ERROR_PPP_INVALID_PACKET;
}

DWORD StepTunnelRequest(Exchange* x) {
    DWORD result;
    if (!ReceiveMessage(x, &result)) return result;
    result = RespondInTunnel(x);
    ClearMessage(x);
    return result;
}

DWORD StepSuccess(Exchange* x) {
    EapSession* session = x->Session;
    // EAP-Success travels unprotected: a hosted method that has not said it
    // is done decides on it, as only it knows whether the server's proof
    // (if any) is still owed; unless it then says done, no keys.
    if (!session->Resumed && ProfileUsesInnerEap(session->Profile) && !session->InnerCompleted) {
        DWORD decided = OfferSuccessToHostedMethod(session);
        if (decided != 0) return decided;
    }
    DWORD result = DeriveTunnelKeys(SessionPrfSource(session), session->ClientRandom, session->ServerRandom,
                                    session->User->MasterSecret, &session->MppeAttributes);
    if (result != 0) return result;
    x->Output->Action = EAPACTION_Done;
    x->Output->pUserAttributes = session->MppeAttributes;
    x->SuccessCompleted = true;
    return 0;
}

constexpr DWORD StateBit(TtlsState state) { return 1u << state; }
constexpr DWORD PacketBit(PacketKind kind) { return 1u << kind; }

constexpr DWORD kBeforeTunnel = StateBit(TTLS_START) | StateBit(TTLS_HELLO_SENT) | StateBit(TTLS_FINISHED_SENT) |
                                StateBit(TTLS_RESUMED_FINISHED_SENT);
constexpr DWORD kAnyPacket = PacketBit(PACKET_NONE) | PacketBit(PACKET_REQUEST) | PacketBit(PACKET_SUCCESS) |
                             PacketBit(PACKET_FAILURE) | PacketBit(PACKET_OTHER);

struct DispatchRow {
    DWORD States;
    DWORD Packets;
    ExchangeStep Step;
    DWORD Next;  // the state after the step succeeded
};

// The first row matching the state and the packet acts; no row, 722. A step
// that fails, acknowledges a fragment or waits for the user leaves the state
// as it was. Two steps change the plan: the server's first flight resumed
// the session (TTLS_RESUMING while the Finished is built, then
// TTLS_RESUMED_FINISHED_SENT), asked the user (TTLS_WAIT_USER) or was
// refused (TTLS_REFUSED, also after the user's no); and once
// the server's Finished is verified the exchange is in TTLS_TUNNEL even if
// the inner authentication then fails.
const DispatchRow kDispatch[] = {
    {StateBit(TTLS_START), PacketBit(PACKET_REQUEST), StepStart, TTLS_HELLO_SENT},
    {StateBit(TTLS_REFUSED), kAnyPacket, StepRefused, kStateUnchanged},
    {kBeforeTunnel, PacketBit(PACKET_FAILURE), StepFailureBeforeTunnel, kStateUnchanged},
    {kBeforeTunnel, PacketBit(PACKET_NONE), StepNothing, kStateUnchanged},
    {StateBit(TTLS_HELLO_SENT), PacketBit(PACKET_REQUEST), StepServerFirstFlight, TTLS_FINISHED_SENT},
    {StateBit(TTLS_WAIT_USER), kAnyPacket, StepUserDecision, TTLS_FINISHED_SENT},
    {StateBit(TTLS_FINISHED_SENT), PacketBit(PACKET_REQUEST), StepServerFinished, TTLS_TUNNEL},
    {StateBit(TTLS_RESUMED_FINISHED_SENT), PacketBit(PACKET_REQUEST), StepResumedAcknowledge, TTLS_TUNNEL},
    {StateBit(TTLS_RESUMED_FINISHED_SENT) | StateBit(TTLS_TUNNEL), PacketBit(PACKET_SUCCESS), StepSuccess, TTLS_DONE},
    {StateBit(TTLS_TUNNEL), PacketBit(PACKET_REQUEST), StepTunnelRequest, TTLS_TUNNEL},
    {StateBit(TTLS_TUNNEL), PacketBit(PACKET_NONE), RespondInTunnel, TTLS_TUNNEL},
    {StateBit(TTLS_TUNNEL), PacketBit(PACKET_FAILURE), StepFailureInTunnel, kStateUnchanged},
};

const DispatchRow kNoRow = {0, 0, StepInvalid, kStateUnchanged};

const DispatchRow* FindRow(DWORD state, PacketKind kind) {
    if (state >= 32) return &kNoRow;
    for (const DispatchRow& row : kDispatch) {
        if ((row.States & (1u << state)) != 0 && (row.Packets & PacketBit(kind)) != 0) return &row;
    }
    return &kNoRow;
}

DWORD Dispatch(Exchange* x) {
    const DispatchRow* row = FindRow(x->Session->State, x->Kind);
    x->Next = row->Next;
    DWORD result = row->Step(x);
    if (result == 0 && x->Next != kStateUnchanged) SetState(x, x->Next);
    return result;
}

// Reads the EAP header within the packet's own Length; the framework hands
// over only packets whose Length it has received.
void ReadReceivedPacket(Exchange* x) {
    x->Kind = PACKET_NONE;
    if (x->Received == nullptr) return;
    ByteReader header = MakeByteReader((const BYTE*)x->Received, kEapHeaderSize);
    BYTE code;
    BYTE identifier;
    DWORD length;
    ReadUint8(&header, &code);
    ReadUint8(&header, &identifier);
    ReadUint16Be(&header, &length);
    x->ReceivedLength = length;
    x->Kind = PACKET_OTHER;
    if (length < kEapHeaderSize) return;
    ByteReader packet = MakeByteReader((const BYTE*)x->Received, length);
    x->HasFlags = SkipBytes(&packet, kFlagsOffset) && ReadUint8(&packet, &x->Flags);
    if (code == EAPCODE_Request) x->Kind = PACKET_REQUEST;
    if (code == EAPCODE_Success) x->Kind = PACKET_SUCCESS;
    if (code == EAPCODE_Failure) x->Kind = PACKET_FAILURE;
}

void SaveSessionProfile(EapSession* session) {
    // The exchange goes on whatever the store says.
    SaveProfile(session->ProfileName, session->ImpersonationToken, session->Profile);
}

void CloseCall(Exchange* x, DWORD result) {
    EapSession* session = x->Session;
    UserData* user = session->User;
    PPP_EAP_OUTPUT* output = x->Output;
    // EAP-Success travels unprotected: only one that completed the
    // authentication may mark the session as worth resuming.
    if (x->Kind == PACKET_FAILURE) user->LastResult = LAST_RESULT_FAILURE;
    if (x->SuccessCompleted) user->LastResult = LAST_RESULT_SUCCESS;

    if (x->SuccessCompleted && user->SaveCredentials) {
        ProfileData* profile = session->Profile;
        memcpy(profile->UserName, user->UserName, sizeof(profile->UserName));
        memcpy(profile->UserPassword, user->UserPassword, sizeof(profile->UserPassword));
        memcpy(profile->UserDomain, user->UserDomain, sizeof(profile->UserDomain));
        profile->PromptUser = 0;
        SaveSessionProfile(session);
    }
    if (x->Kind == PACKET_FAILURE && session->State == TTLS_TUNNEL) {
        session->Profile->PromptUser = 1;
        SaveSessionProfile(session);
    }

    output->fSaveUserData = TRUE;
    output->pUserData = (PBYTE)user;
    output->dwSizeOfUserData = sizeof(UserData);

    if (result != 0) {
        TraceFailure(TEXT("RasEapMakeMessage Failed"), 1, result);
        if (result == ERROR_PPP_INVALID_PACKET || result == PENDING) {
            output->Action = EAPACTION_NoAction;
        } else {
            output->Action = EAPACTION_Done;
            output->dwAuthResultCode = result;
        }
    }
}

}  // namespace

DWORD APIENTRY RasEapMakeMessage(VOID* pWorkBuf, PPP_EAP_PACKET* pReceivePacket, PPP_EAP_PACKET* pSendPacket,
                                 DWORD cbSendPacket, PPP_EAP_OUTPUT* pEapOutput, PPP_EAP_INPUT* pEapInput) {
    // Without an output record there is nowhere to report anything.
    if (pEapOutput == nullptr) {
        TraceFailure(TEXT("RasEapMakeMessage Failed"), 1, ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (pWorkBuf == nullptr) {
        pEapOutput->Action = EAPACTION_Done;
        pEapOutput->dwAuthResultCode = ERROR_NOT_ENOUGH_MEMORY;
        TraceFailure(TEXT("RasEapMakeMessage Failed"), 1, ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    EapSession* session = (EapSession*)pWorkBuf;
    session->ImpersonationToken = pEapInput ? pEapInput->hTokenImpersonateUser : nullptr;

    Exchange exchange{};
    exchange.Session = session;
    exchange.Received = pReceivePacket;
    exchange.Send = pSendPacket;
    exchange.SendCapacity = pSendPacket ? cbSendPacket : 0;
    exchange.Input = pEapInput;
    exchange.Output = pEapOutput;
    ReadReceivedPacket(&exchange);
    // Every response writes its whole header through the writer, with this Id.
    if (pReceivePacket != nullptr) session->EapId = pReceivePacket->Id;

    DWORD result = Dispatch(&exchange);
    CloseCall(&exchange, result);
    return 0;
}
