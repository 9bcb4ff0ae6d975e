// The EAP framework's published method interface (raseapif) as the stand-in
// declares it.
#pragma once

#include "platform/sdk/types.h"

// An EAP method hands the framework a PPP_EAP_INFO with its entry points, and the framework drives
// the conversation through them. RasEapBegin creates a work buffer for one session,
// RasEapMakeMessage receives that buffer with each step, and RasEapEnd gives it up. At each step
// the method reads the packet and PPP_EAP_INPUT, may write a reply packet, and states in
// PPP_EAP_OUTPUT what the framework should do next.
#define RAS_EAP_FLAG_ROUTER 0x00000001
#define RAS_EAP_FLAG_NON_INTERACTIVE 0x00000002
#define RAS_EAP_FLAG_LOGON 0x00000004
#define RAS_EAP_FLAG_PREVIEW 0x00000008
#define RAS_EAP_FLAG_FIRST_LINK 0x00000010
#define RAS_EAP_FLAG_MACHINE_AUTH 0x00000020
#define RAS_EAP_FLAG_GUEST_ACCESS 0x00000040
#define RAS_EAP_FLAG_8021X_AUTH 0x00000080

#define EAPCODE_Request 1
#define EAPCODE_Response 2
#define EAPCODE_Success 3
#define EAPCODE_Failure 4

typedef enum _RAS_AUTH_ATTRIBUTE_TYPE_ {
    raatMinimum = 0,
    raatUserName = 1,
    raatUserPassword = 2,
    raatState = 24,
    raatVendorSpecific = 26,
    raatEAPMessage = 79,
    raatSignature = 80,
    raatReserved = 0xFFFFFFFF
} RAS_AUTH_ATTRIBUTE_TYPE;

typedef struct _RAS_AUTH_ATTRIBUTE {
    RAS_AUTH_ATTRIBUTE_TYPE raaType;
    DWORD dwLength;
    PVOID Value;
} RAS_AUTH_ATTRIBUTE, *PRAS_AUTH_ATTRIBUTE;

// Length is two bytes in network order and counts the header too: 01 04 means 260 bytes, of which
// 256 are data. Data[1] only marks where the variable part begins.
typedef struct _PPP_EAP_PACKET {
    BYTE Code;
    BYTE Id;
    BYTE Length[2];
    BYTE Data[1];
} PPP_EAP_PACKET, *PPPP_EAP_PACKET;

// The struct consists of bytes only, so it has no padding, and dropping the one placeholder byte
// leaves 5 - 1 = 4.
#define PPP_EAP_PACKET_HDR_LEN (sizeof(PPP_EAP_PACKET) - 1)

typedef struct _PPP_EAP_INPUT {
    DWORD dwSizeInBytes;
    DWORD fFlags;
    BOOL fAuthenticator;
    WCHAR* pwszIdentity;
    WCHAR* pwszPassword;
    BYTE bInitialId;
    RAS_AUTH_ATTRIBUTE* pUserAttributes;
    BOOL fAuthenticationComplete;
    DWORD dwAuthResultCode;
    HANDLE hTokenImpersonateUser;
    BOOL fSuccessPacketReceived;
    BOOL fDataReceivedFromInteractiveUI;
    PBYTE pDataFromInteractiveUI;
    DWORD dwSizeOfDataFromInteractiveUI;
    PBYTE pConnectionData;
    DWORD dwSizeOfConnectionData;
    PBYTE pUserData;
    DWORD dwSizeOfUserData;
    HANDLE hReserved;
} PPP_EAP_INPUT, *PPPP_EAP_INPUT;

typedef enum _PPP_EAP_ACTION {
    EAPACTION_NoAction = 0,
    EAPACTION_Authenticate = 1,
    EAPACTION_Done = 2,
    // Both done actions end the authentication, so dwAuthResultCode must be set with them; 0 means
    // success.
    EAPACTION_SendAndDone = 3,
    EAPACTION_Send = 4,
    EAPACTION_SendWithTimeout = 5,
    EAPACTION_SendWithTimeoutInteractive = 6
} PPP_EAP_ACTION;

typedef struct _PPP_EAP_OUTPUT {
    DWORD dwSizeInBytes;
    PPP_EAP_ACTION Action;
    DWORD dwAuthResultCode;
    RAS_AUTH_ATTRIBUTE* pUserAttributes;
    BOOL fInvokeInteractiveUI;
    PBYTE pUIContextData;
    DWORD dwSizeOfUIContextData;
    BOOL fSaveConnectionData;
    PBYTE pConnectionData;
    DWORD dwSizeOfConnectionData;
    BOOL fSaveUserData;
    PBYTE pUserData;
    DWORD dwSizeOfUserData;
} PPP_EAP_OUTPUT, *PPPP_EAP_OUTPUT;

typedef struct _PPP_EAP_INFO {
    DWORD dwSizeInBytes;
    DWORD dwEapTypeId;
    DWORD(APIENTRY* RasEapInitialize)(BOOL fInitialize);
    DWORD(APIENTRY* RasEapBegin)(VOID** ppWorkBuffer, PPP_EAP_INPUT* pPppEapInput);
    DWORD(APIENTRY* RasEapEnd)(VOID* pWorkBuffer);
    // cbSendPacket is the full room at pSendPacket, header included, so the data must fit in
    // cbSendPacket - 4 bytes.
    DWORD(APIENTRY* RasEapMakeMessage)(VOID* pWorkBuf, PPP_EAP_PACKET* pReceivePacket, PPP_EAP_PACKET* pSendPacket,
                                       DWORD cbSendPacket, PPP_EAP_OUTPUT* pEapOutput, PPP_EAP_INPUT* pEapInput);
} PPP_EAP_INFO, *PPPP_EAP_INFO;
