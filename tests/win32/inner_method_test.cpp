// The device's inner methods on a real Win32 CryptoAPI (Wine's rsaenh): the
// MS-CHAPv2 computations against RFC 2759's worked example (MD4, and DES
// keys imported as PLAINTEXTKEYBLOB into the base provider), and both
// modules' exports and EAP-MD5 answer as a desktop loader sees them.
#include <gtest/gtest.h>
#include <windows.h>
#include <raseapif.h>

#include <string>
#include <vector>

#include "inner/mschapv2/mschapv2_crypto.h"
#include "win32_test_support.h"

namespace {

using Bytes = std::vector<BYTE>;

// Reads two digits per byte, so "5B5D" gives 0x5B and 0x5D; an odd last digit is dropped.
Bytes Hex(const char* text) {
    Bytes out;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) out.push_back((BYTE)std::stoul(std::string(text + i, 2), nullptr, 16));
    return out;
}

// The NT response computed in the second step is an input of the third, so a failed call stops the
// test at once.
TEST(InnerMethodWin32, MsChapV2GivesTheWorkedExampleOnTheDesktopProvider) {
    const Bytes authenticatorChallenge = Hex("5B5D7C7D7B3F2F3E3C2C602132262628");
    const Bytes peerChallenge = Hex("21402324255E262A28295F2B3A337C7E");
    Bytes hash(MSCHAPV2_PASSWORD_HASH_SIZE);
    ASSERT_EQ(0u, MsChapV2PasswordHash(L"clientPass", hash.data())) << GetLastError();
    EXPECT_EQ(Hex("44EBBA8D5312B8D611474411F56989AE"), hash);
    Bytes response(MSCHAPV2_NT_RESPONSE_SIZE);
    ASSERT_EQ(0u, MsChapV2NtResponse(authenticatorChallenge.data(), peerChallenge.data(), (const BYTE*)"User", 4,
                                     L"clientPass", response.data()))
        << GetLastError();
    EXPECT_EQ(Hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF"), response);
    char text[MSCHAPV2_AUTHENTICATOR_TEXT_SIZE] = {};
    ASSERT_EQ(0u, MsChapV2AuthenticatorResponse(L"clientPass", response.data(), peerChallenge.data(),
                                                authenticatorChallenge.data(), (const BYTE*)"User", 4, text));
    // The text is "S=" and 40 hexadecimal digits, the 20 bytes of a SHA-1 digest.
    EXPECT_EQ("S=407A5589115FD0D6209F510FE9C04566932CDA56", std::string(text));
}

typedef DWORD(APIENTRY* GetInfoProc)(DWORD, PPP_EAP_INFO*);

TEST(InnerMethodWin32, BothModulesExportTheirEntriesAndMd5Answers) {
    struct Case {
        const wchar_t* File;
        DWORD Type;
    } cases[] = {{L"eap_md5.dll", 4}, {L"eap_mschapv2.dll", 26}};
    for (const Case& c : cases) {
        HMODULE module = LoadLibraryW((ProgramFolder() + c.File).c_str());
        ASSERT_NE(nullptr, module) << GetLastError();
        for (const char* name : {"RasEapGetInfo", "RasEapGetIdentity", "RasEapFreeMemory"})
            EXPECT_NE(nullptr, GetProcAddress(module, name)) << name;
        // The step through a plain function pointer keeps compilers from warning about a cast
        // between unlike function types.
        auto getInfo = (GetInfoProc)(void (*)(void))GetProcAddress(module, "RasEapGetInfo");
        PPP_EAP_INFO info = {};
        // The size is set before the call, as RAS EAP structures carry their own size for the
        // callee.
        info.dwSizeInBytes = sizeof(info);
        ASSERT_EQ(0u, getInfo(c.Type, &info));
        // Only the MD5 module is driven through a conversation; the other is checked for its
        // exports and its RasEapGetInfo result.
        if (c.Type == 4) {
            PPP_EAP_INPUT input = {};
            input.dwSizeInBytes = sizeof(input);
            input.pwszIdentity = (WCHAR*)L"bob";
            input.pwszPassword = (WCHAR*)L"s3cret";
            void* work = nullptr;
            // RasEapBegin hands back the work buffer that the later calls need, and RasEapEnd must
            // receive it to release it.
            ASSERT_EQ(0u, info.RasEapBegin(&work, &input));
            // A challenge of four bytes; the answer is 16 bytes of MD5 and the name.
            BYTE request[64] = {1, 7, 0, 5 + 1 + 4, 4, 4, 'a', 'b', 'c', 'd'};
            BYTE send[1400] = {};
            PPP_EAP_OUTPUT output = {};
            ASSERT_EQ(0u, info.RasEapMakeMessage(work, (PPP_EAP_PACKET*)request, (PPP_EAP_PACKET*)send, sizeof(send),
                                                 &output, &input));
            EXPECT_EQ(EAPACTION_SendAndDone, output.Action);
            // The response repeats identifier 7. Its length of 25 is 5 bytes of header and type, 1
            // size byte, 16 of digest and 3 for "bob". The digest bytes themselves are not
            // compared.
            EXPECT_EQ((Bytes{2, 7, 0, 25, 4, 16}), Bytes(send, send + 6));
            EXPECT_EQ(0u, info.RasEapEnd(work));
        }
        // The function pointers in info lead into the module, so it is unloaded only after
        // RasEapEnd.
        FreeLibrary(module);
    }
}

}  // namespace
