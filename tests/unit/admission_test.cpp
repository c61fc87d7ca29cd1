// Admission at accept: caps per source, the global set-up cap with its early refusals, and
// token buckets for senders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "admission.hpp"
#include "token_bucket.hpp"

using namespace roomchat::server;

namespace {

std::string v4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return sourceKey(reinterpret_cast<sockaddr*>(&a));
}

std::string v6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return sourceKey(reinterpret_cast<sockaddr*>(&a));
}

TEST(SourceKey, GroupsAddresses) {
    EXPECT_EQ(v4("192.0.2.1"), v6("::ffff:192.0.2.1"));
    EXPECT_NE(v4("192.0.2.1"), v4("192.0.2.2"));
    EXPECT_EQ(v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff::9"));  // one /64
    EXPECT_NE(v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"));
}

TEST(Admission, CapsPerSource) {
    Admission admission({.maxConnections = 10, .perSource = 3, .perSourceSetup = 2});
    const std::string a = v4("192.0.2.1");
    const std::string b = v4("192.0.2.2");
    EXPECT_EQ(admission.admit(a, 0.5), Verdict::admit);
    EXPECT_EQ(admission.admit(a, 0.5), Verdict::admit);
    EXPECT_EQ(admission.admit(a, 0.5), Verdict::sourceSetupFull);
    admission.setUpDone(a);
    EXPECT_EQ(admission.admit(a, 0.5), Verdict::admit);
    EXPECT_EQ(admission.admit(a, 0.5), Verdict::sourceFull);
    EXPECT_EQ(admission.admit(b, 0.5), Verdict::admit);
    admission.closed(a, true);
    EXPECT_EQ(admission.connections(), 3u);
    EXPECT_EQ(admission.settingUp(), 2u);
    EXPECT_EQ(admission.admit(a, 0.5), Verdict::admit);
}

TEST(Admission, TotalCap) {
    Admission admission({.maxConnections = 2});
    EXPECT_EQ(admission.admit(v4("192.0.2.1"), 0.5), Verdict::admit);
    EXPECT_EQ(admission.admit(v4("192.0.2.2"), 0.5), Verdict::admit);
    EXPECT_EQ(admission.admit(v4("192.0.2.3"), 0.5), Verdict::full);
}

struct EarlyCase {
    const char* name;
    int inSetUp;    // connections already in set-up
    double chance;  // the draw
    bool refused;
};

class EarlyRefusalTest : public ::testing::TestWithParam<EarlyCase> {};

// 10:30:20: from 10 in set-up 30 % are refused, rising to all at 20.
TEST_P(EarlyRefusalTest, FollowsTheLine) {
    const EarlyCase& c = GetParam();
    Admission admission({.maxConnections = 100, .setup = {10, 30, 20}});
    for (int i = 0; i < c.inSetUp; ++i) {
        ASSERT_EQ(admission.admit(v4("192.0.2.1"), 0.99), Verdict::admit);
    }
    EXPECT_EQ(admission.admit(v4("198.51.100.1"), c.chance),
              c.refused ? Verdict::setupFull : Verdict::admit);
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyRefusalTest,
                         ::testing::Values(EarlyCase{"BelowStart", 9, 0.0, false},
                                           EarlyCase{"AtStartLucky", 10, 0.31, false},
                                           EarlyCase{"AtStartUnlucky", 10, 0.29, true},
                                           EarlyCase{"HalfwayLucky", 15, 0.66, false},
                                           EarlyCase{"HalfwayUnlucky", 15, 0.64, true},
                                           EarlyCase{"Full", 20, 0.999, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TokenBucket, BurstThenDebt) {
    auto t0 = TokenBucket::Clock::now();
    TokenBucket bucket(10, 20, t0);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(bucket.take(1, t0), TokenBucket::Clock::duration::zero());
    }
    EXPECT_EQ(bucket.take(1, t0), std::chrono::milliseconds(100));
    // A second later ten tokens are back: the debt of one is paid, nine remain.
    auto t1 = t0 + std::chrono::seconds(1);
    EXPECT_EQ(bucket.take(9, t1), TokenBucket::Clock::duration::zero());
    EXPECT_GT(bucket.take(1, t1), TokenBucket::Clock::duration::zero());
    TokenBucket off(0, 0, t0);
    EXPECT_EQ(off.take(1e9, t0), TokenBucket::Clock::duration::zero());
}

}  // namespace
