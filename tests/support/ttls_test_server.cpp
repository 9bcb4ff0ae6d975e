/*
 * Plays the server side of EAP-TTLS in memory: EAP packets go in and out as byte vectors while
 * libssl runs TLS over two memory BIOs. Start must come first, since it makes the connection and
 * returns the opening request; Receive then checks each response and passes it to NextFragment,
 * StepHandshake or StepTunnel. TLS output leaves through SendTlsMessage and NextFragment, which
 * cut it into requests, and Finish ends the exchange with a success or failure packet. What the
 * client did collects in observed_, partly through libssl's message callback, and config_ can make
 * the server misbehave on purpose.
 */
#include "support/ttls_test_server.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace nbk_test {

using namespace eap_wire;

namespace {

// Sizes for a suite of 3DES-CBC with HMAC-SHA1, the only kind RewriteFirstProtectedRecord can
// open: a 20-byte MAC, a 24-byte key and an 8-byte block.
constexpr size_t kMacLength = 20;
constexpr size_t kKeyLength = 24;
constexpr size_t kIvLength = 8;
constexpr size_t kMasterSecretLength = 48;
constexpr uint8_t kClientKeyExchange = 16;

// Big-endian, so the bytes 01 02 give 258. It checks no bounds; callers test the length first.
uint32_t ReadBe(const uint8_t* p, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
    return value;
}

// Fills from the last byte backwards: 0x1234 in three bytes becomes 00 12 34. High bytes that do
// not fit in `n` are dropped.
void WriteBe(uint8_t* p, size_t n, uint32_t value) {
    for (size_t i = n; i-- > 0;) {
        p[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Reading the errors also removes them from the thread's queue, so a second call for the same
// failure returns an empty string.
std::string OpenSslErrors() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

struct Record {
    size_t offset;  // of the header
    uint8_t type;
    size_t length;  // of the fragment
};

// Walks the flight by the length field at offset 3 of each header: a fragment of 40 bytes takes 45
// with its header, so the next record starts 45 further on. A record cut short at the end is left
// out.
std::vector<Record> SplitRecords(const std::vector<uint8_t>& flight) {
    std::vector<Record> records;
    size_t position = 0;
    while (position + TLS_RECORD_HEADER_SIZE <= flight.size()) {
        size_t length = ReadBe(&flight[position + 3], 2);
        if (position + TLS_RECORD_HEADER_SIZE + length > flight.size()) break;
        records.push_back({position, flight[position], length});
        position += TLS_RECORD_HEADER_SIZE + length;
    }
    return records;
}

// Index of the first record after the first ChangeCipherSpec, or -1.
// The RSA-encrypted secret of a ClientKeyExchange (type, 24-bit length,
// 16-bit length, ciphertext), opened with the server's key; empty when it
// does not open.
std::vector<uint8_t> DecryptPreMasterSecret(EVP_PKEY* key, const uint8_t* message, size_t length) {
    // The length test comes first so that the two reads stay in bounds. With a 2048-bit key the
    // ciphertext is 256 bytes, the message 262, and the length fields must say 258 and 256.
    if (key == nullptr || length < 6 || ReadBe(message + 1, 3) != length - 4 || ReadBe(message + 4, 2) != length - 6)
        return {};
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_decrypt wants room for a whole modulus, though the secret is shorter; it reports
    // the real size through secretLength, and the vector is cut to that below.
    std::vector<uint8_t> secret(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t secretLength = secret.size();
    bool opened = context != nullptr && EVP_PKEY_decrypt_init(context) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(context, secret.data(), &secretLength, message + 6, length - 6) == 1;
    EVP_PKEY_CTX_free(context);
    secret.resize(opened ? secretLength : 0);
    return secret;
}

// Record types 22, 20, 22 give 2. A ChangeCipherSpec that ends the flight has nothing after it,
// which is why the loop stops one short and the result is then -1.
int FirstProtectedRecord(const std::vector<Record>& records) {
    for (size_t i = 0; i + 1 < records.size(); ++i)
        if (records[i].type == TLS_RECORD_CHANGE_CIPHER_SPEC) return static_cast<int>(i + 1);
    return -1;
}

// The PRF of TLS 1.0 and 1.1, built on MD5 and SHA-1 together. The KDF takes no separate label, so
// `seed` must already start with it.
bool TlsPrf(const uint8_t* secret, size_t secretLength, const std::vector<uint8_t>& seed, uint8_t* out,
            size_t outLength) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    if (kdf == nullptr) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the KDF, so this one can go at once, before the
    // checks that return early.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) return false;
    char digest[] = "MD5-SHA1";
    // The parameters hold pointers, not copies, so the digest name, secret and seed must live
    // until the derive call returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret), secretLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    bool ok = EVP_KDF_derive(ctx, out, outLength, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// Works in place on whole 8-byte blocks. OpenSSL's padding is off because the TLS padding is part
// of the data; with it off, no final call is needed, and a length that is not a multiple of 8
// shows as a short output and returns false.
bool Des3Cbc(bool encrypt, const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t length) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int outLength = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, data, &outLength, data, static_cast<int>(length)) == 1 &&
              static_cast<size_t>(outLength) == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void MessageCallback(int writing, int, int contentType, const void* data, size_t length, SSL*, void* arg) {
    static_cast<TtlsTestServer*>(arg)->NoteMessage(writing, contentType, static_cast<const uint8_t*>(data), length);
}

// Returning 1 overrides the result of the chain check, so a client certificate from any issuer
// lets the handshake go on.
int AcceptAnyClientCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// The length field counts header and data but not the padding. Five bytes of data without a vendor
// give a length of 13 in a vector of 16, whose last three bytes stay zero.
std::vector<uint8_t> BuildAvp(uint32_t code, const std::vector<uint8_t>& data, uint8_t flags, uint32_t vendorId) {
    size_t header = (flags & kAvpFlagVendor) ? 12 : 8;
    size_t length = header + data.size();
    std::vector<uint8_t> avp((length + 3) & ~size_t{3}, 0);
    WriteBe(&avp[0], 4, code);
    avp[4] = flags;
    WriteBe(&avp[5], 3, static_cast<uint32_t>(length));
    if (flags & kAvpFlagVendor) WriteBe(&avp[8], 4, vendorId);
    std::copy(data.begin(), data.end(), avp.begin() + static_cast<long>(header));
    return avp;
}

// Empty input is valid and gives an empty list. On an error the list keeps the AVPs read before
// the bad one.
bool ParseAvps(const uint8_t* data, size_t length, std::vector<Avp>* avps, std::string* error) {
    avps->clear();
    size_t position = 0;
    while (position < length) {
        if (length - position < 8) {
            *error = "AVP header beyond the data";
            return false;
        }
        Avp avp;
        avp.code = ReadBe(data + position, 4);
        avp.flags = data[position + 4];
        size_t avpLength = ReadBe(data + position + 5, 3);
        size_t header = (avp.flags & kAvpFlagVendor) ? 12 : 8;
        // Without this test a length below the header would put the end of the data before its
        // start in the assign below, and a length of 0 would never move the position on.
        if (avpLength < header) {
            *error = "AVP length " + std::to_string(avpLength) + " below its header";
            return false;
        }
        if (avpLength > length - position) {
            *error = "AVP of " + std::to_string(avpLength) + " bytes beyond the data";
            return false;
        }
        if (header == 12) avp.vendorId = ReadBe(data + position + 8, 4);
        avp.data.assign(data + position + header, data + position + avpLength);
        avps->push_back(std::move(avp));
        // A 13-byte AVP advances by 16. If only 13 bytes are left, the position goes to the end
        // instead of past it, where `length - position` would wrap round.
        size_t padded = (avpLength + 3) & ~size_t{3};
        // Padding may be missing after the last AVP only.
        position = padded <= length - position ? position + padded : length;
    }
    return true;
}

// Success and Failure packets are the bare EAP header, so flags and payload are ignored for them.
// The length is written last because it includes the payload.
std::vector<uint8_t> BuildEapPacket(uint8_t code, uint8_t identifier, uint8_t flags,
                                    const std::vector<uint8_t>& payload) {
    bool typed = code == EAP_REQUEST || code == EAP_RESPONSE;
    std::vector<uint8_t> packet(typed ? TTLS_HEADER_SIZE : EAP_HEADER_SIZE);
    packet[0] = code;
    packet[1] = identifier;
    if (typed) {
        packet[4] = EAP_TYPE_TTLS;
        packet[5] = flags;
        packet.insert(packet.end(), payload.begin(), payload.end());
    }
    WriteBe(&packet[2], 2, static_cast<uint32_t>(packet.size()));
    return packet;
}

// A maximum of 0 means the highest version libssl supports, and an empty cipher list makes the
// constructor skip the call that would replace libssl's defaults.
TtlsServerConfig StockTlsConfig() {
    TtlsServerConfig config;
    config.minVersion = TLS1_2_VERSION;
    config.maxVersion = 0;
    config.cipherList.clear();
    return config;
}

// A constructor cannot return the error, so failure leaves ctx_ null and the reason in
// observed_.error, where Start picks it up.
TtlsTestServer::TtlsTestServer(TtlsServerConfig config) : config_(std::move(config)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) {
        observed_.error = "SSL_CTX_new: " + OpenSslErrors();
        return;
    }
    SSL_CTX_set_min_proto_version(ctx_, config_.minVersion);
    SSL_CTX_set_max_proto_version(ctx_, config_.maxVersion);
    // Encrypt-then-MAC and tickets would change what the client has to speak.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC);
    if (!config_.extendedMasterSecret) SSL_CTX_set_options(ctx_, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    // Without this mode libssl may complete a chain on its own; tests need exactly the
    // certificates in the configured chain to be sent.
    SSL_CTX_set_mode(ctx_, SSL_MODE_NO_AUTO_CHAIN);
    // libssl refuses to resume a session when peer verification is on and no session id context is
    // set, so a fixed one is given.
    static const unsigned char kSessionContext[] = "nimbrook-ttls-test";
    SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof(kSessionContext) - 1);
    if (!config_.cipherList.empty() && SSL_CTX_set_cipher_list(ctx_, config_.cipherList.c_str()) != 1) {
        observed_.error = "this libssl has none of " + config_.cipherList +
                          ": for 3DES run with the weak-cipher OpenSSL first on LD_LIBRARY_PATH (" + OpenSslErrors() +
                          ")";
        fprintf(stderr, "TtlsTestServer: %s\n", observed_.error.c_str());
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

// The BIOs are not freed here because SSL_set_bio handed them to the connection. Both calls accept
// null, as after a failed constructor.
TtlsTestServer::~TtlsTestServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

// Leaves ctx_ alone, and with it the session cache, so a client can resume a session in a later
// Start. observed_ is not cleared either.
void TtlsTestServer::ResetConnection() {
    SSL_free(ssl_);
    ssl_ = nullptr;
    input_ = output_ = nullptr;
    pending_.clear();
    pendingOffset_ = 0;
    flightsSent_ = 0;
    sawProtectedRecord_ = false;
    awaitingResumeAck_ = false;
}

std::vector<uint8_t> TtlsTestServer::Start() {
    ResetConnection();
    // The next line wipes observed_, so the constructor's error has to be saved first or every
    // Start would fail without a reason.
    std::string constructionError = ctx_ == nullptr ? observed_.error : std::string();
    observed_ = TtlsServerObservation();
    if (ctx_ == nullptr) return Fail(constructionError);

    std::vector<const TestCert*> chain = config_.chain.empty() ? ChainFor(PkiCert::Server) : config_.chain;
    SSL_CTX_set_session_cache_mode(ctx_, config_.sessionCache ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (config_.sessionCacheSize > 0) SSL_CTX_sess_set_cache_size(ctx_, config_.sessionCacheSize);
    ssl_ = SSL_new(ctx_);
    input_ = BIO_new(BIO_s_mem());
    output_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || input_ == nullptr || output_ == nullptr) {
        // The BIOs do not belong to the connection yet, so they are freed here; BIO_free accepts
        // null for one that was not made.
        BIO_free(input_);
        BIO_free(output_);
        input_ = output_ = nullptr;
        return Fail("SSL_new: " + OpenSslErrors());
    }
    // From here the connection owns both BIOs; input_ and output_ are only borrowed views for
    // feeding and draining it.
    SSL_set_bio(ssl_, input_, output_);
    SSL_set_accept_state(ssl_);
    SSL_set_msg_callback(ssl_, MessageCallback);
    SSL_set_msg_callback_arg(ssl_, this);
    // SSL_VERIFY_PEER alone asks for a client certificate but lets the handshake go on when the
    // client sends none.
    SSL_set_verify(ssl_, config_.requestClientCertificate ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                   AcceptAnyClientCertificate);

    if (SSL_use_certificate(ssl_, chain[0]->cert) != 1 || SSL_use_PrivateKey(ssl_, chain[0]->key) != 1)
        return Fail("server certificate: " + OpenSslErrors());
    // The stack only borrows the certificates, which belong to their TestCert objects.
    // SSL_set1_chain takes references of its own, so just the stack is freed, not its contents.
    STACK_OF(X509)* extra = sk_X509_new_null();
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(extra, chain[i]->cert);
    bool chainSet = SSL_set1_chain(ssl_, extra) == 1;
    sk_X509_free(extra);
    if (!chainSet) return Fail("certificate chain: " + OpenSslErrors());

    // NextRequest increments before it builds, so one less is stored here: a firstIdentifier of 5
    // is kept as 4 and the start request carries 5.
    identifier_ = static_cast<uint8_t>(config_.firstIdentifier - 1);
    return NextRequest(config_.startWithoutS ? 0 : TTLS_FLAG_START, {});
}

// The first reason is kept, since later errors are usually its consequences. The empty vector
// tells the caller that there is no packet to send.
std::vector<uint8_t> TtlsTestServer::Fail(const std::string& why) {
    if (observed_.error.empty()) observed_.error = why;
    return {};
}

std::vector<uint8_t> TtlsTestServer::NextRequest(uint8_t flags, const std::vector<uint8_t>& payload) {
    ++identifier_;
    std::vector<uint8_t> packet = BuildEapPacket(EAP_REQUEST, identifier_, flags, payload);
    ++observed_.requestsSent;
    observed_.largestRequest = std::max(observed_.largestRequest, packet.size());
    observed_.transcript.push_back({true, packet});
    return packet;
}

std::vector<uint8_t> TtlsTestServer::Failure() const { return BuildEapPacket(EAP_FAILURE, identifier_); }

// Success and Failure answer the last Response, so they reuse its identifier and do not go through
// NextRequest; requestsSent does not count them.
std::vector<uint8_t> TtlsTestServer::Finish(bool success) {
    observed_.finished = true;
    observed_.success = success;
    if (ssl_ != nullptr) {
        // EAP-TTLS never sends close_notify; without this libssl drops the
        // session from the cache when the connection is freed.
        if (success) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        // A session whose inner authentication failed must not be resumable.
        else if (SSL_get_session(ssl_) != nullptr) SSL_CTX_remove_session(ctx_, SSL_get_session(ssl_));
    }
    std::vector<uint8_t> packet = BuildEapPacket(success ? EAP_SUCCESS : EAP_FAILURE, identifier_);
    observed_.transcript.push_back({true, packet});
    return packet;
}

// Flushing removes the sessions that have expired by the given time, and LONG_MAX lies beyond the
// timeout of them all.
void TtlsTestServer::FlushSessionCache() {
    if (ctx_ != nullptr) SSL_CTX_flush_sessions(ctx_, LONG_MAX);
}

// Drops the connection without sending a packet. A resumed session stays in the cache whatever
// `keepNewSession` says; the flag decides only about one made on this connection.
void TtlsTestServer::End(bool keepNewSession) {
    if (ssl_ != nullptr) {
        SSL_SESSION* session = SSL_get_session(ssl_);
        if (SSL_session_reused(ssl_) == 1) {
            // Freed without this, a connection that was not shut down takes
            // its session out of the cache.
            SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        } else if (session != nullptr && !keepNewSession) {
            SSL_CTX_remove_session(ctx_, session);
        }
    }
    // Has to follow the block above, which still needs the connection and the session it holds.
    ResetConnection();
    // ResetConnection only cleared the vector, which keeps its capacity; swapping with an empty
    // one gives the memory back.
    std::vector<uint8_t>().swap(pending_);
    // Moved out, so that its buffers go too: assigning over it keeps them.
    TtlsServerObservation ended = std::move(observed_);
    observed_ = TtlsServerObservation();
    // libssl leaves entries of a failed handshake in the thread's queue.
    ERR_clear_error();
}

// Called by libssl for each message it sends or receives, so it sees the handshake in the clear.
// Messages are counted per type and direction, the type being the first byte.
void TtlsTestServer::NoteMessage(int writing, int contentType, const uint8_t* data, size_t length) {
    if (contentType == SSL3_RT_HANDSHAKE && length >= 1) {
        (writing ? observed_.serverHandshake : observed_.clientHandshake)[data[0]]++;
        if (!writing && data[0] == TLS_CLIENT_HELLO && length >= 6) {
            observed_.clientHelloVersion = static_cast<uint16_t>(ReadBe(data + 4, 2));
            // type, 24-bit length, version, random, then the session id
            if (length >= 39 && length >= 39 + static_cast<size_t>(data[38]))
                observed_.clientHelloSessionId.assign(data + 39, data + 39 + data[38]);
        } else if (!writing && data[0] == kClientKeyExchange) {
            // This opens only when the client encrypted the secret to the server's RSA key; with
            // another key exchange the result is empty.
            observed_.preMasterSecret = DecryptPreMasterSecret(SSL_get_privatekey(ssl_), data, length);
        }
    } else if (contentType == SSL3_RT_CHANGE_CIPHER_SPEC && !writing) {
        ++observed_.clientChangeCipherSpec;
    } else if (contentType == SSL3_RT_ALERT && !writing && length >= 2 && observed_.clientAlert < 0) {
        observed_.clientAlert = data[1];
    }
}

// Each check protects the reads that follow it, so their order matters. The packet enters the
// transcript before it is judged, so refused ones are recorded too.
std::vector<uint8_t> TtlsTestServer::Receive(const uint8_t* packet, size_t length) {
    if (ssl_ == nullptr) return Fail("Receive before a successful Start");
    observed_.transcript.push_back({false, std::vector<uint8_t>(packet, packet + length)});
    if (observed_.finished) return Fail("a Response after the authentication ended");
    if (length < EAP_HEADER_SIZE) return Fail("packet shorter than the EAP header");
    // The EAP length, not the number of bytes received, bounds everything below; bytes after it
    // are ignored as padding.
    size_t packetLength = ReadBe(packet + 2, 2);
    if (packetLength < EAP_HEADER_SIZE || packetLength > length)
        return Fail("EAP Length field does not match the bytes received");
    if (packet[0] != EAP_RESPONSE) return Fail("not a Response (code " + std::to_string(packet[0]) + ")");
    if (packet[1] != identifier_)
        return Fail("Response identifier " + std::to_string(packet[1]) + ", expected " + std::to_string(identifier_));
    if (packetLength < TTLS_HEADER_SIZE) return Fail("Response without type and flags");
    if (packet[4] != EAP_TYPE_TTLS) return Fail("Response of EAP type " + std::to_string(packet[4]));
    uint8_t flags = packet[5];
    size_t offset = TTLS_HEADER_SIZE;
    if (flags & TTLS_FLAG_LENGTH) {
        offset += TTLS_MESSAGE_LENGTH_SIZE;
        if (packetLength < offset) return Fail("L flag without the length field");
    }
    if (flags & TTLS_FLAG_MORE) return Fail("the client fragmented its message");
    if (flags & TTLS_FLAG_START) return Fail("the client set the S flag");
    const uint8_t* data = packet + offset;
    size_t dataLength = packetLength - offset;
    // Fragments from the client were refused above, so a length field has to equal the data in
    // this one packet.
    if ((flags & TTLS_FLAG_LENGTH) &&
        ReadBe(packet + TTLS_HEADER_SIZE, TTLS_MESSAGE_LENGTH_SIZE) != dataLength)
        return Fail("the client's TLS Message Length differs from its data");

    // While fragments are still waiting, the only valid answer is an empty Response, which
    // releases the next one.
    if (pendingOffset_ < pending_.size()) {
        if (dataLength != 0) return Fail("data instead of an acknowledgement of a fragment");
        ++observed_.acksReceived;
        return NextFragment();
    }
    if (awaitingResumeAck_ && dataLength == 0) {
        awaitingResumeAck_ = false;
        return Finish(true);
    }
    // Data came instead of the acknowledgement: the client goes on in the resumed tunnel, and a
    // later empty Response must not count as success.
    awaitingResumeAck_ = false;
    if (dataLength == 0 && observed_.handshakeComplete && config_.tunnelHandler) return StepTunnel();
    if (dataLength == 0)
        return Fail(observed_.handshakeComplete ? "empty Response in the tunnel" : "empty Response during the handshake");
    std::vector<uint8_t> rewritten;
    // type 22, record version, length, then the ClientHello: type 1, 24-bit length, client_version.
    if (config_.clientHelloVersion != 0 && flightsSent_ == 0 && dataLength > 10 && data[0] == TLS_RECORD_HANDSHAKE &&
        data[5] == 1) {
        // The input is const, so the version is changed in a copy. After the 5-byte record header,
        // the type and the 3-byte length it stands at offset 9, hence the test for more than 10
        // bytes. The copy is declared outside the block because `data` points into it until
        // BIO_write.
        rewritten.assign(data, data + dataLength);
        WriteBe(&rewritten[9], 2, config_.clientHelloVersion);
        data = rewritten.data();
    }
    if (BIO_write(input_, data, static_cast<int>(dataLength)) != static_cast<int>(dataLength))
        return Fail("BIO_write");
    return observed_.handshakeComplete ? StepTunnel() : StepHandshake();
}

std::vector<uint8_t> TtlsTestServer::DrainOutput() {
    std::vector<uint8_t> out(static_cast<size_t>(BIO_pending(output_)));
    if (!out.empty()) {
        int n = BIO_read(output_, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
}

// Runs once the handshake is done, when version, cipher and session have their final values.
void TtlsTestServer::RecordKeys() {
    observed_.handshakeComplete = true;
    observed_.resumed = SSL_session_reused(ssl_) == 1;
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_))
        observed_.cipherSuite = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
    observed_.version = SSL_version(ssl_);
    observed_.extendedMasterSecret = SSL_get_extms_support(ssl_) == 1;
    if (SSL_SESSION* session = SSL_get_session(ssl_)) {
        unsigned int idLength = 0;
        const unsigned char* id = SSL_SESSION_get_id(session, &idLength);
        observed_.sessionId.assign(id, id + idLength);
    }
    if (!config_.exportKeyingMaterial) return;
    static const char kLabel[] = "ttls keying material";
    // The zeros at the end mean "no context", which in TLS 1.2 and below gives different keys from
    // an empty context. The label goes in without its terminating zero.
    observed_.haveKeyingMaterial =
        SSL_export_keying_material(ssl_, observed_.keyingMaterial.data(), observed_.keyingMaterial.size(), kLabel,
                                   sizeof(kLabel) - 1, nullptr, 0, 0) == 1;
}

std::vector<uint8_t> TtlsTestServer::StepHandshake() {
    int result = SSL_do_handshake(ssl_);
    // Drained before the result is looked at, because a failed handshake may have left an alert
    // that still has to go out.
    std::vector<uint8_t> out = DrainOutput();
    if (result == 1) {
        RecordKeys();
    } else if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
        Fail("the TLS handshake failed: " + OpenSslErrors());
        // A client that refused us with an alert gets the EAP-Failure a
        // RADIUS server sends.
        if (observed_.clientAlert >= 0) return Finish(false);
        // libssl's own alert still goes to the client.
        return out.empty() ? std::vector<uint8_t>() : SendTlsMessage(std::move(out));
    }
    if (!out.empty()) {
        // The comparison must come before the increment, or no flight would count as the first.
        ApplyFlightKnobs(&out, flightsSent_ == 0);
        ++flightsSent_;
        return SendTlsMessage(std::move(out));
    }
    // In an abbreviated handshake the client's Finished comes last, so the server has nothing left
    // to send. It either reports success at once or sends an empty request and waits for the empty
    // Response to it.
    if (observed_.handshakeComplete && observed_.resumed) {
        if (config_.resumedSuccessDirectly) return Finish(true);
        awaitingResumeAck_ = true;
        return NextRequest(0, {});
    }
    return Fail("the client's data did not advance the handshake");
}

std::vector<uint8_t> TtlsTestServer::StepTunnel() {
    std::vector<uint8_t> plaintext;
    uint8_t buffer[4096];
    // One Response can carry several records, so reading goes on until libssl wants more input.
    for (;;) {
        int n = SSL_read(ssl_, buffer, sizeof(buffer));
        if (n > 0) {
            plaintext.insert(plaintext.end(), buffer, buffer + n);
            continue;
        }
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ) break;
        Fail("reading tunnel data failed: " + OpenSslErrors());
        std::vector<uint8_t> out = DrainOutput();
        return out.empty() ? std::vector<uint8_t>() : SendTlsMessage(std::move(out));
    }
    // A tunnel handler may take an acknowledgement without tunnel data.
    if (plaintext.empty() && !config_.tunnelHandler) return Fail("no application data in the client's records");

    std::string error;
    if (!ParseAvps(plaintext.data(), plaintext.size(), &observed_.lastAvps, &error))
        return Fail("malformed tunnel data: " + error);

    // SSL_shutdown writes a close_notify alert, which goes out in place of an answer to the AVPs
    // just parsed.
    if (config_.alert == AlertPoint::InTunnel) {
        SSL_shutdown(ssl_);
        return SendTlsMessage(DrainOutput());
    }

    TunnelVerdict verdict;
    if (config_.tunnelHandler) {
        verdict = config_.tunnelHandler(observed_.lastAvps);
    } else {
        const Avp* name = nullptr;
        const Avp* password = nullptr;
        // An AVP with the vendor flag is skipped because its code belongs to that vendor's
        // numbering. If a name or password occurs twice, the last one counts.
        for (const Avp& avp : observed_.lastAvps) {
            if (avp.code == kAvpUserName && !(avp.flags & kAvpFlagVendor)) name = &avp;
            if (avp.code == kAvpUserPassword && !(avp.flags & kAvpFlagVendor)) password = &avp;
        }
        observed_.papChecked = true;
        if (name != nullptr) observed_.innerUserName.assign(name->data.begin(), name->data.end());
        bool accepted = false;
        if (name != nullptr && password != nullptr) {
            // The client may pad the password with zeros to a multiple of 16.
            std::string given(password->data.begin(), password->data.end());
            while (!given.empty() && given.back() == '\0') given.pop_back();
            accepted = observed_.innerUserName == config_.userName && given == config_.password;
        }
        observed_.papAccepted = accepted;
        verdict.kind = accepted ? TunnelVerdict::Accept : TunnelVerdict::Reject;
    }
    switch (verdict.kind) {
        case TunnelVerdict::Accept:
            return Finish(true);
        case TunnelVerdict::Reject:
            return Finish(false);
        case TunnelVerdict::Continue:
            break;
    }
    // Nothing to write means no TLS record, so the client gets an empty request to answer.
    if (verdict.replyAvps.empty()) return NextRequest(0, {});
    if (SSL_write(ssl_, verdict.replyAvps.data(), static_cast<int>(verdict.replyAvps.size())) <= 0)
        return Fail("writing tunnel data failed: " + OpenSslErrors());
    return SendTlsMessage(DrainOutput());
}

// Takes over the whole message and returns its first fragment; Receive asks for the others as
// acknowledgements arrive. pendingTotal_ is only what the length field announces and does not
// change how much is sent.
std::vector<uint8_t> TtlsTestServer::SendTlsMessage(std::vector<uint8_t> message) {
    if (message.empty()) return Fail("libssl produced no data to send");
    pending_ = std::move(message);
    pendingOffset_ = 0;
    if (config_.announcedLength != 0) {
        pendingTotal_ = config_.announcedLength;
    } else {
        // Signed 64-bit arithmetic lets a negative delta go below zero before the clamp: 100 bytes
        // with a delta of -200 are announced as 0. The upper bound is what the 4-byte field can
        // hold.
        int64_t total = static_cast<int64_t>(pending_.size()) + config_.announcedLengthDelta;
        pendingTotal_ = static_cast<size_t>(std::clamp<int64_t>(total, 0, UINT32_MAX));
    }
    return NextFragment();
}

// With fragmentSize 1000, a message of 2500 bytes goes out as 1000 with the M and L flags, 1000
// with M and 500 with neither. The size counts TLS data alone, without headers or the length
// field; 0 means no splitting.
std::vector<uint8_t> TtlsTestServer::NextFragment() {
    size_t remaining = pending_.size() - pendingOffset_;
    size_t chunk = config_.fragmentSize != 0 ? std::min(config_.fragmentSize, remaining) : remaining;
    bool first = pendingOffset_ == 0;
    bool more = chunk < remaining;
    uint8_t flags = more ? TTLS_FLAG_MORE : 0;
    std::vector<uint8_t> payload;
    if ((first && (more || config_.lengthWhenWhole)) || (!first && config_.lengthOnEveryFragment)) {
        flags |= TTLS_FLAG_LENGTH;
        payload.resize(4);
        WriteBe(payload.data(), 4, static_cast<uint32_t>(pendingTotal_));
    }
    payload.insert(payload.end(), pending_.begin() + static_cast<long>(pendingOffset_),
                   pending_.begin() + static_cast<long>(pendingOffset_ + chunk));
    pendingOffset_ += chunk;
    // Emptying the buffer after the last piece is what tells Receive to stop expecting
    // acknowledgements.
    if (!more) {
        pending_.clear();
        pendingOffset_ = 0;
    }
    return NextRequest(flags, payload);
}

// Changes bytes that libssl has already produced, so its own state still reflects the original
// flight. A rewrite that fails is recorded as an error, but the flight is sent all the same.
void TtlsTestServer::ApplyFlightKnobs(std::vector<uint8_t>* flight, bool firstFlight) {
    if ((config_.alert == AlertPoint::InsteadOfFirstFlight && firstFlight) ||
        (config_.alert == AlertPoint::InsteadOfSecondFlight && !firstFlight)) {
        *flight = {TLS_RECORD_ALERT, TLS_VERSION_MAJOR, TLS_VERSION_MINOR, 0, 2,
                   config_.alertLevel, config_.alertDescription};
        return;
    }
    std::vector<Record> records = SplitRecords(*flight);
    if (firstFlight && config_.cipherSuiteOverride != 0) {
        bool rewritten = false;
        if (!records.empty() && records[0].type == TLS_RECORD_HANDSHAKE) {
            size_t hello = records[0].offset + TLS_RECORD_HEADER_SIZE;
            size_t end = hello + records[0].length;
            // type, 24-bit length, version, random, session id length
            if (end > hello + 39 && (*flight)[hello] == TLS_SERVER_HELLO) {
                // The suite follows the session id, whose length is byte 38 of the message. An id
                // of 32 bytes puts the suite at offset 71, and without an id it is at 39.
                size_t suite = hello + 39 + (*flight)[hello + 38];
                if (suite + 2 <= end) {
                    WriteBe(&(*flight)[suite], 2, config_.cipherSuiteOverride);
                    rewritten = true;
                }
            }
        }
        if (!rewritten) Fail("no ServerHello at the start of the first flight to rewrite");
    }
    if (config_.tamperFinished && FirstProtectedRecord(records) >= 0 &&
        !RewriteFirstProtectedRecord(flight, RecordChange::VerifyData))
        Fail("could not rewrite the server's Finished");
    if (config_.corruptProtectedRecord && !sawProtectedRecord_ && FirstProtectedRecord(records) >= 0) {
        if (!RewriteFirstProtectedRecord(flight, RecordChange::Mac)) Fail("could not corrupt the record's MAC");
        // Set after the first attempt, so later flights of the same connection go out unchanged.
        sawProtectedRecord_ = true;
    }
}

// Decrypts the first protected record of the flight, changes it and
// encrypts it again. VerifyData changes the first byte of the Finished's
// verify_data under a MAC that is right for the changed content, so only the
// Finished check can catch it; Mac changes the first byte of the MAC and
// leaves content and padding intact, so only the MAC check can.
bool TtlsTestServer::RewriteFirstProtectedRecord(std::vector<uint8_t>* flight, RecordChange change) {
    std::vector<Record> records = SplitRecords(*flight);
    int index = FirstProtectedRecord(records);
    if (index < 0) return false;
    const Record& record = records[static_cast<size_t>(index)];
    // CBC ciphertext is made of whole 8-byte blocks, so any other length cannot be a record of
    // this kind.
    if (record.length == 0 || record.length % kIvLength != 0) return false;
    if (change == RecordChange::VerifyData && record.type != TLS_RECORD_HANDSHAKE) return false;

    uint8_t master[kMasterSecretLength];
    uint8_t clientRandom[TLS_RANDOM_SIZE];
    uint8_t serverRandom[TLS_RANDOM_SIZE];
    SSL_SESSION* session = SSL_get_session(ssl_);
    if (session == nullptr || SSL_SESSION_get_master_key(session, master, sizeof(master)) != sizeof(master) ||
        SSL_get_client_random(ssl_, clientRandom, sizeof(clientRandom)) != sizeof(clientRandom) ||
        SSL_get_server_random(ssl_, serverRandom, sizeof(serverRandom)) != sizeof(serverRandom))
        return false;
    // Key expansion takes the server's random before the client's; the other order would give keys
    // that do not open the record.
    static const char kLabel[] = "key expansion";
    std::vector<uint8_t> seed(kLabel, kLabel + sizeof(kLabel) - 1);
    seed.insert(seed.end(), serverRandom, serverRandom + TLS_RANDOM_SIZE);
    seed.insert(seed.end(), clientRandom, clientRandom + TLS_RANDOM_SIZE);
    uint8_t block[2 * (kMacLength + kKeyLength + kIvLength)];
    if (!TlsPrf(master, sizeof(master), seed, block, sizeof(block))) return false;
    // The 104-byte block holds, in pairs of client then server, the MAC secrets, the keys and the
    // IVs. The server's parts therefore begin at 20, 64 and 96.
    const uint8_t* serverMac = block + kMacLength;
    const uint8_t* serverKey = block + 2 * kMacLength + kKeyLength;
    const uint8_t* serverIv = block + 2 * (kMacLength + kKeyLength) + kIvLength;

    uint8_t* fragment = flight->data() + record.offset + TLS_RECORD_HEADER_SIZE;
    std::vector<uint8_t> plain(fragment, fragment + record.length);
    if (!Des3Cbc(false, serverKey, serverIv, plain.data(), plain.size())) return false;
    // The last byte says how many padding bytes precede it. A Finished of 16 bytes with a 20-byte
    // MAC fills 40: the last byte is 3, and 40 - 3 - 1 - 20 gives 16 back. The test keeps the
    // subtraction from wrapping and leaves at least one byte of content.
    size_t padding = plain.back();
    if (padding + 1 + kMacLength >= plain.size()) return false;
    size_t contentLength = plain.size() - padding - 1 - kMacLength;
    if (change == RecordChange::Mac) {
        plain[contentLength] ^= 0x01;
        if (!Des3Cbc(true, serverKey, serverIv, plain.data(), plain.size())) return false;
        std::copy(plain.begin(), plain.end(), fragment);
        return true;
    }
    // The handshake header takes 4 bytes, so verify_data starts at index 4 and the content must
    // have at least 5.
    if (contentLength < 5) return false;
    plain[4] ^= 0x01;  // first byte of verify_data

    // The MAC covers an 8-byte sequence number, the type, the version, the length and the content.
    // The number is zero because counting restarts after ChangeCipherSpec and this is the first
    // record; offset 11 is the length, filled in below.
    std::vector<uint8_t> macInput = {0, 0, 0, 0, 0, 0, 0, 0, record.type,
                                     TLS_VERSION_MAJOR, TLS_VERSION_MINOR, 0, 0};
    WriteBe(&macInput[11], 2, static_cast<uint32_t>(contentLength));
    macInput.insert(macInput.end(), plain.begin(), plain.begin() + static_cast<long>(contentLength));
    unsigned int macLength = 0;
    // Writes the new MAC straight over the old one, right behind the changed content, and leaves
    // the padding as it was.
    bool ok = HMAC(EVP_sha1(), serverMac, kMacLength, macInput.data(), macInput.size(), plain.data() + contentLength,
                   &macLength) != nullptr &&
              macLength == kMacLength;
    if (!ok || !Des3Cbc(true, serverKey, serverIv, plain.data(), plain.size())) return false;
    // The size has not changed, so the record header in the flight still fits.
    std::copy(plain.begin(), plain.end(), fragment);
    return true;
}

}  // namespace nbk_test
