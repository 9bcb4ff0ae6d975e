/*
 * Runs one EAP authentication from end to end: it stands between a method module, called through
 * its RasEap entry points, and a RADIUS server, and carries the EAP packets of each to the other.
 * Authenticate drives it: load the connection's kept blocks, obtain an identity, send the identity
 * response and begin the module's session, exchange packets until the module is done, compare
 * keys, end the session, then keep and hold what the module offered. The steps share one
 * Conversation and report through the caller's AuthenticationOutcome, where a failing step records
 * its stage, code and text. The order matters: the module's key attributes are read before its
 * session ends, and the offered user block is lent to the store before it is moved to the held
 * connection. Blocks that can hold credentials are wiped, not just freed.
 */
#include "host/authentication.h"

#include <openssl/crypto.h>
#include <time.h>

#include <cstring>
#include <optional>

#include "base/byte_reader.h"
#include "host/connection_profile.h"
#include "host/connection_store.h"
#include "host/eap_wire.h"
#include "host/exchange_trace.h"
#include "host/store_fault.h"
#include "host/tls_hello_text.h"
#include "host/user_data_layout.h"
#include "host/wide_text.h"

namespace {

using namespace eap_wire;

// The send buffer a WLAN link gives a method: one Ethernet frame.
constexpr DWORD SEND_BUFFER_SIZE = 1500;
constexpr uint32_t NAS_PORT_TYPE_WIRELESS_80211 = 19;
constexpr uint32_t SERVICE_TYPE_FRAMED = 2;
// Outputs of rounds 0 to 3 may each ask for interactive UI and get an answer; a request in round 4
// ends the step as cancelled.
constexpr uint32_t MAX_UI_ROUNDS = 4;
// Used when the request's MaxRoundTrips is 0.
constexpr uint32_t DEFAULT_MAX_ROUND_TRIPS = 64;
// The largest user or connection block taken over from the module; a bigger one is ignored as if
// none had been offered.
constexpr DWORD MAX_BLOCK_SIZE = 65536;
// The length in bytes that both of the module's keys must have before they count as present.
constexpr DWORD MPPE_KEY_SIZE = 32;

// The monotonic clock has no meaning as a time of day, but a difference of two readings is not
// disturbed when the system clock is set during an authentication.
double NowSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// The wipe has to come before clear(), after which size() is 0 and there would be nothing left to
// overwrite. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
// not read again.
void Cleanse(std::vector<uint8_t>* bytes) {
    if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    bytes->clear();
}

// Everything the framework holds during one authentication. The module's
// blocks are bytes with a size: the framework keeps and hands them back, and
// never looks inside.
struct Conversation {
    const MethodModule* Module;
    RadiusClient* Radius;
    const AuthenticationRequest* Request;
    // The caller's object, written throughout the conversation, so that a run that breaks off
    // still shows how far it came.
    AuthenticationOutcome* Outcome;
    HeldConnection* Held;  // may be null
    // What the store held for this connection when the conversation began. KeepConnection also
    // looks at its UserData to tell whether a re-authentication started from a stored block.
    KeptConnection Kept;
    std::vector<uint8_t> ConnectionData;
    std::u16string Identity;
    std::string UserName;  // the outer identity, for the server
    std::vector<uint8_t> UserData;  // for RasEapBegin
    // Tells a block to pass from none at all; without it RasEapBegin gets a null pointer and size
    // 0.
    bool HaveUserData;
    // The module's session, set by RasEapBegin and passed to each RasEapMakeMessage. Null means
    // there is no session for EndSession to end.
    VOID* Work;
    const RAS_AUTH_ATTRIBUTE* Attributes;  // the module's, with Done
    // The State of the latest reply, sent back in the next request; empty when that reply had
    // none.
    std::vector<uint8_t> State;
    // The authenticator of the request that Reply answers. The MPPE keys in an Access-Accept are
    // encrypted with it, so it must belong to the same exchange as Reply.
    uint8_t LastRequestAuthenticator[RADIUS_AUTHENTICATOR_SIZE];
    // The identifier of the last EAP packet sent, reused when ReplyEap has to make up a Success or
    // Failure.
    uint8_t LastSentId;
    RadiusPacket Reply;
    HandshakeObservation Observation;
    ExchangeTrace Trace;
    // The user block the module last asked to have saved. KeepConnection borrows it and
    // HoldConnection takes it, in that order.
    std::vector<uint8_t> OfferedUserData;
    // Starts as the configuration in force and is replaced when the module asks to save another.
    std::vector<uint8_t> OfferedConnectionData;
    bool ServerAnswered;  // a reply that passed the RADIUS checks arrived
};

// Sets the members that have no constructor of their own; the vectors and strings start empty by
// themselves. The module, client, request, outcome and held connection are only pointed to, so
// they must outlive the conversation.
void OpenConversation(Conversation* conversation, const MethodModule& module, RadiusClient* radius,
                      const AuthenticationRequest& request, AuthenticationOutcome* outcome, HeldConnection* held) {
    conversation->Module = &module;
    conversation->Held = held;
    conversation->Radius = radius;
    conversation->Request = &request;
    conversation->Outcome = outcome;
    conversation->HaveUserData = false;
    conversation->ServerAnswered = false;
    conversation->Work = nullptr;
    conversation->Attributes = nullptr;
    conversation->LastSentId = 0;
    std::memset(conversation->LastRequestAuthenticator, 0, sizeof(conversation->LastRequestAuthenticator));
    ResetObservation(&conversation->Observation);
    OpenTrace(&conversation->Trace, request.Verbosity, stderr);
}

// Runs at the end of each authentication, also one that failed during setup. OfferedUserData may
// already be empty here because HoldConnection swapped it away, and Cleanse accepts an empty
// vector.
void WipeConversation(Conversation* conversation) {
    CloseTrace(&conversation->Trace);
    Cleanse(&conversation->Kept.UserData);
    Cleanse(&conversation->UserData);
    Cleanse(&conversation->OfferedUserData);
}

// Overwrites an earlier result, so the last failure recorded is the one the caller sees. It leaves
// Succeeded alone, which ClearOutcome set to false and only CheckKeys sets to true.
void Fail(Conversation* conversation, AuthenticationStage stage, DWORD code, const std::string& detail) {
    conversation->Outcome->Stage = stage;
    conversation->Outcome->ResultCode = code;
    conversation->Outcome->Detail = detail;
}

// What a run that got no valid reply says about its likely causes.
std::string NoReplyCauses(const RadiusClient& radius, uint32_t unverified) {
    // With Tries 1 and TimeoutMs 3000 this gives "1 try of 3000 ms", with Tries 3 "3 tries of 3000
    // ms".
    std::string tries = std::to_string(radius.Tries) + " tr" + (radius.Tries == 1 ? "y" : "ies") + " of " +
                        std::to_string(radius.TimeoutMs) + " ms";
    // Replies that came but failed the check prove that something answers at that address, so the
    // text names the shared secret instead of the network.
    if (unverified > 0)
        return std::to_string(unverified) + " repl" + (unverified == 1 ? "y" : "ies") +
               " failed the authenticator check in " + tries +
               ": the shared secret is not the server's (check --secret-file)";
    return "no reply at all in " + tries +
           ": the server is down, listens on another address or port (--server, --port), does not know this "
           "client, or drops requests signed with another shared secret (check --secret-file)";
}

// One EAP packet to the server inside an Access-Request; the reply is kept.
bool SendEap(Conversation* conversation, const uint8_t* eap, size_t length) {
    // Builds a fresh Access-Request around the packet, exchanges it and updates what the next step
    // depends on: Reply, State, the request authenticator and the last identifier. On failure the
    // outcome is filled in and those reply-dependent members, apart from Reply, keep their former
    // values.
    const AuthenticationRequest& request = *conversation->Request;
    RadiusPacket packet;
    packet.Code = RADIUS_ACCESS_REQUEST;
    AddStringAttribute(&packet, RADIUS_ATTR_USER_NAME, conversation->UserName);
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    AddAttribute(&packet, RADIUS_ATTR_NAS_IP_ADDRESS, loopback, sizeof(loopback));
    if (!request.NasIdentifier.empty()) AddStringAttribute(&packet, RADIUS_ATTR_NAS_IDENTIFIER, request.NasIdentifier);
    AddUint32Attribute(&packet, RADIUS_ATTR_SERVICE_TYPE, SERVICE_TYPE_FRAMED);
    AddUint32Attribute(&packet, RADIUS_ATTR_NAS_PORT_TYPE, NAS_PORT_TYPE_WIRELESS_80211);
    if (!request.CallingStationId.empty())
        AddStringAttribute(&packet, RADIUS_ATTR_CALLING_STATION_ID, request.CallingStationId);
    // A FramedMtu of 0 leaves the attribute out.
    if (request.FramedMtu != 0) AddUint32Attribute(&packet, RADIUS_ATTR_FRAMED_MTU, request.FramedMtu);
    if (!conversation->State.empty())
        AddAttribute(&packet, RADIUS_ATTR_STATE, conversation->State.data(), conversation->State.size());
    AddEapMessage(&packet, eap, length);
    // The identifier is the second byte of an EAP packet; the length test keeps a shorter packet
    // from being read past its end.
    conversation->LastSentId = length > 1 ? eap[1] : 0;

    RadiusClient* radius = conversation->Radius;
    // The client's counter runs on over its exchanges, so the difference taken after this one
    // counts only the replies that failed during it. With 2 before and 3 after, one reply is
    // reported.
    uint32_t unverifiedBefore = radius->UnverifiedReplies;
    RadiusExchangeStatus status = ExchangeRadius(radius, &packet, &conversation->Reply);
    // Counted before the status is looked at, so an exchange that timed out is a round trip too.
    ++conversation->Outcome->RoundTrips;
    TraceRadius(&conversation->Trace, false, packet);
    TraceEap(&conversation->Trace, false, eap, length);
    if (status != RADIUS_EXCHANGE_OK) {
        std::string detail = status == RADIUS_EXCHANGE_TIMEOUT
                                 ? NoReplyCauses(*radius, radius->UnverifiedReplies - unverifiedBefore)
                             : status == RADIUS_EXCHANGE_REFUSED
                                 ? "nothing listens on " + radius->Peer +
                                       " (the host answered that the port is closed): is the server started, on this "
                                       "port (--server, --port)?"
                                 : RadiusExchangeStatusText(status);
        // A timeout keeps its own code, so that ResultCodeText can tell a silent server from one
        // that cannot be reached.
        Fail(conversation, STAGE_TRANSPORT, status == RADIUS_EXCHANGE_TIMEOUT ? ERROR_TIMEOUT : ERROR_GEN_FAILURE,
             detail);
        return false;
    }
    TraceRadius(&conversation->Trace, true, conversation->Reply);
    conversation->ServerAnswered = true;
    // Taken from the packet after the exchange, and only once a valid reply is there, so that it
    // pairs with the Reply just stored.
    std::memcpy(conversation->LastRequestAuthenticator, packet.Authenticator, RADIUS_AUTHENTICATOR_SIZE);
    conversation->Outcome->RadiusCode = conversation->Reply.Code;
    // Only the latest Access-Challenge's State is echoed.
    const RadiusAttribute* state = FindAttribute(conversation->Reply, RADIUS_ATTR_STATE);
    // A reply without State clears the old one; otherwise the next request would carry a State
    // from an earlier challenge.
    if (state != nullptr) conversation->State = state->Value;
    else conversation->State.clear();
    return true;
}

// The EAP packet of the latest reply; an Accept or Reject without one stands
// for the Success or Failure the authenticator then sends itself.
bool ReplyEap(Conversation* conversation, std::vector<uint8_t>* eap) {
    // Leaves in eap a packet of at least the EAP header's size whose length field agrees with the
    // vector's size. FrameworkAnswer relies on this when it reads the first bytes without a check.
    const RadiusPacket& reply = conversation->Reply;
    if (JoinEapMessage(reply, eap) != RADIUS_OK) {
        // A challenge has to bring a request to answer, so nothing can stand in for its EAP
        // packet.
        if (reply.Code == RADIUS_ACCESS_CHALLENGE) return false;
        // For an Accept after a packet with identifier 7 the packet made here is 3, 7, 0, 4:
        // Success, the identifier, and a length of just the header.
        BYTE code = reply.Code == RADIUS_ACCESS_ACCEPT ? EAP_SUCCESS : EAP_FAILURE;
        *eap = {code, conversation->LastSentId, 0, (uint8_t)EAP_HEADER_SIZE};
        return true;
    }
    ByteReader reader = MakeByteReader(eap->data(), (DWORD)eap->size());
    BYTE code = 0, identifier = 0;
    DWORD length = 0;
    if (!ReadUint8(&reader, &code) || !ReadUint8(&reader, &identifier) || !ReadUint16Be(&reader, &length) ||
        length < EAP_HEADER_SIZE || length > eap->size())
        return false;
    // Bytes after the packet's own length are padding and are cut off: 12 bytes received with a
    // length field of 10 leave 10. A length field larger than what arrived was refused above.
    eap->resize(length);
    return true;
}

// The length field covers header, type byte and identity. For identifier 0 and "bob" it is 4 + 1 +
// 3 = 8, which gives 2, 0, 0, 8, 1 and then the three letters. An empty identity gives the five
// leading bytes alone.
std::vector<uint8_t> IdentityResponse(uint8_t identifier, const std::string& identity) {
    size_t length = EAP_HEADER_SIZE + 1 + identity.size();
    std::vector<uint8_t> eap(length);
    const uint8_t header[] = {EAP_RESPONSE, identifier, (uint8_t)(length >> 8), (uint8_t)length, EAP_TYPE_IDENTITY};
    std::memcpy(eap.data(), header, sizeof(header));
    if (!identity.empty()) std::memcpy(eap.data() + sizeof(header), identity.data(), identity.size());
    return eap;
}

// Refuses the method the server proposed and names the one wanted instead. The packet is six
// bytes: the header, the Nak type and one desired type, so the high length byte is 0.
std::vector<uint8_t> NakResponse(uint8_t identifier, uint8_t desiredType) {
    return {EAP_RESPONSE, identifier, 0, (uint8_t)(EAP_HEADER_SIZE + 2), EAP_TYPE_NAK, desiredType};
}

// Reads the module's MS-MPPE key attribute values (Microsoft vendor layout).
bool ModuleKeys(const RAS_AUTH_ATTRIBUTE* attributes, AuthenticationOutcome* outcome) {
    // Fills in the outcome's module keys as it finds them and returns true only when both have the
    // full size. A caller that gets false may still find one of them set.
    if (attributes == nullptr) return false;
    // The array ends at an entry of type raatMinimum; the bound of 16 stops the walk when no such
    // entry comes up to there.
    for (int i = 0; i < 16 && attributes[i].raaType != raatMinimum; ++i) {
        const RAS_AUTH_ATTRIBUTE& attribute = attributes[i];
        // Nine bytes are what precedes the key: vendor 4, type 1, length 1, two skipped bytes and
        // the key length 1. A 32-byte key therefore needs a value of at least 41 bytes.
        if (attribute.raaType != raatVendorSpecific || attribute.Value == nullptr || attribute.dwLength < 9) continue;
        ByteReader reader = MakeByteReader(static_cast<const BYTE*>(attribute.Value), attribute.dwLength);
        DWORD vendor = 0;
        BYTE type = 0, length = 0, keyLength = 0;
        const BYTE* key = nullptr;
        // The reads follow the layout in order, and the first that fails skips this attribute, not
        // the whole list. ReadBytes refuses a key length that runs past the value; bytes after the
        // key are ignored.
        if (!ReadUint32Be(&reader, &vendor) || vendor != RADIUS_VENDOR_MICROSOFT || !ReadUint8(&reader, &type) ||
            !ReadUint8(&reader, &length) || !SkipBytes(&reader, 2) || !ReadUint8(&reader, &keyLength) ||
            !ReadBytes(&reader, keyLength, &key))
            continue;
        // The key is copied out because the value lies in the module's memory. If a type occurs
        // twice, the later one stands.
        if (type == MS_MPPE_SEND_KEY) outcome->ModuleSendKey.assign(key, key + keyLength);
        if (type == MS_MPPE_RECV_KEY) outcome->ModuleReceiveKey.assign(key, key + keyLength);
    }
    return outcome->ModuleSendKey.size() == MPPE_KEY_SIZE && outcome->ModuleReceiveKey.size() == MPPE_KEY_SIZE;
}

// Decrypts both MPPE keys of the latest reply with the shared secret and the authenticator of the
// request it answered. The caller must have seen an Access-Accept first. On false the send key may
// already be filled in, so KeysPresent decides whether the keys mean anything.
bool ServerKeys(Conversation* conversation) {
    AuthenticationOutcome* outcome = conversation->Outcome;
    const std::string& secret = conversation->Radius->Secret;
    std::vector<uint8_t> value;
    if (FindMicrosoftAttribute(conversation->Reply, MS_MPPE_SEND_KEY, &value) != RADIUS_OK ||
        DecryptMppeKey(value, secret, conversation->LastRequestAuthenticator, &outcome->ServerSendKey) != RADIUS_OK)
        return false;
    if (FindMicrosoftAttribute(conversation->Reply, MS_MPPE_RECV_KEY, &value) != RADIUS_OK ||
        DecryptMppeKey(value, secret, conversation->LastRequestAuthenticator, &outcome->ServerReceiveKey) != RADIUS_OK)
        return false;
    return true;
}

// Called after each RasEapMakeMessage, whatever action the module asks for, because an offer can
// come with any output. The blocks are copied, as the pointers are the module's. A later offer
// replaces an earlier one, while an empty or oversized one leaves the earlier in place.
void KeepOffered(Conversation* conversation, const PPP_EAP_OUTPUT& output) {
    if (output.fSaveUserData && output.pUserData != nullptr && output.dwSizeOfUserData > 0 &&
        output.dwSizeOfUserData <= MAX_BLOCK_SIZE) {
        // Wipes the former block first, since assign may move to new memory and free the old with
        // its contents.
        Cleanse(&conversation->OfferedUserData);
        conversation->OfferedUserData.assign(output.pUserData, output.pUserData + output.dwSizeOfUserData);
        TraceUserData(&conversation->Trace, conversation->OfferedUserData);
    }
    if (output.fSaveConnectionData && output.pConnectionData != nullptr && output.dwSizeOfConnectionData > 0 &&
        output.dwSizeOfConnectionData <= MAX_BLOCK_SIZE)
        conversation->OfferedConnectionData.assign(output.pConnectionData,
                                                   output.pConnectionData + output.dwSizeOfConnectionData);
}

// STEP_SEND means a response is ready for the server, STEP_DONE that the module finished with a
// result of its own, good or bad, and STEP_FAILED that the outcome already holds the reason.
enum StepResult { STEP_SEND, STEP_DONE, STEP_FAILED };

// The result points into answer rather than copying it, so answer must stay unchanged until the
// module's call returns. A null answer means no user interface ran.
PPP_EAP_INPUT MakeMessageInput(const Conversation& conversation, const PPP_EAP_PACKET* received,
                               std::vector<uint8_t>* answer) {
    PPP_EAP_INPUT input;
    std::memset(&input, 0, sizeof(input));
    input.dwSizeInBytes = sizeof(input);
    input.fFlags = conversation.Request->Flags;
    input.hTokenImpersonateUser = nullptr;
    // The module learns of a Success from this flag as well as from the packet itself; a call that
    // brings only an answer has no packet and leaves it false.
    input.fSuccessPacketReceived = received != nullptr && received->Code == EAP_SUCCESS;
    if (answer != nullptr) {
        // Set for an empty answer too, with a null pointer and size 0, so the module can tell an
        // empty answer from none.
        input.fDataReceivedFromInteractiveUI = TRUE;
        input.pDataFromInteractiveUI = answer->empty() ? nullptr : answer->data();
        input.dwSizeOfDataFromInteractiveUI = (DWORD)answer->size();
    }
    return input;
}

// What the module's output (other than a request for interactive UI) makes
// of this step.
StepResult FollowAction(Conversation* conversation, const PPP_EAP_OUTPUT& output, const std::vector<uint8_t>& buffer,
                        bool waitingForUser, std::vector<uint8_t>* send) {
    switch (output.Action) {
        case EAPACTION_Send:
        case EAPACTION_SendWithTimeout:
        case EAPACTION_SendWithTimeoutInteractive: {
            // The packet's size is taken from its own length field, bytes 2 and 3. The buffer
            // starts out as zeros, so a module that asks to send without writing a packet yields
            // length 0 and is refused below.
            DWORD length = GetUint16Be(buffer.data() + 2);
            if (length < EAP_HEADER_SIZE || length > buffer.size()) {
                Fail(conversation, STAGE_EXCHANGE, ERROR_PPP_INVALID_PACKET, "the module built a malformed packet");
                return STEP_FAILED;
            }
            send->assign(buffer.begin(), buffer.begin() + length);
            return STEP_SEND;
        }
        case EAPACTION_Done:
            // A result of 0 is only the module's view; Succeeded stays false until CheckKeys has
            // compared it with the server's.
            conversation->Outcome->ResultCode = output.dwAuthResultCode;
            // Still the module's memory, so it has to be read before RasEapEnd.
            conversation->Attributes = output.pUserAttributes;
            if (output.dwAuthResultCode != 0) conversation->Outcome->Stage = STAGE_EXCHANGE;
            return STEP_DONE;
        // Also the outcome when the module leaves Action untouched, since MakeMessage presets it.
        // No response means no further request to the server, so the conversation cannot go on.
        case EAPACTION_NoAction:
            if (waitingForUser) {
                Fail(conversation, STAGE_EXCHANGE, PENDING, "the module is still waiting for the user's answer");
                return STEP_FAILED;
            }
            Fail(conversation, STAGE_EXCHANGE, ERROR_PPP_INVALID_PACKET,
                 "the module dropped the server's packet; the server will not send another");
            return STEP_FAILED;
        default:
            Fail(conversation, STAGE_EXCHANGE, ERROR_PPP_INVALID_PACKET, "the module asked for an unknown action");
            return STEP_FAILED;
    }
}

// Hands one received packet (or none) to the module and follows its output
// through any interactive UI; on STEP_SEND `send` holds the response.
StepResult MakeMessage(Conversation* conversation, PPP_EAP_PACKET* received, std::vector<uint8_t>* send) {
    const MethodModule& module = *conversation->Module;
    // Allocated once for all rounds, so a packet written in one round is still there in the next.
    std::vector<uint8_t> buffer(SEND_BUFFER_SIZE, 0);
    std::vector<uint8_t> answer;
    bool answered = false;
    // Each pass is one call of the module. It leaves the loop with the first output that does not
    // ask for UI, or with a failure; answering a question leads to another pass.
    for (uint32_t round = 0;; ++round) {
        PPP_EAP_OUTPUT output;
        std::memset(&output, 0, sizeof(output));
        output.dwSizeInBytes = sizeof(output);
        // Preset so that an output the module does not fill in reads as no action.
        output.Action = EAPACTION_NoAction;
        PPP_EAP_INPUT input = MakeMessageInput(*conversation, received, answered ? &answer : nullptr);
        PPP_EAP_PACKET* sendPacket = reinterpret_cast<PPP_EAP_PACKET*>(buffer.data());
        module.Info.RasEapMakeMessage(conversation->Work, received, sendPacket, SEND_BUFFER_SIZE, &output, &input);
        // Before the UI branch, so that an offer made together with a question is not lost.
        KeepOffered(conversation, output);
        if (!output.fInvokeInteractiveUI)
            return FollowAction(conversation, output, buffer, answered && round < MAX_UI_ROUNDS, send);
        if (round >= MAX_UI_ROUNDS) {
            Fail(conversation, STAGE_EXCHANGE, ERROR_CANCELLED, "the module keeps asking for interactive UI");
            return STEP_FAILED;
        }
        std::string detail;
        ServerDecision decision = conversation->Request->Decision;
        // Noted before the question is answered, so the outcome shows that it came up even when
        // answering fails. A fixed decision in the request takes precedence over DialogsAnswered.
        conversation->Outcome->Question = decision == SERVER_DECISION_ACCEPT   ? QUESTION_ACCEPTED_BY_OPTION
                                          : decision == SERVER_DECISION_REFUSE ? QUESTION_REFUSED_BY_OPTION
                                          : conversation->Request->DialogsAnswered ? QUESTION_SHOWN
                                                                                   : QUESTION_UNSEEN;
        bool acceptUnavailable = false;
        DWORD result = AnswerInteractiveUI(module, decision, output, &answer, &detail, &acceptUnavailable);
        if (acceptUnavailable) conversation->Outcome->AcceptUnavailable = true;
        // Covers a refusal as well as a failure to answer; either way the module is not called
        // again in this step.
        if (result != 0) {
            Fail(conversation, STAGE_EXCHANGE, result, detail);
            return STEP_FAILED;
        }
        answered = true;
        received = nullptr;  // the next call carries the answer, not a packet
    }
}

// The connection's kept blocks. A configuration given with the request
// replaces the kept ConnectionData, as the configuration dialog's would.
bool LoadConnectionData(Conversation* conversation) {
    // Loads the stored blocks into Kept and settles which configuration this authentication uses.
    // The held connection's copy is passed along when there is one.
    const AuthenticationRequest& request = *conversation->Request;
    HeldConnection* held = conversation->Held;
    std::string damaged;
    ConnectionStoreStatus status = LoadConnection(request.ConnectionName, &conversation->Kept,
                                                  held != nullptr ? &held->Kept : nullptr, &damaged);
    // A connection that is not in the store is no error: it is simply a new one, which goes on
    // with an empty configuration unless the request brings one.
    if (status != CONNECTION_STORE_OK && status != CONNECTION_STORE_NOT_FOUND) {
        Fail(conversation, STAGE_SETUP, status == CONNECTION_STORE_CORRUPT ? ERROR_REGISTRY_CORRUPT : ERROR_INVALID_PARAMETER,
             ConnectionStoreProblem(request.ConnectionName, status, damaged));
        return false;
    }
    conversation->ConnectionData =
        request.ConnectionData.empty() ? conversation->Kept.ConnectionData : request.ConnectionData;
    // KeepConnection saves this member, so the configuration in force is kept even if the module
    // never offers another.
    conversation->OfferedConnectionData = conversation->ConnectionData;
    std::string profile = ProfileOfConnectionData(conversation->ConnectionData);
    conversation->Outcome->ProfileName = profile.empty() ? "DEFAULT" : profile;
    return true;
}

// RasEapGetIdentity: the outer identity, and a fresh UserData block the
// module may have filled from its prompt.
bool AskModuleForIdentity(Conversation* conversation) {
    const AuthenticationRequest& request = *conversation->Request;
    const MethodModule& module = *conversation->Module;
    // The entry point is optional. Without it only a caller's own credentials or a
    // re-authentication can supply an identity.
    if (module.GetIdentity == nullptr) {
        Fail(conversation, STAGE_SETUP, ERROR_NO_SUCH_USER,
             "the module does not supply an identity; give an identity and a password");
        return false;
    }
    std::u16string entry = Utf8ToWide(request.ConnectionName);
    // The module is handed copies, so nothing it writes into these buffers reaches the
    // conversation's own blocks.
    std::vector<uint8_t> connection = conversation->ConnectionData;
    std::vector<uint8_t> kept = conversation->Kept.UserData;
    BYTE* userOut = nullptr;
    DWORD userOutSize = 0;
    WCHAR* identityOut = nullptr;
    DWORD result = module.GetIdentity(module.EapType, nullptr, request.Flags, nullptr, entry.c_str(),
                                      connection.empty() ? nullptr : connection.data(), (DWORD)connection.size(),
                                      kept.empty() ? nullptr : kept.data(), (DWORD)kept.size(), &userOut,
                                      &userOutSize, &identityOut);
    // This copy can hold credentials and has served its purpose, whatever the call returned.
    Cleanse(&kept);
    if (result == 0 && identityOut != nullptr) conversation->Identity = identityOut;
    // A block that is empty or too large is passed over without failing the step: the identity
    // still counts, and RasEapBegin gets no user data.
    if (result == 0 && userOut != nullptr && userOutSize > 0 && userOutSize <= MAX_BLOCK_SIZE) {
        conversation->UserData.assign(userOut, userOut + userOutSize);
        conversation->HaveUserData = true;
    }
    // What the module allocated goes back through its own FreeMemory, also when the call failed
    // but left a pointer. The wipe has to come before the block is freed.
    if (userOut != nullptr) {
        if (userOutSize <= MAX_BLOCK_SIZE) OPENSSL_cleanse(userOut, userOutSize);
        module.FreeMemory(userOut);
    }
    if (identityOut != nullptr) module.FreeMemory(reinterpret_cast<BYTE*>(identityOut));
    if (result != 0) Fail(conversation, STAGE_IDENTITY, result, "RasEapGetIdentity failed");
    return result == 0;
}

// A re-authentication of the connection: the identity and the block the
// module offered last, held from this run or else kept between runs.
bool ReuseOfferedBlock(Conversation* conversation) {
    // Looks first at the block held in memory, then at the stored one. It only fills in the
    // conversation; the source blocks are copied and stay as they are.
    const HeldConnection* held = conversation->Held;
    const KeptConnection& kept = conversation->Kept;
    if (held != nullptr && !held->UserData.empty()) {
        conversation->UserName = held->Identity;
        conversation->UserData = held->UserData;
    } else if (!kept.UserData.empty()) {
        conversation->UserName = kept.Identity;
        conversation->UserData = kept.UserData;
    } else {
        Fail(conversation, STAGE_SETUP, ERROR_NO_SUCH_USER,
             "nothing is kept for connection '" + conversation->Request->ConnectionName +
                 "' to re-authenticate with (connect once with --keep-credentials-and-session)");
        return false;
    }
    // A re-authentication starts from the stored UTF-8 name, a new connection from the module's
    // wide one; both end with Identity and UserName set.
    conversation->Identity = Utf8ToWide(conversation->UserName);
    conversation->HaveUserData = true;
    conversation->Outcome->Reauthenticated = true;
    return true;
}

// Identity and the user data for RasEapBegin. A new connection asks the
// module (or takes the caller's own credentials), and what the module built,
// from its prompt too, is what RasEapBegin gets.
bool ObtainIdentity(Conversation* conversation) {
    const AuthenticationRequest& request = *conversation->Request;
    if (request.Reauthenticate) {
        if (!ReuseOfferedBlock(conversation)) return false;
    } else {
        // With the caller's own credentials the module is not asked and no user block exists;
        // BeginSession then passes identity and password directly.
        if (request.CallerCredentials) conversation->Identity = Utf8ToWide(request.Identity);
        else if (!AskModuleForIdentity(conversation)) return false;
        conversation->UserName = WideToUtf8(conversation->Identity.c_str());
    }
    conversation->Outcome->OuterIdentity = conversation->UserName;
    return true;
}

// Hands the module its configuration, user block and, where the caller gave them, identity and
// password. On success Work is not null, which MakeMessage depends on. The input points into the
// conversation's vectors, so they must not change during the call.
bool BeginSession(Conversation* conversation) {
    const AuthenticationRequest& request = *conversation->Request;
    std::u16string password = Utf8ToWide(request.Password);
    PPP_EAP_INPUT input;
    std::memset(&input, 0, sizeof(input));
    input.dwSizeInBytes = sizeof(input);
    input.fFlags = request.Flags;
    input.fAuthenticator = FALSE;
    // Null tells the module to take its credentials from the user block, so these two pointers are
    // set together or not at all.
    input.pwszIdentity = request.CallerCredentials ? conversation->Identity.data() : nullptr;
    input.pwszPassword = request.CallerCredentials ? password.data() : nullptr;
    input.bInitialId = 0;
    input.hTokenImpersonateUser = nullptr;
    std::vector<uint8_t>& connectionData = conversation->ConnectionData;
    input.pConnectionData = connectionData.empty() ? nullptr : connectionData.data();
    input.dwSizeOfConnectionData = (DWORD)connectionData.size();
    input.pUserData = conversation->HaveUserData ? conversation->UserData.data() : nullptr;
    input.dwSizeOfUserData = conversation->HaveUserData ? (DWORD)conversation->UserData.size() : 0;
    DWORD result = conversation->Module->Info.RasEapBegin(&conversation->Work, &input);
    // Wiped before the result is looked at, so that the failing path does not leave the wide copy
    // of the password behind either.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
    // Success without a session is treated as a failure, reported as out of memory because there
    // is no code from the module to pass on.
    if (result != 0 || conversation->Work == nullptr) {
        Fail(conversation, STAGE_BEGIN, result != 0 ? result : ERROR_NOT_ENOUGH_MEMORY, "RasEapBegin failed");
        return false;
    }
    return true;
}

// The framework's EAP-Response/Identity opens the conversation with the
// server; then the module's session begins.
bool StartSession(Conversation* conversation) {
    // Identifier 0 is used because no Identity request came from the server to take one from. If
    // the server does not answer, the module's session is not begun and Work stays null.
    std::vector<uint8_t> response = IdentityResponse(0, conversation->UserName);
    bool started = SendEap(conversation, response.data(), response.size()) && BeginSession(conversation);
    // RasEapBegin was the last to need this block, so it is wiped before the exchange starts, also
    // when starting failed.
    Cleanse(&conversation->UserData);
    return started;
}

// The framework answers an Identity request itself and refuses other
// methods than the module's.
bool FrameworkAnswer(const Conversation& conversation, const std::vector<uint8_t>& eap, std::vector<uint8_t>* send) {
    // Decides whether a challenge's packet concerns the module at all. True means send holds the
    // answer and the module must not see the packet.
    DWORD moduleType = conversation.Module->EapType;
    // Packets other than requests, and those too short to have a type byte, are left to the
    // module; the size test also comes before eap[4] is read.
    if (eap[0] != EAP_REQUEST || eap.size() <= EAP_HEADER_SIZE || eap[4] == moduleType) return false;
    // With a module of type 21, a request of type 4 and identifier 7 is answered by the Nak 2, 7,
    // 0, 6, 3, 21.
    if (eap[4] == EAP_TYPE_IDENTITY) *send = IdentityResponse(eap[1], conversation.UserName);
    else *send = NakResponse(eap[1], (uint8_t)moduleType);
    return true;
}

// The answer to the server's latest packet, or the module's end.
StepResult AnswerServer(Conversation* conversation, std::vector<uint8_t>* send) {
    // Works on the Reply the last SendEap stored. On STEP_SEND the caller must send the packet
    // before calling again, or the same reply would be processed twice.
    const RadiusPacket& reply = conversation->Reply;
    // Only a Reject that carries no EAP is believed without a
    // Message-Authenticator: its Response Authenticator verified.
    if (reply.Code == RADIUS_ACCESS_REJECT && FindAttribute(reply, RADIUS_ATTR_MESSAGE_AUTHENTICATOR) == nullptr) {
        Fail(conversation, STAGE_EXCHANGE, ERROR_AUTH_INTERNAL,
             "the server rejected the request before EAP (check the outer identity / User-Name)");
        return STEP_FAILED;
    }
    std::vector<uint8_t> eap;
    if (!ReplyEap(conversation, &eap)) {
        Fail(conversation, STAGE_EXCHANGE, ERROR_PPP_INVALID_PACKET, "the server's reply carries no valid EAP packet");
        return STEP_FAILED;
    }
    TraceEap(&conversation->Trace, true, eap.data(), eap.size());
    // An Accept or Reject ends the RADIUS exchange, so it goes to the module even if its packet is
    // of a kind the framework would otherwise answer.
    bool final = conversation->Reply.Code != RADIUS_ACCESS_CHALLENGE;
    if (!final && FrameworkAnswer(*conversation, eap, send)) return STEP_SEND;
    // Observed only here, so the summary of the handshake covers the packets the module received,
    // not those the framework answered.
    ObserveServerPacket(&conversation->Observation, eap.data(), eap.size());
    StepResult step = MakeMessage(conversation, reinterpret_cast<PPP_EAP_PACKET*>(eap.data()), send);
    if (step != STEP_SEND) return step;
    ObserveClientPacket(&conversation->Observation, send->data(), send->size());
    // There is no challenge left to which a further response could belong.
    if (final) {
        Fail(conversation, STAGE_EXCHANGE, ERROR_PPP_INVALID_PACKET,
             "the module answered the server's final packet instead of finishing");
        return STEP_FAILED;
    }
    return STEP_SEND;
}

// Packets back and forth until the module is done (true) or the
// conversation breaks. Full or resumed is what the handshake showed.
bool RunExchange(Conversation* conversation) {
    // StartSession has already put the first reply in place, so each pass begins by answering and
    // ends by fetching the next reply.
    AuthenticationOutcome* outcome = conversation->Outcome;
    uint32_t requested = conversation->Request->MaxRoundTrips;
    uint32_t limit = requested == 0 ? DEFAULT_MAX_ROUND_TRIPS : requested;
    StepResult step = STEP_SEND;
    for (;;) {
        std::vector<uint8_t> send;
        step = AnswerServer(conversation, &send);
        if (step != STEP_SEND) break;
        // Tested after the module has seen the latest reply, so it may still finish on the last
        // one allowed. The identity exchange counts: with a limit of 64 the loop sends at most 63
        // packets of its own.
        if (outcome->RoundTrips >= limit) {
            Fail(conversation, STAGE_EXCHANGE, ERROR_PPP_INVALID_PACKET, "too many round trips");
            step = STEP_FAILED;
            break;
        }
        if (!SendEap(conversation, send.data(), send.size())) {
            step = STEP_FAILED;
            break;
        }
    }
    // Filled in for a broken conversation too, where the hello and the certificates help to
    // explain the failure.
    outcome->Resumed = HandshakeResumed(conversation->Observation);
    outcome->Hello = conversation->Observation.Hello;
    if (conversation->Observation.ClientHelloSeen)
        TraceNote(&conversation->Trace, ("TLS: the module offered " + DescribeOffer(outcome->Hello)).c_str());
    if (conversation->Observation.ServerHelloSeen) {
        TraceNote(&conversation->Trace, ("TLS: " + DescribeNegotiation(outcome->Hello)).c_str());
        TraceNote(&conversation->Trace, outcome->Resumed ? "TLS: the server resumed the offered session"
                                                         : "TLS: full handshake (no session resumed)");
    }
    outcome->ServerFirstFlightFragments = conversation->Observation.ServerFragments;
    outcome->ServerCertificates = conversation->Observation.ServerCertificates;
    // Done says only that the module ended by itself; its result code may still be a failure,
    // which CheckKeys looks at first.
    return step == STEP_DONE;
}

// A success the module reports counts when the server accepted and both
// sides hold the same MPPE keys: the server's receive key is the client's
// send key, and back.
void CheckKeys(Conversation* conversation) {
    // Must run before EndSession, since Attributes points into the module's memory. A failure the
    // module reported is left untouched, with its own code and stage.
    AuthenticationOutcome* outcome = conversation->Outcome;
    if (outcome->ResultCode != 0) return;
    bool accepted = conversation->Reply.Code == RADIUS_ACCESS_ACCEPT;
    bool moduleKeys = ModuleKeys(conversation->Attributes, outcome);
    // Keys are looked for only in an Access-Accept; any other reply leaves the server's keys
    // empty.
    bool serverKeys = accepted && ServerKeys(conversation);
    outcome->KeysPresent = moduleKeys && serverKeys;
    // If the module sends with key A and receives with key B, the server must report A as its
    // receive key and B as its send key. Two absent keys would compare equal, hence the test of
    // KeysPresent first.
    outcome->KeysMatch = outcome->KeysPresent && outcome->ModuleSendKey == outcome->ServerReceiveKey &&
                         outcome->ModuleReceiveKey == outcome->ServerSendKey;
    if (!accepted)
        Fail(conversation, STAGE_EXCHANGE, ERROR_AUTHENTICATION_FAILURE,
             "the module finished but the server did not accept");
    else if (!outcome->KeysPresent)
        Fail(conversation, STAGE_KEYS, ERROR_NO_REMOTE_ENCRYPTION,
             moduleKeys ? "the Access-Accept carries no usable MPPE keys" : "the module handed out no MPPE keys");
    else if (!outcome->KeysMatch)
        Fail(conversation, STAGE_KEYS, ERROR_ENCRYPTION_FAILED, "the module's MPPE keys differ from the server's");
    else
        outcome->Succeeded = true;
}

// Work is null when the session never began, and then the module is not called. Both pointers are
// cleared because neither may be used after RasEapEnd.
void EndSession(Conversation* conversation) {
    if (conversation->Work != nullptr) conversation->Module->Info.RasEapEnd(conversation->Work);
    conversation->Work = nullptr;
    conversation->Attributes = nullptr;
}

// The block the module offered after a success is held for the next
// authentication of this run; a failure ends the connection, and the next
// one starts with an identity request.
void HoldConnection(Conversation* conversation) {
    // Has to run after KeepConnection, because the swap below takes the offered block out of the
    // conversation.
    HeldConnection* held = conversation->Held;
    // If no valid reply came, the block held before stays, so the next attempt can still
    // re-authenticate with it.
    if (held == nullptr || !conversation->ServerAnswered) return;
    // The old block goes even after a success, so if the module offered nothing new, nothing is
    // held.
    Cleanse(&held->UserData);
    held->Identity.clear();
    if (!conversation->Outcome->Succeeded || conversation->OfferedUserData.empty()) return;
    held->Identity = conversation->UserName;
    // The conversation is done with the block: handed over, not copied.
    held->UserData.swap(conversation->OfferedUserData);
}

// Between runs the connection's configuration and last result are kept; the
// offered block (credentials, TLS session) only after a success and only
// when someone asked: the caller, the user's "Save my credentials" in the
// block, or a re-authentication of a connection that was kept. A run that
// never heard from the server changes nothing kept: an unreachable server
// says nothing about the session the next one may resume.
void KeepConnection(Conversation* conversation) {
    const AuthenticationRequest& request = *conversation->Request;
    AuthenticationOutcome* outcome = conversation->Outcome;
    bool answered = conversation->ServerAnswered;
    // Without a valid reply nothing is known of the connection: its files
    // stay as the last run that reached the server left them.
    if (!answered) return;
    // The user's choice is read from the offered block itself, and it counts only after a success.
    bool saveChosen = outcome->Succeeded && UserDataAsksToSaveCredentials(conversation->OfferedUserData);
    bool asked = request.KeepUserData || saveChosen || (outcome->Reauthenticated && !conversation->Kept.UserData.empty());
    // After a failure keep is false and the save below goes out with an empty user block and
    // identity, but with the configuration and the failed result.
    bool keep = answered && outcome->Succeeded && asked && !conversation->OfferedUserData.empty();
    KeptConnection save;
    // The block is lent to the save, not copied: it goes on to be held.
    if (keep) {
        save.UserData.swap(conversation->OfferedUserData);
        save.Identity = conversation->UserName;
    }
    save.ConnectionData = conversation->OfferedConnectionData;
    save.LastSucceeded = outcome->Succeeded;
    HeldConnection* held = conversation->Held;
    ConnectionStoreStatus saved =
        SaveConnection(request.ConnectionName, save, request.SyncKept, held != nullptr ? &held->Kept : nullptr);
    // Swapped back whether or not the save worked, because HoldConnection still needs the block.
    if (keep) save.UserData.swap(conversation->OfferedUserData);
    outcome->CredentialsSaved = saveChosen;
    // True only when the block was handed over and the store reports that it was written.
    outcome->UserDataKept = keep && saved == CONNECTION_STORE_OK;
    // The authentication itself succeeded (the keys are the server's); only
    // what was to be kept of it is lost, and that is said beside the success.
    if (saved != CONNECTION_STORE_OK && outcome->Succeeded)
        outcome->KeepProblem = "could not keep connection '" + request.ConnectionName +
                               "': " + ConnectionStoreStatusText(saved);
}

}  // namespace

