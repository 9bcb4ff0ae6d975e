// Certificates and hashes the trust tests share, beyond the common test PKI.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/test_pki.h"

namespace nbk_trust_test {

// A server certificate from our intermediate whose name only ends like the
// expected one: "radius.badnimbrook.test" against "nimbrook.test".
inline const nbk_test::TestCert& BadNameServer() {
    static std::unique_ptr<nbk_test::TestCert> certificate = [] {
        nbk_test::CertSpec spec;
        spec.commonName = "radius.badnimbrook.test";
        spec.issuer = &nbk_test::Pki(nbk_test::PkiCert::IntermediateCa);
        return nbk_test::MakeCert(spec);
    }();
    return *certificate;
}

// The SHA-1 thumbprint a profile's trusted CA list holds.
inline void Thumbprint(const std::vector<uint8_t>& der, uint8_t* digest) {
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
}

}  // namespace nbk_trust_test
