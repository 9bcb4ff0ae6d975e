// Record protection against an OpenSSL peer (MAC, padding and CBC chaining
// done with OpenSSL alone), and the EAP-TTLS response framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "platform/hooks.h"
#include "support/crypt_fault_sweep.h"
#include "support/crypt_test_handles.h"
#include "support/crypto_oracle.h"
#include "support/keyed_session.h"
#include "tls/prf.h"
#include "tls/record_layer.h"

using nbk_test::Bytes;

namespace {

// One direction of the peer: sequence numbers and the CBC chain across
// records (TLS 1.0) or an explicit IV in each (TLS 1.2), all in OpenSSL.
struct OracleDirection {
    // Chain starts as the direction's initial IV and afterwards holds the last ciphertext block of
    // the previous record. It matters only in TLS 1.0; with explicit IVs it is neither read nor
    // changed.
    Bytes Key, Chain, MacSecret;
    // Number of the next record, sent or opened. Both Seal and Open move it on after the MAC has
    // been computed with the old value, so one instance must see the records of its direction once
    // each and in order.
    uint32_t Sequence = 0;
    const EVP_CIPHER* Cipher = EVP_des_ede3_cbc();
    size_t Block = 8;
    // Second byte of the record version, whose first byte is 3: 1 is TLS 1.0 and 3 is TLS 1.2. It
    // goes into the MAC input and decides where the IV comes from.
    uint8_t Minor = 1;

    Bytes MacOf(uint8_t type, const Bytes& plain) const {
        // The MAC covers a 64-bit sequence number, the type, the version and the plaintext length
        // before the data itself. The counter has 32 bits, so the upper four bytes are zero. A
        // 300-byte plaintext (0x012C) ends this header with 1, 0x2C.
        Bytes input = {0, 0, 0, 0, (uint8_t)(Sequence >> 24), (uint8_t)(Sequence >> 16), (uint8_t)(Sequence >> 8),
                       (uint8_t)Sequence, type, 3, Minor, (uint8_t)(plain.size() >> 8), (uint8_t)plain.size()};
        input.insert(input.end(), plain.begin(), plain.end());
        return nbk_test::OracleHmac("SHA1", MacSecret, input);
    }
    // Explicit IVs came in with TLS 1.1, which is minor version 2.
    bool ExplicitIv() const { return Minor >= 2; }

    // `extraBlocks` lengthens the padding by whole blocks, as TLS allows.
    Bytes Protect(uint8_t type, const Bytes& plain, size_t extraBlocks = 0) {
        Bytes block = plain;
        Bytes mac = MacOf(type, plain);
        block.insert(block.end(), mac.begin(), mac.end());
        // The padding-length byte counts towards the block, hence the + 1. With 40 bytes of data,
        // 40 + 20 + 1 = 61, 61 % 8 = 5 and 8 - 5 = 3. The outer remainder turns a full block into
        // none: 43 + 20 + 1 = 64 gives 0, not 8. The result must stay within 255, since it is
        // written as one byte; 100 bytes with three extra AES blocks make 7 + 48 = 55.
        size_t padding = (Block - (block.size() + 1) % Block) % Block + Block * extraBlocks;
        // One more byte than the padding: the length byte comes last and has the same value as the
        // padding bytes before it.
        block.insert(block.end(), padding + 1, (uint8_t)padding);
        return Seal(block);
    }

    // Encrypts plaintext, MAC and padding as the record's fragment: on the
    // chain (TLS 1.0) or behind an IV of its own (TLS 1.2).
    Bytes Seal(const Bytes& block) {
        // The caller has already put the MAC for this number into the block, so counting on here
        // leaves the counter ready for the next record.
        ++Sequence;
        if (ExplicitIv()) {
            // A predictable IV is enough for a test peer; it only has to differ from record to
            // record. The first record gets the pattern that starts from 0x41.
            Bytes iv = nbk_test::PatternBytes(Block, (uint8_t)(0x40 + Sequence));
            Bytes cipher = nbk_test::OracleCbc(Cipher, Key, iv, block, true);
            // The IV travels in clear in front of the ciphertext, so the fragment is one block
            // longer than in TLS 1.0.
            iv.insert(iv.end(), cipher.begin(), cipher.end());
            return iv;
        }
        Bytes cipher = nbk_test::OracleCbc(Cipher, Key, Chain, block, true);
        // In TLS 1.0 the last ciphertext block is the IV of the next record. Without this step the
        // first record would still decrypt and the second would not.
        Chain.assign(cipher.end() - (long)Block, cipher.end());
        return cipher;
    }

    // Exactly `padding` padding bytes; `badPaddingByte` (from 1, counted back
    // from the padding-length byte) and `badMacByte` (from 0) name one byte
    // to change, 0 and -1 none.
    Bytes ProtectPadded(uint8_t type, const Bytes& plain, uint8_t padding, size_t badPaddingByte = 0,
                        long badMacByte = -1) {
        // Unlike Protect, this does not round up to whole blocks: the caller has to choose a data
        // length for which data, MAC, padding and length byte fill them.
        Bytes block = plain;
        Bytes mac = MacOf(type, plain);
        // The MAC is changed after it was computed and before encryption, so the record decrypts
        // to correct padding and a wrong MAC.
        if (badMacByte >= 0) mac[(size_t)badMacByte] ^= 0x20;
        block.insert(block.end(), mac.begin(), mac.end());
        block.insert(block.end(), (size_t)padding + 1, padding);
        // Position 1 is the byte just before the padding-length byte. The value must not exceed
        // `padding`, or the change would land in the MAC and test something else.
        if (badPaddingByte != 0) block[block.size() - 1 - badPaddingByte] ^= 0x01;
        return Seal(block);
    }

