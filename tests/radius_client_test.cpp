// RADIUS transport against a small scripted UDP server on loopback: replies
// that fail verification are dropped, a lost request is sent again with the
// same Identifier and Authenticator, and the number of tries is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "host/radius_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string SECRET = "loopback-secret";

// Signs a reply to `request` the way a server does.
Bytes SignReply(const Bytes& request, uint8_t code, const std::string& secret) {
    // Length stays zero until every attribute is in; the final size is filled in below, before
    // anything is signed.
    Bytes packet = {code, request[1], 0, 0};
    // Octets 4 to 19 start out as the request's Authenticator because both signatures are computed
    // with it in that place. The Response Authenticator overwrites it at the very end.
    packet.insert(packet.end(), request.begin() + 4, request.begin() + 20);
    Bytes eap = {79, 6, 4, request[1], 0, 4};  // EAP-Failure
    packet.insert(packet.end(), eap.begin(), eap.end());
    // Taken before the type and length octets are pushed, so the extra 2 skips them: 20 header + 6
    // EAP-Message + 2 = 28.
    size_t macOffset = packet.size() + 2;
    packet.push_back(80);
    packet.push_back(18);
    packet.insert(packet.end(), 16, 0);
    // The HMAC covers the Length field, so it must hold the final size by now: 20 + 6 + 18 = 44.
    packet[2] = (uint8_t)(packet.size() >> 8);
    packet[3] = (uint8_t)packet.size();
    unsigned int size = 0;
    // The 16 octets at macOffset are still zero while the HMAC reads the packet; the result then
    // replaces them in place.
    HMAC(EVP_md5(), secret.data(), (int)secret.size(), packet.data(), packet.size(), packet.data() + macOffset, &size);
    // Copied only after the MAC is in place, since the Response Authenticator covers the finished
    // Message-Authenticator too. The secret goes into the copy alone and is not sent.
    Bytes withSecret = packet;
    withSecret.insert(withSecret.end(), secret.begin(), secret.end());
    EVP_Digest(withSecret.data(), withSecret.size(), packet.data() + 4, &size, EVP_md5(), nullptr);
    return packet;
}

// A Reject as a server sends it before EAP starts: no EAP-Message, so no
// Message-Authenticator, only the Response Authenticator.
Bytes BareReject(const Bytes& request, const std::string& secret) {
    // With no attributes the packet is just the header, so Length can be written as 20 at once.
    Bytes packet = {RADIUS_ACCESS_REJECT, request[1], 0, 20};
    packet.insert(packet.end(), request.begin() + 4, request.begin() + 20);
    Bytes withSecret = packet;
    withSecret.insert(withSecret.end(), secret.begin(), secret.end());
    unsigned int size = 0;
    // The digest reads the copy, which still has the request's Authenticator, and lands in the
    // packet over that same field.
    EVP_Digest(withSecret.data(), withSecret.size(), packet.data() + 4, &size, EVP_md5(), nullptr);
    return packet;
}

// Receives requests on 127.0.0.1 and answers each with what `script` returns
// for the n-th request (nothing for an empty list).
struct ScriptedServer {
    int Socket = -1;
    uint16_t Port = 0;
    // Filled by the worker thread without a lock, so a test must join Worker before it reads this.
    std::vector<Bytes> Received;
    std::thread Worker;

