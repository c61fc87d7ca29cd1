// Silent connections from a trusted proxy: 500 connections from a --trusted-proxy peer that never
// sent a PROXY header took 509 descriptors under --max-connections 20. Now the waits for a
// header count against --max-connections and at most a quarter of it wait at once; the newest
// takes the place of the oldest.
#include <gtest/gtest.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/tls.hpp"
#include "tests/attack/attack_harness.hpp"

using namespace testing_support;

namespace {

TEST(ProxySilence, WaitsForHeadersHoldAQuarterOfTheConnections) {
    ServerProcess server(
        {"--trusted-proxy", "127.0.0.0/8", "--max-connections", "20", "--log-interval", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::size_t quarter = 20 / 4;
    std::size_t idle = openDescriptors(server.pid());
    ASSERT_GT(idle, 0u);
    std::vector<roomchat::UniqueFd> silent;
    for (int i = 0; i < 200; ++i) {
        silent.emplace_back(connectFrom("127.0.0.1", server.port()));
        ASSERT_TRUE(silent.back());
    }
    // Taken in order, each past the fifth ends the oldest wait.
    for (std::size_t i = 0; i < silent.size() - quarter; ++i) {
        ASSERT_TRUE(endedByServer(silent[i].get(), std::chrono::seconds(15))) << i;
    }
    EXPECT_LE(openDescriptors(server.pid()), idle + quarter);
    // While the last five are still silent, a client behind the proxy gets in.
    RawTls proxied(server.port(), "127.0.0.1");
    proxied.sendPlain("PROXY TCP4 192.0.2.7 127.0.0.1 40000 7443\r\n");
    EXPECT_EQ(proxied.enter(kRoomA, "alice"), "c ok");
    EXPECT_TRUE(server.logs("proxied 192.0.2.7:40000 via 127.0.0.1\n")) << server.log();
    EXPECT_TRUE(endedByServer(silent[silent.size() - quarter].get(), std::chrono::seconds(15)));
    EXPECT_LE(openDescriptors(server.pid()), idle + quarter);
    EXPECT_TRUE(
        server.logs("PROXY header refused from 127.0.0.1: no header yet, its place given "
                    "to a newcomer\n"))
        << server.log();
}

}  // namespace