    // Decrypts a fragment and checks padding and MAC as a TLS peer would.
    Bytes Open(uint8_t type, const Bytes& fragment) {
        Bytes block;
        if (ExplicitIv()) {
            // The IV comes from the fragment itself, so a TLS 1.2 record opens whatever was opened
            // before it; only the sequence number still ties it to its place.
            Bytes iv(fragment.begin(), fragment.begin() + (long)Block);
            block = nbk_test::OracleCbc(Cipher, Key, iv, Bytes(fragment.begin() + (long)Block, fragment.end()), false);
        } else {
            block = nbk_test::OracleCbc(Cipher, Key, Chain, fragment, false);
            // The chain continues from ciphertext, not from the decrypted block, just as in Seal.
            Chain.assign(fragment.end() - (long)Block, fragment.end());
        }
        // The last plaintext byte says how many padding bytes precede it. The loop below runs over
        // padding + 1 bytes because the length byte must hold the same value.
        size_t padding = block.back();
        // 20 is the length of an HMAC-SHA1 value. The checks here are EXPECT rather than ASSERT
        // because gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_GE(block.size(), 20 + padding + 1);
        for (size_t i = block.size() - padding - 1; i < block.size(); ++i) EXPECT_EQ(padding, block[i]);
        // Cuts from the end: of 64 decrypted bytes with padding 3, the plaintext is the first 64 -
        // 20 - 3 - 1 = 40 and the MAC the 20 after them.
        Bytes plain(block.begin(), block.end() - 20 - (long)padding - 1);
        Bytes mac(block.end() - 20 - (long)padding - 1, block.end() - (long)padding - 1);
        // The MAC is recomputed with this side's own counter, so a record sent under another
        // number, or opened out of order, shows up here even if it decrypts well.
        EXPECT_EQ(MacOf(type, plain), mac) << "sequence " << Sequence;
        ++Sequence;
        return plain;
    }
};

// The record protections the client can run: version and suite.
struct Protection {
    const char* name;
    BYTE minor;
    const BYTE* suite;
    // A function pointer rather than a cipher pointer, as OpenSSL hands out its ciphers through
    // functions; Keyed calls it when it sets up the two directions.
    const EVP_CIPHER* (*cipher)();
    // Block length in bytes, which is also the length of the explicit IV.
    size_t block;
};
// The order is relied on: entry 0 is the default of Keyed, for which several tests write out byte
// offsets, and entry 2 is picked by index as TLS 1.2 with AES-128. Add new protections at the end.
const Protection kProtections[] = {
    {"TLS 1.0, 3DES", 1, TLS_SUITE_RSA_3DES_EDE_CBC_SHA, EVP_des_ede3_cbc, 8},
    {"TLS 1.0, AES-128", 1, TLS_SUITE_RSA_AES_128_CBC_SHA, EVP_aes_128_cbc, 16},
    {"TLS 1.2, AES-128", 3, TLS_SUITE_RSA_AES_128_CBC_SHA, EVP_aes_128_cbc, 16},
    {"TLS 1.2, AES-256", 3, TLS_SUITE_RSA_AES_256_CBC_SHA, EVP_aes_256_cbc, 16},
    {"TLS 1.2, 3DES", 3, TLS_SUITE_RSA_3DES_EDE_CBC_SHA, EVP_des_ede3_cbc, 8},
};

// Both ends of one connection: the client's session under test and OpenSSL's view of the same
// keys. Each direction has its own chain and counter, so records of one do not disturb the other.
struct Keyed {
    // Owns the session; the raw pointer below only borrows it and is valid as long as this object.
    std::unique_ptr<nbk_test::KeyedSession> Keys;
    EapSession* Session = nullptr;
    OracleDirection ClientSide, ServerSide;  // what the peer sees of each direction

    // Two objects made from the same seed and protection start out with equal keys, chains and
    // counters, which the send-buffer test uses to compare two ways of building a record.
    explicit Keyed(uint8_t seed, const Protection& protection = kProtections[0]) {
        Keys = nbk_test::MakeKeyedSession(seed, protection.suite, protection.minor);
        Session = Keys->Session.get();
        EXPECT_EQ(0u, DeriveSessionKeys(Session));
        // Filled by position: key, chain, MAC secret, sequence number, cipher, block length and
        // minor version. A field added to OracleDirection in between would shift these values.
        ClientSide = {Keys->ClientKey(), Keys->ClientIv(),  Keys->ClientMac(), 0,
                      protection.cipher(), protection.block, protection.minor};
        ServerSide = {Keys->ServerKey(), Keys->ServerIv(),  Keys->ServerMac(), 0,
                      protection.cipher(), protection.block, protection.minor};
    }

