// What the device's EAP framework does with a method module, on desktop
// Windows: load it, ask it for the identity and user data, run one
// authentication over RADIUS to a server on 127.0.0.1, show interactive UI
// when it asks, keep the user data it offers, and compare its MPPE keys with
// the ones of the Access-Accept.
//
//   nbk_framework --port N --secret-file FILE --profile NAME --user-data FILE
//                 [--module PATH] [--refuse-unknown-server]
//
// Prints "result CODE", "resumed yes|no", "keys equal yes|no" and "server
// dialog yes|no"; exits 0 only when the authentication succeeded with the
// server's keys. With --refuse-unknown-server the user refuses the server
// in the module's unknown-server dialog (a helper thread presses Cancel).
#include <winsock2.h>
#include <windows.h>
#include <raseapif.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "framework/capi_digest.h"
#include "framework/radius_exchange.h"
#include "framework/ttls_flight_observer.h"
#include "resources/resource.h"

namespace {

constexpr DWORD EAP_TYPE_TTLS = 21;
constexpr BYTE EAP_TYPE_NAK = 3;
// Eight bytes, then room for 256 two-byte characters: 8 + 256 * 2 = 520. Authenticate puts the
// profile name there.
constexpr DWORD kConnectionDataSize = 520;
constexpr DWORD kConnectionNameOffset = 8;
constexpr DWORD kNameChars = 256;
constexpr DWORD kSendCapacity = 1490;
constexpr int kMaxRounds = 64;
constexpr BYTE MS_MPPE_SEND_KEY = 16;
constexpr BYTE MS_MPPE_RECV_KEY = 17;

// GetProcAddress gives no types, so these must agree with the module's exports in arguments and
// calling convention; the compiler cannot notice a mismatch.
typedef DWORD(APIENTRY* GetInfoProc)(DWORD, PPP_EAP_INFO*);
typedef DWORD(APIENTRY* GetIdentityProc)(DWORD, HWND, DWORD, const WCHAR*, const WCHAR*, BYTE*, DWORD, BYTE*, DWORD,
                                         BYTE**, DWORD*, WCHAR**);
typedef DWORD(APIENTRY* InteractiveUiProc)(DWORD, HWND, BYTE*, DWORD, BYTE**, DWORD*);
typedef DWORD(APIENTRY* FreeMemoryProc)(BYTE*);

struct Options {
    unsigned short Port = 0;
    std::wstring SecretFile;
    std::wstring Profile;
    std::wstring UserDataFile;
    std::wstring Module;
    int ServerDecision = 0;  // 1 accept, -1 refuse, 0 leave the dialog to a person
};

// Usable only after LoadModule has returned true. Even then InvokeInteractiveUi may be null, which
// Converse tests when the module asks for UI; the other entry points have been checked.
struct Module {
    HMODULE Handle = nullptr;
    PPP_EAP_INFO Info = {};
    GetIdentityProc GetIdentity = nullptr;
    InteractiveUiProc InvokeInteractiveUi = nullptr;
    FreeMemoryProc FreeMemory = nullptr;
};

template <typename Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The size counts the terminating zero: alice gives 6, so the string is made 5 long and the second
// call puts the zero on the string's own terminator.
std::string Utf8(const WCHAR* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// A missing file, an empty one and a failed first read all give an empty result. Authenticate
// relies on this for the first run, when no user data has been saved yet.
Bytes ReadFileBytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Bytes();
    Bytes content;
    BYTE chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) content.append(chunk, read);
    CloseHandle(file);
    return content;
}

