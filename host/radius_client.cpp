/*
 * Carries one RADIUS request at a time to a single server over a connected UDP socket and hands
 * back a reply that verified. A client must be opened first; each exchange then picks an
 * identifier and a random authenticator, encodes the packet once, and alternates sending with
 * waiting until a reply, a refusal or the last try. The waiting side drops whatever does not match
 * the request and keeps listening within the same deadline. Socket, secret, next identifier and
 * counters live in the client struct without a lock, so exchanges on one client must not overlap.
 * Closing wipes the secret, so another exchange needs a fresh open.
 */
#include "host/radius_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's generator: a few bytes per request need no generator of our
// own set up at start.
bool FillRandom(uint8_t* bytes, size_t length) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is already filled. On false the buffer may be partly written and must not be
    // used.
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(bytes + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// The monotonic clock keeps deadlines right when the wall clock is set during a wait.
uint64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

enum Awaited { AWAITED_REPLY, AWAITED_NOTHING, AWAITED_REFUSED };

// Waits for one reply that belongs to this request and verifies; others are
// dropped and counted. AWAITED_REPLY with the reply when one arrived in time.
Awaited AwaitReply(RadiusClient* client, const RadiusPacket& request, uint64_t deadline, RadiusPacket* reply) {
    // The spare byte exposes oversized datagrams: recv cuts a longer one to 4097 bytes, which then
    // fails the length test instead of passing for a full 4096-byte packet.
    uint8_t buffer[RADIUS_MAX_PACKET + 1];
    // The receive time-out ends with the try's deadline only for its first
    // wait; after a dropped reply the time left is polled for.
    bool blocking = client->ReceiveTimesOut;
    for (;;) {
        uint64_t now = NowMs();
        // Checked on every pass, so a stream of dropped replies cannot stretch the try. It also
        // keeps the unsigned subtraction for poll from wrapping.
        if (now >= deadline) return AWAITED_NOTHING;
        if (!blocking) {
            pollfd descriptor{client->Socket, POLLIN, 0};
            int ready = poll(&descriptor, 1, (int)(deadline - now));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return AWAITED_NOTHING;
        }
        // The socket is connected: the kernel only hands us the server's datagrams.
        ssize_t received = recv(client->Socket, buffer, sizeof(buffer), blocking ? 0 : MSG_DONTWAIT);
        // The socket's time-out is a full TimeoutMs, so a second blocking receive could run past
        // the deadline; from here on poll measures what is left.
        blocking = false;
        if (received < 0) {
            // The server's host answered with port unreachable: no try will fare better.
            if (errno == ECONNREFUSED) return AWAITED_REFUSED;
            // EAGAIN is also how the blocking receive reports its time-out. Going round again lets
            // the clock decide, and a wake-up slightly early just polls for the remainder.
            if (errno == EINTR || errno == EAGAIN) continue;
            return AWAITED_NOTHING;
        }
        size_t length = (size_t)received;
        // The length tests come first, so buffer[1] is read only from a datagram that has a whole
        // header. A different identifier is typically a late answer to an earlier exchange.
        if (length > RADIUS_MAX_PACKET || length < RADIUS_HEADER_SIZE || buffer[1] != request.Identifier) {
            ++client->DroppedReplies;
            continue;
        }
        RadiusStatus verified = VerifyRadiusReply(buffer, length, request.Authenticator, client->Secret);
        if (verified == RADIUS_BAD_AUTHENTICATOR || verified == RADIUS_BAD_MESSAGE_AUTHENTICATOR) {
            ++client->DroppedReplies;
            ++client->UnverifiedReplies;
            if (client->Report != nullptr)
                std::fprintf(client->Report, "RADIUS: dropped a reply to request id %u: %s\n", request.Identifier,
                             RadiusStatusText(verified));
            continue;
        }
        // What is left here is a malformed packet or a failed digest operation: counted as
        // dropped, but not as unverified.
        if (verified != RADIUS_OK || ParseRadiusPacket(buffer, length, reply) != RADIUS_OK) {
            ++client->DroppedReplies;
            continue;
        }
        if (reply->Code != RADIUS_ACCESS_ACCEPT && reply->Code != RADIUS_ACCESS_REJECT &&
            reply->Code != RADIUS_ACCESS_CHALLENGE) {
            ++client->DroppedReplies;
            continue;
        }
        return AWAITED_REPLY;
    }
}

}  // namespace

const char* RadiusExchangeStatusText(RadiusExchangeStatus status) {
    switch (status) {
        case RADIUS_EXCHANGE_OK: return "ok";
        case RADIUS_EXCHANGE_BAD_ADDRESS: return "invalid server address";
        case RADIUS_EXCHANGE_SOCKET_FAILED: return "cannot open a UDP socket to the server";
        case RADIUS_EXCHANGE_ENCODE_FAILED: return "request does not fit a RADIUS packet";
        case RADIUS_EXCHANGE_TIMEOUT: return "no valid reply from the RADIUS server";
        case RADIUS_EXCHANGE_REFUSED: return "nothing listens on the server's port";
    }
    return "unknown transport status";
}