    DWORD Build(uint8_t type, const Bytes& data, Bytes* record, BOOL protect = TRUE) {
        BYTE* out = nullptr;
        DWORD length = 0;
        // The content type selects the builder; every type other than handshake is sent as
        // application data.
        auto build = type == TLS_CONTENT_HANDSHAKE ? BuildHandshakeRecord : BuildApplicationRecord;
        const RecordDirection client = ClientDirection(Session);
        DWORD error = build(&client, data.data(), (DWORD)data.size(), &out, &length, protect);
        // Copies the record before its block is freed. After a failure the builder is expected to
        // leave a null pointer and length 0, so the range is empty and so is the record.
        record->assign(out, out + length);
        if (out) LocalFree(out);
        return error;
    }

    DWORD Unprotect(uint8_t type, const Bytes& fragment, Bytes* plain) {
        // Values that no call would hand back as a result. They let the checks below tell outputs
        // cleared on failure from outputs that were not touched.
        BYTE* out = (BYTE*)1;
        DWORD length = 99;
        // Taken from the session anew for each call, so that a test may change the session's
        // provider or counter first and have the change seen.
        const RecordDirection server = ServerDirection(Session);
        DWORD error = UnprotectRecord(&server, type, fragment.data(), (DWORD)fragment.size(), &out, &length);
        if (error != 0) {
            EXPECT_EQ(nullptr, out);
            EXPECT_EQ(0u, length);
            // Keeps the made-up address 1 away from LocalFree when the check above has failed.
            out = nullptr;
        }
        plain->assign(out, out + length);
        if (out) LocalFree(out);
        return error;
    }
};

using RecordLayerTest = nbk_test::CryptTest;

TEST_F(RecordLayerTest, ProtectedRecordsAreWhatOpenSslDecryptsInOrder) {
    struct Case {
        uint8_t type;
        size_t length;
        // Data, MAC and length byte rounded up to whole blocks. For one byte of data 1 + 20 + 1 =
        // 22, which gives 24 with 8-byte blocks and 32 with 16-byte blocks.
        size_t fragment3Des;  // with 8-byte blocks
        size_t fragmentAes;   // with 16-byte blocks
    } cases[] = {
        {TLS_CONTENT_HANDSHAKE, 16, 40, 48},  // a Finished: 16 + 20 + 1 = 37, three (eleven) padding bytes
        {TLS_CONTENT_APPLICATION_DATA, 43, 64, 64},  // 43 + 20 + 1 = 64: only the padding-length byte
        {TLS_CONTENT_APPLICATION_DATA, 1, 24, 32},
        {TLS_CONTENT_HANDSHAKE, 1400, 1424, 1424},
        {TLS_CONTENT_APPLICATION_DATA, 0, 24, 32},
    };
    for (const Protection& protection : kProtections) {
        Keyed keyed(1, protection);
        // ClientSequence holds the number of the last record sent, so it is expected to be 0 after
        // the first one. ServerSequence counts differently: it holds the number of the next
        // record.
        DWORD expectedSequence = 0;
        Bytes firstBlocks;  // of every record, which a fresh IV makes differ in TLS 1.2
        for (const Case& c : cases) {
            const Bytes data = nbk_test::PatternBytes(c.length, (uint8_t)c.length);
            // TLS 1.2 adds the IV to the fragment: the 16-byte Finished under AES takes 48 + 16 =
            // 64 bytes, and with the header the record has 69.
            const size_t fragment = (protection.block == 8 ? c.fragment3Des : c.fragmentAes) +
                                    (protection.minor >= 2 ? protection.block : 0);
            Bytes record;
            ASSERT_EQ(0u, keyed.Build(c.type, data, &record)) << protection.name;
            ASSERT_EQ(5 + fragment, record.size()) << protection.name << " " << c.length;
            // The header carries the length of the protected fragment, not of the data: 1424 is
            // 0x0590, written as 5, 0x90.
            EXPECT_EQ(Bytes({c.type, 3, protection.minor, (uint8_t)(fragment >> 8), (uint8_t)fragment}),
                      Bytes(record.begin(), record.begin() + 5));
            EXPECT_EQ(expectedSequence++, keyed.Session->ClientSequence);
            // Opening also checks padding and MAC and moves the peer's chain and counter on, so
            // each record has to be opened before the next one.
            EXPECT_EQ(data, keyed.ClientSide.Open(c.type, Bytes(record.begin() + 5, record.end())))
                << protection.name << " " << c.length;
            // In TLS 1.2 the first block after the header is the IV itself; in TLS 1.0 it is the
            // first ciphertext block.
            firstBlocks.insert(firstBlocks.end(), record.begin() + 5, record.begin() + 5 + (long)protection.block);
        }
        // The same plaintext again: under a fresh IV (and in TLS 1.0 under
        // the running chain) it is sent as other bytes.
        Bytes again;
        // Length 16 and start value 16 repeat the data of the first case exactly. The peer does
        // not open this record, so its counter falls one behind and it is not used again in this
        // round.
        ASSERT_EQ(0u, keyed.Build(cases[0].type, nbk_test::PatternBytes(16, 16), &again));
        EXPECT_NE(Bytes(firstBlocks.begin(), firstBlocks.begin() + (long)protection.block),
                  Bytes(again.begin() + 5, again.begin() + 5 + (long)protection.block))
            << protection.name;
        // Six protected records have now gone out under the numbers 0 to 5. The variable is 6, and
        // the last number used is one less.
        ++expectedSequence;
        // Unprotected records are header and data, and use no sequence number.
        Bytes record;
        const Bytes hello = nbk_test::PatternBytes(45, 9);
        ASSERT_EQ(0u, keyed.Build(TLS_CONTENT_HANDSHAKE, hello, &record, FALSE));
        Bytes expected = {22, 3, protection.minor, 0, 45};
        expected.insert(expected.end(), hello.begin(), hello.end());
        EXPECT_EQ(expected, record) << protection.name;
        // Still the number of the last protected record: had the clear record used one, the peer's
        // MAC check would fail on the next protected record.
        EXPECT_EQ(expectedSequence - 1, keyed.Session->ClientSequence);
    }
}

TEST_F(RecordLayerTest, FirstProtectedRecordCarriesSequenceNumberZero) {
    Keyed keyed(2);
    // The counter is moved on before it is used, and from this starting value it wraps to 0, the
    // number the peer expects first.
    ASSERT_EQ(0xFFFFFFFFu, keyed.Session->ClientSequence);
    BYTE* fragment = nullptr;
    DWORD length = 0;
    // ProtectRecord takes a whole clear record, with its five-byte header, and gives back only the
    // protected fragment. That is why the peer finds just the four body bytes 20, 0, 0, 0 below.
    const Bytes record = {22, 3, 1, 0, 4, 20, 0, 0, 0};
    RecordDirection client = ClientDirection(keyed.Session);
    ASSERT_EQ(0u, ProtectRecord(&client, record.data(), (DWORD)record.size(), &fragment, &length));
    EXPECT_EQ(0u, keyed.Session->ClientSequence);
    EXPECT_EQ(Bytes({20, 0, 0, 0}), keyed.ClientSide.Open(22, Bytes(fragment, fragment + length)));
    LocalFree(fragment);
    client.Provider = 0;
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, ProtectRecord(&client, record.data(), (DWORD)record.size(), &fragment, &length));
    // Were the counter to move on a refusal, the next record sent would carry number 2 while the
    // peer still waits for 1.
    EXPECT_EQ(0u, keyed.Session->ClientSequence) << "a refused record uses no number";
}

