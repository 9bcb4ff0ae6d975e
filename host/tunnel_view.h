// The inner conversation in the debug view of `connect -v`: the framework
// sees only protected records, so it opens them itself, with the master
// secret the module offers in its user data and the randoms of the hellos
// (TLS 1.0, TLS_RSA_WITH_3DES_EDE_CBC_SHA). Shown: the tunnel's AVPs by code
// and length, the inner EAP packets (code, type, Nak with the type asked for,
// MS-CHAPv2 opcode), and the inner identity; level 2 adds the bytes of AVPs
// that hold nothing secret. Never shown: User-Password, challenge responses
// (MD5 values, NT-Responses), the Message-Authenticator, keys; the secret and
// keys held here are wiped by CloseTunnelView.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct TunnelView {
    uint8_t ClientRandom[32];
    uint8_t ServerRandom[32];
    bool HaveRandom[2];  // [0] client, [1] server
    uint8_t MasterSecret[48];
    bool HaveMasterSecret;
    // The key block once derived: write keys and first IVs per side.
    bool KeysReady;
    uint8_t Key[2][24];
    uint8_t FirstIv[2][8];
    // CBC chains from one record to the next: the last block sent each way.
    uint8_t LastBlock[2][8];
    bool SentRecord[2];
};

void OpenTunnelView(TunnelView* view);
void CloseTunnelView(TunnelView* view);
void TunnelSawRandom(TunnelView* view, bool fromServer, const uint8_t* random);
// The module's UserData block as offered: its master secret, when set.
void TunnelSawUserData(TunnelView* view, const std::vector<uint8_t>& block);
// One protected record, in the order sent: application data is opened and
// shown at `level`; every record moves the CBC chain.
void TunnelRecord(TunnelView* view, FILE* out, int level, bool fromServer, uint8_t type, const uint8_t* body,
                  size_t length);
