// Tunnel attributes: the encoder, the parser of the server's tunnel data, and
// the PAP attributes built from the user data.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "platform/hooks.h"
#include "tests/exchange_test_session.h"
#include "tunnel/pap_credentials.h"
#include "tunnel/tunnel_avps.h"

namespace {

using nbk_exchange_test::Bytes;
using nbk_exchange_test::Concat;
using SessionOwner = nbk_exchange_test::TestSession;

// Builds the expected wire form without using the encoder: four code bytes in network order, a
// flags byte, a three-byte length, then the data. lengthAdjust falsifies only the length field,
// and pad = false leaves the tail unaligned, so the parser test can make malformed or unpadded
// input from the same helper.
Bytes Avp(DWORD code, const Bytes& data, BYTE flags = 0x40, int lengthAdjust = 0, bool pad = true) {
    // The length counts the 8-byte header and the data but not the padding. Empty data with an
    // adjustment of -1 therefore claims 7, one less than a header needs.
    DWORD length = (DWORD)(8 + data.size() + lengthAdjust);
    Bytes out = {(BYTE)(code >> 24), (BYTE)(code >> 16), (BYTE)(code >> 8), (BYTE)code, flags,
                 (BYTE)(length >> 16), (BYTE)(length >> 8), (BYTE)length};
    out.insert(out.end(), data.begin(), data.end());
    // Rounds up to a multiple of four with zero bytes: 17 becomes 20, while 16 stays 16.
    if (pad) out.resize((out.size() + 3) & ~size_t(3), 0);
    return out;
}


// Clears the whole field before copying, so a shorter text is followed by zeros. The text must not
// exceed TEXT_FIELD_CHARS units, and one of exactly that size leaves no terminator.
void SetField(WCHAR* field, const std::u16string& text) {
    memset(field, 0, TEXT_FIELD_CHARS * sizeof(WCHAR));
    memcpy(field, text.data(), text.size() * sizeof(WCHAR));
}

// The table covers empty data, data that ends on a four-byte boundary and data that needs padding.
// With 9 data bytes the length field holds 17 while the buffer takes 20. The code 0x01020304 has
// four different bytes, so a swapped byte order would show.
TEST(TunnelAvps, BuildAvpWritesHeaderDataAndPadding) {
    struct Case {
        DWORD code;
        DWORD dataLength;
        DWORD lengthField;
        DWORD total;
    } cases[] = {
        {1, 0, 8, 8}, {2, 8, 16, 16}, {2, 9, 17, 20}, {79, 1, 9, 12}, {24, 64, 72, 72}, {0x01020304, 3, 11, 12},
    };
    for (const Case& c : cases) {
        Bytes data(c.dataLength);
        for (DWORD i = 0; i < c.dataLength; ++i) data[i] = (BYTE)(0xA0 + i);
        // Both outputs start with junk, so the checks below pass only if the call really writes
        // them.
        BYTE* avp = (BYTE*)1;
        DWORD length = 99;
        ASSERT_EQ(0u, BuildAvp(c.code, data.data(), c.dataLength, &avp, &length)) << c.dataLength;
        ASSERT_EQ(c.total, length);
        Bytes built(avp, avp + length);
        Bytes expected = Avp(c.code, data);
        EXPECT_EQ(expected, built) << "code " << c.code << " data " << c.dataLength;
        // Reads the length straight from the bytes and compares it with the literal in the table,
        // so a mistake shared by the encoder and the Avp helper would still be caught.
        EXPECT_EQ(c.lengthField, (DWORD)((built[5] << 16) | (built[6] << 8) | built[7]));
        LocalFree(avp);
    }
}

TEST(TunnelAvps, BuildAvpReportsMemoryFailureWithClearedOutputs) {
    // The last argument is how many allocations to let through first; 0 makes the very next
    // LocalAlloc fail.
    NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0);
    BYTE data[4] = {1, 2, 3, 4};
    BYTE* avp = (BYTE*)1;
    DWORD length = 99;
    // EXPECT rather than ASSERT lets a failing check run on to NbkClearFaults, so an armed fault
    // can't leak into a later test.
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, BuildAvp(1, data, 4, &avp, &length));
    EXPECT_EQ(nullptr, avp);
    EXPECT_EQ(0u, length);
    NbkClearFaults();
}