TEST_F(RecordLayerTest, RecordsOpenSslProtectsAreAccepted) {
    for (const Protection& protection : kProtections) {
        Keyed keyed(3, protection);
        struct Case {
            uint8_t type;
            size_t length;
            size_t extraPaddingBlocks;
        } cases[] = {
            {TLS_CONTENT_HANDSHAKE, 16, 0},  {TLS_CONTENT_APPLICATION_DATA, 1, 0},
            {TLS_CONTENT_APPLICATION_DATA, 100, 3}, {TLS_CONTENT_APPLICATION_DATA, 1400, 0},
            {TLS_CONTENT_HANDSHAKE, 43, 1},
        };
        DWORD sequence = 0;
        for (const Case& c : cases) {
            // The start value differs from the one used for sent records, so data of equal length
            // is not the same in both tests.
            const Bytes data = nbk_test::PatternBytes(c.length, (uint8_t)(c.length + 1));
            Bytes plain;
            // One peer protects all the cases of a round, so every record after the first also
            // proves that the client carried chain and counter on correctly.
            const Bytes fragment = keyed.ServerSide.Protect(c.type, data, c.extraPaddingBlocks);
            ASSERT_EQ(0u, keyed.Unprotect(c.type, fragment, &plain)) << protection.name << " " << c.length;
            EXPECT_EQ(data, plain);
            // ServerSequence is the number of the next record expected: 1 after the first accepted
            // record, which itself had number 0.
            EXPECT_EQ(++sequence, keyed.Session->ServerSequence);
        }
    }
}

TEST_F(RecordLayerTest, ATls12RecordStandsOnItsOwnIv) {
    const Protection& aes = kProtections[2];
    // 40 + 20 + 1 = 61, so AES adds three padding bytes; with the IV the fragment is 16 + 64 = 80
    // bytes long.
    const Bytes data = nbk_test::PatternBytes(40, 5);
    struct Case {
        const char* what;
        // Changes the finished fragment. A bit flipped in the IV flips just the same bit of the
        // first plaintext block and leaves the padding correct, so the MAC alone has to catch it.
        // The two shortened fragments are refused by length, since fewer than 21 bytes of
        // ciphertext cannot hold a MAC and a length byte.
        std::function<void(Bytes*)> change;
        DWORD expected;
    } cases[] = {
        {"as sent", [](Bytes*) {}, 0},
        {"bit in the IV", [](Bytes* f) { (*f)[3] ^= 1; }, ERROR_ENCRYPTION_FAILED},
        {"IV only", [](Bytes* f) { f->resize(16); }, (DWORD)ERROR_PPP_INVALID_PACKET},
        {"IV and one block, too short for a MAC", [](Bytes* f) { f->resize(32); }, (DWORD)ERROR_PPP_INVALID_PACKET},
    };
    for (const Case& c : cases) {
        Keyed keyed(8, aes);
        // A record protected by another chain first: TLS 1.2 carries none from record to record.
        Bytes plain;
        ASSERT_EQ(0u, keyed.Unprotect(23, keyed.ServerSide.Protect(23, nbk_test::PatternBytes(7, 1)), &plain));
        Bytes fragment = keyed.ServerSide.Protect(23, data);
        c.change(&fragment);
        // The record has number 1, as the one before it was accepted, so the unchanged case passes
        // only if that number was counted.
        EXPECT_EQ(c.expected, keyed.Unprotect(23, fragment, &plain)) << c.what;
        if (c.expected == 0) EXPECT_EQ(data, plain);
    }
}

