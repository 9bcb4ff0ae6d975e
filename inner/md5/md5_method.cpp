// EAP-MD5 (type 4), the MD5-Challenge method of RFC 3748: the response is
// MD5 over the Identifier, the password and the server's challenge.
#include "inner/common/inner_crypt.h"
#include "inner/common/inner_method.h"

namespace {

constexpr BYTE EAP_TYPE_MD5 = 4;
constexpr DWORD MD5_SIZE = 16;
constexpr DWORD PASSWORD_BYTES = 4 * INNER_TEXT_CHARS;  // the ANSI form of 255 characters

DWORD ChallengeDigest(BYTE identifier, const WCHAR* password, const BYTE* challenge, DWORD challengeLength,
                      BYTE* digest) {
    char secret[PASSWORD_BYTES];
    DWORD secretLength = 0;
    if (!IdentityInAnsi(password, secret, sizeof(secret), &secretLength)) return ERROR_INVALID_PARAMETER;
    InnerProvider provider;
    InnerHash hash;
    DWORD size = MD5_SIZE;
    bool ok = provider.Acquire() &&
              CryptCreateHash(provider.Handle, CALG_MD5, 0, 0, &hash.Handle) &&
              CryptHashData(hash.Handle, &identifier, 1, 0) &&
              CryptHashData(hash.Handle, (const BYTE*)secret, secretLength, 0) &&
              CryptHashData(hash.Handle, challenge, challengeLength, 0) &&
              CryptGetHashParam(hash.Handle, HP_HASHVAL, digest, &size, 0) && size == MD5_SIZE;
    WipeInnerSecret(secret, sizeof(secret));
    return ok ? 0 : ERROR_ENCRYPTION_FAILED;
}

// Request data: Value-Size, Value (the challenge), Name. Response data:
// Value-Size 16, the digest, and the peer's name.
DWORD AnswerMd5(InnerMethodSession* session, const BYTE* request, DWORD length, PPP_EAP_PACKET* send, DWORD cbSend,
                PPP_EAP_OUTPUT* output) {
    if (length < EAP_REQUEST_HEADER_SIZE + 1) return ERROR_PPP_INVALID_PACKET;
    DWORD valueSize = request[EAP_REQUEST_HEADER_SIZE];
    if (valueSize == 0 || EAP_REQUEST_HEADER_SIZE + 1 + valueSize > length) return ERROR_PPP_INVALID_PACKET;
    BYTE digest[MD5_SIZE];
    DWORD result = ChallengeDigest(request[1], session->Password, request + EAP_REQUEST_HEADER_SIZE + 1, valueSize,
                                   digest);
    if (result != 0) return result;
    char name[4 * INNER_TEXT_CHARS];
    DWORD nameLength = 0;
    if (!IdentityInAnsi(session->Identity, name, sizeof(name), &nameLength)) return ERROR_INVALID_PARAMETER;
    BYTE* data;
    if (!StartInnerResponse(request, 1 + MD5_SIZE + nameLength, send, cbSend, &data)) return ERROR_NOT_ENOUGH_MEMORY;
    data[0] = MD5_SIZE;
    for (DWORD i = 0; i < MD5_SIZE; ++i) data[1 + i] = digest[i];
    for (DWORD i = 0; i < nameLength; ++i) data[1 + MD5_SIZE + i] = (BYTE)name[i];
    WipeInnerSecret(digest, sizeof(digest));
    // Whether the password was right only the server knows: its Success ends
    // the method.
    session->Completed = TRUE;
    output->Action = EAPACTION_SendAndDone;
    output->dwAuthResultCode = 0;
    return 0;
}

}  // namespace

const InnerMethod g_innerMethod = {EAP_TYPE_MD5, TEXT("EAP-MD5 Credentials"), AnswerMd5};
