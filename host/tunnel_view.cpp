// libcrypto's direct digests, DES and AES (deprecated in 3.0, kept), as the
// rest of the host uses them: they set nothing up.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "host/tunnel_view.h"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "host/eap_wire.h"
#include "host/exchange_trace.h"
#include "host/user_data_layout.h"

namespace {

using namespace eap_wire;

constexpr size_t MASTER_SECRET_SIZE = 48;
constexpr size_t MAC_SIZE = 20;  // HMAC-SHA1, the MAC of every suite the module offers
constexpr size_t MAX_KEY_SIZE = 32;
constexpr size_t MAX_BLOCK_SIZE = 16;
constexpr size_t HASH_BLOCK_SIZE = 64;
constexpr uint8_t TLS_RECORD_APPLICATION_DATA = 23;
constexpr uint16_t TLS_1_1 = 0x0302;
constexpr uint16_t TLS_1_2 = 0x0303;

enum Digest { DIGEST_MD5, DIGEST_SHA1, DIGEST_SHA256 };

size_t DigestSize(Digest digest) {
    return digest == DIGEST_MD5 ? MD5_DIGEST_LENGTH : digest == DIGEST_SHA1 ? SHA_DIGEST_LENGTH : SHA256_DIGEST_LENGTH;
}

// The cipher of a suite the module offers: its key and block sizes, and
// whether it is AES (else 3DES). False for any other suite.
bool CipherOf(uint16_t suite, size_t* keySize, size_t* blockSize, bool* aes) {
    switch (suite) {
        case 0x000A: *keySize = 24, *blockSize = 8, *aes = false; return true;    // 3DES_EDE_CBC_SHA
        case 0x002F: *keySize = 16, *blockSize = 16, *aes = true; return true;    // AES_128_CBC_SHA
        case 0x0035: *keySize = 32, *blockSize = 16, *aes = true; return true;    // AES_256_CBC_SHA
    }
    return false;
}

// One digest of up to three parts, with the direct functions of MD5, SHA-1
// or SHA-256.
template <typename Context>
void DigestOf(int (*init)(Context*), int (*update)(Context*, const void*, size_t),
              int (*final)(unsigned char*, Context*), std::initializer_list<std::pair<const uint8_t*, size_t>> parts,
              uint8_t* digest) {
    Context context;
    init(&context);
    for (const auto& part : parts)
        if (part.second > 0) update(&context, part.first, part.second);
    final(digest, &context);
    OPENSSL_cleanse(&context, sizeof(context));
}

// HMAC (RFC 2104) over two parts; keys here are at most 48 bytes, within
// the 64-byte block of all three digests.
void Hmac(Digest kind, const uint8_t* key, size_t keyLength, const uint8_t* a, size_t aLength, const uint8_t* b,
          size_t bLength, uint8_t* mac) {
    uint8_t block[HASH_BLOCK_SIZE] = {}, pad[HASH_BLOCK_SIZE], inner[SHA256_DIGEST_LENGTH];
    std::memcpy(block, key, keyLength < HASH_BLOCK_SIZE ? keyLength : HASH_BLOCK_SIZE);
    auto digest = [kind](std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t* out) {
        if (kind == DIGEST_SHA256)
            DigestOf(SHA256_Init, SHA256_Update, SHA256_Final, parts, out);
        else if (kind == DIGEST_SHA1)
            DigestOf(SHA1_Init, SHA1_Update, SHA1_Final, parts, out);
        else
            DigestOf(MD5_Init, MD5_Update, MD5_Final, parts, out);
    };
    for (size_t i = 0; i < HASH_BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x36;
    digest({{pad, sizeof(pad)}, {a, aLength}, {b, bLength}}, inner);
    for (size_t i = 0; i < HASH_BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x5C;
    digest({{pad, sizeof(pad)}, {inner, DigestSize(kind)}}, mac);
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(pad, sizeof(pad));
    OPENSSL_cleanse(inner, sizeof(inner));
}

// P_hash of TLS, XORed into `out`.
void XorPHash(Digest kind, const uint8_t* secret, size_t secretLength, const std::vector<uint8_t>& seed, uint8_t* out,
              size_t length) {
    size_t size = DigestSize(kind);
    uint8_t a[SHA256_DIGEST_LENGTH], chunk[SHA256_DIGEST_LENGTH];
    Hmac(kind, secret, secretLength, seed.data(), seed.size(), nullptr, 0, a);
    for (size_t done = 0; done < length; done += size) {
        Hmac(kind, secret, secretLength, a, size, seed.data(), seed.size(), chunk);
        for (size_t i = 0; i < size && done + i < length; ++i) out[done + i] ^= chunk[i];
        Hmac(kind, secret, secretLength, a, size, nullptr, 0, a);
    }
    OPENSSL_cleanse(a, sizeof(a));
    OPENSSL_cleanse(chunk, sizeof(chunk));
}

// The key block of the negotiated version and suite: TLS 1.2's PRF over
// SHA-256, the earlier one over MD5 and SHA-1; IVs in it before TLS 1.1
// (later records carry their own).
bool DeriveKeys(TunnelView* view) {
    if (view->KeysReady) return true;
    size_t keySize = 0, blockSize = 0;
    bool aes = false;
    if (!view->HaveMasterSecret || !view->HaveRandom[0] || !view->HaveRandom[1] ||
        !CipherOf(view->Suite, &keySize, &blockSize, &aes))
        return false;
    static const char LABEL[] = "key expansion";
    std::vector<uint8_t> seed(LABEL, LABEL + sizeof(LABEL) - 1);
    seed.insert(seed.end(), view->ServerRandom, view->ServerRandom + 32);
    seed.insert(seed.end(), view->ClientRandom, view->ClientRandom + 32);
    uint8_t block[2 * (MAC_SIZE + MAX_KEY_SIZE + MAX_BLOCK_SIZE)] = {};
    bool ivs = view->Version < TLS_1_1;
    size_t length = 2 * (MAC_SIZE + keySize + (ivs ? blockSize : 0));
    if (view->Version >= TLS_1_2) {
        XorPHash(DIGEST_SHA256, view->MasterSecret, MASTER_SECRET_SIZE, seed, block, length);
    } else {
        size_t half = MASTER_SECRET_SIZE / 2;
        XorPHash(DIGEST_MD5, view->MasterSecret, half, seed, block, length);
        XorPHash(DIGEST_SHA1, view->MasterSecret + half, half, seed, block, length);
    }
    const uint8_t* keys = block + 2 * MAC_SIZE;
    for (int side = 0; side < 2; ++side) {
        std::memcpy(view->Key[side], keys + side * keySize, keySize);
        if (ivs) std::memcpy(view->FirstIv[side], keys + 2 * keySize + side * blockSize, blockSize);
    }
    OPENSSL_cleanse(block, sizeof(block));
    view->KeySize = keySize;
    view->BlockSize = blockSize;
    view->Aes = aes;
    view->KeysReady = true;
    return true;
}

// The record's content without its MAC and padding; false when it does not
// open (keys unknown, or not a whole CBC record). `iv` is the chained one
// before TLS 1.1; later records begin with their own.
bool OpenRecord(TunnelView* view, int side, const uint8_t* chainedIv, const uint8_t* body, size_t length,
                std::vector<uint8_t>* content) {
    if (!DeriveKeys(view)) return false;
    size_t block = view->BlockSize;
    ByteReader record = MakeByteReader(body, (DWORD)length);
    const BYTE* iv = chainedIv;
    if (view->Version >= TLS_1_1 && !ReadBytes(&record, (DWORD)block, &iv)) return false;
    size_t size = ReaderRemaining(&record);
    const BYTE* cipherText = nullptr;
    if (size == 0 || size % block != 0 || size < MAC_SIZE + 1 || !ReadBytes(&record, (DWORD)size, &cipherText))
        return false;
    uint8_t chain[MAX_BLOCK_SIZE];
    std::memcpy(chain, iv, block);
    content->assign(size, 0);
    if (view->Aes) {
        AES_KEY key;
        AES_set_decrypt_key(view->Key[side], (int)(view->KeySize * 8), &key);
        AES_cbc_encrypt(cipherText, content->data(), size, &key, chain, AES_DECRYPT);
        OPENSSL_cleanse(&key, sizeof(key));
    } else {
        DES_key_schedule schedules[3];
        for (int i = 0; i < 3; ++i)
            DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(view->Key[side] + i * 8), &schedules[i]);
        DES_ede3_cbc_encrypt(cipherText, content->data(), (long)size, &schedules[0], &schedules[1], &schedules[2],
                             reinterpret_cast<DES_cblock*>(chain), DES_DECRYPT);
        OPENSSL_cleanse(schedules, sizeof(schedules));
    }
    size_t padding = content->back();
    if (padding + 1 + MAC_SIZE > size) {
        OPENSSL_cleanse(content->data(), content->size());
        content->clear();
        return false;
    }
    content->resize(size - padding - 1 - MAC_SIZE);
    return true;
}

const char* InnerTypeName(uint8_t type) {
    switch (type) {
        case EAP_TYPE_IDENTITY: return "Identity";
        case EAP_TYPE_NAK: return "Nak";
        case 4: return "MD5-Challenge";
        case 26: return "MS-CHAPv2";
    }
    return "type";
}

const char* MsChapV2Opcode(uint8_t opcode) {
    switch (opcode) {
        case 1: return "Challenge";
        case 2: return "Response";
        case 3: return "Success";
        case 4: return "Failure";
        case 7: return "Change-Password";
    }
    return "opcode";
}

// One inner EAP packet, in words; true when its bytes hold nothing secret
// (every packet but a response to a challenge, or a password change).
bool DescribeInnerEap(FILE* out, const uint8_t* eap, size_t length) {
    ByteReader reader = MakeByteReader(eap, (DWORD)length);
    BYTE code = 0, identifier = 0, type = 0, opcode = 0, id = 0;
    DWORD declared = 0;
    if (!ReadUint8(&reader, &code) || !ReadUint8(&reader, &identifier) || !ReadUint16Be(&reader, &declared) ||
        declared > length || declared < EAP_HEADER_SIZE) {
        std::fprintf(out, "        inner EAP packet that does not parse (%zu bytes)\n", length);
        return false;
    }
    reader.Size = declared;
    static const char* const codes[] = {"?", "Request", "Response", "Success", "Failure"};
    const char* codeName = code >= 1 && code <= 4 ? codes[code] : "?";
    if (code == EAP_SUCCESS || code == EAP_FAILURE || !ReadUint8(&reader, &type)) {
        std::fprintf(out, "        inner EAP %s id %u\n", codeName, identifier);
        return true;
    }
    std::fprintf(out, "        inner EAP %s id %u %s", codeName, identifier, InnerTypeName(type));
    bool secret = false;
    if (type == EAP_TYPE_IDENTITY) {
        std::vector<uint8_t> identity(ReaderPosition(&reader), ReaderPosition(&reader) + ReaderRemaining(&reader));
        std::fprintf(out, " %s", TracePrintable(identity).c_str());
    } else if (type == EAP_TYPE_NAK) {
        std::string asked;
        BYTE wanted = 0;
        while (ReadUint8(&reader, &wanted))
            asked += (asked.empty() ? "" : ", ") + std::to_string(wanted) + " (" + InnerTypeName(wanted) + ")";
        std::fprintf(out, ", asks for type %s", asked.empty() ? "none" : asked.c_str());
    } else if (type == 26 && ReadUint8(&reader, &opcode)) {
        bool idRead = ReadUint8(&reader, &id);
        std::fprintf(out, " %s", MsChapV2Opcode(opcode));
        if (idRead && code == EAP_REQUEST) std::fprintf(out, " (MS-CHAPv2 id %u)", id);
        if (idRead && code == EAP_RESPONSE && (opcode == 2 || opcode == 7)) std::fprintf(out, " (MS-CHAPv2 id %u)", id);
    } else if (type != 4 && type != 26) {
        std::fprintf(out, " %u", type);
    }
    // A peer's answer carries a challenge response or a password, except
    // Identity, Nak and MS-CHAPv2's bare acknowledgements; the server's
    // MS-CHAPv2 Success carries its own response to the peer's challenge.
    secret = (code == EAP_RESPONSE && type != EAP_TYPE_IDENTITY && type != EAP_TYPE_NAK &&
              !(type == 26 && (opcode == 3 || opcode == 4))) ||
             (code == EAP_REQUEST && type == 26 && opcode == 3);
    std::fprintf(out, ", %u bytes%s\n", declared, secret ? " (a response to a challenge: not shown)" : "");
    return !secret;
}

struct AvpName {
    uint32_t Vendor;
    uint32_t Code;
    const char* Name;
    bool Shown;  // its bytes hold nothing secret
};

const AvpName AVP_NAMES[] = {
    {0, 1, "User-Name", true},
    {0, 2, "User-Password", false},
    {0, 3, "CHAP-Password", false},
    {0, 18, "Reply-Message", true},
    {0, 24, "State", true},
    {0, 60, "CHAP-Challenge", false},
    {0, 79, "EAP-Message", true},
    {0, 80, "Message-Authenticator", false},
    {311, 1, "MS-CHAP-Response", false},
    {311, 11, "MS-CHAP-Challenge", false},
    {311, 25, "MS-CHAP2-Response", false},
    {311, 26, "MS-CHAP2-Success", false},
};

// The AVPs of one opened record.
void TraceAvps(FILE* out, int level, const std::vector<uint8_t>& content) {
    ByteReader reader = MakeByteReader(content.data(), (DWORD)content.size());
    while (!ReaderAtEnd(&reader)) {
        DWORD code = 0, length = 0, vendor = 0;
        BYTE flags = 0;
        const BYTE* data = nullptr;
        size_t header = 8;
        if (!ReadUint32Be(&reader, &code) || !ReadUint8(&reader, &flags) || !ReadUint24Be(&reader, &length) ||
            ((flags & 0x80) && !ReadUint32Be(&reader, &vendor)) || length < (header = (flags & 0x80) ? 12 : 8) ||
            !ReadBytes(&reader, length - (DWORD)header, &data)) {
            std::fprintf(out, "      tunnel data that is not a whole AVP (%u bytes)\n", ReaderRemaining(&reader));
            return;
        }
        size_t size = length - header;
        // AVPs are padded to four bytes; the last one may end the record unpadded.
        SkipBytes(&reader, std::min<DWORD>((4 - length % 4) % 4, ReaderRemaining(&reader)));
        const AvpName* name = nullptr;
        for (const AvpName& candidate : AVP_NAMES)
            if (candidate.Vendor == vendor && candidate.Code == code) name = &candidate;
        std::string flagText = std::string(flags & 0x80 ? "V" : "") + (flags & 0x40 ? (flags & 0x80 ? ",M" : "M") : "");
        std::string label = vendor != 0 ? std::to_string(vendor) + ":" + std::to_string(code) : std::to_string(code);
        std::fprintf(out, "      tunnel AVP %s %s, flags %s, %zu bytes", label.c_str(),
                     name != nullptr ? name->Name : "(unknown)", flagText.empty() ? "-" : flagText.c_str(), size);
        bool shown = name != nullptr && name->Shown;
        std::vector<uint8_t> value(data, data + size);
        if (shown && vendor == 0 && code == 1) std::fprintf(out, ": inner identity %s", TracePrintable(value).c_str());
        std::fprintf(out, "%s\n", shown ? "" : " (not shown)");
        if (vendor == 0 && code == 79) shown = DescribeInnerEap(out, data, size);
        if (shown && level >= 2) TraceHexDump(out, "          ", data, size);
        OPENSSL_cleanse(value.data(), value.size());
    }
}

}  // namespace

void OpenTunnelView(TunnelView* view) {
    OPENSSL_cleanse(view, sizeof(*view));
}

void CloseTunnelView(TunnelView* view) { OPENSSL_cleanse(view, sizeof(*view)); }

void TunnelSawRandom(TunnelView* view, bool fromServer, const uint8_t* random) {
    std::memcpy(fromServer ? view->ServerRandom : view->ClientRandom, random, 32);
    view->HaveRandom[fromServer ? 1 : 0] = true;
    view->KeysReady = false;
}

void TunnelSawUserData(TunnelView* view, const std::vector<uint8_t>& block) {
    const uint8_t* secret = UserDataMasterSecret(block);
    if (secret == nullptr) return;
    bool set = false;
    for (size_t i = 0; i < MASTER_SECRET_SIZE; ++i) set = set || secret[i] != 0;
    if (!set || (view->HaveMasterSecret && std::memcmp(view->MasterSecret, secret, MASTER_SECRET_SIZE) == 0)) return;
    std::memcpy(view->MasterSecret, secret, MASTER_SECRET_SIZE);
    view->HaveMasterSecret = true;
    view->KeysReady = false;
}

void TunnelSawServerHello(TunnelView* view, uint16_t version, uint16_t suite) {
    view->Version = version;
    view->Suite = suite;
    view->KeysReady = false;
}

void TunnelRecord(TunnelView* view, FILE* out, int level, bool fromServer, uint8_t type, const uint8_t* body,
                  size_t length) {
    int side = fromServer ? 1 : 0;
    size_t keySize = 0, block = 0;
    bool aes = false;
    bool known = CipherOf(view->Suite, &keySize, &block, &aes);
    // Before TLS 1.1 each record's IV is the last cipher block of the one before.
    uint8_t iv[MAX_BLOCK_SIZE] = {};
    bool chained = view->SentRecord[side];
    if (chained) std::memcpy(iv, view->LastBlock[side], MAX_BLOCK_SIZE);
    ByteReader record = MakeByteReader(body, (DWORD)length);
    const BYTE* last = nullptr;
    if (known && length >= block && SkipBytes(&record, (DWORD)(length - block)) &&
        ReadBytes(&record, (DWORD)block, &last)) {
        std::memcpy(view->LastBlock[side], last, block);
        view->SentRecord[side] = true;
    }
    if (type != TLS_RECORD_APPLICATION_DATA && type != TLS_RECORD_ALERT) return;
    if (!known) {
        std::fprintf(out, "      (cannot be opened here: the view opens the suites the module offers)\n");
        return;
    }
    if (!chained && DeriveKeys(view)) std::memcpy(iv, view->FirstIv[side], MAX_BLOCK_SIZE);
    std::vector<uint8_t> content;
    if (!OpenRecord(view, side, iv, body, length, &content)) {
        std::fprintf(out, "      (cannot be opened here: %s)\n",
                     view->HaveMasterSecret ? "it does not decrypt" : "the module offered no master secret yet");
        return;
    }
    if (type == TLS_RECORD_ALERT && content.size() == 2)
        std::fprintf(out, "      alert: %s, description %u\n", content[0] == 2 ? "fatal" : "warning", content[1]);
    else if (type == TLS_RECORD_APPLICATION_DATA)
        TraceAvps(out, level, content);
    OPENSSL_cleanse(content.data(), content.size());
}