// Brings an outcome the caller may have used before back to its initial state, so no result or key
// of an earlier authentication shows through. A member added to the outcome needs a line here as
// well.
void ClearOutcome(AuthenticationOutcome* outcome) {
    outcome->Succeeded = false;
    outcome->ResultCode = 0;
    outcome->Stage = STAGE_NONE;
    outcome->Detail.clear();
    outcome->OuterIdentity.clear();
    outcome->RadiusCode = 0;
    outcome->Resumed = false;
    outcome->Reauthenticated = false;
    outcome->UserDataKept = false;
    outcome->CredentialsSaved = false;
    outcome->KeepProblem.clear();
    outcome->ProfileName.clear();
    outcome->ServerCertificates.clear();
    outcome->AcceptUnavailable = false;
    outcome->KeysPresent = false;
    outcome->KeysMatch = false;
    outcome->ModuleSendKey.clear();
    outcome->ModuleReceiveKey.clear();
    outcome->ServerSendKey.clear();
    outcome->ServerReceiveKey.clear();
    outcome->RoundTrips = 0;
    outcome->ServerFirstFlightFragments = 0;
    outcome->Hello = TlsHelloSummary();
    outcome->Seconds = 0;
    outcome->Question = QUESTION_NONE;
}

// Gives a short text for a result code, whether it came from the module, from Windows or from this
// code. The wording fits how the codes are used here, so ERROR_TIMEOUT speaks of the RADIUS
// server.
std::string ResultCodeText(DWORD code) {
    switch (code) {
        case 0: return "success";
        case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
        case ERROR_NOT_SUPPORTED: return "not supported";
        case ERROR_TIMEOUT: return "the RADIUS server did not answer";
        case ERROR_GEN_FAILURE: return "the RADIUS server cannot be reached";
        case ERROR_PROC_NOT_FOUND: return "an entry point is missing";
        case ERROR_MOD_NOT_FOUND: return "the method module was not found";
        case PENDING: return "waiting for the user";
        case ERROR_AUTH_INTERNAL: return "the server refused before the tunnel was up";
        case ERROR_AUTHENTICATION_FAILURE: return "authentication refused (wrong user name or password)";
        case ERROR_INTERACTIVE_MODE: return "credentials must be entered but interaction is not allowed";
        case ERROR_PPP_INVALID_PACKET: return "invalid packet";
        case ERROR_NO_REMOTE_ENCRYPTION: return "no encryption keys";
        case ERROR_CANTOPEN: return "registry failure";
        case ERROR_REGISTRY_CORRUPT: return "a store is damaged";
        case ERROR_DLL_INIT_FAILED: return "a module could not be initialised";
        case ERROR_INVALID_DOMAINNAME: return "the server is not trusted or its name does not match";
        case ERROR_CANCELLED: return "cancelled";
        case ERROR_NOT_AUTHENTICATED: return "TLS alert: the TLS handshake failed";
        case ERROR_NO_SUCH_USER: return "no user credentials";
        case ERROR_INTERNAL_ERROR: return "internal error";
        case ERROR_ENCRYPTION_FAILED: return "a cryptographic operation failed";
        default: break;
    }
    // These two constants are signed HRESULT values and so are cast to DWORD before the
    // comparison.
    if (code == (DWORD)SEC_E_UNTRUSTED_ROOT) return "the server's certificate chain ends in an untrusted root";
    if (code == (DWORD)CERT_E_WRONG_USAGE) return "the server's certificate is not for server authentication";
    // Any code not listed gets this general word, so a caller that wants to be exact should show
    // the number too.
    return "error";
}