TEST_F(RecordLayerTest, AnEmptyAuthenticRecordIsSkippedButUsesItsSequenceNumber) {
    Keyed keyed(4);
    Bytes plain;
    // The same code as for a malformed record, but here the record was authentic and had nothing
    // in it to hand on. The counter is what tells the two apart: a malformed record leaves it
    // alone.
    EXPECT_EQ((DWORD)ERROR_PPP_INVALID_PACKET,
              keyed.Unprotect(TLS_CONTENT_APPLICATION_DATA, keyed.ServerSide.Protect(23, Bytes()), &plain));
    EXPECT_EQ(1u, keyed.Session->ServerSequence);
    const Bytes data = nbk_test::PatternBytes(30, 1);
    // Accepted only if number 0 was used up and the chain carried on past the empty record, as
    // both were on the peer's side.
    ASSERT_EQ(0u, keyed.Unprotect(TLS_CONTENT_APPLICATION_DATA, keyed.ServerSide.Protect(23, data), &plain));
    EXPECT_EQ(data, plain);
}

TEST_F(RecordLayerTest, ChangedOrMalformedRecordsAreRefused) {
    const Bytes data = nbk_test::PatternBytes(40, 5);  // 40 + 20 + 1 = 61: three padding bytes, 64 in all
    struct Case {
        const char* what;
        // Makes the fragment with the peer's state. With 3DES, data fills bytes 0 to 39, the MAC
        // 40 to 59, padding 60 to 62, and 63 is the length byte. In CBC a changed ciphertext byte
        // garbles its own block and flips the same bit eight bytes further on: byte 47 reaches MAC
        // byte 55, and byte 55 turns the length at 63 from 3 to 2.
        std::function<Bytes(OracleDirection*)> make;
        // Changes the session after the record was made and before it is read; null where the
        // session stays as it is. Setting the counter to 1 makes a record with number 0 look like
        // a repeated one.
        std::function<void(EapSession*)> adjust;
        // The type the client is told, which the MAC covers: a record protected as 23 and
        // presented as 22 fails on that alone.
        uint8_t type;
        // Fragments shorter than a MAC and a length byte, 21 bytes, give the packet error, because
        // their length is visible to anyone. Whatever depends on decrypted bytes gives the
        // encryption error: in the 32-byte case the padding of 255 exceeds the 32 - 21 = 11 bytes
        // there are.
        DWORD expected;
    } cases[] = {
        {"as sent", [&](OracleDirection* o) { return o->Protect(23, data); }, nullptr, 23, 0},
        {"bit in the first block", [&](OracleDirection* o) { auto f = o->Protect(23, data); f[0] ^= 1; return f; },
         nullptr, 23, ERROR_ENCRYPTION_FAILED},
        {"bit in the MAC", [&](OracleDirection* o) { auto f = o->Protect(23, data); f[47] ^= 0x10; return f; },
         nullptr, 23, ERROR_ENCRYPTION_FAILED},
        {"padding length 3 read as 2", [&](OracleDirection* o) { auto f = o->Protect(23, data); f[55] ^= 1; return f; },
         nullptr, 23, ERROR_ENCRYPTION_FAILED},
        {"other record type", [&](OracleDirection* o) { return o->Protect(23, data); }, nullptr, 22,
         ERROR_ENCRYPTION_FAILED},
        {"replayed sequence number", [&](OracleDirection* o) { return o->Protect(23, data); },
         [](EapSession* s) { s->ServerSequence = 1; }, 23, ERROR_ENCRYPTION_FAILED},
        {"not whole blocks", [&](OracleDirection* o) { auto f = o->Protect(23, data); f.pop_back(); return f; },
         nullptr, 23, ERROR_ENCRYPTION_FAILED},
        {"empty", [&](OracleDirection*) { return Bytes(); }, nullptr, 23, (DWORD)ERROR_PPP_INVALID_PACKET},
        {"padding longer than the fragment",
         [&](OracleDirection* o) { return nbk_test::OracleTripleDes(o->Key, o->Chain, Bytes(16, 0xFF), true); },
         nullptr, 23, (DWORD)ERROR_PPP_INVALID_PACKET},
        // Padding that cannot fit is bad padding, refused as a bad MAC is:
        // the outcome must not tell one from the other.
        {"padding longer than the plaintext before it",
         [&](OracleDirection* o) { return nbk_test::OracleTripleDes(o->Key, o->Chain, Bytes(32, 0xFF), true); },
         nullptr, 23, ERROR_ENCRYPTION_FAILED},
        {"MAC longer than the fragment",
         [&](OracleDirection* o) { return nbk_test::OracleTripleDes(o->Key, o->Chain, Bytes(8, 0), true); }, nullptr,
         23, (DWORD)ERROR_PPP_INVALID_PACKET},
        {"no provider", [&](OracleDirection* o) { return o->Protect(23, data); },
         [](EapSession* s) { s->Provider = 0; }, 23, ERROR_ENCRYPTION_FAILED},
    };
    for (const Case& c : cases) {
        Keyed keyed(6);  // a fresh chain for every case
        Bytes fragment = c.make(&keyed.ServerSide);
        HCRYPTPROV provider = keyed.Session->Provider;
        if (c.adjust) c.adjust(keyed.Session);
        // Read after the adjustment, so that the case which sets the counter to 1 is measured from
        // 1.
        const DWORD sequence = keyed.Session->ServerSequence;
        Bytes plain;
        EXPECT_EQ(c.expected, keyed.Unprotect(c.type, fragment, &plain)) << c.what;
        // Only an accepted record moves the sequence number on.
        EXPECT_EQ(sequence + (c.expected == 0 ? 1 : 0), keyed.Session->ServerSequence) << c.what;
        // Puts back the handle that one case set to 0, so the session is destroyed at the end of
        // the round with the one it was created with.
        keyed.Session->Provider = provider;
    }
}

