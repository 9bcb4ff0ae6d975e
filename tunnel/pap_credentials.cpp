/*
 * Turns the session user's wide-character name and password into two padded AVPs and appends them
 * to the outgoing packet as a single application-data record. SendPapCredentials drives the path:
 * BuildPapAvps converts both texts to ANSI, wraps them with BuildAvp and joins the results, and
 * AppendTlsRecord then writes the joined block into the send buffer. A step that fails stops the
 * ones after it, and the plain-text copies are kept in SecretBuffer objects or wiped by hand.
 */
#include "tunnel/pap_credentials.h"

#include <cstring>

#include "base/byte_writer.h"
#include "base/secret_memory.h"
#include "profile/profile_data.h"
#include "tls/record_layer.h"
#include "tunnel/tunnel_avps.h"

namespace {

// `chars` wide characters in the ANSI code page, without a terminator;
// *length counts the bytes.
DWORD ToAnsi(const WCHAR* text, DWORD chars, SecretBuffer* out, DWORD* length) {
    *length = 0;
    int size = 0;
    if (chars != 0) {
        // This first call only measures. Zero characters skip both calls, because
        // WideCharToMultiByte treats a length of 0 as an error; an empty text therefore succeeds
        // with *length 0.
        size = WideCharToMultiByte(CP_ACP, 0, text, (int)chars, nullptr, 0, nullptr, nullptr);
        if (size <= 0) return ERROR_INVALID_DATA;
    }
    // The extra byte keeps the request above zero for an empty text; *length does not count it.
    if (!out->Allocate((DWORD)size + 1)) return ERROR_NOT_ENOUGH_MEMORY;
    if (chars != 0 &&
        WideCharToMultiByte(CP_ACP, 0, text, (int)chars, (LPSTR)out->Data, size, nullptr, nullptr) != size) {
        return ERROR_INVALID_DATA;
    }
    *length = (DWORD)size;
    return 0;
}

// "name", or "name@domain" when the user gave a domain.
DWORD AnsiUserName(const UserData* user, SecretBuffer* out, DWORD* length) {
    // Room for two full fields and the @. No terminator is added, since ToAnsi goes by the count:
    // "bob" and "corp" make "bob@corp", 8 characters.
    WCHAR name[2 * TEXT_FIELD_CHARS + 1];
    DWORD nameChars = BoundedTextLength(user->UserName);
    memcpy(name, user->UserName, nameChars * sizeof(WCHAR));
    DWORD domainChars = BoundedTextLength(user->UserDomain);
    if (domainChars != 0) {
        name[nameChars++] = TEXT('@');
        memcpy(name + nameChars, user->UserDomain, domainChars * sizeof(WCHAR));
        nameChars += domainChars;
    }
    DWORD result = ToAnsi(name, nameChars, out, length);
    WipeMemory(name, sizeof(name));
    return result;
}

DWORD BuildAvpInto(DWORD code, const SecretBuffer* data, DWORD dataLength, SecretBuffer* avp) {
    BYTE* block = nullptr;
    DWORD length = 0;
    DWORD result = BuildAvp(code, data->Data, dataLength, &block, &length);
    // Ownership passes before the result is checked; BuildAvp leaves null and 0 when it fails.
    avp->Adopt(block, length);
    return result;
}

}  // namespace

DWORD BuildPapAvps(const EapSession* session, BYTE** data, DWORD* length) {
    *data = nullptr;
    *length = 0;
    const UserData* user = session->User;
    SecretBuffer name;
    SecretBuffer password;
    SecretBuffer nameAvp;
    SecretBuffer passwordAvp;
    SecretBuffer both;
    DWORD nameLength = 0;
    DWORD passwordLength = 0;
    DWORD result = AnsiUserName(user, &name, &nameLength);
    if (result == 0) {
        result = ToAnsi(user->UserPassword, BoundedTextLength(user->UserPassword), &password, &passwordLength);
    }
    if (result == 0) result = BuildAvpInto(AVP_USER_NAME, &name, nameLength, &nameAvp);
    if (result == 0) result = BuildAvpInto(AVP_USER_PASSWORD, &password, passwordLength, &passwordAvp);
    // For "bob" and "secret" the AVPs take 12 and 16 bytes, so this block is 28.
    if (result == 0 && !both.Allocate(nameAvp.Size + passwordAvp.Size)) result = ERROR_NOT_ENOUGH_MEMORY;
    if (result != 0) return result;
    ByteWriter writer = MakeByteWriter(both.Data, both.Size);
    WriteBytes(&writer, nameAvp.Data, nameAvp.Size);
    WriteBytes(&writer, passwordAvp.Data, passwordAvp.Size);
    if (!WriterOk(&writer)) return ERROR_INTERNAL_ERROR;
    *length = both.Size;
    *data = both.Release();
    return 0;
}

DWORD SendPapCredentials(EapSession* session, PPP_EAP_PACKET* sendPacket, DWORD cbSendPacket,
                         PPP_EAP_OUTPUT* output) {
    BYTE* avps = nullptr;
    DWORD avpsLength = 0;
    DWORD result = BuildPapAvps(session, &avps, &avpsLength);
    if (result != 0) return result;
    const RecordDirection client = ClientDirection(session);
    result = AppendTlsRecord(&client, TLS_CONTENT_APPLICATION_DATA, avps, avpsLength, TRUE, (BYTE*)sendPacket,
                             cbSendPacket);
    // The joined block holds the password in plain text, so it is wiped before the record's result
    // is looked at.
    WipeAndFree(avps, avpsLength);
    if (result != 0) return result;
    output->Action = EAPACTION_Send;
    return 0;
}
