// Arbitrary bytes as the server's TLS records, in the clear, into the server
// flight processing: record framing, handshake messages across records,
// ServerHello (version, suite, extensions), Certificate (its list and every
// certificate's size), ServerHelloDone, ChangeCipherSpec, Finished and the
// messages passed over.
// The session is one whose ClientHello went out and offered no session.
// Beyond not crashing: nothing read leaves the session's fixed fields, and
// without keys nothing turns the cipher on or passes for the server's
// Finished.
#include <cstdint>
#include <cstdlib>

#include "tests/support/device_root.h"
#include "tests/exchange_test_session.h"
#include "tls/client_flight.h"
#include "tls/server_flight.h"
#include "tunnel/tunnel_avps.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!nbk_test::UsePrivateDeviceRoot("fuzz")) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nbk_exchange_test::TestSession s;
    // As the ClientHello leaves it: the provider open and the suites it runs offered.
    if (OpenSessionProvider(s.session.get()) != 0) abort();
    s->CipherAlgorithm = CALG_3DES;
    s->CipherKeyLength = 24;
    s->MacAlgorithm = CALG_SHA1;
    s->MacLength = 20;
    s.profile->AllowSessionResumption = 1;
    DWORD result = ProcessTlsRecords(s.session.get(), data, (DWORD)size, ParseTunnelAvps);
    const EapSession& session = *s.session;
    if (session.ServerCertificateCount > MAX_SERVER_CERTIFICATES) abort();
    for (DWORD i = 0; i < session.ServerCertificateCount; ++i) {
        if (session.ServerCertificateLengths[i] > MAX_CERTIFICATE_SIZE) abort();
    }
    if (session.TranscriptCount > MAX_TRANSCRIPT_ENTRIES) abort();
    if (session.CipherActive || session.ServerFinishedVerified) abort();
    (void)result;  // the suite chosen is checked by the key exchange, not here
    return 0;
}
