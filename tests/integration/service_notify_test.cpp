// What the server tells a service manager (sd_notify), read from a notification socket of the
// test's own: READY=1 once it accepts, RELOADING=1 and READY=1 around a SIGHUP, STOPPING=1 at
// SIGTERM, and nothing else.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <regex>

#include "tests/integration/server_peers.hpp"
#include "tests/support/notify_socket.hpp"

using namespace testing_support;

namespace {

long long monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(ServiceNotify, ReadyReloadingReadyStopping) {
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    ServerProcess server({}, {manager.env()});
    ASSERT_GT(server.port(), 0) << server.log();
    EXPECT_EQ(manager.next(), "READY=1");
    // Ready means accepting: a handshake goes through.
    RawTls member(server.port());
    EXPECT_TRUE(member.handshake());

    const long long beforeReload = monotonicMicroseconds();
    ::kill(server.pid(), SIGHUP);
    const std::string reloading = manager.next();
    std::smatch parts;
    ASSERT_TRUE(
        std::regex_match(reloading, parts, std::regex("RELOADING=1\nMONOTONIC_USEC=(\\d+)")))
        << reloading;
    // The moment the reload began, on the same clock as ours.
    const long long stamp = std::stoll(parts[1]);
    EXPECT_GE(stamp, beforeReload);
    EXPECT_LE(stamp, monotonicMicroseconds());
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_TRUE(server.logs("reloaded certificate "));

    // stop() sends SIGTERM and waits for the end, so all the server sent is here by then.
    EXPECT_EQ(server.stop().exitCode, 0);
    EXPECT_EQ(manager.pending(), "STOPPING=1");
    EXPECT_EQ(manager.pending(), "");
}

// A server without NOTIFY_SOCKET is not disturbed by its absence, and a reload still works.
TEST(ServiceNotify, NothingWithoutASocket) {
    ServerProcess server;
    ASSERT_GT(server.port(), 0) << server.log();
    // A handshake first: the server is then in its loop, where the signal is taken. (Under
    // ThreadSanitizer a signal that lands between the "listening on" line and the loop's first
    // wait can stay pending in the sanitizer's runtime for good.)
    RawTls member(server.port());
    EXPECT_TRUE(member.handshake());
    ::kill(server.pid(), SIGHUP);
    EXPECT_TRUE(server.logs("reloaded certificate ")) << server.log();
    RawTls after(server.port());
    EXPECT_TRUE(after.handshake());
    EXPECT_EQ(server.stop().exitCode, 0);
}

}  // namespace