// The work of a refusal must not tell where the record went wrong: at one
// fragment length, whatever the padding says and whether the padding or the
// MAC is bad, the same number of hash blocks is compressed.
TEST_F(RecordLayerTest, EveryRecordOfOneLengthCostsTheSameHashing) {
    for (const Protection& protection : kProtections) {
        // This session only supplies the block and MAC lengths; every case below gets one of its
        // own.
        Keyed probe(8, protection);
        const RecordDirection server = ServerDirection(probe.Session);
        DWORD blockBits = 0, size = sizeof(blockBits);
        ASSERT_TRUE(CryptGetKeyParam(server.Key, KP_BLOCKLEN, (BYTE*)&blockBits, &size, 0));
        // KP_BLOCKLEN is given in bits: 64 for 3DES and 128 for AES.
        const size_t block = blockBits / 8, mac = server.MacLength;
        ASSERT_EQ(protection.block, block);
        const size_t iv = protection.minor >= 2 ? block : 0;
        // Room for the longest padding and some content, in whole blocks, after the IV.
        const size_t fragment = iv + (mac + 1 + 255 + 16 + block - 1) / block * block;
        // What is left for data once the IV, MAC, length byte and padding are taken off. For TLS
        // 1.0 with 3DES the fragment is 296 bytes, so padding 0 leaves 275 and padding 255 leaves
        // 20. The spare 16 bytes in the fragment's length keep this from going below zero.
        auto contentFor = [&](uint8_t padding) { return fragment - iv - mac - 1 - padding; };
        struct Case {
            const char* what;
            uint8_t padding;
            // Counted back from the length byte. One case changes a byte near the end and one far
            // from it, so a check that stops at the first wrong padding byte would have room to
            // show a difference.
            size_t badPaddingByte;
            long badMacByte;
            DWORD expected;
        } cases[] = {
            {"padding 0", 0, 0, -1, 0},
            {"padding 7", 7, 0, -1, 0},
            {"padding 255", 255, 0, -1, 0},
            {"bad padding", 7, 3, -1, ERROR_ENCRYPTION_FAILED},
            {"bad long padding", 255, 200, -1, ERROR_ENCRYPTION_FAILED},
            {"bad MAC", 7, 0, (long)mac - 1, ERROR_ENCRYPTION_FAILED},
            {"bad MAC, no padding", 0, 0, 0, ERROR_ENCRYPTION_FAILED},
        };
        unsigned long long reference = 0;
        for (const Case& c : cases) {
            // Starts each case from the same chain and number, so that only padding and MAC differ
            // between the runs.
            Keyed keyed(8, protection);
            // The content's length makes up the rest of the fragment.
            const Bytes data = nbk_test::PatternBytes(contentFor(c.padding), c.padding);
            Bytes sent = keyed.ServerSide.ProtectPadded(23, data, c.padding, c.badPaddingByte, c.badMacByte);
            ASSERT_EQ(fragment, sent.size()) << protection.name << " " << c.what;
            // Read after the peer has made the record, so the difference covers the client's
            // Unprotect and nothing else.
            const unsigned long long before = NbkCryptCompressedBlockCount();
            Bytes plain;
            EXPECT_EQ(c.expected, keyed.Unprotect(23, sent, &plain)) << protection.name << " " << c.what;
            const unsigned long long blocks = NbkCryptCompressedBlockCount() - before;
            if (c.expected == 0) EXPECT_EQ(data, plain) << protection.name << " " << c.what;
            // The first case sets the mark for the others; 0 stands for not yet set.
            if (reference == 0) reference = blocks;
            EXPECT_EQ(reference, blocks) << protection.name << " " << c.what;
        }
        // Without this, a counter that stayed at 0 would pass every comparison above. For 296
        // bytes the bound is (296 + 63) / 64 = 5, so more than five blocks must have been counted.
        EXPECT_GT(reference, (fragment + 63) / 64) << protection.name << ": at least the longest plaintext is hashed";
    }
}

