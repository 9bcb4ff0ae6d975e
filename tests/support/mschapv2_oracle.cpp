/*
 * Computes the MS-CHAPv2 password hash, the client's response and the server's proof from three
 * small primitives: a digest, a single-block DES and the shared challenge hash. Both sides' values
 * start from the MD4 password hash and mix in the same 8-byte challenge hash, so a change to
 * either helper shifts both. Any OpenSSL failure aborts the process rather than returning a wrong
 * value.
 */
#include "support/mschapv2_oracle.h"

#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>

namespace nbk_test {
namespace {

// A library context of its own keeps the legacy algorithms out of the process-wide one. The
// default provider must be loaded by hand as well, since SHA1 comes from there.
OSSL_LIB_CTX* LegacyContext() {
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr || OSSL_PROVIDER_load(made, "legacy") == nullptr ||
            OSSL_PROVIDER_load(made, "default") == nullptr) {
            std::fprintf(stderr, "MS-CHAPv2 oracle: no legacy provider\n");
            std::abort();
        }
        return made;
    }();
    return context;
}

Bytes Hash(const char* name, const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(LegacyContext(), name, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) std::abort();
    EVP_MD_free(md);
    out.resize(size);
    return out;
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// 56 key bits into the 8 bytes DES takes; parity bits are ignored.
Bytes DesKey(const uint8_t* k) {
    // Each output byte carries seven key bits above its parity bit. With k[0] = 0x01 and k[1] =
    // 0x80 the second byte is 0x80 | 0x40 = 0xC0.
    return {k[0], (uint8_t)(k[0] << 7 | k[1] >> 1), (uint8_t)(k[1] << 6 | k[2] >> 2), (uint8_t)(k[2] << 5 | k[3] >> 3),
            (uint8_t)(k[3] << 4 | k[4] >> 4), (uint8_t)(k[4] << 3 | k[5] >> 5), (uint8_t)(k[5] << 2 | k[6] >> 6),
            (uint8_t)(k[6] << 1)};
}

Bytes DesEcb(const Bytes& key, const Bytes& block) {
    EVP_CIPHER* des = EVP_CIPHER_fetch(LegacyContext(), "DES-ECB", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(16);
    int written = 0;
    if (des == nullptr || context == nullptr || EVP_EncryptInit_ex2(context, des, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1 ||
        EVP_EncryptUpdate(context, out.data(), &written, block.data(), (int)block.size()) != 1) {
        std::abort();
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(des);
    out.resize((size_t)written);
    return out;
}

Bytes ChallengeHash(const Bytes& peerChallenge, const Bytes& authenticatorChallenge, const std::string& userName) {
    Bytes digest = Hash("SHA1", Joined({peerChallenge, authenticatorChallenge, Text(userName)}));
    // Only the first 8 of SHA-1's 20 bytes are used, which is one DES block.
    digest.resize(8);
    return digest;
}

}  // namespace

Bytes OracleNtPasswordHash(const std::string& password) {
    Bytes unicode;
    for (char c : password) {
        unicode.push_back((uint8_t)c);
        unicode.push_back(0);
    }
    return Hash("MD4", unicode);
}

Bytes OracleNtResponse(const Bytes& authenticatorChallenge, const Bytes& peerChallenge, const std::string& userName,
                       const std::string& password) {
    Bytes challenge = ChallengeHash(peerChallenge, authenticatorChallenge, userName);
    Bytes padded = OracleNtPasswordHash(password);
    // The 16-byte hash grows to 21 so that it splits into three 7-byte keys; the last has two hash
    // bytes and five zeros. Three 8-byte blocks make a 24-byte response.
    padded.resize(21, 0);
    Bytes response;
    for (int i = 0; i < 3; ++i) {
        Bytes part = DesEcb(DesKey(padded.data() + 7 * i), challenge);
        response.insert(response.end(), part.begin(), part.end());
    }
    return response;
}

std::string OracleAuthenticatorResponse(const std::string& password, const Bytes& ntResponse,
                                        const Bytes& peerChallenge, const Bytes& authenticatorChallenge,
                                        const std::string& userName) {
    // The proof starts from the hash of the password hash and covers the client's NT-Response, so
    // it fits one exchange only.
    Bytes hashHash = Hash("MD4", OracleNtPasswordHash(password));
    Bytes digest = Hash("SHA1", Joined({hashHash, ntResponse, Text("Magic server to client signing constant")}));
    digest = Hash("SHA1", Joined({digest, ChallengeHash(peerChallenge, authenticatorChallenge, userName),
                                  Text("Pad to make it do more than one iteration")}));
    std::string text = "S=";
    // Two digits and the terminator snprintf writes.
    char hex[3];
    for (uint8_t byte : digest) {
        std::snprintf(hex, sizeof(hex), "%02X", byte);
        text += hex;
    }
    return text;
}

}  // namespace nbk_test
