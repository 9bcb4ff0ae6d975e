// Arbitrary certificate chains as a server's Certificate message leaves them
// in the session, into the server checks (chain to the device's roots, the
// profile's trusted CAs, server name, key usage), with the test PKI in the
// device's stores and a profile that trusts its intermediate CA.
//
// Input: up to five certificate slots, each a kind byte and its data:
//   kind % 3 == 0: literal DER, a 2-byte length and the bytes;
//   kind % 3 == 1: certificate number `byte` of the test PKI, as made;
//   kind % 3 == 2: the same with one byte changed: 2-byte offset, XOR byte.
// The PKI is made afresh by every process, so the seeds name its
// certificates rather than carry them. Beyond not crashing: a server is
// accepted only when its certificate is one the PKI really issued for it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/device_root.h"
#include "method/validate_server.h"
#include "support/trust_deployments.h"
#include "tests/exchange_test_session.h"

namespace {

using nbk_test::PkiCert;

const PkiCert kCertificates[] = {
    PkiCert::RootCa,          PkiCert::IntermediateCa,     PkiCert::Server,        PkiCert::ServerByRoot,
    PkiCert::ServerNoEku,     PkiCert::ServerClientAuthOnly, PkiCert::ServerExpired, PkiCert::UnknownCa,
    PkiCert::ServerUnknownCa, PkiCert::ServerMaxSize,      PkiCert::SelfSignedServer,
};
constexpr size_t kCertificateCount = sizeof(kCertificates) / sizeof(kCertificates[0]);

nbk_trust_test::Deployment g_deployment;

// Leaves that a profile trusting the intermediate (and the root on the
// device) accepts for the name it expects.
bool Genuine(const std::vector<uint8_t>& der) {
    for (PkiCert which : {PkiCert::Server, PkiCert::ServerMaxSize}) {
        if (nbk_test::Pki(which).der == der) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!nbk_test::UsePrivateDeviceRoot("fuzz")) abort();
    g_deployment = nbk_trust_test::Standard();
    nbk_trust_test::InstallDeviceStores(g_deployment);
    for (PkiCert which : kCertificates) (void)nbk_test::Pki(which);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nbk_exchange_test::TestSession s;
    nbk_trust_test::ApplyToProfile(g_deployment, s.profile.get());
    s.profile->PromptUnknownServer = 0;
    size_t at = 0;
    std::vector<uint8_t> leaf;
    while (at < size && s->ServerCertificateCount < MAX_SERVER_CERTIFICATES) {
        uint8_t kind = data[at++];
        std::vector<uint8_t> der;
        if (kind % 3 == 0) {
            if (at + 2 > size) break;
            size_t length = ((size_t)data[at] << 8) | data[at + 1];
            at += 2;
            if (length > size - at) length = size - at;
            der.assign(data + at, data + at + length);
            at += length;
        } else {
            if (at >= size) break;
            der = nbk_test::Pki(kCertificates[data[at++] % kCertificateCount]).der;
            if (kind % 3 == 2) {
                if (at + 3 > size) break;
                size_t offset = (((size_t)data[at] << 8) | data[at + 1]) % der.size();
                der[offset] ^= data[at + 2] == 0 ? 1 : data[at + 2];
                at += 3;
            }
        }
        if (der.size() > MAX_CERTIFICATE_SIZE) continue;  // the flight parser keeps none larger
        DWORD slot = s->ServerCertificateCount++;
        if (!der.empty()) std::memcpy(s->ServerCertificates[slot], der.data(), der.size());
        s->ServerCertificateLengths[slot] = (DWORD)der.size();
        if (slot == 0) leaf = der;
    }
    PPP_EAP_OUTPUT output = {};
    output.dwSizeInBytes = sizeof(output);
    DWORD result = ValidateServer(s.session.get(), &output);
    if (output.fInvokeInteractiveUI) abort();  // the profile never asks
    if (result == 0 && !Genuine(leaf)) abort();
    return 0;
}
