#include "tunnel/pap_credentials.h"

#include <cstring>

#include "base/secret_memory.h"
#include "profile/profile_data.h"
#include "tls/record_layer.h"
#include "tunnel/tunnel_avps.h"

namespace {


struct AnsiText {
    BYTE* Bytes;
    DWORD Length;
};

void FreeAnsi(AnsiText* text) {
    WipeAndFree(text->Bytes, text->Length);
    text->Bytes = nullptr;
    text->Length = 0;
}

DWORD ToAnsi(const WCHAR* text, DWORD chars, AnsiText* out) {
    out->Bytes = nullptr;
    out->Length = 0;
    int size = 0;
    if (chars != 0) {
        size = WideCharToMultiByte(CP_ACP, 0, text, (int)chars, nullptr, 0, nullptr, nullptr);
        if (size <= 0) return ERROR_INVALID_DATA;
    }
    out->Bytes = (BYTE*)LocalAlloc(LPTR, (SIZE_T)size + 1);
    if (out->Bytes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (chars != 0 && WideCharToMultiByte(CP_ACP, 0, text, (int)chars, (LPSTR)out->Bytes, size, nullptr,
                                          nullptr) != size) {
        FreeAnsi(out);
        return ERROR_INVALID_DATA;
    }
    out->Length = (DWORD)size;
    return 0;
}

}  // namespace

DWORD BuildPapAvps(const EapSession* session, BYTE** data, DWORD* length) {
    *data = nullptr;
    *length = 0;
    const UserData* user = session->User;
    WCHAR name[2 * TEXT_FIELD_CHARS + 1];
    DWORD nameChars = BoundedTextLength(user->UserName);
    memcpy(name, user->UserName, nameChars * sizeof(WCHAR));
    DWORD domainChars = BoundedTextLength(user->UserDomain);
    if (domainChars != 0) {
        name[nameChars++] = TEXT('@');
        memcpy(name + nameChars, user->UserDomain, domainChars * sizeof(WCHAR));
        nameChars += domainChars;
    }

    AnsiText ansiName{};
    AnsiText ansiPassword{};
    BYTE* nameAvp = nullptr;
    DWORD nameAvpLength = 0;
    BYTE* passwordAvp = nullptr;
    DWORD passwordAvpLength = 0;
    DWORD result = ToAnsi(name, nameChars, &ansiName);
    if (result == 0) result = ToAnsi(user->UserPassword, BoundedTextLength(user->UserPassword), &ansiPassword);
    if (result == 0) result = BuildAvp(AVP_USER_NAME, ansiName.Bytes, ansiName.Length, &nameAvp, &nameAvpLength);
    if (result == 0) {
        result = BuildAvp(AVP_USER_PASSWORD, ansiPassword.Bytes, ansiPassword.Length, &passwordAvp,
                          &passwordAvpLength);
    }
    BYTE* both = nullptr;
    if (result == 0) {
        both = (BYTE*)LocalAlloc(LPTR, nameAvpLength + passwordAvpLength);
        if (both == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) {
        memcpy(both, nameAvp, nameAvpLength);
        memcpy(both + nameAvpLength, passwordAvp, passwordAvpLength);
        *data = both;
        *length = nameAvpLength + passwordAvpLength;
    }
    WipeMemory(name, sizeof(name));
    FreeAnsi(&ansiName);
    FreeAnsi(&ansiPassword);
    WipeAndFree(nameAvp, nameAvpLength);
    WipeAndFree(passwordAvp, passwordAvpLength);
    return result;
}

DWORD SendPapCredentials(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                         PPP_EAP_OUTPUT* output) {
    BYTE* avps = nullptr;
    DWORD avpsLength = 0;
    DWORD result = BuildPapAvps(session, &avps, &avpsLength);
    if (result != 0) return result;
    BYTE* record = nullptr;
    DWORD recordLength = 0;
    result = BuildApplicationRecord(session->Provider, session->ClientWriteKey, session->MacAlgorithm,
                                    session->MacLength, session->ClientMacSecret, &session->ClientSequence, avps,
                                    avpsLength, &record, &recordLength, TRUE);
    WipeAndFree(avps, avpsLength);
    if (result != 0) return result;
    result = AppendTlsData(record, recordLength, (BYTE*)sendPacket, cbSendPacket);
    WipeAndFree(record, recordLength);
    if (result != 0) return result;
    session->State = TTLS_TUNNEL;
    output->Action = EAPACTION_Send;
    return 0;
}
