// RasEapInvokeInteractiveUI of the loaded method module called as the
// framework calls it: a context made like the one RasEapMakeMessage hands
// out, and the answer copied and freed with the module's RasEapFreeMemory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "method/eap_session.h"
#include "platform/cert_store_admin.h"
#include "platform/dialog_driver.h"
#include "platform/hooks.h"
#include "platform/win32.h"
#include "support/test_pki.h"
#include "tests/fixtures/recording_inner/module_driver.h"

namespace nbk_interactive {

typedef DWORD(APIENTRY* InvokeInteractiveUiEntry)(DWORD dwEapTypeId, HWND hwndParent, BYTE* pUIContextData,
                                                  DWORD dwSizeOfUIContextData, BYTE** ppDataFromInteractiveUI,
                                                  DWORD* pdwSizeOfDataFromInteractiveUI);

// The context of a server decision: the certificates the server sent (leaf
// first) and the session's copies of the profile flags.
inline std::unique_ptr<EapSession> ServerContext(const std::vector<std::vector<uint8_t>>& sent,
                                                 const char16_t* profileName, DWORD verifyInstalled = 0,
                                                 DWORD verifyUsage = 1) {
    auto context = std::make_unique<EapSession>();
    std::memset(context.get(), 0, sizeof(EapSession));
    context->State = TTLS_WAIT_USER;
    context->UiRequest = UI_REQUEST_SERVER;
    std::u16string name = profileName;
    name.copy(context->ProfileName, name.size());
    context->ServerCertificateCount = (DWORD)sent.size();
    for (size_t i = 0; i < sent.size() && i < MAX_SERVER_CERTIFICATES; ++i) {
        std::memcpy(context->ServerCertificates[i], sent[i].data(), sent[i].size());
        context->ServerCertificateLengths[i] = (DWORD)sent[i].size();
    }
    context->VerifyInstalledServerCertificate = verifyInstalled;
    context->VerifyServerKeyUsage = verifyUsage;
    // Pointers of another process: never followed.
    context->Profile = (ProfileData*)(UINT_PTR)0x10;
    context->User = (UserData*)(UINT_PTR)0x20;
    return context;
}

struct Answer {
    DWORD Result = 0;
    bool Present = false;  // a block was handed out
    std::vector<uint8_t> Data;
};

class InteractiveUi {
public:
    bool Load() {
        if (!LoadMethodModule(&method_)) return false;
        invoke_ = Entry<InvokeInteractiveUiEntry>(method_.Module, TEXT("RasEapInvokeInteractiveUI"));
        return invoke_ != nullptr;
    }
    ~InteractiveUi() { UnloadMethodModule(&method_); }

    Answer Invoke(DWORD type, const void* context, DWORD size, HWND parent = nullptr) {
        Answer answer;
        // The framework's copy of the context, as in another process.
        std::vector<uint8_t> copy;
        if (context != nullptr) copy.assign((const uint8_t*)context, (const uint8_t*)context + size);
        BYTE* data = (BYTE*)1;
        DWORD dataSize = 99;
        answer.Result = invoke_(type, parent, context != nullptr ? copy.data() : nullptr, size, &data, &dataSize);
        if (data != nullptr) {
            answer.Present = true;
            answer.Data.assign(data, data + dataSize);
            method_.FreeMemory(data);
        } else if (dataSize != 0) {
            answer.Present = true;  // a size without a block is a fault too
        }
        return answer;
    }

    Answer Invoke(const EapSession& context) { return Invoke(21, &context, sizeof(EapSession)); }

private:
    MethodModule method_;
    InvokeInteractiveUiEntry invoke_ = nullptr;
};

// The module loaded, a fresh script and fresh window records for each test;
// afterwards every step must have run without error and no certificate
// context may be left behind.
class InteractiveUiTest : public testing::Test {
protected:
    void SetUp() override {
        NbkClearFaults();
        ASSERT_TRUE(ui_.Load());
        NbkUseScriptedDriver();
        NbkClearWindowRecords();
        contextsBefore_ = NbkCertLiveContextCount();
    }
    void TearDown() override {
        NbkClearFaults();
        EXPECT_EQ(0u, NbkScriptPending());
        EXPECT_EQ("", NbkScriptErrorsText());
        EXPECT_EQ(NbkCertLiveContextCount(), contextsBefore_) << "a certificate context was left behind";
        NbkUseCancellingDriver();
    }

    InteractiveUi ui_;
    DWORD contextsBefore_ = 0;
};

inline std::vector<uint8_t> WideAnswer(const char16_t* text) {
    std::u16string s = text;
    const uint8_t* raw = (const uint8_t*)s.c_str();
    return std::vector<uint8_t>(raw, raw + (s.size() + 1) * sizeof(char16_t));
}

}  // namespace nbk_interactive