bool WriteFileBytes(const std::wstring& path, const BYTE* data, DWORD size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, data, size, &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

bool ParseOptions(int argc, wchar_t** argv, Options* options) {
    for (int i = 1; i < argc; i += 2) {
        std::wstring name = argv[i];
        if (name == L"--refuse-unknown-server" || name == L"--accept-unknown-server") {
            options->ServerDecision = name == L"--accept-unknown-server" ? 1 : -1;
            // A switch takes one argument while the loop steps by two, so the index is set back by
            // one: after a switch at index 3 the loop goes on at 4.
            --i;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::wstring value = argv[i + 1];
        if (name == L"--port") options->Port = (unsigned short)_wtoi(value.c_str());
        else if (name == L"--secret-file") options->SecretFile = value;
        else if (name == L"--profile") options->Profile = value;
        else if (name == L"--user-data") options->UserDataFile = value;
        else if (name == L"--module") options->Module = value;
        else return false;
    }
    if (options->Module.empty()) {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        options->Module = path;
        options->Module = options->Module.substr(0, options->Module.find_last_of(L'\\') + 1) + L"TV_NBK_CE.dll";
    }
    // A name of at most 255 characters leaves a zero at the end of its 256-character field, in the
    // block that Authenticate fills with zeros.
    return options->Port != 0 && !options->SecretFile.empty() && !options->Profile.empty() &&
           !options->UserDataFile.empty() && options->Profile.size() < kNameChars;
}

bool LoadModule(const std::wstring& path, Module* module, std::string* error) {
    module->Handle = LoadLibraryW(path.c_str());
    if (module->Handle == nullptr) {
        *error = "the method module does not load: " + std::to_string(GetLastError());
        return false;
    }
    auto getInfo = Export<GetInfoProc>(module->Handle, "RasEapGetInfo");
    module->GetIdentity = Export<GetIdentityProc>(module->Handle, "RasEapGetIdentity");
    module->FreeMemory = Export<FreeMemoryProc>(module->Handle, "RasEapFreeMemory");
    module->InvokeInteractiveUi = Export<InteractiveUiProc>(module->Handle, "RasEapInvokeInteractiveUI");
    if (getInfo == nullptr || module->GetIdentity == nullptr || module->FreeMemory == nullptr) {
        *error = "the method module lacks an entry point";
        return false;
    }
    module->Info.dwSizeInBytes = sizeof(module->Info);
    DWORD result = getInfo(EAP_TYPE_TTLS, &module->Info);
    if (result != 0 || module->Info.RasEapBegin == nullptr || module->Info.RasEapEnd == nullptr ||
        module->Info.RasEapMakeMessage == nullptr) {
        *error = "RasEapGetInfo gives no operations: " + std::to_string(result);
        return false;
    }
    return true;
}

// The key of a module's MPPE attribute: vendor 311, the type, a length, a
// two-byte salt, the key length and the key.
Bytes ModuleKey(const RAS_AUTH_ATTRIBUTE* attributes, BYTE vendorType) {
    for (const RAS_AUTH_ATTRIBUTE* entry = attributes; entry != nullptr && entry->raaType != raatMinimum; ++entry) {
        if (entry->raaType != raatVendorSpecific || entry->dwLength < 9 || entry->Value == nullptr) continue;
        const BYTE* value = (const BYTE*)entry->Value;
        DWORD vendor = (DWORD)value[0] << 24 | (DWORD)value[1] << 16 | (DWORD)value[2] << 8 | value[3];
        // The vendor is in bytes 0 to 3, the type in 4, the salt in 6 and 7, the key length in 8
        // and the key from 9 on. An entry of 41 bytes can thus hold at most 32 key bytes; one that
        // claims more is passed over, as reading it would run past its end.
        if (vendor != 311 || value[4] != vendorType || value[8] > entry->dwLength - 9) continue;
        return Bytes(value + 9, value[8]);
    }
    return Bytes();
}

// The state of one authentication, filled by Authenticate and Converse and printed by wmain.
// Settings and Method only point to objects of wmain, which must outlive it.
struct Run {
    const Options* Settings = nullptr;
    Module* Method = nullptr;
    RadiusPeer Peer;
    std::string UserName;
    TtlsFlightObserver Observer;
    // Starts as a failure, so that a path that returns early with only Error set is not printed as
    // result 0.
    DWORD Result = ERROR_INTERNAL_ERROR;
    bool KeysEqual = false;
    bool ServerDialogShown = false;
    std::string Error;
};

// A dialog is found from its creation on but answers only once its modal
// loop shows it. The first window of a prefix waits for Wine's desktop
// process, which on a loaded machine takes long.
constexpr DWORD kDialogWaitMs = 120000;
// No run takes this long; a dialog nobody answers must not keep the
// program (and the test) waiting for ever.
constexpr DWORD kRunLimitMs = 240000;

HWND WaitForVisibleWindow(const wchar_t* caption) {
    // Subtracting unsigned ticks stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    for (DWORD start = GetTickCount(); GetTickCount() - start < kDialogWaitMs; Sleep(10)) {
        HWND found = FindWindowW(nullptr, caption);
        if (found != nullptr && IsWindowVisible(found)) return found;
    }
    return nullptr;
}

// A press of button `id` of `dialog` once the button takes input.
bool Press(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    for (DWORD start = GetTickCount(); GetTickCount() - start < kDialogWaitMs; Sleep(10)) {
        // Both must be enabled: a modal message box disables its owner, so a press that follows
        // one waits here until the box has closed. The message is posted, not sent, because a
        // handler that opens a message box returns only when the box is closed, and this same
        // thread is the one that closes it.
        if (button != nullptr && IsWindowEnabled(button) && IsWindowEnabled(dialog))
            return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button) != FALSE;
    }
    return false;
}

