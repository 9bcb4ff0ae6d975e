// The inner conversation in the debug view of `connect -v`: the framework
// sees only protected records, so it opens them itself, with the master
// secret the module offers in its user data, the randoms of the hellos and
// the version and suite the server chose (TLS 1.0 to 1.2, the suites the
// module offers: 3DES, AES-128 and AES-256 in CBC with SHA-1). Shown: the tunnel's AVPs by code
// and length, the inner EAP packets (code, type, Nak with the type asked for,
// MS-CHAPv2 opcode), and the inner identity; level 2 adds the bytes of AVPs
// that hold nothing secret. Never shown: User-Password, challenge responses
// (MD5 values, NT-Responses), the Message-Authenticator, keys; the secret and
// keys held here are wiped by CloseTunnelView.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct TunnelView {
    uint8_t ClientRandom[32];
    uint8_t ServerRandom[32];
    bool HaveRandom[2];  // [0] client, [1] server
    uint16_t Version;    // as the ServerHello chose
    uint16_t Suite;
    uint8_t MasterSecret[48];
    bool HaveMasterSecret;
    // The key block once derived: write keys and, before TLS 1.1, first IVs.
    bool KeysReady;
    size_t KeySize, BlockSize;
    bool Aes;  // else 3DES
    uint8_t Key[2][32];
    uint8_t FirstIv[2][16];
    // Before TLS 1.1 the CBC chains from one record to the next: the last
    // block sent each way.
    uint8_t LastBlock[2][16];
    bool SentRecord[2];
};

void OpenTunnelView(TunnelView* view);
void CloseTunnelView(TunnelView* view);
void TunnelSawRandom(TunnelView* view, bool fromServer, const uint8_t* random);
void TunnelSawServerHello(TunnelView* view, uint16_t version, uint16_t suite);
// The module's UserData block as offered: its master secret, when set.
void TunnelSawUserData(TunnelView* view, const std::vector<uint8_t>& block);
// One protected record, in the order sent: application data is opened and
// shown at `level`; every record moves the CBC chain.
void TunnelRecord(TunnelView* view, FILE* out, int level, bool fromServer, uint8_t type, const uint8_t* body,
                  size_t length);
