// What floods write to the log: a bounded number of lines however many connections come.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "attack_harness.hpp"

using namespace testing_support;

namespace {

// Waits (at most 5 s) for the server to end a connection, so the next one starts after it and
// the test never holds more than one at a time.
void awaitEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buffer[256];
    for (int i = 0; i < 50 && ::poll(&p, 1, 100) >= 0; ++i) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
            return;
        }
    }
}

std::size_t linesOf(const std::string& log) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// A balancer (127.0.0.2) passes on 3,000 connections of a few clients, each of which hangs up
// before its handshake. The "proxied ... via ..." line is counted like every other repeated line,
// so the log stays within a few lines per client and interval.
TEST(LogBounds, ProxiedConnectionsDoNotFloodTheLog) {
    constexpr int kConnections = 3000;
    ServerProcess server({"--trusted-proxy", "127.0.0.2/32"});
    ASSERT_GT(server.port(), 0) << server.log();
    for (int i = 0; i < kConnections; ++i) {
        int fd = connectFrom("127.0.0.2", server.port());
        ASSERT_GE(fd, 0) << i;
        std::string header = "PROXY TCP4 192.0.2." + std::to_string(1 + i % 8) + " 127.0.0.2 " +
                             std::to_string(40000 + i % 20000) + " 7443\r\n";
        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        awaitEnd(fd);
        ::close(fd);
    }
    EXPECT_TRUE(servesANewClient(server, kRoomA)) << server.log();
    std::string log = server.stop().err;
    EXPECT_NE(log.find("proxied 192.0.2."), std::string::npos) << log;
    EXPECT_LE(linesOf(log), 200u) << log.substr(0, 4000);
}

}  // namespace