// Two kinds of bad input are kept apart. A value over its limit, 65 bytes of state or 8193 of EAP
// message, is skipped and parsing still succeeds. A broken structure fails the whole record and
// leaves the session as it was. For example, eapSmall gives 13 bytes; raising its length field by
// 4 claims 17, which runs past the data and is an error, while the same 13 bytes with a true
// length and no padding are accepted.
TEST(TunnelAvps, ParserKeepsStateAndEapMessageWithinTheirLimits) {
    Bytes previousState(10, 0x11);
    Bytes state64(64, 0x22);
    Bytes state65(65, 0x33);
    Bytes eap8192(8192, 0x44);
    Bytes eap8193(8193, 0x55);
    Bytes eapSmall = {1, 7, 0, 5, 4};
    struct Case {
        const char* name;
        Bytes data;
        DWORD result;
        Bytes state;      // expected StateAttribute contents afterwards
        Bytes inner;      // expected InnerPacket contents afterwards
    } cases[] = {
        {"state of 64 replaces", Avp(24, state64), 0, state64, {}},
        {"state of 65 is ignored", Avp(24, state65), 0, previousState, {}},
        {"eap message of 8192 kept", Avp(79, eap8192), 0, previousState, eap8192},
        {"eap message of 8193 ignored", Avp(79, eap8193), 0, previousState, {}},
        {"later value replaces earlier", Concat({Avp(79, eap8192), Avp(79, eapSmall), Avp(24, {9})}), 0, {9},
         eapSmall},
        {"vendor and unknown codes skipped", Concat({Avp(26, {0, 0, 1, 55, 1, 2, 3}, 0xC0), Avp(1234, {1, 2}, 0x40),
                                                     Avp(24, {7, 7})}),
         0, {7, 7}, {}},
        // A vendor AVP's 12-byte header: its code is the vendor's, never EAP-Message or State.
        {"vendor AVPs numbered 79 and 24 skipped",
         Concat({Avp(79, {0, 0, 1, 55, 1, 7, 0, 5, 4}, 0xC0), Avp(24, {0, 0, 1, 55, 8, 8}, 0x80)}), 0, previousState,
         {}},
        {"vendor AVP shorter than its header", Avp(79, {0, 0, 1}, 0xC0), ERROR_PPP_INVALID_PACKET, previousState, {}},
        {"last attribute without padding", Avp(79, eapSmall, 0x40, 0, false), 0, previousState, eapSmall},
        {"empty data", {}, 0, previousState, {}},
        // A record dropped as malformed keeps nothing of what came before the fault.
        {"length below the header", Concat({Avp(24, {1, 2, 3, 4}), Avp(1, {}, 0x40, -1)}), ERROR_PPP_INVALID_PACKET,
         previousState, {}},
        {"good attributes before a truncated one",
         Concat({Avp(24, {1, 2, 3, 4}), Avp(79, eapSmall), Bytes{0, 0, 0, 24, 0x40}}), ERROR_PPP_INVALID_PACKET,
         previousState, {}},
        {"length past the data", Avp(79, eapSmall, 0x40, 4, false), ERROR_PPP_INVALID_PACKET, previousState, {}},
        {"truncated header", Bytes{0, 0, 0, 24, 0x40, 0}, ERROR_PPP_INVALID_PACKET, previousState, {}},
    };
    for (const Case& c : cases) {
        SessionOwner owner;
        EapSession* session = owner.session.get();
        // Ten known bytes are loaded first, so a state left untouched can be told from one that
        // was cleared.
        memcpy(session->StateAttribute, previousState.data(), previousState.size());
        session->StateAttributeLength = (DWORD)previousState.size();
        EXPECT_EQ(c.result, ParseTunnelAvps(session, c.data.data(), (DWORD)c.data.size())) << c.name;
        ASSERT_EQ(c.state.size(), session->StateAttributeLength) << c.name;
        EXPECT_EQ(c.state, Bytes(session->StateAttribute, session->StateAttribute + c.state.size())) << c.name;
        // The rest of the buffer must be zero as well. When the one-byte state {9} replaces the
        // ten old bytes, positions 1 to 9 may not keep 0x11.
        for (size_t i = c.state.size(); i < STATE_ATTRIBUTE_CAPACITY; ++i) {
            ASSERT_EQ(0, session->StateAttribute[i]) << c.name << " state not zero-filled at " << i;
        }
        ASSERT_EQ(c.inner.size(), session->InnerPacketLength) << c.name;
        EXPECT_EQ(c.inner, Bytes(session->InnerPacket, session->InnerPacket + c.inner.size())) << c.name;
    }
}

