// Set-up lockout: many sources each hold every set-up slot they may, never send a room request,
// and reconnect whatever is ended. With the defaults that was 16 sources x 64 (--per-source-setup)
// = 1024, the --max-setup FULL, and a newcomer got in one time in 40. Here the same shape, scaled
// down: 24 sources x 4 = 96 = FULL, START a half of it.
#include <gtest/gtest.h>

#include <thread>

#include "tests/attack/attack_harness.hpp"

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

// An office behind one address among many small sources: 25 sources keep 3 set-ups each open (75
// of FULL 80) and reconnect whatever is ended; then the office opens 10 set-ups, whose room
// requests come 5 s later, as people type. Its max-min share of 80 is 5: at least 5 enter, and
// no source that holds its 3 loses one to the office, which asks for more.
TEST(SetUpLockout, OfficeGetsItsShareAmongManySmallSources) {
    ServerProcess server({"--max-setup", "20:30:80", "--log-interval", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    SetUpFlood flood(server.port(), 25, 3);
    ASSERT_GE(flood.fill(kMaxAttempts), 0);
    const std::string office = "127.0.0.200";
    std::vector<std::unique_ptr<RawTls>> people;
    for (int i = 0; i < 10; ++i) {
        if (auto tls = handshakenFrom(server.port(), office)) {
            people.push_back(std::move(tls));
        }
        ASSERT_GE(flood.fill(kMaxAttempts), 0);
    }
    const auto typed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < typed) {
        ASSERT_GE(flood.fill(kMaxAttempts), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int entered = 0;
    for (std::size_t i = 0; i < people.size(); ++i) {
        std::string room = std::string(127, 'O') + static_cast<char>('a' + i);
        if (people[i]->write(room) && people[i]->read() == "c") {
            ++entered;
        }
    }
    EXPECT_GE(entered, 5) << server.log();
    EXPECT_EQ(flood.ended(), 0);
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
