// What floods write to the log: a bounded number of lines however many connections come, and
// never at the price of the newest offender's address.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/attack/attack_harness.hpp"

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

// 4,100 sources each fail a handshake within one log interval, more than the repeat log keeps.
// The oldest go, and the newest offender is still named.
TEST(LogBounds, NewestOffenderIsNamedPastTheLogsCapacity) {
    constexpr int kOffenders = 4100;
    ServerProcess server({"--log-interval", "3600"});
    ASSERT_GT(server.port(), 0) << server.log();
    auto offender = [](int i) {
        return "127.10." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    };
    for (int i = 0; i <= kOffenders; ++i) {
        int fd = connectFrom(offender(i).c_str(), server.port());
        ASSERT_GE(fd, 0) << offender(i);
        ::send(fd, "not a handshake\r\n\r\n", 19, MSG_NOSIGNAL);
        awaitEnd(fd);
        ::close(fd);
    }
    EXPECT_TRUE(server.logs("handshake failed from " + offender(kOffenders) + ":"))
        << server.log().substr(server.log().size() > 4000 ? server.log().size() - 4000 : 0);
    EXPECT_EQ(server.log().find(" others"), std::string::npos);
}

}  // namespace