// Runs BuildPapAvps on a fresh session and returns a copy of the result, freeing the buffer that
// the call hands to its caller. A failed call is recorded but doesn't stop the test.
Bytes PapAvps(const std::u16string& name, const std::u16string& domain, const std::u16string& password) {
    SessionOwner owner;
    SetField(owner.user->UserName, name);
    SetField(owner.user->UserDomain, domain);
    SetField(owner.user->UserPassword, password);
    BYTE* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(0u, BuildPapAvps(owner.session.get(), &data, &length));
    Bytes out(data, data + length);
    LocalFree(data);
    return out;
}

// Copies the bytes unchanged up to the terminator, so the UTF-8 escapes in the table below pass
// through too.
Bytes Ascii(const char* text) { return Bytes(text, text + strlen(text)); }

// The "@" appears only when there is a domain, and an empty password still yields an attribute, a
// bare 8-byte header.
TEST(TunnelAvps, PapAttributesCarryNameDomainAndPassword) {
    struct Case {
        std::u16string name, domain, password;
        Bytes expected;
    } cases[] = {
        {u"alice", u"corp", u"password", Concat({Avp(1, Ascii("alice@corp")), Avp(2, Ascii("password"))})},
        {u"alice", u"", u"password1", Concat({Avp(1, Ascii("alice")), Avp(2, Ascii("password1"))})},
        {u"bob", u"", u"", Concat({Avp(1, Ascii("bob")), Avp(2, {})})},
        // Text goes out in the ANSI code page (UTF-8 on this platform).
        {u"j\u00f6rg", u"", u"\u00e9t\u00e9", Concat({Avp(1, Ascii("j\xc3\xb6rg")), Avp(2, Ascii("\xc3\xa9t\xc3\xa9"))})},
    };
    for (const Case& c : cases) {
        Bytes built = PapAvps(c.name, c.domain, c.password);
        EXPECT_EQ(c.expected, built);
    }
    // The sizes the attributes must have: name 5 + "@" + domain 4 = 18, padded to 20.
    Bytes built = PapAvps(u"alice", u"corp", u"password");
    EXPECT_EQ(18, built[7]);
    // The second attribute starts at 20, after the padding, and its length is 8 + 8 for
    // "password".
    EXPECT_EQ(16, built[20 + 7]);
    EXPECT_EQ(36u, built.size());
}

// Each field is filled to its last character, so only the field size can stop the read. The name
// attribute carries 256 + 1 + 256 = 513 bytes, giving a length of 521, which also needs the middle
// length byte. The 256s in the expected value must stay equal to TEXT_FIELD_CHARS.
TEST(TunnelAvps, PapAttributesNeverReadPastUnterminatedFields) {
    SessionOwner owner;
    for (DWORD i = 0; i < TEXT_FIELD_CHARS; ++i) {
        owner.user->UserName[i] = u'n';
        owner.user->UserDomain[i] = u'd';
        owner.user->UserPassword[i] = u'p';
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(0u, BuildPapAvps(owner.session.get(), &data, &length));
    Bytes expected = Concat({Avp(1, Concat({Bytes(256, 'n'), Bytes{'@'}, Bytes(256, 'd')})), Avp(2, Bytes(256, 'p'))});
    EXPECT_EQ(expected, Bytes(data, data + length));
    LocalFree(data);
}

TEST(TunnelAvps, PapAttributesReleaseEverythingWhenMemoryRunsOut) {
    // Each round fails a later allocation, from the first to the fifth. The bound is tied to how
    // many BuildPapAvps makes for this input: with fewer, the last rounds would succeed and fail
    // the test; with more, the later ones would go untried.
    for (DWORD skip = 0; skip < 5; ++skip) {
        SessionOwner owner;
        SetField(owner.user->UserName, u"alice");
        SetField(owner.user->UserPassword, u"secret");
        // Armed only after the session exists, so that the session's own setup can't use up the
        // fault or the skip count.
        NbkFailNext("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, skip);
        BYTE* data = (BYTE*)1;
        DWORD length = 7;
        EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, BuildPapAvps(owner.session.get(), &data, &length)) << skip;
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0u, length);
        NbkClearFaults();
    }
}

}  // namespace
