#include "host/tls_hello_text.h"

#include <cstdio>

namespace {

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", value);
    return text;
}

struct Named {
    uint16_t Value;
    const char* Name;
};

const Named kSuites[] = {
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},     {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},    {0x0013, "TLS_DHE_DSS_WITH_3DES_EDE_CBC_SHA"},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},  {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"}, {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
};

// What an alert refusing a hello says the server wanted.
const struct {
    uint8_t Description;
    const char* Name;
    const char* Wanted;
} kAlerts[] = {
    {40, "handshake_failure", "a suite or setting the module does not offer"},
    {47, "illegal_parameter", "something else in the hello"},
    {50, "decode_error", "a hello it can read"},
    {70, "protocol_version", "another TLS version"},
    {71, "insufficient_security", "stronger suites than the module offers"},
    {80, "internal_error", nullptr},
    {86, "inappropriate_fallback", "a higher TLS version"},
    {109, "missing_extension", "an extension the module does not send"},
    {110, "unsupported_extension", nullptr},
};

bool Offered(const TlsHelloSummary& hello, uint16_t suite) {
    for (uint16_t offered : hello.OfferedSuites)
        if (offered == suite) return true;
    return false;
}

}  // namespace

std::string TlsVersionName(uint16_t version) {
    switch (version) {
        case 0x0300: return "SSL 3.0";
        case 0x0301: return "TLS 1.0";
        case 0x0302: return "TLS 1.1";
        case 0x0303: return "TLS 1.2";
        case 0x0304: return "TLS 1.3";
    }
    return "version " + Hex4(version);
}

std::string TlsSuiteName(uint16_t suite) {
    for (const Named& named : kSuites)
        if (named.Value == suite) return named.Name;
    return "suite " + Hex4(suite);
}

std::string TlsSuiteNameAndNumber(uint16_t suite) {
    for (const Named& named : kSuites)
        if (named.Value == suite) return std::string(named.Name).append(" (").append(Hex4(suite)).append(")");
    return Hex4(suite);
}

std::string TlsAlertName(uint8_t description) {
    for (const auto& alert : kAlerts)
        if (alert.Description == description) return std::string(alert.Name) + " (" + std::to_string(description) + ")";
    return "alert " + std::to_string(description);
}

std::string DescribeNegotiation(const TlsHelloSummary& hello) {
    if (hello.ServerVersion == 0) return "";
    return TlsVersionName(hello.ServerVersion) + ", " + TlsSuiteName(hello.ServerSuite) + ", " +
           (hello.ServerExtendedMasterSecret ? "extended master secret" : "no extended master secret");
}

std::string DescribeOffer(const TlsHelloSummary& hello) {
    std::string text = TlsVersionName(hello.OfferedVersion) + " with ";
    bool first = true;
    for (uint16_t suite : hello.OfferedSuites) {
        if (suite == 0x00FF) continue;  // the renegotiation SCSV is no suite to agree on
        text += (first ? "" : ", ") + TlsSuiteName(suite);
        first = false;
    }
    if (first) text += "no suite";
    if (hello.OfferedExtendedMasterSecret) text += ", extended master secret";
    return text;
}

std::string DiagnoseHelloRefusal(const TlsHelloSummary& hello) {
    if (hello.OfferedVersion == 0) return "";
    const std::string offered = "the module offered " + DescribeOffer(hello);
    if (hello.ServerVersion == 0 && hello.AlertSeen) {
        std::string text = "the server refused the hello with the alert " + TlsAlertName(hello.AlertDescription);
        for (const auto& alert : kAlerts)
            if (alert.Description == hello.AlertDescription && alert.Wanted != nullptr)
                text += std::string(": it wants ") + alert.Wanted;
        return text + "; " + offered;
    }
    if (hello.ServerVersion == 0) return "";
    if (hello.ServerVersion != 0x0301 && hello.ServerVersion != 0x0303)
        return "the server chose " + TlsVersionName(hello.ServerVersion) + ", which the module does not speak; " +
               offered;
    if (!Offered(hello, hello.ServerSuite))
        return "the server chose " + TlsSuiteName(hello.ServerSuite) + ", which was not offered; " + offered;
    return "";
}
