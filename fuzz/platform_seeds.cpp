// Writes the seed corpora of the platform-side fuzz targets: usage
// platform_seeds <directory> [resource module]. Under the directory:
//   reg_import/     .reg files as people and the export write them, a real
//                   profile's export among them;
//   radius_codec/   replies as a RADIUS server sends them (challenge with a
//                   split EAP-Message, accept with MS-MPPE keys, reject);
//   image_dialogs/  the real resource module's image.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device_root.h"
#include "host/radius_packet.h"
#include "platform/reg_file.h"
#include "platform/win32.h"
#include "profile/profile_store.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Success needs both a full write and a successful fclose: stdio buffers the data, so a full disk
// may show only when closing flushes it. The file is closed after a short write too.
bool Write(const std::string& path, const void* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && ok;
}

bool WriteText(const std::string& path, const std::string& text) { return Write(path, text.data(), text.size()); }

// Entry n becomes hand-n.reg, so a new entry at the end leaves the existing names alone. Between
// them the entries cover both header forms, CRLF and bare LF, a hex value continued on a second
// line, deletion of a key and of a value, escaped quotes and four hives.
const char* const kRegFiles[] = {
    "Windows Registry Editor Version 5.00\r\n\r\n; an inner method registration\r\n"
    "[HKEY_LOCAL_MACHINE\\Comm\\EAP\\Extension\\4]\r\n\"FriendlyName\"=\"MD5-Challenge\"\r\n"
    "\"Path\"=hex(2):6d,00,64,00,\\\r\n  35,00,00,00\r\n\"InvokePasswordDialog\"=dword:00000001\r\n@=\"default\"\r\n",
    "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvenholt]\n[HKEY_CURRENT_USER\\Software\\Old]\n"
    "\"Path\"=hex(2):6d,64,35,00\n\"Gone\"=-\n\"Quoted \\\"name\\\" \\\\ here\"=\"C:\\\\x\"\n",
    "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\a\\b\\c\\d]\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n"
    "\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\n[HKEY_CLASSES_ROOT\\x]\n[HKEY_USERS\\y]\n",
};