TEST_F(RecordLayerTest, CryptoFailuresGiveNoRecord) {
    Keyed keyed(7);
    const Bytes data = nbk_test::PatternBytes(100, 1);
    Bytes record;
    int runs = nbk_test::SweepCryptFailures(
        [&] { return keyed.Build(TLS_CONTENT_APPLICATION_DATA, data, &record); },
        [&](const char* call, DWORD, DWORD result) {
            // The error depends on which call was made to fail, so the expected code is looked up
            // by the call's name.
            EXPECT_EQ(nbk_test::ExpectedCodeFor(call), result) << call;
            EXPECT_TRUE(record.empty()) << call;
        });
    // Guards the test itself: a sweep that reached hardly any crypto calls would otherwise pass
    // with nothing checked.
    EXPECT_GT(runs, 10);

    const Bytes serverIv = keyed.Keys->ServerIv();
    // Works on a copy, which protects one record as number 0 on the initial chain. The same
    // fragment then serves every run.
    OracleDirection peer = keyed.ServerSide;
    const Bytes fragment = peer.Protect(23, data);
    Bytes plain;
    runs = nbk_test::SweepCryptFailures(
        [&] {
            // Every run starts the server direction afresh.
            CryptSetKeyParam(keyed.Session->ServerWriteKey, KP_IV, serverIv.data(), 0);
            // Chain and counter have to be set back together: the fragment was made for number 0
            // on the initial IV, and a run that gets far enough moves both.
            keyed.Session->ServerSequence = 0;
            return keyed.Unprotect(23, fragment, &plain);
        },
        [&](const char* call, DWORD, DWORD result) {
            EXPECT_EQ(nbk_test::ExpectedCodeFor(call), result) << call;
            EXPECT_EQ(0u, keyed.Session->ServerSequence) << call;
        });
    EXPECT_GT(runs, 10);
}

// A record protected where it lands in the Response is the record a block of
// its own would hold; one that does not fit, or whose protection fails,
// leaves the Response as it was and none of its plaintext behind.
TEST_F(RecordLayerTest, RecordsProtectedInTheSendBufferAreTheBuiltOnes) {
    Keyed inPlace(8), built(8);  // the same keys, chains and sequence numbers
    constexpr DWORD kCapacity = 300;
    // Sixteen bytes more than the capacity passed on. They are part of the whole-buffer comparison
    // after the refused record below, so a write past the end would show there.
    Bytes buffer(kCapacity + 16, 0xEE);
    ASSERT_EQ(0u, StartTtlsResponse(0x42, buffer.data(), kCapacity));
    struct Case {
        uint8_t type;
        size_t length;
        BOOL protect;
    } cases[] = {{22, 45, FALSE}, {22, 16, TRUE}, {23, 43, TRUE}, {23, 0, TRUE}, {23, 1, TRUE}};
    Bytes expected;
    for (const Case& c : cases) {
        const Bytes data = nbk_test::PatternBytes(c.length, (uint8_t)(c.length + 1));
        const RecordDirection client = ClientDirection(inPlace.Session);
        ASSERT_EQ(0u, AppendTlsRecord(&client, c.type, data.data(), (DWORD)data.size(), c.protect, buffer.data(),
                                      kCapacity))
            << c.length;
        Bytes record;
        ASSERT_EQ(0u, built.Build(c.type, data, &record, c.protect)) << c.length;
        // The records of all five cases lie one after the other in a single Response: 50 + 45 + 69
        // + 29 + 29 = 222 bytes.
        expected.insert(expected.end(), record.begin(), record.end());
        EXPECT_EQ(built.Session->ClientSequence, inPlace.Session->ClientSequence) << c.length;
    }
    // 10 bytes come before the TLS data: four of EAP header, the type, the flags and the four-byte
    // TLS message length. With 222 bytes of records this makes 232.
    const DWORD used = 10 + (DWORD)expected.size();
    // The EAP length counts the whole packet, 232, while the TLS message length counts only the
    // records, 222. 21 is the EAP type of TTLS and 0x80 the flag saying that the message length is
    // present.
    EXPECT_EQ(Bytes({(BYTE)(used >> 8), (BYTE)used, 21, 0x80, 0, 0, (BYTE)(expected.size() >> 8),
                     (BYTE)expected.size()}),
              Bytes(buffer.begin() + 2, buffer.begin() + 10));
    EXPECT_EQ(expected, Bytes(buffer.begin() + 10, buffer.begin() + used));

    // A protected record one byte too long for the rest of the buffer.
    const DWORD sequence = inPlace.Session->ClientSequence;
    const Bytes before = buffer;
    const DWORD room = kCapacity - used - 5;  // what a fragment may fill
    // 300 - 232 - 5 leaves 63 bytes for a fragment. 43 bytes of data need 43 + 20 + 1 = 64 with no
    // padding at all, so the record misses by exactly one byte. If the cases above change, check
    // that this still holds.
    const Bytes tooLong = nbk_test::PatternBytes(room - 20, 4);  // with MAC and padding length: past it
    const RecordDirection client = ClientDirection(inPlace.Session);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, AppendTlsRecord(&client, 23, tooLong.data(), (DWORD)tooLong.size(),
                                                              TRUE, buffer.data(), kCapacity));
    EXPECT_EQ(before, buffer);
    // Refused for lack of room before a number was used, so the next record still continues the
    // sequence.
    EXPECT_EQ(sequence, inPlace.Session->ClientSequence);

    // Encryption refused: the password must not stay readable in the buffer.
    const Bytes password = {'s', 'e', 'c', 'r', 'e', 't', '-', 'p', 'a', 's', 's'};
    NbkFailNext("CryptEncrypt", (DWORD)NTE_FAIL, 0);
    // 11 + 20 + 1 = 32 bytes would fit the 63 that are left, so it is the failed encryption that
    // refuses this record and not its length.
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED, AppendTlsRecord(&client, 23, password.data(), (DWORD)password.size(), TRUE,
                                                       buffer.data(), kCapacity));
    NbkClearFaults();
    // Only the part in use has to be unchanged. The bytes after it may have been written and
    // cleared, and the search below covers them for the password.
    EXPECT_EQ(Bytes(before.begin(), before.begin() + used), Bytes(buffer.begin(), buffer.begin() + used));
    EXPECT_EQ(buffer.end(), std::search(buffer.begin(), buffer.end(), password.begin(), password.end()));
}

