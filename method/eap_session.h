// The per-authentication record: the framework's work buffer between calls
// and the context of every interactive-UI request.
#pragma once

#include "method/user_data.h"
#include "platform/win32.h"
#include "tls/tls_wire.h"
#include "profile/profile_data.h"

enum TtlsState : DWORD {
    TTLS_START = 0,
    TTLS_HELLO_SENT = 1,
    TTLS_WAIT_USER = 2,
    TTLS_FINISHED_SENT = 3,
    TTLS_RESUMING = 4,
    TTLS_RESUMED_FINISHED_SENT = 5,
    TTLS_TUNNEL = 6,
    TTLS_DONE = 8,
    TTLS_REFUSED = 9,  // a fatal alert told the server why; the next packet ends it
};

enum InnerStateValue : DWORD {
    INNER_START = 0,
    INNER_WAIT_UI = 3,
    INNER_RUNNING = 4,
};

constexpr BYTE UI_REQUEST_SERVER = 0x20;
constexpr BYTE UI_REQUEST_INNER = 0x40;

// The number assigned to EAP-TTLS; RasEapGetInfo refuses any other type.
constexpr DWORD EAP_TYPE_TTLS = 21;
constexpr DWORD INNER_UI_CONTEXT_CAPACITY = 2048;
constexpr DWORD MAX_SERVER_CERTIFICATES = 5;
constexpr DWORD MAX_CERTIFICATE_SIZE = 2048;
constexpr DWORD MAX_TRANSCRIPT_ENTRIES = 10;
// Also the largest message CollectFragment accepts: a first fragment announcing 16384 bytes is
// taken, one announcing 16385 gets ERROR_NOT_ENOUGH_MEMORY.
constexpr DWORD RECEIVE_BUFFER_SIZE = 16384;
constexpr DWORD STATE_ATTRIBUTE_CAPACITY = 64;
constexpr DWORD INNER_PACKET_CAPACITY = 8192;

// These types describe the entry points of the hosted method. Begin and End have the same shapes
// as this module's own RasEapBegin and RasEapEnd.
typedef DWORD(APIENTRY* InnerInitializeFn)(BOOL fInitialize);
typedef DWORD(APIENTRY* InnerBeginFn)(VOID** ppWorkBuffer, PPP_EAP_INPUT* pPppEapInput);
typedef DWORD(APIENTRY* InnerEndFn)(VOID* pWorkBuffer);
typedef DWORD(APIENTRY* InnerMakeMessageFn)(VOID* pWorkBuf, PPP_EAP_PACKET* pReceivePacket,
                                            PPP_EAP_PACKET* pSendPacket, DWORD cbSendPacket,
                                            PPP_EAP_OUTPUT* pEapOutput, PPP_EAP_INPUT* pEapInput);

struct EapSession {
    DWORD State;
    WCHAR ProfileName[TEXT_FIELD_CHARS];
    BYTE InnerUiContext[INNER_UI_CONTEXT_CAPACITY];
    DWORD InnerUiContextSize;
    HCRYPTPROV Provider;
    // Borrowed from the framework's input; RasEapEnd does not close it.
    HANDLE ImpersonationToken;

    // TLS secrets and keys
    BYTE PreMasterSecret[TLS_PRE_MASTER_SECRET_SIZE];
    ALG_ID CipherAlgorithm;
    DWORD CipherKeyLength;
    ALG_ID MacAlgorithm;
    DWORD MacLength;
    HCRYPTKEY ServerWriteKey;
    HCRYPTKEY ClientWriteKey;
    BYTE ClientMacSecret[TLS_MAC_SECRET_SIZE];
    BYTE ServerMacSecret[TLS_MAC_SECRET_SIZE];
    DWORD CipherBlockSize;
    // What the provider can run (set when the ClientHello is made): the
    // suites offered, as CipherSuiteBit bits, and whether it hashes SHA-256.
    DWORD OfferedSuites;
    BOOL ProviderSha256;
    // The server's choice: 0 before its ServerHello, else TLS_VERSION_MINOR_TLS10
    // or TLS_VERSION_MINOR_TLS12; and whether it agreed to the extended
    // master secret.
    BYTE TlsVersionMinor;
    BOOL ExtendedMasterSecret;

    BYTE ServerCertificates[MAX_SERVER_CERTIFICATES][MAX_CERTIFICATE_SIZE];
    DWORD ServerCertificateLengths[MAX_SERVER_CERTIFICATES];
    DWORD ServerCertificateCount;
    BYTE ClientRandom[TLS_RANDOM_SIZE];
    BYTE ServerRandom[TLS_RANDOM_SIZE];
    BYTE CipherSuite[2];
    BYTE CompressionMethod;
    // Each entry is a LocalAlloc block owned by the session and released in RasEapEnd.
    BYTE* Transcript[MAX_TRANSCRIPT_ENTRIES];
    DWORD TranscriptLengths[MAX_TRANSCRIPT_ENTRIES];
    DWORD TranscriptCount;

    BYTE ReceiveBuffer[RECEIVE_BUFFER_SIZE];
    DWORD ReceiveTotal;
    DWORD ReceivedCount;
    DWORD ClientSequence;
    DWORD ServerSequence;
    BYTE EapId;
    BOOL CipherActive;
    BOOL ServerFinishedVerified;
    BYTE UiRequest;
    BOOL ClientFinishedSent;
    BOOL CertificateRequested;
    BOOL Resumed;  // the server resumed the session: no inner authentication is owed
    BYTE StateAttribute[STATE_ATTRIBUTE_CAPACITY];
    DWORD StateAttributeLength;
    BOOL VerifyInstalledServerCertificate;
    BOOL VerifyServerKeyUsage;
    DWORD RefusalCode;  // the code the authentication ends with in TTLS_REFUSED
    BYTE RefusalAlert;  // the alert ValidateServer chose for its failure
    // Owned by the session and allocated separately from it, so both must be wiped and freed
    // before the record that points to them.
    UserData* User;
    ProfileData* Profile;

    // inner EAP method host
    VOID* InnerWorkBuffer;
    HMODULE InnerModule;
    InnerInitializeFn InnerInitialize;
    InnerBeginFn InnerBegin;
    InnerEndFn InnerEnd;
    InnerMakeMessageFn InnerMakeMessage;
    PPP_EAP_INPUT InnerInput;
    DWORD InnerState;
    BOOL InnerCompleted;  // the hosted method's last word was its success
    BYTE InnerPacket[INNER_PACKET_CAPACITY];
    DWORD InnerPacketLength;
    InnerEapConfig* InnerConfig;
    // What the hosted method's input takes from the outer RasEapBegin; the
    // method starts later, when the tunnel first needs it.
    DWORD OuterFlags;
    RAS_AUTH_ATTRIBUTE* OuterUserAttributes;
    HANDLE OuterToken;
    RAS_AUTH_ATTRIBUTE* MppeAttributes;
};
