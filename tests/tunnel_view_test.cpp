// The debug view opens the tunnel as the server sealed it: records made here
// with OpenSSL (its TLS PRFs, HMAC-SHA1, 3DES and AES in CBC), for every
// version and suite the module negotiates, come out as the AVPs and inner
// packets they hold, one record after another, with the password never shown.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "host/tunnel_view.h"
#include "support/crypto_oracle.h"

namespace {

using nbk_test::Bytes;

constexpr size_t MASTER_SECRET_OFFSET = 2604;  // in the module's 4196-byte UserData

struct Suite {
    const char* Name;
    uint16_t Version;
    uint16_t Code;
    const EVP_CIPHER* (*Cipher)();
    size_t KeySize, BlockSize;
};

// TLS's sealing of one record: MAC-then-pad-then-CBC, with the IV chained
// before TLS 1.1 and explicit after.
struct Sealer {
    const Suite* Protocol;
    Bytes MacKey, Key, Iv;
    uint64_t Sequence = 0;

    Bytes Seal(uint8_t type, const Bytes& content) {
        Bytes header;
        for (int i = 7; i >= 0; --i) header.push_back((uint8_t)(Sequence >> (8 * i)));
        ++Sequence;
        header.insert(header.end(), {type, (uint8_t)(Protocol->Version >> 8), (uint8_t)Protocol->Version,
                                     (uint8_t)(content.size() >> 8), (uint8_t)content.size()});
        Bytes macInput = header;
        macInput.insert(macInput.end(), content.begin(), content.end());
        Bytes plain = content, mac = nbk_test::OracleHmac("SHA1", MacKey, macInput);
        plain.insert(plain.end(), mac.begin(), mac.end());
        size_t padding = Protocol->BlockSize - 1 - plain.size() % Protocol->BlockSize;
        plain.insert(plain.end(), padding + 1, (uint8_t)padding);
        Bytes iv = Iv;
        bool explicitIv = Protocol->Version >= 0x0302;
        if (explicitIv) {
            iv.assign(Protocol->BlockSize, 0);
            RAND_bytes(iv.data(), (int)iv.size());
        }
        Bytes sealed = nbk_test::OracleCbc(Protocol->Cipher(), Key, iv, plain, true);
        if (!explicitIv) Iv.assign(sealed.end() - Protocol->BlockSize, sealed.end());
        if (explicitIv) sealed.insert(sealed.begin(), iv.begin(), iv.end());
        return sealed;
    }
};

Bytes Avp(uint32_t code, const Bytes& value) {
    size_t length = 8 + value.size();
    Bytes avp = {(uint8_t)(code >> 24), (uint8_t)(code >> 16), (uint8_t)(code >> 8), (uint8_t)code, 0x40,
                 (uint8_t)(length >> 16), (uint8_t)(length >> 8), (uint8_t)length};
    avp.insert(avp.end(), value.begin(), value.end());
    while (avp.size() % 4 != 0) avp.push_back(0);
    return avp;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Shown(FILE* out) {
    std::string text;
    rewind(out);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0) text.append(buffer, n);
    return text;
}

TEST(TunnelView, OpensEveryVersionAndSuiteTheModuleNegotiates) {
    const Suite suites[] = {
        {"TLS 1.0 3DES", 0x0301, 0x000A, EVP_des_ede3_cbc, 24, 8},
        {"TLS 1.0 AES-128", 0x0301, 0x002F, EVP_aes_128_cbc, 16, 16},
        {"TLS 1.2 3DES", 0x0303, 0x000A, EVP_des_ede3_cbc, 24, 8},
        {"TLS 1.2 AES-128", 0x0303, 0x002F, EVP_aes_128_cbc, 16, 16},
        {"TLS 1.2 AES-256", 0x0303, 0x0035, EVP_aes_256_cbc, 32, 16},
    };
    const Bytes identity = {2, 0, 0, 22, 1, 'a', 'l', 'i', 'c', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'};
    const Bytes nak = {2, 1, 0, 6, 3, 26};
    for (const Suite& suite : suites) {
        SCOPED_TRACE(suite.Name);
        Bytes master = nbk_test::PatternBytes(48, 7), clientRandom = nbk_test::PatternBytes(32, 1),
              serverRandom = nbk_test::PatternBytes(32, 2);
        Bytes seed = serverRandom;
        seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
        bool ivs = suite.Version < 0x0302;
        size_t length = 2 * (20 + suite.KeySize + (ivs ? suite.BlockSize : 0));
        Bytes block = suite.Version >= 0x0303 ? nbk_test::OracleTls12Prf(master, "key expansion", seed, length)
                                              : nbk_test::OracleTls1Prf(master, "key expansion", seed, length);
        Sealer client{&suite, Bytes(block.begin(), block.begin() + 20),
                      Bytes(block.begin() + 40, block.begin() + 40 + suite.KeySize),
                      ivs ? Bytes(block.begin() + 40 + 2 * suite.KeySize,
                                  block.begin() + 40 + 2 * suite.KeySize + suite.BlockSize)
                          : Bytes()};

        TunnelView view;
        OpenTunnelView(&view);
        TunnelSawRandom(&view, false, clientRandom.data());
        TunnelSawRandom(&view, true, serverRandom.data());
        TunnelSawServerHello(&view, suite.Version, suite.Code);
        std::vector<uint8_t> userData(4196, 0);
        std::copy(master.begin(), master.end(), userData.begin() + MASTER_SECRET_OFFSET);
        TunnelSawUserData(&view, userData);

        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        // The Finished goes first and moves the chain; then two records of data.
        Bytes finished = client.Seal(22, nbk_test::PatternBytes(16, 3));
        TunnelRecord(&view, out, 2, false, 22, finished.data(), finished.size());
        Bytes first = Avp(79, identity), pap = Avp(2, Text("wonderland"));
        first.insert(first.end(), pap.begin(), pap.end());
        for (const Bytes& content : {first, Avp(79, nak)}) {
            Bytes sealed = client.Seal(23, content);
            TunnelRecord(&view, out, 2, false, 23, sealed.data(), sealed.size());
        }
        std::string shown = Shown(out);
        fclose(out);
        for (const char* line : {"tunnel AVP 79 EAP-Message, flags M, 22 bytes\n",
                                 "inner EAP Response id 0 Identity \"alice@example.org\", 22 bytes\n",
                                 "          0000  02 00 00 16 01 61 6c 69 63 65 40 65 78 61 6d 70\n",
                                 "tunnel AVP 2 User-Password, flags M, 10 bytes (not shown)\n",
                                 "inner EAP Response id 1 Nak, asks for type 26 (MS-CHAPv2), 6 bytes\n"})
            EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
        EXPECT_EQ(shown.find("cannot be opened"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("wonderland"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("77 6f 6e 64"), std::string::npos) << shown;
        CloseTunnelView(&view);
    }
}

// Without the module's master secret, or for a suite it never offers,
// nothing is opened, and the view says why.
TEST(TunnelView, SaysWhyARecordStaysClosed) {
    struct Case {
        const char* Name;
        uint16_t Suite;
        bool MasterSecret;
        const char* Said;
    } cases[] = {
        {"no master secret yet", 0x002F, false, "(cannot be opened here: the module offered no master secret yet)"},
        {"a suite the module does not offer", 0x009C, true,
         "(cannot be opened here: the view opens the suites the module offers)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TunnelView view;
        OpenTunnelView(&view);
        Bytes random = nbk_test::PatternBytes(32, 4);
        TunnelSawRandom(&view, false, random.data());
        TunnelSawRandom(&view, true, random.data());
        TunnelSawServerHello(&view, 0x0303, c.Suite);
        if (c.MasterSecret) {
            std::vector<uint8_t> userData(4196, 1);
            TunnelSawUserData(&view, userData);
        }
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        Bytes record = nbk_test::PatternBytes(64, 5);
        TunnelRecord(&view, out, 1, true, 23, record.data(), record.size());
        std::string shown = Shown(out);
        fclose(out);
        EXPECT_NE(shown.find(c.Said), std::string::npos) << shown;
        CloseTunnelView(&view);
    }
}

}  // namespace
