// Set-up lockout: many sources each hold every set-up slot they may, never send a room request,
// and reconnect whatever is ended. With the defaults that was 16 sources x 64 (--per-source-setup)
// = 1024, the --max-setup FULL, and a newcomer got in one time in 40. Here the same shape, scaled
// down: 24 sources x 4 = 96 = FULL, START a half of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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

// A connection from `address`: from that loopback address itself, or, for an IPv6 address,
// from 127.0.0.1 as a trusted proxy with a PROXY header that names it (loopback has no /48s).
std::unique_ptr<RawTls> handshakenAs(int port, const std::string& address) {
    if (address.find(':') == std::string::npos) {
        return handshakenFrom(port, address);
    }
    auto tls = std::make_unique<RawTls>(port, "127.0.0.1");
    tls->sendPlain("PROXY TCP6 " + address + " ::1 40000 7443\r\n");
    return tls->handshake() ? std::move(tls) : nullptr;
}

struct OfficeCase {
    const char* name;
    int sources;
    std::size_t each;
    std::string (*flooder)(int n);  // the address of the flood's n-th source
    const char* office;
    bool floodKeepsAll;  // the office asks for more than its share: it takes nobody's slot
};

class OfficeShareTest : public ::testing::TestWithParam<OfficeCase> {};

// An office behind one address beside a flood that holds the set-up (FULL 80) and reconnects
// whatever is ended: the office opens 10 set-ups, the flood trying 20 times after each, and
// sends its room requests once the flood has tried 200 times more, as it goes on while people
// type. The office's max-min share is 5 beside 25 networks holding 3 each, and 40 beside one /24
// or one /32 that asks for all: at least 5 enter. Before the networks, the flood's 100
// addresses or /48s were 100 sites with a share of 80/101 each, and each took one of the
// office's set-ups away until it held none.
TEST_P(OfficeShareTest, OfficeKeepsHalfItsSetUps) {
    const OfficeCase& c = GetParam();
    ServerProcess server(
        {"--max-setup", "20:30:80", "--trusted-proxy", "127.0.0.1/32", "--log-interval", "1"});
    ASSERT_GT(server.port(), 0) << server.log();
    SetUpFlood flood(server.port(), c.sources, c.each,
                     [&](int port, int n) { return handshakenAs(port, c.flooder(n)); });
    const std::size_t asked = static_cast<std::size_t>(c.sources) * c.each;
    ASSERT_GE(flood.fill(kMaxAttempts, std::min<std::size_t>(asked, 80)), 0);
    std::vector<std::unique_ptr<RawTls>> people;
    for (int i = 0; i < 10; ++i) {
        if (auto tls = handshakenAs(server.port(), c.office)) {
            people.push_back(std::move(tls));
        }
        flood.press(20);
    }
    flood.press(200);
    int entered = 0;
    for (std::size_t i = 0; i < people.size(); ++i) {
        std::string room = std::string(127, 'O') + static_cast<char>('a' + i);
        if (people[i]->write(room) && people[i]->read() == "c") {
            ++entered;
        }
    }
    RecordProperty("entered", entered);
    EXPECT_GE(entered, 5) << server.log();
    if (c.floodKeepsAll) {
        EXPECT_EQ(flood.ended(), 0);
    }
    EXPECT_EQ(server.stop().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfficeShareTest,
    ::testing::Values(OfficeCase{"AmongTwentyFiveNetworks", 25, 3,
                                 [](int n) { return "127.1." + std::to_string(n) + ".1"; },
                                 "127.2.0.1", true},
                      OfficeCase{"BesideAHundredAddressesOfOneSlash24", 100, 1,
                                 [](int n) { return "127.1.0." + std::to_string(1 + n); },
                                 "127.2.0.1", false},
                      // Documentation prefixes both: 2001:db8::/32 and a /32 of 3fff::/20.
                      OfficeCase{"BesideAHundredSlash48sOfOneSlash32", 100, 1,
                                 [](int n) { return "2001:db8:" + std::to_string(n) + "::1"; },
                                 "3fff::7", false}),
    [](const auto& p) { return std::string(p.param.name); });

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