// Drops the whole held connection: the block and identity for re-authentication and what is
// remembered of the store. The object can be used again afterwards, as one that holds nothing.
void WipeHeldConnection(HeldConnection* held) {
    Cleanse(&held->UserData);
    held->Identity.clear();
    ForgetKnownConnection(&held->Kept);
}

// The result is reported only through outcome. A null held is allowed and means that nothing is
// carried in memory from one authentication to the next.
void Authenticate(const MethodModule& module, RadiusClient* radius, const AuthenticationRequest& request,
                  AuthenticationOutcome* outcome, HeldConnection* held) {
    ClearOutcome(outcome);
    double started = NowSeconds();
    Conversation conversation;
    OpenConversation(&conversation, module, radius, request, outcome, held);
    // The module loads the profile for the identity and again for the
    // session: both in one snapshot of the registry, so that the outer
    // identity and the credentials of one authentication are one writer's.
    std::optional<ProfileReadSnapshot> snapshot(std::in_place);
    // If either step fails, no packet has been sent and no session begun, so the kept files and
    // the held block are not updated.
    if (LoadConnectionData(&conversation) && ObtainIdentity(&conversation)) {
        // Within this block the name is a flag for the session and hides the start time declared
        // above.
        bool started = StartSession(&conversation);
        // The session has loaded its profile by now, so the snapshot is released before the
        // exchange, which can take many round trips.
        snapshot.reset();
        if (started && RunExchange(&conversation)) CheckKeys(&conversation);
        // Reached after a failed start as well, as are the two calls below; each of them checks
        // for itself what it has to work with.
        EndSession(&conversation);
        KeepConnection(&conversation);
        HoldConnection(&conversation);
    }
    // Releases the snapshot when setup failed and the branch above was skipped; otherwise it is
    // already empty and this does nothing.
    snapshot.reset();
    WipeConversation(&conversation);
    // Inside this scope the name is the start time again. The duration includes setup, any prompts
    // to the user and the saving of the connection.
    outcome->Seconds = NowSeconds() - started;
}
