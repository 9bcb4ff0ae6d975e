// The module's own SHA-256 and HMAC-SHA256 against the FIPS 180-4 and RFC 4231
// vectors and against OpenSSL.
#include <gtest/gtest.h>

#include <string>

#include "support/crypto_oracle.h"
#include "tls/sha256.h"

using nbk_test::Bytes;

namespace {

// Two digits make one byte, so "ba78" gives 0xba and 0x78. The bound i + 1 drops a last unpaired
// digit, and an empty string gives an empty vector. std::stoi throws on a pair that does not begin
// like a number, which fails the test.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One-shot digest into a buffer of exactly 32 bytes, the full SHA-256 size. The length is narrowed
// to DWORD, so data has to stay below 4 GiB.
Bytes Digest(const Bytes& data) {
    Bytes out(32);
    Sha256(data.data(), (DWORD)data.size(), out.data());
    return out;
}

TEST(Sha256Test, Fips180Vectors) {
    struct Case {
        Bytes message;
        const char* digest;
    } cases[] = {
        {Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
              "nopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(FromHex(c.digest), Digest(c.message)) << c.digest;
}

TEST(Sha256Test, EveryLengthAndEverySplitIsOpenSsls) {
    // Around the block and the padding boundaries (55, 56, 63, 64, ...).
    for (size_t length = 0; length <= 300; ++length) {
        // The contents change with the length too. The seed wraps after 255, so lengths 0 and 256
        // share one, but their sizes still differ.
        const Bytes data = nbk_test::PatternBytes(length, (uint8_t)length);
        const Bytes expected = nbk_test::OracleDigest("SHA256", data);
        ASSERT_EQ(expected, Digest(data)) << length;
        // Length 300 is split at 1, 100, 150 and 299. Length 1 gives splits 1 and 0, so an empty
        // second part and an empty first part are both added. The test for length > 0 keeps length
        // - 1 from wrapping round.
        for (size_t split : {(size_t)1, length / 3, length / 2, length > 0 ? length - 1 : 0}) {
            // Only length 0 with split 1 gets here; length - split would wrap to a huge count
            // below.
            if (split > length) continue;
            // Each split needs its own state, started before the first add and finished once.
            Sha256State state;
            Sha256Start(&state);
            Sha256Add(&state, data.data(), (DWORD)split);
            Sha256Add(&state, data.data() + split, (DWORD)(length - split));
            Bytes out(32);
            Sha256Finish(&state, out.data());
            EXPECT_EQ(expected, out) << length << " split at " << split;
        }
    }
}

TEST(Sha256Test, HmacRfc4231VectorsAndOpenSsl) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), Text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa),
         Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
              "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        Bytes out(32);
        // The 131-byte keys are longer than the 64-byte block, so HMAC replaces them by their
        // digest before padding; the shorter keys are padded with zeros as they are.
        HmacSha256(c.key.data(), (DWORD)c.key.size(), c.data.data(), (DWORD)c.data.size(), out.data());
        EXPECT_EQ(FromHex(c.mac), out) << c.mac;
    }
    // A prepared key gives the same MAC each time, also over two parts, and
    // for every key length around the block.
    for (size_t keyLength : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
        const Bytes key = nbk_test::PatternBytes(keyLength, 7);
        const Bytes data = nbk_test::PatternBytes(150, 8);
        const Bytes expected = nbk_test::OracleHmac("SHA256", key, data);
        HmacSha256Key prepared;
        PrepareHmacSha256(key.data(), (DWORD)key.size(), &prepared);
        // The second round fails if the first one changed the prepared key.
        for (int round = 0; round < 2; ++round) {
            Bytes out(32);
            // The parts of 70 and 80 bytes make up the 150 bytes the oracle took in one piece, and
            // 70 is no multiple of the 64-byte block.
            HmacSha256Parts(&prepared, data.data(), 70, data.data() + 70, 80, out.data());
            EXPECT_EQ(expected, out) << keyLength;
        }
        // Wiping has to wait for both rounds, since each of them reads the prepared key.
        WipeHmacSha256(&prepared);
    }
}

}  // namespace
