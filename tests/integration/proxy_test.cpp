// The PROXY protocol header in the server's accept path: a trusted balancer's header names the
// source that the per-source limits count; from any other peer it is only bytes before TLS.
#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "shared/wire.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

const std::string kOk = encodeUsernameReply(roomchat::UsernameReply::claimed);

// v1 and v2 headers naming a client address, as a balancer puts them in front of TLS.
std::string proxyV1(const std::string& source) {
    return "PROXY TCP4 " + source + " 127.0.0.1 40000 7443\r\n";
}

std::string proxyV2(const std::string& source) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += '\x21';  // version 2, PROXY
    h += '\x11';  // TCP over IPv4
    h += std::string("\0\x0c", 2);
    in_addr from{};
    in_addr to{};
    inet_pton(AF_INET, source.c_str(), &from);
    inet_pton(AF_INET, "127.0.0.1", &to);
    h.append(reinterpret_cast<const char*>(&from), 4);
    h.append(reinterpret_cast<const char*>(&to), 4);
    h += std::string("\x9c\x40\x1d\x1b", 4);  // ports 40000 and 7451
    return h;
}

TEST(ProxyProtocol, TrustedPeersCountTheHeadersSource) {
    ServerProcess server({"--trusted-proxy", "127.0.0.1/32", "--per-source", "1"});
    ASSERT_GT(server.port(), 0) << server.log();

    RawTls first(server.port());
    first.sendPlain(proxyV1("203.0.113.7"));
    EXPECT_EQ(first.enter(kRoomA, "one"),
              encodeRoomReply(roomchat::RoomReplyKind::created) + " " + kOk);
    EXPECT_TRUE(server.logs("proxied 203.0.113.7:40000 via 127.0.0.1"));

    // The same client address through v2: over its cap of one.
    RawTls second(server.port());
    second.sendPlain(proxyV2("203.0.113.7"));
    EXPECT_FALSE(second.handshake());
    EXPECT_TRUE(server.logs("refused 203.0.113.7"));

    // Another client address through the same balancer still gets in.
    RawTls third(server.port());
    third.sendPlain(proxyV2("198.51.100.9"));
    EXPECT_EQ(third.enter(kRoomA, "three"),
              encodeRoomReply(roomchat::RoomReplyKind::joined, 1) + " " + kOk);

    // A peer outside the trusted list is not asked for a header: it is bytes before TLS.
    RawTls untrusted(server.port(), "127.0.0.2");
    untrusted.sendPlain(proxyV1("192.0.2.1"));
    EXPECT_FALSE(untrusted.handshake());
}

// A balancer's health checks: a LOCAL header and then the end (HAProxy's check with
// send-proxy-v2 resets), or a connection that ends before any byte. Neither starts a session or
// takes a slot: with --per-source-setup 1 a client still enters, the first check is logged once
// and nothing is refused. A LOCAL header followed by TLS is the balancer's own connection.
TEST(ProxyProtocol, HealthChecksCostNothing) {
    ServerProcess server({"--trusted-proxy", "127.0.0.1/32", "--per-source-setup", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    for (int i = 0; i < 10; ++i) {
        RawTls check(server.port());
        if (i % 3 == 0) {
            check.sendPlain(local);
            check.reset();
        } else if (i % 3 == 1) {
            check.sendPlain(local);
        }  // else: connect and close
    }
    EXPECT_TRUE(
        server.logs("health checks from 127.0.0.1: closed without a session; not logged "
                    "again"));
    RawTls own(server.port());
    own.sendPlain(local);
    EXPECT_EQ(own.enter(kRoomA, "balancer"),
              encodeRoomReply(roomchat::RoomReplyKind::created) + " " + kOk);
    RawTls client(server.port());
    client.sendPlain(proxyV2("203.0.113.7"));
    EXPECT_EQ(client.enter(kRoomA, "client"),
              encodeRoomReply(roomchat::RoomReplyKind::joined, 1) + " " + kOk);
    for (const char* line : {"handshake failed", "PROXY header refused", "refused 127.0.0.1"}) {
        EXPECT_EQ(server.log().find(line), std::string::npos) << server.log();
    }
}

}  // namespace
