// The TLS hellos the framework saw, in words: what the module offered and
// the server chose, and why a server refused the module's hello when its
// alert says so.
#pragma once

#include <cstdint>
#include <string>

#include "host/handshake_observer.h"

std::string TlsVersionName(uint16_t version);  // "TLS 1.2"; unknown ones as hex
std::string TlsSuiteName(uint16_t suite);      // "TLS_RSA_WITH_AES_128_CBC_SHA"; unknown ones as hex
std::string TlsSuiteNameAndNumber(uint16_t suite);  // "TLS_RSA_WITH_AES_128_CBC_SHA (0x002F)"; unknown: "0x1234"
std::string TlsAlertName(uint8_t description); // "protocol_version (70)"

// "TLS 1.2, TLS_RSA_WITH_AES_128_CBC_SHA, extended master secret"; empty
// before a ServerHello.
std::string DescribeNegotiation(const TlsHelloSummary& hello);

// "TLS 1.2 with TLS_RSA_WITH_AES_128_CBC_SHA, ..., extended master secret".
std::string DescribeOffer(const TlsHelloSummary& hello);

// Why the hello came to nothing, when the framework saw it: the server's
// alert instead of a ServerHello (what it wanted, as far as the alert
// tells), or a ServerHello choosing what was not offered. Empty otherwise.
std::string DiagnoseHelloRefusal(const TlsHelloSummary& hello);
