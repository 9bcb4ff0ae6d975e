#include "tls/server_flight.h"

#include <cstring>

#include "base/secret_memory.h"
#include "base/byte_reader.h"
#include "tls/cipher_suites.h"
#include "tls/client_flight.h"
#include "tls/prf.h"
#include "tls/record_layer.h"

namespace {

// The extensions of a ServerHello: only those the ClientHello asked for,
// each once; anything else is ERROR_NOT_SUPPORTED, as is a version or a
// suite the client did not offer. renegotiation_info must be empty: this client never
// renegotiates, so there is nothing to bind to (RFC 5746 3.4).
DWORD ReadServerExtensions(EapSession* session, ByteReader* reader) {
    if (ReaderAtEnd(reader)) return 0;  // no extensions block
    DWORD blockLength;
    ByteReader block;
    if (!ReadUint16Be(reader, &blockLength) || !ReadSubReader(reader, blockLength, &block)) {
        return ERROR_PPP_INVALID_PACKET;
    }
    bool sawExtendedMasterSecret = false;
    bool sawRenegotiationInfo = false;
    while (!ReaderAtEnd(&block)) {
        DWORD type;
        DWORD length;
        ByteReader data;
        if (!ReadUint16Be(&block, &type) || !ReadUint16Be(&block, &length) || !ReadSubReader(&block, length, &data)) {
            return ERROR_PPP_INVALID_PACKET;
        }
        if (type == TLS_EXTENSION_EXTENDED_MASTER_SECRET && !sawExtendedMasterSecret && length == 0) {
            sawExtendedMasterSecret = true;
        } else if (type == TLS_EXTENSION_RENEGOTIATION_INFO && !sawRenegotiationInfo) {
            BYTE renegotiated;
            if (!ReadUint8(&data, &renegotiated) || renegotiated != 0 || !ReaderAtEnd(&data)) {
                return ERROR_NOT_SUPPORTED;
            }
            sawRenegotiationInfo = true;
        } else {
            return ERROR_NOT_SUPPORTED;
        }
    }
    session->ExtendedMasterSecret = sawExtendedMasterSecret ? TRUE : FALSE;
    return 0;
}

// The server's choice of suite, which the ClientHello must have offered,
// sets the session's record protection.
DWORD TakeChosenSuite(EapSession* session) {
    DWORD index = 0;
    const TlsCipherSuite* suite = FindCipherSuite(session->CipherSuite, &index);
    if (suite == nullptr || (session->OfferedSuites & CipherSuiteBit(index)) == 0 ||
        session->TlsVersionMinor < suite->MinimumVersionMinor) {
        return ERROR_NOT_SUPPORTED;
    }
    session->CipherAlgorithm = suite->CipherAlgorithm;
    session->CipherKeyLength = suite->CipherKeyLength;
    session->CipherBlockSize = suite->BlockSize;
    session->MacAlgorithm = suite->MacAlgorithm;
    session->MacLength = suite->MacLength;
    return 0;
}

// The reader stands on the message's type byte.
DWORD ReadServerHello(EapSession* session, ByteReader* reader) {
    // One handshake per session: a second ServerHello would change the
    // version and suite the keys were made for.
    if (session->TlsVersionMinor != 0) return ERROR_PPP_INVALID_PACKET;
    if (session->Provider == 0) return ERROR_ENCRYPTION_FAILED;  // no ClientHello was made
    const BYTE* body;
    DWORD bodyLength;
    if (!SkipBytes(reader, 1) || !ReadUint24Be(reader, &bodyLength) || !ReadBytes(reader, bodyLength, &body)) {
        return ERROR_PPP_INVALID_PACKET;
    }
    ByteReader hello = MakeByteReader(body, bodyLength);
    BYTE major;
    BYTE minor;
    if (!ReadUint8(&hello, &major) || !ReadUint8(&hello, &minor)) return ERROR_PPP_INVALID_PACKET;
    // TLS 1.2, or TLS 1.0 from a server that speaks nothing newer; the
    // Finished of either proves the ClientHello offered 1.2.
    if (major != TLS_VERSION_MAJOR || (minor != TLS_VERSION_MINOR_TLS10 && minor != TLS_VERSION_MINOR_TLS12)) {
        return ERROR_NOT_SUPPORTED;
    }
    if (!CopyBytes(&hello, TLS_RANDOM_SIZE, session->ServerRandom)) return ERROR_PPP_INVALID_PACKET;
    BYTE sessionIdLength;
    const BYTE* sessionId;
    if (!ReadUint8(&hello, &sessionIdLength) || sessionIdLength > TLS_SESSION_ID_MAX ||
        !ReadBytes(&hello, sessionIdLength, &sessionId)) {
        return ERROR_PPP_INVALID_PACKET;
    }
    UserData* user = session->User;
    // The user data is saved on every call: until this handshake succeeds,
    // an earlier success must not vouch for the id stored here (nor for a
    // master secret that may be all zeros).
    user->LastResult = LAST_RESULT_NONE;
    memset(user->SessionId, 0, sizeof(user->SessionId));
    memcpy(user->SessionId, sessionId, sessionIdLength);
    user->SessionIdLength = sessionIdLength;
    if (!CopyBytes(&hello, 2, session->CipherSuite)) return ERROR_PPP_INVALID_PACKET;
    if (!ReadUint8(&hello, &session->CompressionMethod)) return ERROR_PPP_INVALID_PACKET;
    session->TlsVersionMinor = minor;
    DWORD result = TakeChosenSuite(session);
    if (result == 0) result = ReadServerExtensions(session, &hello);
    if (result == 0 && !ReaderAtEnd(&hello)) result = ERROR_PPP_INVALID_PACKET;
    return result;
}

DWORD ReadCertificates(EapSession* session, ByteReader* reader) {
    DWORD listLength;
    ByteReader list;
    if (!SkipBytes(reader, TLS_HANDSHAKE_HEADER_SIZE) || !ReadUint24Be(reader, &listLength) ||
        !ReadSubReader(reader, listLength, &list)) {
        return ERROR_PPP_INVALID_PACKET;
    }
    DWORD kept = 0;
    DWORD result = 0;
    // Entries past the fifth are passed over with the rest of the list.
    while (!ReaderAtEnd(&list) && kept < MAX_SERVER_CERTIFICATES) {
        DWORD certificateLength;
        if (!ReadUint24Be(&list, &certificateLength)) {
            result = ERROR_PPP_INVALID_PACKET;
            break;
        }
        if (certificateLength > MAX_CERTIFICATE_SIZE) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        if (!CopyBytes(&list, certificateLength, session->ServerCertificates[kept])) {
            result = ERROR_PPP_INVALID_PACKET;
            break;
        }
        session->ServerCertificateLengths[kept] = certificateLength;
        ++kept;
    }
    session->ServerCertificateCount = kept;
    return result;
}

bool ReadHandshakeBody(ByteReader* reader, const BYTE** body, DWORD* bodyLength) {
    return SkipBytes(reader, 1) && ReadUint24Be(reader, bodyLength) && ReadBytes(reader, *bodyLength, body);
}

DWORD ReadServerFinished(EapSession* session, ByteReader* reader) {
    const BYTE* body;
    DWORD bodyLength;
    if (!ReadHandshakeBody(reader, &body, &bodyLength)) return ERROR_PPP_INVALID_PACKET;
    // Only a Finished under the new keys proves the server has the master
    // secret; one in the clear could be made from a secret anyone knows.
    if (!session->CipherActive) return ERROR_ENCRYPTION_FAILED;
    DWORD result = VerifyServerFinished(SessionPrfSource(session), session->TranscriptCount, session->Transcript,
                                        session->TranscriptLengths, TLS_LABEL_SERVER_FINISHED,
                                        TLS_LABEL_LENGTH(TLS_LABEL_SERVER_FINISHED), session->User->MasterSecret,
                                        body, bodyLength);
    if (result != 0) return result;
    session->ServerFinishedVerified = TRUE;
    return 0;
}

DWORD WalkHandshakeMessages(EapSession* session, const BYTE* payload, DWORD length) {
    ByteReader reader = MakeByteReader(payload, length);
    DWORD result = 0;
    while (result == 0 && !ReaderAtEnd(&reader)) {
        const BYTE* body;
        DWORD bodyLength;
        switch (*ReaderPosition(&reader)) {
            case TLS_SERVER_HELLO:
                result = ReadServerHello(session, &reader);
                break;
            case TLS_CERTIFICATE:
                result = ReadCertificates(session, &reader);
                break;
            case TLS_SERVER_KEY_EXCHANGE:
                if (!ReadHandshakeBody(&reader, &body, &bodyLength)) result = ERROR_PPP_INVALID_PACKET;
                break;
            case TLS_CERTIFICATE_REQUEST:
                session->CertificateRequested = TRUE;
                if (!ReadHandshakeBody(&reader, &body, &bodyLength)) result = ERROR_PPP_INVALID_PACKET;
                break;
            case TLS_SERVER_HELLO_DONE:
                if (!SkipBytes(&reader, TLS_HANDSHAKE_HEADER_SIZE)) result = ERROR_PPP_INVALID_PACKET;
                break;
            case TLS_FINISHED:
                result = ReadServerFinished(session, &reader);
                break;
            default:
                SkipBytes(&reader, 1);
                break;
        }
    }
    return result;
}

DWORD UnprotectServerRecord(EapSession* session, BYTE type, const BYTE* fragment, DWORD length, BYTE** plaintext,
                            DWORD* plaintextLength) {
    const RecordDirection server = ServerDirection(session);
    return UnprotectRecord(&server, type, fragment, length, plaintext, plaintextLength);
}

// A server may resume only the session the ClientHello (the transcript's
// first entry) offered: anything else would skip the certificate checks with
// keys from a master secret the client never agreed with this server, such
// as the empty one of a fresh user.
bool ResumesOfferedSession(const EapSession* session) {
    if (session->TranscriptCount == 0) return false;
    ByteReader hello = MakeByteReader(session->Transcript[0], session->TranscriptLengths[0]);
    BYTE type;
    BYTE offeredLength;
    const BYTE* offered;
    if (!ReadUint8(&hello, &type) || type != TLS_CLIENT_HELLO ||
        !SkipBytes(&hello, TLS_HANDSHAKE_HEADER_SIZE - 1 + 2 + TLS_RANDOM_SIZE) || !ReadUint8(&hello, &offeredLength) ||
        !ReadBytes(&hello, offeredLength, &offered)) {
        return false;
    }
    const UserData* user = session->User;
    return offeredLength != 0 && user->SessionIdLength == offeredLength &&
           memcmp(user->SessionId, offered, offeredLength) == 0;
}

// A resumed session keeps the version and suite it was made with, and its
// kind of master secret: one made with the extended master secret never
// resumes without it, nor the other way round (RFC 7627 5.3). Zeros are
// what a block kept before these were stored holds: TLS 1.0, 3DES, none.
bool ResumesWithSessionParameters(const EapSession* session) {
    const UserData* user = session->User;
    const BYTE version = user->SessionVersionMinor != 0 ? user->SessionVersionMinor : TLS_VERSION_MINOR_TLS10;
    BYTE suite[2] = {user->SessionSuite[0], user->SessionSuite[1]};
    if (suite[0] == 0 && suite[1] == 0) memcpy(suite, TLS_SUITE_RSA_3DES_EDE_CBC_SHA, 2);
    const bool extended = (user->SessionFlags & SESSION_FLAG_EXTENDED_MASTER_SECRET) != 0;
    return session->TlsVersionMinor == version && memcmp(session->CipherSuite, suite, 2) == 0 &&
           (session->ExtendedMasterSecret != FALSE) == extended;
}

DWORD ProcessChangeCipherSpec(EapSession* session, const BYTE* fragment, DWORD length) {
    // Once the server's Finished is verified no ChangeCipherSpec may follow:
    // one would restart the server's sequence numbers and let its earlier
    // records be played again. Dropped, with nothing changed.
    if (session->ServerFinishedVerified) return ERROR_PPP_INVALID_PACKET;
    ByteReader reader = MakeByteReader(fragment, length);
    BYTE value;
    if (!ReadUint8(&reader, &value)) return ERROR_PPP_INVALID_PACKET;
    if (value != 1) {
        session->CipherActive = FALSE;
        return ERROR_NO_REMOTE_ENCRYPTION;
    }
    if (!session->CipherActive) {
        // The server's ChangeCipherSpec before ours: it resumed the session.
        if (session->Profile->AllowSessionResumption == 0 || !ResumesOfferedSession(session)) {
            return ERROR_PPP_INVALID_PACKET;
        }
        if (!ResumesWithSessionParameters(session)) return ERROR_ENCRYPTION_FAILED;
        DWORD result = DeriveSessionKeys(session);
        if (result != 0) return result;
        session->CipherActive = TRUE;
    }
    session->ServerSequence = 0;
    return 0;
}

DWORD ProcessProtectedRecord(EapSession* session, BYTE type, const BYTE* fragment, DWORD length,
                             TunnelDataHandler onTunnelData) {
    BYTE* plaintext = nullptr;
    DWORD plaintextLength = 0;
    const DWORD sequence = session->ServerSequence;
    DWORD result = UnprotectServerRecord(session, type, fragment, length, &plaintext, &plaintextLength);
    if (result == ERROR_PPP_INVALID_PACKET) {
        // Application data that decrypts to nothing but MAC and padding is
        // passed over once its MAC has been checked (its sequence number is
        // then used). A fragment too short for MAC and padding proves
        // nothing: passing it over would let anyone feed the decryption
        // unnoticed. A protected handshake record always carries a message.
        bool authentic = session->ServerSequence != sequence;
        return type == TLS_CONTENT_APPLICATION_DATA && authentic ? 0 : ERROR_ENCRYPTION_FAILED;
    }
    if (result != 0) return result;
    if (type == TLS_CONTENT_HANDSHAKE) {
        result = ProcessHandshakeData(session, plaintext, plaintextLength);
    } else {
        result = onTunnelData(session, plaintext, plaintextLength);
    }
    WipeAndFree(plaintext, plaintextLength);
    return result;
}

// Once the ServerHello is in, every record carries the version it chose;
// before it, any version the client could take (the ServerHello's own
// record, or an alert refusing the ClientHello).
bool RecordVersionFits(const EapSession* session, BYTE major, BYTE minor) {
    if (major != TLS_VERSION_MAJOR) return false;
    if (session->TlsVersionMinor != 0) return minor == session->TlsVersionMinor;
    return minor >= TLS_VERSION_MINOR_TLS10 && minor <= TLS_VERSION_MINOR_TLS12;
}

}  // namespace