RadiusExchangeStatus OpenRadiusClient(const RadiusServerAddress& server, const std::string& secret,
                                      uint32_t timeoutMs, uint32_t tries, RadiusClient* client) {
    // Set before anything can fail, so a client whose opening failed can still be passed to
    // CloseRadiusClient.
    client->Socket = -1;
    client->Peer = server.Host.find(':') != std::string::npos ? "[" + server.Host + "]:" + std::to_string(server.Port)
                                                              : server.Host + ":" + std::to_string(server.Port);
    client->Secret = secret;
    // Zero becomes 1 ms because a zero SO_RCVTIMEO means wait without limit, and zero tries would
    // send nothing.
    client->TimeoutMs = timeoutMs == 0 ? 1 : timeoutMs;
    client->Tries = tries == 0 ? 1 : tries;
    client->ReceiveTimesOut = false;
    client->Retransmissions = 0;
    client->DroppedReplies = 0;
    client->UnverifiedReplies = 0;
    client->Report = nullptr;
    uint8_t start = 0;
    if (!FillRandom(&start, 1)) start = 0;
    client->NextIdentifier = start;

    sockaddr_storage address{};
    socklen_t addressLength = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, server.Host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(server.Port);
        addressLength = sizeof(*v4);
    } else if (inet_pton(AF_INET6, server.Host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(server.Port);
        addressLength = sizeof(*v6);
    } else {
        return RADIUS_EXCHANGE_BAD_ADDRESS;
    }
    if (server.Port == 0) return RADIUS_EXCHANGE_BAD_ADDRESS;
    int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RADIUS_EXCHANGE_SOCKET_FAILED;
    // Connecting a UDP socket sends nothing. It fixes the peer for send and recv, and lets the
    // kernel report a port unreachable as ECONNREFUSED.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        close(fd);
        return RADIUS_EXCHANGE_SOCKET_FAILED;
    }
    // Split into seconds and microseconds: 2500 ms gives 2 s and 500000 us. If the option cannot
    // be set, opening still succeeds and every wait uses poll.
    timeval wait{};
    wait.tv_sec = (time_t)(client->TimeoutMs / 1000u);
    wait.tv_usec = (suseconds_t)(client->TimeoutMs % 1000u) * 1000;
    client->ReceiveTimesOut = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0;
    client->Socket = fd;
    return RADIUS_EXCHANGE_OK;
}

void CloseRadiusClient(RadiusClient* client) {
    if (client->Socket >= 0) close(client->Socket);
    client->Socket = -1;
    OPENSSL_cleanse(client->Secret.data(), client->Secret.size());
    client->Secret.clear();
}

RadiusExchangeStatus ExchangeRadius(RadiusClient* client, RadiusPacket* request, RadiusPacket* reply) {
    reply->Attributes.clear();
    if (client->Socket < 0) return RADIUS_EXCHANGE_SOCKET_FAILED;
    // The 8-bit counter wraps from 255 to 0, so the authenticator, new for each exchange, is what
    // tells requests with equal identifiers apart.
    request->Identifier = client->NextIdentifier++;
    if (!FillRandom(request->Authenticator, RADIUS_AUTHENTICATOR_SIZE)) return RADIUS_EXCHANGE_ENCODE_FAILED;
    std::vector<uint8_t> wire;
    if (EncodeAccessRequest(*request, client->Secret, &wire) != RADIUS_OK) return RADIUS_EXCHANGE_ENCODE_FAILED;

    // A retransmission repeats the same Identifier and Authenticator, so a
    // server that already answered recognises it as a duplicate.
    for (uint32_t attempt = 0; attempt < client->Tries; ++attempt) {
        if (attempt > 0) {
            ++client->Retransmissions;
            if (client->Report != nullptr)
                std::fprintf(client->Report, "RADIUS: no reply to request id %u in %u ms; sending it again (try %u of %u)\n",
                             request->Identifier, client->TimeoutMs, attempt + 1, client->Tries);
        }
        // A send may report the port unreachable of the try before.
        if (send(client->Socket, wire.data(), wire.size(), 0) < 0)
            return errno == ECONNREFUSED ? RADIUS_EXCHANGE_REFUSED : RADIUS_EXCHANGE_SOCKET_FAILED;
        // Each try gets a full TimeoutMs, so 3 tries of 2000 ms can take about 6 s. A late answer
        // to an earlier try is still accepted, since identifier and authenticator are unchanged.
        Awaited awaited = AwaitReply(client, *request, NowMs() + client->TimeoutMs, reply);
        if (awaited == AWAITED_REPLY) return RADIUS_EXCHANGE_OK;
        if (awaited == AWAITED_REFUSED) return RADIUS_EXCHANGE_REFUSED;
    }
    return RADIUS_EXCHANGE_TIMEOUT;
}