    // `expected` is the number of datagrams the worker waits for before it ends. It should match
    // what the client will send: with a higher count, joining the worker waits for the poll to
    // time out. ASSERT_EQ inside requires the function to return void.
    void Start(std::function<std::vector<Bytes>(size_t, const Bytes&)> script, size_t expected) {
        Socket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // No port was set before bind, so the system picks a free one. getsockname reads it back
        // for the client to use, and parallel runs do not collide.
        socklen_t length = sizeof(address);
        getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
        // The thread holds `this`, so the server must stay where it is until the worker is joined.
        // The script is copied and needs no outside lifetime.
        Worker = std::thread([this, script, expected] {
            for (size_t n = 0; n < expected; ++n) {
                pollfd descriptor{Socket, POLLIN, 0};
                // Bounds the wait, so that the join still returns when the client sends fewer
                // requests than expected.
                if (poll(&descriptor, 1, 5000) <= 0) return;
                uint8_t buffer[4096];
                sockaddr_in peer{};
                socklen_t peerLength = sizeof(peer);
                ssize_t got = recvfrom(Socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (got <= 0) return;
                Bytes request(buffer, buffer + got);
                Received.push_back(request);
                for (const Bytes& reply : script(n, request))
                    sendto(Socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
            }
        });
    }
    ~ScriptedServer() {
        // Join comes before close because the worker still uses the socket, and destroying a
        // joinable std::thread would terminate the program. A test that has already joined leaves
        // nothing to wait for here.
        if (Worker.joinable()) Worker.join();
        if (Socket >= 0) close(Socket);
    }
};

RadiusPacket EapRequest() {
    RadiusPacket request{};
    request.Code = RADIUS_ACCESS_REQUEST;
    AddStringAttribute(&request, RADIUS_ATTR_USER_NAME, "anonymous");
    // An EAP Response of type Identity. Its length 14 is 4 header octets, 1 type octet and the 9
    // letters of the name.
    const uint8_t identity[] = {2, 0, 0, 14, 1, 'a', 'n', 'o', 'n', 'y', 'm', 'o', 'u', 's'};
    AddEapMessage(&request, identity, sizeof(identity));
    return request;
}

TEST(RadiusTransport, DropsForgedRepliesAndRetransmitsLostRequests) {
    ScriptedServer server;
    // First request "lost"; the retransmission gets a forged reply (wrong
    // secret), one for another Identifier, and then the real one.
    server.Start(
        [](size_t n, const Bytes& request) -> std::vector<Bytes> {
            // Silence makes the client run into its timeout, which is what triggers the
            // retransmission.
            if (n == 0) return {};
            Bytes otherId = SignReply(request, RADIUS_ACCESS_REJECT, SECRET);
            // Changed after signing, so this reply would fail verification as well. The counters
            // below show that it is turned away for its Identifier and not counted as unverified.
            otherId[1] ^= 0xFF;
            return {SignReply(request, RADIUS_ACCESS_REJECT, "not-the-secret"), otherId,
                    SignReply(request, RADIUS_ACCESS_REJECT, SECRET)};
        },
        2);
    RadiusClient client;
    ASSERT_EQ(OpenRadiusClient({"127.0.0.1", server.Port}, SECRET, 200, 3, &client), RADIUS_EXCHANGE_OK);
    // A temporary file stands in for the log, so the test can read back what the client wrote.
    client.Report = tmpfile();
    ASSERT_NE(client.Report, nullptr);
    RadiusPacket request = EapRequest();
    RadiusPacket reply{};
    ASSERT_EQ(ExchangeRadius(&client, &request, &reply), RADIUS_EXCHANGE_OK);
    EXPECT_EQ(reply.Code, RADIUS_ACCESS_REJECT);
    EXPECT_EQ(reply.Identifier, request.Identifier);
    EXPECT_EQ(client.Retransmissions, 1u);
    EXPECT_EQ(client.DroppedReplies, 2u);
    EXPECT_EQ(client.UnverifiedReplies, 1u);  // the forged one; the other Identifier is not ours
    // Both were reported as they happened.
    char text[1024] = {0};
    // The writes left the position at the end of the file, and a stream open for update needs a
    // reposition between writing and reading.
    rewind(client.Report);
    size_t got = fread(text, 1, sizeof(text) - 1, client.Report);
    fclose(client.Report);
    std::string report(text, got);
    EXPECT_NE(report.find("sending it again (try 2 of 3)"), std::string::npos) << report;
    EXPECT_NE(report.find("dropped a reply to request id " + std::to_string(request.Identifier) +
                          ": wrong Response Authenticator"),
              std::string::npos)
        << report;
    CloseRadiusClient(&client);
    // After the join both requests are in Received and the worker no longer touches it.
    server.Worker.join();
    ASSERT_EQ(server.Received.size(), 2u);
    EXPECT_EQ(server.Received[0], server.Received[1]);  // same Identifier and Authenticator
}

// A bare Reject is the server's answer when it verifies, taken at the first
// try; signed with another secret it is dropped as any unverified reply.
TEST(RadiusTransport, TakesAVerifiedRejectWithoutEap) {
    struct Case {
        const char* What;
        std::string Secret;
        RadiusExchangeStatus Expected;
        // Two tries each draw one badly signed reply, hence 2 in the second row.
        uint32_t Unverified;
    } cases[] = {
        {"signed with the shared secret", SECRET, RADIUS_EXCHANGE_OK, 0},
        {"signed with another secret", "not-the-secret", RADIUS_EXCHANGE_TIMEOUT, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ScriptedServer server;
        std::string secret = c.Secret;
        // A verified Reject ends the exchange after one request, while a dropped one makes the
        // client use both of its tries. The worker's count follows that, so it does not sit
        // waiting for a request that will not come.
        server.Start([secret](size_t, const Bytes& request) -> std::vector<Bytes> { return {BareReject(request, secret)}; },
                     c.Expected == RADIUS_EXCHANGE_OK ? 1 : 2);
        RadiusClient client;
        ASSERT_EQ(OpenRadiusClient({"127.0.0.1", server.Port}, SECRET, 200, 2, &client), RADIUS_EXCHANGE_OK);
        RadiusPacket request = EapRequest();
        RadiusPacket reply{};
        EXPECT_EQ(ExchangeRadius(&client, &request, &reply), c.Expected);
        EXPECT_EQ(client.UnverifiedReplies, c.Unverified);
        if (c.Expected == RADIUS_EXCHANGE_OK) {
            EXPECT_EQ(reply.Code, RADIUS_ACCESS_REJECT);
            EXPECT_EQ(client.Retransmissions, 0u);
        }
        CloseRadiusClient(&client);
    }
}

// Three tries are one first send and two retransmissions, so the client counts 2 while the server
// receives 3.
TEST(RadiusTransport, GivesUpAfterTheLastTry) {
    ScriptedServer server;
    server.Start([](size_t, const Bytes&) -> std::vector<Bytes> { return {}; }, 3);
    RadiusClient client;
    ASSERT_EQ(OpenRadiusClient({"127.0.0.1", server.Port}, SECRET, 30, 3, &client), RADIUS_EXCHANGE_OK);
    RadiusPacket request = EapRequest();
    RadiusPacket reply{};
    EXPECT_EQ(ExchangeRadius(&client, &request, &reply), RADIUS_EXCHANGE_TIMEOUT);
    EXPECT_EQ(client.Retransmissions, 2u);
    CloseRadiusClient(&client);
    // Lets the worker drain datagrams still queued in the socket before they are counted.
    server.Worker.join();
    EXPECT_EQ(server.Received.size(), 3u);
}

// Only numeric addresses are accepted: a host name is not resolved, and a fifth part or a digit
// outside hexadecimal is refused as well.
TEST(RadiusTransport, RefusesAddressesItCannotUse) {
    RadiusClient client;
    for (const char* host : {"", "localhost", "127.0.0.1.5", "::g"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(OpenRadiusClient({host, 1812}, SECRET, 10, 1, &client), RADIUS_EXCHANGE_BAD_ADDRESS);
    }
    // The address is good here, so the refusal comes from port 0 alone.
    EXPECT_EQ(OpenRadiusClient({"127.0.0.1", 0}, SECRET, 10, 1, &client), RADIUS_EXCHANGE_BAD_ADDRESS);
}

}  // namespace
