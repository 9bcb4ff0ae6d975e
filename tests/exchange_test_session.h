// Hand-made sessions and wire bytes for the exchange's unit tests.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "method/eap_session.h"

namespace nbk_exchange_test {

using Bytes = std::vector<BYTE>;

// Joins the parts in order; Handshake and Record use it to put a header in front of a body.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Big-endian: 300 becomes 00 01 2C. Bits above the low 24 are dropped, so a body must stay below
// 16 MB.
inline Bytes U24(size_t value) { return {(BYTE)(value >> 16), (BYTE)(value >> 8), (BYTE)value}; }

inline Bytes Handshake(BYTE type, const Bytes& body) { return Concat({{type}, U24(body.size()), body}); }

// The length field has two bytes, so a fragment over 65535 bytes would be appended whole under a
// truncated length.
inline Bytes Record(BYTE type, const Bytes& fragment, BYTE major = 3, BYTE minor = 1) {
    return Concat({{type, major, minor, (BYTE)(fragment.size() >> 8), (BYTE)fragment.size()}, fragment});
}

// A session as RasEapBegin leaves it, with a default profile; what the TLS
// engine acquired is released with it.
struct TestSession {
    std::unique_ptr<EapSession> session = std::make_unique<EapSession>();
    std::unique_ptr<UserData> user = std::make_unique<UserData>();
    std::unique_ptr<ProfileData> profile = std::make_unique<ProfileData>();

    TestSession() {
        memset(session.get(), 0, sizeof(EapSession));
        memset(user.get(), 0, sizeof(UserData));
        SetProfileDefaults(profile.get());
        // The session holds plain pointers into the two blocks owned here, so they must live as
        // long as it is used. They are set after the memset, which would wipe them.
        session->User = user.get();
        session->Profile = profile.get();
        // Adding one to this DWORD wraps it to 0.
        session->ClientSequence = 0xFFFFFFFF;
    }
    ~TestSession() {
        for (DWORD i = 0; i < session->TranscriptCount && i < MAX_TRANSCRIPT_ENTRIES; ++i) {
            LocalFree(session->Transcript[i]);
        }
        // Keys go before the provider context they belong to, because releasing the context
        // invalidates them.
        if (session->ClientWriteKey) CryptDestroyKey(session->ClientWriteKey);
        if (session->ServerWriteKey) CryptDestroyKey(session->ServerWriteKey);
        if (session->Provider) CryptReleaseContext(session->Provider, 0);
    }
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;
    EapSession* operator->() { return session.get(); }
};

}  // namespace nbk_exchange_test