DWORD ProcessHandshakeData(EapSession* session, const BYTE* payload, DWORD length) {
    DWORD result = WalkHandshakeMessages(session, payload, length);
    DWORD kept = AddToTranscript(&session->TranscriptCount, session->Transcript, session->TranscriptLengths, payload,
                                 length);
    return result != 0 ? result : kept;
}

DWORD ProcessTlsRecords(EapSession* session, const BYTE* message, DWORD length, TunnelDataHandler onTunnelData) {
    if (onTunnelData == nullptr) return ERROR_INTERNAL_ERROR;
    ByteReader reader = MakeByteReader(message, length);
    DWORD result = 0;
    while (result == 0 && !ReaderAtEnd(&reader)) {
        BYTE type;
        BYTE major;
        BYTE minor;
        DWORD fragmentLength;
        const BYTE* fragment;
        if (!ReadUint8(&reader, &type) || !ReadUint8(&reader, &major) || !ReadUint8(&reader, &minor) ||
            !RecordVersionFits(session, major, minor) || !ReadUint16Be(&reader, &fragmentLength) ||
            !ReadBytes(&reader, fragmentLength, &fragment)) {
            return ERROR_PPP_INVALID_PACKET;
        }
        switch (type) {
            case TLS_CONTENT_HANDSHAKE:
                result = session->CipherActive
                             ? ProcessProtectedRecord(session, type, fragment, fragmentLength, onTunnelData)
                             : ProcessHandshakeData(session, fragment, fragmentLength);
                break;
            case TLS_CONTENT_CHANGE_CIPHER_SPEC:
                result = ProcessChangeCipherSpec(session, fragment, fragmentLength);
                break;
            case TLS_CONTENT_APPLICATION_DATA:
                result = ProcessProtectedRecord(session, type, fragment, fragmentLength, onTunnelData);
                break;
            case TLS_CONTENT_ALERT:
                result = ERROR_NOT_AUTHENTICATED;
                break;
            default:
                result = ERROR_PPP_INVALID_PACKET;
                break;
        }
    }
    return result;
}
