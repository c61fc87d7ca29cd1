// Set-up lockout: many sources each hold every set-up slot they may, never send a room request,
// and reconnect whatever is ended. With the defaults that was 16 sources x 64 (--per-source-setup)
// = 1024, the --max-setup FULL, and a newcomer got in one time in 40. Here the same shape, scaled
// down: 24 sources x 4 = 96 = FULL, START a half of it.
#include <gtest/gtest.h>

#include "attack_harness.hpp"

using namespace testing_support;

namespace {

// Far more than filling takes (about 350 for the first fill, 10 to 250 for a top-up), so hitting
// it means the server no longer lets a source take a slot.
constexpr int kMaxAttempts = 3000;

TEST(SetUpLockout, NewcomerEntersWhileSourcesHoldEverySlot) {
    ServerProcess server(
        {"--max-setup", "48:30:96", "--per-source-setup", "4", "--log-interval", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    SetUpFlood flood(server.port(), 24, 4);
    ASSERT_GE(flood.fill(kMaxAttempts), 0);
    int entered = 0;
    for (int i = 0; i < 10; ++i) {
        int endedBefore = flood.ended();
        {
            RawTls newcomer(server.port(), "127.0.1.1");
            std::string room = std::string(127, 'N') + static_cast<char>('a' + i);
            if (newcomer.handshake() && newcomer.write(room) && newcomer.read() == "c") {
                ++entered;
            }
        }
        // The flood takes back the slot it lost once the newcomer has gone.
        ASSERT_GE(flood.fill(kMaxAttempts), 0);
        // Every newcomer came to a full set-up, so it took a held slot.
        EXPECT_GT(flood.ended(), endedBefore);
    }
    EXPECT_EQ(entered, 10);
    // Each connection that gave up its slot got close_notify, with a log line per interval.
    EXPECT_EQ(flood.endedWithoutCloseNotify(), 0);
    EXPECT_TRUE(server.logs("set-up shed from 127.0.0.")) << server.log();
    EXPECT_EQ(server.stop().exitCode, 0);
}

// Three set-ups from one source time out: it is refused for 5 s, and nobody else is.
TEST(SetUpLockout, SourceWhoseSetUpsTimeOutWaits) {
    ServerProcess server({"--setup-timeout", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string idler = attackSource(0);
    {
        std::vector<std::unique_ptr<RawTls>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(handshakenFrom(server.port(), idler));
            ASSERT_NE(idle.back(), nullptr);
        }
        for (auto& tls : idle) {
            EXPECT_EQ(tls->next(), "<close_notify>");
        }
    }
    ASSERT_TRUE(server.logs("set-ups keep timing out from " + idler + ": refused for 5 s\n"))
        << server.log();
    RawTls again(server.port(), idler.c_str());
    EXPECT_FALSE(again.handshake());
    EXPECT_TRUE(server.logs("refused " + idler + ": its set-ups keep timing out\n"))
        << server.log();
    RawTls other(server.port(), attackSource(1).c_str());
    EXPECT_EQ(other.enter(kRoomA, "alice"), "c ok");
}

}  // namespace