TEST_F(RecordLayerTest, ResponseFramingCountsBothLengths) {
    // Twenty bytes longer than the 180 passed as capacity, so a write past the capacity can be
    // seen.
    BYTE buffer[200];
    memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(0u, StartTtlsResponse(0x42, buffer, 180));
    // With no data yet the EAP length is 6, header, type and flags, although the four bytes of the
    // message length are already reserved behind them. The first data makes it jump to 10 plus the
    // data.
    EXPECT_EQ(Bytes({2, 0x42, 0, 6, 21, 0x80, 0, 0, 0, 0}), Bytes(buffer, buffer + 10));
    EXPECT_EQ(Bytes(170, 0), Bytes(buffer + 10, buffer + 180));  // the whole capacity is zeroed
    EXPECT_EQ(0xEE, buffer[180]);

    const Bytes first = nbk_test::PatternBytes(100, 1), second = nbk_test::PatternBytes(50, 2);
    ASSERT_EQ(0u, AppendTlsData(first.data(), 100, buffer, 180));
    // 110 is 10 + 100. The first append brings the message length field into the EAP length; the
    // second, below, adds only its own 50 bytes to both counts.
    EXPECT_EQ(Bytes({0, 110, 21, 0x80, 0, 0, 0, 100}), Bytes(buffer + 2, buffer + 10));
    ASSERT_EQ(0u, AppendTlsData(second.data(), 50, buffer, 180));
    EXPECT_EQ(Bytes({0, 160, 21, 0x80, 0, 0, 0, 150}), Bytes(buffer + 2, buffer + 10));
    EXPECT_EQ(first, Bytes(buffer + 10, buffer + 110));
    EXPECT_EQ(second, Bytes(buffer + 110, buffer + 160));

    // One byte too many is refused and nothing changes.
    const Bytes before(buffer, buffer + 200);
    // 160 + 21 = 181, one more than the capacity. The 20 bytes appended after the refusal fill it
    // exactly.
    const Bytes third = nbk_test::PatternBytes(21, 3);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, AppendTlsData(third.data(), 21, buffer, 180));
    EXPECT_EQ(before, Bytes(buffer, buffer + 200));
    ASSERT_EQ(0u, AppendTlsData(third.data(), 20, buffer, 180));
    EXPECT_EQ(Bytes({0, 180}), Bytes(buffer + 2, buffer + 4));

    // A send buffer too small for the header is never written past.
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, StartTtlsResponse(1, buffer, 9));
    // The smallest sizes are 10 bytes for a Response with a message length and 6 for an
    // acknowledgement; each call here gets one byte less.
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, BuildTtlsAck(1, buffer, 5));
    memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(0u, BuildTtlsAck(0x07, buffer, 6));
    // An acknowledgement is header, type and flags 0. The 0xEE after them shows that nothing
    // beyond the six bytes was written.
    EXPECT_EQ(Bytes({2, 7, 0, 6, 21, 0, 0xEE}), Bytes(buffer, buffer + 7));
    // Data after an acknowledgement-style header (no L) has no length field.
    ASSERT_EQ(0u, AppendTlsData(first.data(), 10, buffer, 200));
    // The flags decide where data goes: without the length flag it starts at byte 6 and only the
    // EAP length is updated, to 6 + 10 = 16.
    EXPECT_EQ(Bytes({0, 16}), Bytes(buffer + 2, buffer + 4));
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 10), Bytes(buffer + 6, buffer + 16));
}

}  // namespace