// The user's answer to the unknown-server dialog, once it shows: Cancel, or
// Install all (confirming the message box) and then Accept server.
std::thread AnswerServerDialog(bool accept, bool* shown) {
    return std::thread([accept, shown] {
        HWND dialog = WaitForVisibleWindow(L"Nimbrook Unknown Server");
        if (dialog == nullptr) return;
        *shown = true;
        if (accept && Press(dialog, IDC_INSTALL_CHAIN)) {
            if (HWND box = WaitForVisibleWindow(L"Nimbrook Certificates")) Press(box, IDOK);
            if (Press(dialog, IDC_ACCEPT_SERVER)) return;
        }
        // Reached for a refusal and also when a step of accepting failed, so that the dialog is
        // still told to close and the module's UI call can return.
        Press(dialog, IDCANCEL);
    });
}

// Writes at once, since Converse clears the output before the module's next call. When nothing is
// offered, the file keeps its earlier block.
void SaveOfferedUserData(const Run& run, const PPP_EAP_OUTPUT& output) {
    if (output.fSaveUserData && output.pUserData != nullptr)
        WriteFileBytes(run.Settings->UserDataFile, output.pUserData, output.dwSizeOfUserData);
}

// RasEapMakeMessage until the module is done; the server's packets arrive
// through RADIUS.
void Converse(Run* run, void* work, const Bytes& firstRequest) {
    Bytes toServer = firstRequest, state;
    Bytes sendBuffer(kSendCapacity, 0);
    auto* send = (PPP_EAP_PACKET*)sendBuffer.data();
    for (int round = 0; round < kMaxRounds; ++round) {
        RadiusReply reply;
        if (!ExchangeEap(&run->Peer, run->UserName, toServer, state, &reply, &run->Error)) return;
        state = reply.State;
        if (reply.Eap.size() < 4 || (((size_t)reply.Eap[2] << 8) | reply.Eap[3]) != reply.Eap.size()) {
            run->Error = "a reply without one whole EAP packet";
            return;
        }
        // The framework itself refuses another method (servers as shipped
        // propose EAP-MD5 first) with a Nak naming the module's type.
        if (reply.Code == RADIUS_ACCESS_CHALLENGE && reply.Eap.size() > 4 && reply.Eap[0] == EAPCODE_Request &&
            reply.Eap[4] != EAP_TYPE_TTLS) {
            toServer = {EAPCODE_Response, reply.Eap[1], 0, 6, EAP_TYPE_NAK, (BYTE)EAP_TYPE_TTLS};
            continue;
        }
        ObserveServerPacket(&run->Observer, reply.Eap);

        PPP_EAP_INPUT input = {};
        input.dwSizeInBytes = sizeof(input);
        input.fSuccessPacketReceived = reply.Code == RADIUS_ACCESS_ACCEPT;
        PPP_EAP_OUTPUT output = {};
        output.dwSizeInBytes = sizeof(output);
        run->Method->Info.RasEapMakeMessage(work, (PPP_EAP_PACKET*)reply.Eap.data(), send, kSendCapacity, &output,
                                            &input);
        SaveOfferedUserData(*run, output);
        if (output.fInvokeInteractiveUI) {
            if (run->Method->InvokeInteractiveUi == nullptr) {
                run->Error = "the module asks for interactive UI and exports no RasEapInvokeInteractiveUI";
                return;
            }
            BYTE* answer = nullptr;
            DWORD answerSize = 0;
            std::thread user;
            if (run->Settings->ServerDecision != 0)
                user = AnswerServerDialog(run->Settings->ServerDecision > 0, &run->ServerDialogShown);
            DWORD shown = run->Method->InvokeInteractiveUi(EAP_TYPE_TTLS, nullptr, output.pUIContextData,
                                                           output.dwSizeOfUIContextData, &answer, &answerSize);
            if (user.joinable()) user.join();
            if (shown != 0) {
                run->Method->FreeMemory(answer);
                run->Result = shown;
                run->Error = "RasEapInvokeInteractiveUI failed";
                return;
            }
            input = {};
            input.dwSizeInBytes = sizeof(input);
            input.fDataReceivedFromInteractiveUI = TRUE;
            input.pDataFromInteractiveUI = answer;
            input.dwSizeOfDataFromInteractiveUI = answerSize;
            output = {};
            output.dwSizeInBytes = sizeof(output);
            run->Method->Info.RasEapMakeMessage(work, nullptr, send, kSendCapacity, &output, &input);
            run->Method->FreeMemory(answer);
            SaveOfferedUserData(*run, output);
        }
        if (output.Action == EAPACTION_Done || output.Action == EAPACTION_SendAndDone) {
            run->Result = output.dwAuthResultCode;
            Bytes sendKey = ModuleKey(output.pUserAttributes, MS_MPPE_SEND_KEY);
            Bytes receiveKey = ModuleKey(output.pUserAttributes, MS_MPPE_RECV_KEY);
            // The server receives with the key the client sends with.
            run->KeysEqual = !sendKey.empty() && !receiveKey.empty() && sendKey == reply.ReceiveKey &&
                             receiveKey == reply.SendKey;
            if (reply.Code != RADIUS_ACCESS_ACCEPT && run->Result == 0) run->Error = "success without an Access-Accept";
            return;
        }
        if (reply.Code != RADIUS_ACCESS_CHALLENGE) {
            run->Error = "the server ended the conversation and the module is not done";
            return;
        }
        if (output.Action != EAPACTION_Send) {
            run->Error = "the module sends nothing to the server's request";
            return;
        }
        size_t length = (size_t)send->Length[0] << 8 | send->Length[1];
        if (length < 4 || length > kSendCapacity) {
            run->Error = "the module's packet has a bad length";
            return;
        }
        toServer.assign(sendBuffer.data(), length);
    }
    run->Error = "no end after many rounds";
}

