// Admission at accept: caps per source, the global set-up cap with its early refusals and its
// max-min shares, penalties for sources whose set-ups time out,
// the waits for PROXY headers, and token buckets for senders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <vector>

#include "server/admission.hpp"
#include "server/token_bucket.hpp"

using namespace roomchat::server;
using std::chrono::seconds;

namespace {

const auto kT0 = Admission::Clock::time_point() + std::chrono::hours(1);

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
    EXPECT_EQ(sourceText(v4("192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(sourceText(v6("2001:db8:1:2::1")), "2001:db8:1:2::/64");
    // The set-up cap is shared by site: an IPv4 address, or an IPv6 /48.
    EXPECT_EQ(siteKey(v4("192.0.2.1")), v4("192.0.2.1"));
    EXPECT_EQ(siteKey(v6("2001:db8:1:2::1")), siteKey(v6("2001:db8:1:ffff::1")));
    EXPECT_NE(siteKey(v6("2001:db8:1:2::1")), siteKey(v6("2001:db8:2:2::1")));
    EXPECT_EQ(sourceText(siteKey(v6("2001:db8:1:2::1"))), "2001:db8:1::/48");
}

struct ShareCase {
    const char* name;
    std::vector<std::size_t> others;  // what each other site holds
    std::size_t capacity;
    double share;
};

class FairShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(FairShareTest, FillsMaxMin) {
    const ShareCase& c = GetParam();
    EXPECT_NEAR(fairShare(c.others, c.capacity), c.share, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FairShareTest,
    ::testing::Values(
        ShareCase{"Alone", {}, 80, 80.0},
        // An office among 25 sites holding 3 each: what they leave of 80.
        ShareCase{"OfficeAmongSmallSites", std::vector<std::size_t>(25, 3), 80, 5.0},
        ShareCase{"EveryoneAboveTheLevel", std::vector<std::size_t>(24, 4), 96, 96.0 / 25},
        ShareCase{"OneEachFromMoreSitesThanSlots", std::vector<std::size_t>(8, 1), 8, 8.0 / 9},
        ShareCase{"LightSitesKeepWhatTheyHold", {10, 50}, 80, 35.0},
        ShareCase{"UnsortedInput", {3, 1}, 8, 4.0}, ShareCase{"TwoHeavy", {3, 3}, 8, 8.0 / 3},
        ShareCase{"AllFit", {1, 2, 3}, 80, 74.0}),
    [](const auto& p) { return std::string(p.param.name); });

// Numbers connections in the order they come, as the server does.
class Gate {
  public:
    explicit Gate(Admission::Caps caps) : admission(caps) {}
    Admission::Decision admit(const std::string& source, double chance = 0.5,
                              Admission::Clock::time_point now = kT0) {
        auto decision = admission.admit(source, next, chance, now);
        if (decision.verdict == Verdict::admit) {
            sourceOf[next] = source;
        }
        ++next;
        return decision;
    }
    Verdict verdict(const std::string& source, double chance = 0.5) {
        return admit(source, chance).verdict;
    }
    void close(std::uint64_t id) { admission.closed(sourceOf.at(id), id); }

    Admission admission;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::string> sourceOf;
};

TEST(Admission, CapsPerSource) {
    Gate gate({.maxConnections = 10, .perSource = 3, .perSourceSetup = 2});
    const std::string a = v4("192.0.2.1");
    const std::string b = v4("192.0.2.2");
    EXPECT_EQ(gate.verdict(a), Verdict::admit);  // 1
    EXPECT_EQ(gate.verdict(a), Verdict::admit);  // 2
    EXPECT_EQ(gate.verdict(a), Verdict::sourceSetupFull);
    gate.admission.setUpDone(a, 1);
    EXPECT_EQ(gate.verdict(a), Verdict::admit);  // 5
    EXPECT_EQ(gate.verdict(a), Verdict::sourceFull);
    EXPECT_EQ(gate.verdict(b), Verdict::admit);  // 7
    gate.close(2);
    EXPECT_EQ(gate.admission.connections(), 3u);
    EXPECT_EQ(gate.admission.settingUp(), 2u);
    EXPECT_EQ(gate.verdict(a), Verdict::admit);
}

TEST(Admission, TotalCap) {
    Gate gate({.maxConnections = 2});
    EXPECT_EQ(gate.verdict(v4("192.0.2.1")), Verdict::admit);
    EXPECT_EQ(gate.verdict(v4("192.0.2.2")), Verdict::admit);
    EXPECT_EQ(gate.verdict(v4("192.0.2.3")), Verdict::full);
}

struct EarlyCase {
    const char* name;
    int inSetUp;    // connections already in set-up, from one source
    double chance;  // the draw
    bool refused;
};

class EarlyRefusalTest : public ::testing::TestWithParam<EarlyCase> {};

// 10:30:20: from 10 in set-up 30 % are refused, rising to all at 20. The newcomer comes from
// the same source, so it is never lighter than the heaviest.
TEST_P(EarlyRefusalTest, FollowsTheLine) {
    const EarlyCase& c = GetParam();
    Gate gate({.maxConnections = 100, .setup = {10, 30, 20}});
    for (int i = 0; i < c.inSetUp; ++i) {
        ASSERT_EQ(gate.verdict(v4("192.0.2.1"), 0.99), Verdict::admit);
    }
    EXPECT_EQ(gate.verdict(v4("192.0.2.1"), c.chance),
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

struct ShedCase {
    const char* name;
    const char* holders;  // one letter per connection in set-up, oldest first: its source
    char newcomer;
    double chance;
    Verdict verdict;
    std::uint64_t shed;  // the connection that gives up its slot, 0 for none
};

class ShedTest : public ::testing::TestWithParam<ShedCase> {};

// 4:30:8, at most 4 in set-up per source. Past START a site behind the set-up's fill takes a free
// slot; else the draw decides; where the set-up may not grow, a site below its share takes the
// oldest slot of the heaviest site, which is then above its own.
TEST_P(ShedTest, OnlyASiteAboveItsShareGivesUpASlot) {
    const ShedCase& c = GetParam();
    Gate gate({.maxConnections = 100, .perSourceSetup = 4, .setup = {4, 30, 8}});
    auto source = [](char letter) { return v4(("192.0.2." + std::to_string(letter)).c_str()); };
    for (const char* holder = c.holders; *holder != '\0'; ++holder) {
        ASSERT_EQ(gate.verdict(source(*holder), 0.99), Verdict::admit);
    }
    std::size_t before = gate.admission.settingUp();
    auto decision = gate.admit(source(c.newcomer), c.chance);
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.shed, c.shed);
    if (c.shed == 0) {
        return;
    }
    EXPECT_EQ(decision.shedSource, source(c.holders[c.shed - 1]));
    // The slot is given at once; the shed connection is still open until it is closed.
    EXPECT_EQ(gate.admission.settingUp(), before);
    EXPECT_EQ(gate.admission.connections(), before + 1);
    gate.close(decision.shed);
    EXPECT_EQ(gate.admission.settingUp(), before);
    EXPECT_EQ(gate.admission.connections(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShedTest,
    ::testing::Values(
        ShedCase{"BelowStartNobodyGoes", "AAB", 'C', 0.0, Verdict::admit, 0},
        ShedCase{"LuckyDrawNobodyGoes", "AAAB", 'C', 0.99, Verdict::admit, 0},
        // At START the fill is 0: everyone meets the draw, and A (3) is within its share.
        ShedCase{"UnluckyDrawNobodyAboveItsShare", "BAAA", 'C', 0.0, Verdict::setupFull, 0},
        // Half filled, C's share is 8/3: holding none, it is behind, and takes a free slot.
        ShedCase{"BehindTheFillTakesAFreeSlot", "BAABAB", 'C', 0.0, Verdict::admit, 0},
        ShedCase{"FullHeaviestGoes", "AAAABBBB", 'C', 0.99, Verdict::admit, 1},
        ShedCase{"AmongEqualsTheOldestGoes", "BAABABAB", 'C', 0.99, Verdict::admit, 1},
        ShedCase{"LighterButNotEmpty", "AAAABBBC", 'C', 0.99, Verdict::admit, 1},
        ShedCase{"BelowItsShareAtFull", "AAABBBCC", 'C', 0.99, Verdict::admit, 1},
        // A holds 3, its share of 8 beside B's 3 and C's 2: it takes nobody's slot.
        ShedCase{"AtItsShareIsRefusedAtFull", "AAABBBCC", 'A', 0.99, Verdict::setupFull, 0},
        ShedCase{"AsHeavyAsTheHeaviestIsRefused", "AAABBBC", 'B', 0.0, Verdict::setupFull, 0},
        ShedCase{"TheHeaviestItselfIsRefused", "AAAABBBC", 'A', 0.0, Verdict::sourceSetupFull, 0},
        // One slot each from as many sources as the cap has: each holds more than its share of
        // 8/9, so a newcomer takes the oldest slot, but one more from them is refused.
        ShedCase{"ManySourcesTheOldestGoes", "ABCDEFGH", 'I', 0.99, Verdict::admit, 1},
        ShedCase{"ManySourcesOneMoreFromThemIsRefused", "ABCDEFGH", 'A', 0.99, Verdict::setupFull,
                 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The /64s of one /48 share one site's share: eight of them cannot hold the whole set-up
// against one IPv4 address, which gets what a second site gets, 4 of 8; within the /48 the
// heaviest /64 gives up first, and among equals the oldest.
TEST(Admission, ASlash48IsOneSite) {
    Gate gate({.maxConnections = 100, .setup = {4, 30, 8}});
    const std::string heavy = v6("2001:db8:1:100::1");
    ASSERT_EQ(gate.verdict(heavy, 0.99), Verdict::admit);  // 1
    ASSERT_EQ(gate.verdict(heavy, 0.99), Verdict::admit);  // 2
    for (int i = 0; i < 6; ++i) {                          // 3 to 8
        std::string address = "2001:db8:1:" + std::to_string(i) + "::1";
        ASSERT_EQ(gate.verdict(v6(address.c_str()), 0.99), Verdict::admit);
    }
    const std::string office = v4("192.0.2.1");
    std::vector<std::uint64_t> shed;
    for (int i = 0; i < 4; ++i) {
        auto decision = gate.admit(office, 0.99);
        ASSERT_EQ(decision.verdict, Verdict::admit);
        shed.push_back(decision.shed);
        gate.close(decision.shed);
    }
    EXPECT_EQ(shed, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(gate.verdict(office, 0.99), Verdict::setupFull);
    EXPECT_EQ(gate.admission.settingUp(), 8u);
}

// A set-up that completes is a member, never shed.
TEST(Admission, MembersAreNeverShed) {
    Gate gate({.maxConnections = 100, .setup = {2, 100, 2}});
    const std::string a = v4("192.0.2.1");
    ASSERT_EQ(gate.verdict(a), Verdict::admit);  // 1
    ASSERT_EQ(gate.verdict(a), Verdict::admit);  // 2
    ASSERT_EQ(gate.verdict(a), Verdict::setupFull);
    gate.admission.setUpDone(a, 1);
    ASSERT_EQ(gate.verdict(a), Verdict::admit);  // 4
    auto decision = gate.admit(v4("192.0.2.2"));
    EXPECT_EQ(decision.verdict, Verdict::admit);
    EXPECT_EQ(decision.shed, 2u);
    gate.close(2);
    decision = gate.admit(v4("192.0.2.3"));
    EXPECT_EQ(decision.shed, 4u);
}

// One step of a source's life, at a time in seconds from the start.
struct PenaltyStep {
    int at;
    enum Kind { timeout, probe, done, member } kind;
    int expected;  // timeout: the penalty started, in seconds; probe: 1 when refused
};

struct PenaltyCase {
    const char* name;
    std::vector<PenaltyStep> steps;
};

class PenaltyTest : public ::testing::TestWithParam<PenaltyCase> {};

TEST_P(PenaltyTest, Steps) {
    Gate gate({.maxConnections = 100});
    const std::string a = v4("192.0.2.1");
    for (const PenaltyStep& step : GetParam().steps) {
        auto now = kT0 + seconds(step.at);
        SCOPED_TRACE("at " + std::to_string(step.at));
        switch (step.kind) {
            case PenaltyStep::timeout:
                EXPECT_EQ(gate.admission.setUpTimedOut(a, now), seconds(step.expected));
                break;
            case PenaltyStep::probe: {
                auto decision = gate.admit(a, 0.5, now);
                EXPECT_EQ(decision.verdict, step.expected ? Verdict::penalized : Verdict::admit);
                if (decision.verdict == Verdict::admit) {
                    gate.close(gate.next - 1);
                }
                // Another source is never held back by it.
                ASSERT_EQ(gate.admit(v4("198.51.100.1"), 0.5, now).verdict, Verdict::admit);
                gate.close(gate.next - 1);
                break;
            }
            case PenaltyStep::done:
            case PenaltyStep::member:
                ASSERT_EQ(gate.admit(a, 0.5, now).verdict, Verdict::admit);
                gate.admission.setUpDone(a, gate.next - 1);
                if (step.kind == PenaltyStep::done) {
                    gate.close(gate.next - 1);
                }
                break;
        }
    }
}

using S = PenaltyStep;
INSTANTIATE_TEST_SUITE_P(Cases, PenaltyTest,
                         ::testing::Values(PenaltyCase{"ThirdTimeoutStartsFiveSeconds",
                                                       {{0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::probe, 0},
                                                        {1, S::timeout, 5},
                                                        {1, S::probe, 1},
                                                        {5, S::probe, 1},
                                                        {6, S::probe, 0}}},
                                           PenaltyCase{"ABurstIsOneOffence",
                                                       {{0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::timeout, 5},
                                                        {0, S::timeout, 0},
                                                        {3, S::timeout, 0},
                                                        {6, S::probe, 0}}},
                                           PenaltyCase{"OpenAsLongAsRefusedThenDoubled",
                                                       {{0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::timeout, 5},
                                                        {9, S::timeout, 0},
                                                        {10, S::timeout, 10},
                                                        {30, S::timeout, 20},
                                                        {70, S::timeout, 40},
                                                        {150, S::timeout, 60},
                                                        {270, S::timeout, 60},
                                                        {329, S::probe, 1},
                                                        {330, S::probe, 0}}},
                                           PenaltyCase{"ForgivenAfterTenQuietMinutes",
                                                       {{0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::timeout, 5},
                                                        {600, S::timeout, 0},
                                                        {601, S::timeout, 0},
                                                        {602, S::timeout, 5}}},
                                           PenaltyCase{"ACompletedSetUpClears",
                                                       {{0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::timeout, 5},
                                                        {6, S::done, 0},
                                                        {7, S::timeout, 0},
                                                        {7, S::timeout, 0},
                                                        {7, S::timeout, 5}}},
                                           PenaltyCase{"NoStrikeWhileAMemberChats",
                                                       {{0, S::member, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::timeout, 0},
                                                        {0, S::probe, 0}}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Admission, PenaltyRecordsAreBounded) {
    Gate gate({.maxConnections = 100,
               .penalties = {.strikes = 1, .forgiveAfter = seconds(10), .maxSources = 2}});
    const std::string a = v4("192.0.2.1");
    const std::string b = v4("192.0.2.2");
    const std::string c = v4("192.0.2.3");
    EXPECT_EQ(gate.admission.setUpTimedOut(a, kT0), seconds(5));
    EXPECT_EQ(gate.admission.setUpTimedOut(b, kT0 + seconds(8)), seconds(5));
    // Full: a new source is not recorded until an old record is forgiven.
    EXPECT_EQ(gate.admission.setUpTimedOut(c, kT0 + seconds(9)), seconds(0));
    EXPECT_EQ(gate.admission.setUpTimedOut(c, kT0 + seconds(10)), seconds(5));
    EXPECT_EQ(gate.admit(b, 0.5, kT0 + seconds(10)).verdict, Verdict::penalized);
}

// maxConnections 8: at most 2 wait for a PROXY header, and the waits count as connections.
TEST(Admission, HeaderWaitsCountAndHaveTheirOwnCap) {
    Gate gate({.maxConnections = 8});
    auto wait = [&](std::uint64_t id) { return gate.admission.awaitHeader(id); };
    EXPECT_EQ(wait(101).shed, 0u);
    EXPECT_EQ(wait(102).shed, 0u);
    // The newest takes the oldest one's place.
    auto third = wait(103);
    EXPECT_EQ(third.verdict, Verdict::admit);
    EXPECT_EQ(third.shed, 101u);
    gate.admission.headerDone(101);  // its end, reported late, changes nothing
    EXPECT_EQ(gate.admission.awaitingHeader(), 2u);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(gate.verdict(v4("192.0.2.1")), Verdict::admit);
    }
    EXPECT_EQ(gate.verdict(v4("192.0.2.2")), Verdict::full);
    EXPECT_EQ(wait(104).shed, 102u);
    // A header that came: the connection moves from its wait to the counts.
    gate.admission.headerDone(103);
    EXPECT_EQ(gate.verdict(v4("192.0.2.2")), Verdict::admit);
    gate.admission.headerDone(104);
    EXPECT_EQ(gate.verdict(v4("192.0.2.2")), Verdict::admit);
    EXPECT_EQ(wait(105).verdict, Verdict::full);
    EXPECT_EQ(gate.admission.awaitingHeader(), 0u);
}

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