bool RegSeeds(const std::string& directory) {
    for (size_t i = 0; i < sizeof(kRegFiles) / sizeof(kRegFiles[0]); ++i) {
        if (!WriteText(directory + "/hand-" + std::to_string(i) + ".reg", kRegFiles[i])) return false;
    }
    // A real profile with credentials and a trusted CA, as the module stores it.
    ProfileData profile;
    SetProfileDefaults(&profile);
    lstrcpyW(profile.UserName, u"alice");
    lstrcpyW(profile.UserPassword, u"wonderland");
    profile.TrustedCaCount = 2;
    // One counter fills two 20-byte hashes: i = 25 lands in hash 1, byte 5, and its 325 is cut to
    // 69.
    for (int i = 0; i < 40; ++i) profile.TrustedCaHashes[i / 20][i % 20] = (BYTE)(i * 13);
    // Has to come before the export loop, which reads the profile back from the registry and not
    // from the local struct.
    SaveProfile(u"Office", nullptr, &profile);
    const HKEY hives[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
    for (size_t i = 0; i < 2; ++i) {
        std::string path = directory + "/profile-" + std::to_string(i) + ".reg";
        if (NbkRegExportFile(path.c_str(), hives[i], nullptr) != ERROR_SUCCESS) return false;
    }
    return true;
}

// The secret and the authenticator must equal the constants in radius_codec_fuzz.cpp. The target
// decrypts the MPPE keys with its own copies, and a difference would leave it with garbage instead
// of the keys hidden here.
const std::string kSecret = "testing123";
const uint8_t kRequestAuthenticator[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Hashes a and then b as one message, so the result is the digest of their concatenation.
Bytes Md5(const Bytes& a, const Bytes& b) {
    Bytes digest(16);
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestUpdate(md5, a.data(), a.size());
    EVP_DigestUpdate(md5, b.data(), b.size());
    EVP_DigestFinal_ex(md5, digest.data(), nullptr);
    EVP_MD_CTX_free(md5);
    return digest;
}

// An MS-MPPE key value: salt, then the length-prefixed key padded to 16-byte
// blocks and hidden with the secret.
Bytes HiddenKey(const Bytes& key, uint8_t salt) {
    // The length byte counts the key alone, not the padding, which is how the reader knows where
    // the key ends.
    Bytes plain{(uint8_t)key.size()};
    plain.insert(plain.end(), key.begin(), key.end());
    // Rounds up to whole blocks: a 32-byte key with its length byte is 33 bytes and grows to 48,
    // so the finished value is 50 bytes with the salt.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    Bytes value{0x80, salt};
    Bytes secret(kSecret.begin(), kSecret.end());
    // The first block's keystream comes from the secret, the request authenticator and the salt;
    // each later one from the secret and the hidden block before it. That is why the loop refills
    // the chain with the bytes it has just produced.
    Bytes chain(kRequestAuthenticator, kRequestAuthenticator + 16);
    chain.insert(chain.end(), {0x80, salt});
    for (size_t offset = 0; offset < plain.size(); offset += 16) {
        Bytes block = Md5(secret, chain);
        chain.clear();
        for (size_t i = 0; i < 16; ++i) {
            uint8_t c = plain[offset + i] ^ block[i];
            value.push_back(c);
            chain.push_back(c);
        }
    }
    return value;
}

void AddMicrosoft(RadiusPacket* packet, uint8_t vendorType, const Bytes& value) {
    // Vendor id in four big-endian bytes, then the vendor type and a length that counts its own
    // two-byte header: 52 for a 50-byte value.
    Bytes vsa{0, 0, 0x01, 0x37, vendorType, (uint8_t)(2 + value.size())};
    vsa.insert(vsa.end(), value.begin(), value.end());
    AddAttribute(packet, RADIUS_ATTR_VENDOR_SPECIFIC, vsa.data(), vsa.size());
}

// The fuzz target's input: flag 1 (signed by the target), then the packet
// with a Message-Authenticator for the target to fill.
bool WriteReply(const std::string& path, RadiusPacket packet) {
    // The packet was passed by value, so the caller's copy stays as it was. Sixteen zero bytes
    // make the attribute 18 long, the only length at which the target's search accepts it.
    AddAttribute(&packet, RADIUS_ATTR_MESSAGE_AUTHENTICATOR, Bytes(16).data(), 16);
    Bytes wire{1, packet.Code, packet.Identifier, 0, 0};
    // Leaves the 16 authenticator bytes zero; the target computes them because flag bit 0 is set.
    wire.resize(1 + RADIUS_HEADER_SIZE, 0);
    for (const RadiusAttribute& attribute : packet.Attributes) {
        wire.push_back(attribute.Type);
        wire.push_back((uint8_t)(2 + attribute.Value.size()));
        wire.insert(wire.end(), attribute.Value.begin(), attribute.Value.end());
    }
    // The flag byte is not part of the packet, so it is left out of Length, and the two length
    // bytes sit at 3 and 4 instead of 2 and 3.
    size_t length = wire.size() - 1;
    wire[3] = (uint8_t)(length >> 8);
    wire[4] = (uint8_t)length;
    return Write(path, wire.data(), wire.size());
}

bool RadiusSeeds(const std::string& directory) {
    RadiusPacket challenge{RADIUS_ACCESS_CHALLENGE, 7, {}, {}};
    Bytes eap(400);
    // 400 is 0x0190, giving length bytes 1 and 0x90. The size is past the 253 bytes one RADIUS
    // attribute can hold, which forces the split.
    eap[0] = 1, eap[1] = 3, eap[2] = (uint8_t)(eap.size() >> 8), eap[3] = (uint8_t)eap.size(), eap[4] = 21;
    for (size_t i = 5; i < eap.size(); ++i) eap[i] = (uint8_t)i;
    AddEapMessage(&challenge, eap.data(), eap.size());
    AddStringAttribute(&challenge, RADIUS_ATTR_STATE, "state-0123456789");
    RadiusPacket accept{RADIUS_ACCESS_ACCEPT, 8, {}, {}};
    const uint8_t success[] = {3, 3, 0, 4};
    AddEapMessage(&accept, success, sizeof(success));
    AddMicrosoft(&accept, MS_MPPE_SEND_KEY, HiddenKey(Bytes(32, 0x11), 0x01));
    AddMicrosoft(&accept, MS_MPPE_RECV_KEY, HiddenKey(Bytes(32, 0x22), 0x02));
    RadiusPacket reject{RADIUS_ACCESS_REJECT, 9, {}, {}};
    const uint8_t failure[] = {4, 3, 0, 4};
    AddEapMessage(&reject, failure, sizeof(failure));
    AddStringAttribute(&reject, RADIUS_ATTR_REPLY_MESSAGE, "Login incorrect");
    return WriteReply(directory + "/challenge", challenge) && WriteReply(directory + "/accept", accept) &&
           WriteReply(directory + "/reject", reject);
}

typedef const BYTE* (*ResourceDataFn)(DWORD* size);

bool ImageSeeds(const std::string& directory, const char* module) {
    void* library = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto locate = (ResourceDataFn)dlsym(library, "NbkResourceData");
    DWORD size = 0;
    const BYTE* image = locate != nullptr ? locate(&size) : nullptr;
    // The image is written before dlclose, since the pointer may lead into the module's own
    // mapping. A missing export leaves it null and the result false, and the library is still
    // closed.
    bool ok = image != nullptr && Write(directory + "/tv_nbk_res", image, size);
    dlclose(library);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: platform_seeds <directory> [resource module]\n");
        return 2;
    }
    if (!nbk_test::UsePrivateDeviceRoot("fuzz")) abort();
    std::string root = argv[1];
    // The default has no slash, so dlopen looks for it on the loader's search path and not in the
    // current directory.
    const char* module = argc > 2 ? argv[2] : "tv_nbk_res.dll";
    mkdir(root.c_str(), 0755);
    // An existing directory is fine, so the results of mkdir are not looked at; a directory that
    // could not be made shows up when the first file in it fails to open. Parents of the root are
    // not created.
    for (const char* target : {"reg_import", "radius_codec", "image_dialogs"}) mkdir((root + "/" + target).c_str(), 0755);
    // Stops at the first group that fails, so the later directories may stay empty.
    bool ok = RegSeeds(root + "/reg_import") && RadiusSeeds(root + "/radius_codec") &&
              ImageSeeds(root + "/image_dialogs", module);
    if (!ok) fprintf(stderr, "platform_seeds: could not write every seed\n");
    return ok ? 0 : 1;
}