void Authenticate(Run* run) {
    const Options& options = *run->Settings;
    BYTE connection[kConnectionDataSize] = {};
    memcpy(connection + kConnectionNameOffset, options.Profile.c_str(), options.Profile.size() * sizeof(WCHAR));
    Bytes stored = ReadFileBytes(options.UserDataFile);

    BYTE* userData = nullptr;
    DWORD userDataSize = 0;
    WCHAR* identity = nullptr;
    DWORD result = run->Method->GetIdentity(EAP_TYPE_TTLS, nullptr, 0, L"", L"nimbrook", connection,
                                            sizeof(connection), stored.empty() ? nullptr : stored.data(),
                                            (DWORD)stored.size(), &userData, &userDataSize, &identity);
    if (result != 0) {
        run->Result = result;
        run->Error = "RasEapGetIdentity failed";
        return;
    }
    run->UserName = Utf8(identity);

    PPP_EAP_INPUT input = {};
    input.dwSizeInBytes = sizeof(input);
    input.pwszIdentity = identity;
    input.pwszPassword = const_cast<WCHAR*>(L"");
    input.pConnectionData = connection;
    input.dwSizeOfConnectionData = sizeof(connection);
    // The block the module offered to save last time goes back to it, as
    // the framework keeps it with the connection; the first time, the
    // identity request's block.
    input.pUserData = stored.empty() ? userData : stored.data();
    input.dwSizeOfUserData = stored.empty() ? userDataSize : (DWORD)stored.size();
    void* work = nullptr;
    // The module hands out its state for this conversation in work, which goes into each
    // RasEapMakeMessage call and ends with RasEapEnd. Result 0 without such a pointer counts as a
    // failed begin too.
    result = run->Method->Info.RasEapBegin(&work, &input);
    if (result == 0 && work != nullptr) {
        // The framework answers the identity request itself.
        Bytes response = {2, 0, 0, 0, 1};
        // The five bytes so far are code 2 for a response, id 0, two length bytes and type 1 for
        // identity. For alice the packet has 5 + 5 = 10 bytes, so the length bytes become 0 and
        // 10; they can be set only after the name is added.
        response.append((const BYTE*)run->UserName.data(), run->UserName.size());
        response[2] = (BYTE)(response.size() >> 8);
        response[3] = (BYTE)response.size();
        Converse(run, work, response);
        run->Method->Info.RasEapEnd(work);
    } else {
        run->Result = result;
        run->Error = "RasEapBegin failed";
    }
    // Both blocks came from the module and go back through its own free function, and only after
    // RasEapEnd, because the conversation was begun with pointers to them.
    run->Method->FreeMemory(userData);
    run->Method->FreeMemory((BYTE*)identity);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: nbk_framework --port N --secret-file FILE --profile NAME --user-data FILE "
                        "[--module PATH] [--refuse-unknown-server]\n");
        return 2;
    }
    // Detached, since the main thread may sit in a modal dialog and never come back to stop it.
    // ExitProcess then ends the program with code 3, whatever the other threads are doing; a run
    // that ends in time takes this thread with it.
    std::thread([] {
        Sleep(kRunLimitMs);
        fprintf(stderr, "nbk_framework: no end after %lu s\n", kRunLimitMs / 1000);
        fflush(stderr);
        ExitProcess(3);
    }).detach();
    // Line breaks at the end are cut, since they would otherwise count as part of the shared
    // secret; spaces stay.
    Bytes secret = ReadFileBytes(options.SecretFile);
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty() || !OpenDigestProvider()) {
        fprintf(stderr, "nbk_framework: no shared secret or no CryptoAPI provider\n");
        return 2;
    }
    Module module;
    Run run;
    run.Settings = &options;
    run.Method = &module;
    std::string error;
    if (!LoadModule(options.Module, &module, &error) || !OpenRadiusPeer(options.Port, secret, &run.Peer, &error)) {
        fprintf(stderr, "nbk_framework: %s\n", error.c_str());
        return 2;
    }
    Authenticate(&run);
    CloseRadiusPeer(&run.Peer);
    FreeLibrary(module.Handle);
    CloseDigestProvider();

    printf("result %lu\n", (unsigned long)run.Result);
    printf("resumed %s\n", run.Observer.Resumed ? "yes" : "no");
    printf("keys equal %s\n", run.KeysEqual ? "yes" : "no");
    printf("server dialog %s\n", run.ServerDialogShown ? "yes" : "no");
    if (!run.Error.empty()) printf("error %s\n", run.Error.c_str());
    fflush(stdout);
    return run.Result == 0 && run.KeysEqual && run.Error.empty() ? 0 : 1;
}
