// Admission at accept: caps per source, the global set-up cap with its early refusals and its
// max-min shares down the tree of networks, penalties for sources whose set-ups time out,
// the waits for PROXY headers, and token buckets for senders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <random>
#include <set>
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
    // The set-up cap is shared down a tree: an IPv4 /24 over its addresses; an IPv6 /32 over
    // its /48s, each over its /64s.
    const std::vector<std::size_t> v4Groups{3};
    const std::vector<std::size_t> v6Groups{4, 6};
    auto prefixes = [](const std::string& source) {
        auto span = groupPrefixes(source);
        return std::vector<std::size_t>(span.begin(), span.end());
    };
    EXPECT_EQ(prefixes(v4("192.0.2.1")), v4Groups);
    EXPECT_EQ(prefixes(v6("::ffff:192.0.2.1")), v4Groups);
    EXPECT_EQ(prefixes(v6("2001:db8:1:2::1")), v6Groups);
    EXPECT_EQ(v4("192.0.2.1").substr(0, 3), v4("192.0.2.200").substr(0, 3));
    EXPECT_NE(v4("192.0.2.1").substr(0, 3), v4("192.0.3.1").substr(0, 3));
    EXPECT_EQ(v6("2001:db8:1:2::1").substr(0, 4), v6("2001:db8:ffff:2::1").substr(0, 4));
    EXPECT_EQ(v6("2001:db8:1:2::1").substr(0, 6), v6("2001:db8:1:ffff::1").substr(0, 6));
    EXPECT_NE(v6("2001:db8:1:2::1").substr(0, 6), v6("2001:db8:2:2::1").substr(0, 6));
}

struct ShareCase {
    const char* name;
    std::vector<std::size_t> others;  // what each other child holds
    std::size_t own;                  // what the asker holds
    double capacity;
    double share;
};

class FairShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(FairShareTest, FillsMaxMin) {
    const ShareCase& c = GetParam();
    Holdings holdings;
    for (std::size_t held : c.others) {
        ++holdings[held];
    }
    if (c.own > 0) {
        ++holdings[c.own];
    }
    EXPECT_NEAR(fairShare(holdings, c.own, c.capacity), c.share, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FairShareTest,
    ::testing::Values(
        ShareCase{"Alone", {}, 0, 80, 80.0},
        // An office among 25 sites holding 3 each: what they leave of 80.
        ShareCase{"OfficeAmongSmallSites", std::vector<std::size_t>(25, 3), 0, 80, 5.0},
        ShareCase{"EveryoneAboveTheLevel", std::vector<std::size_t>(24, 4), 0, 96, 96.0 / 25},
        ShareCase{"OneEachFromMoreSitesThanSlots", std::vector<std::size_t>(8, 1), 0, 8, 8.0 / 9},
        ShareCase{"LightSitesKeepWhatTheyHold", {10, 50}, 0, 80, 35.0},
        ShareCase{"UnsortedInput", {3, 1}, 0, 8, 4.0}, ShareCase{"TwoHeavy", {3, 3}, 0, 8, 8.0 / 3},
        ShareCase{"AllFit", {1, 2, 3}, 0, 80, 74.0},
        // What the asker holds is not another's: it is counted once, as the asker.
        ShareCase{"OwnIsNotAnOther", {3, 3}, 3, 8, 8.0 / 3},
        ShareCase{"OwnAloneAtItsCount", {1, 1}, 2, 8, 6.0}, ShareCase{"OwnAlone", {}, 5, 8, 8.0},
        // Within a parent's share, which need not be whole.
        ShareCase{"WithinAShareOfAParent", {1, 1, 1}, 0, 2.5, 0.625},
        ShareCase{"ASlash24BesideAnOffice", {10}, 0, 80, 70.0}),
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

// The holders by letter: 'A' to 'I' each an address in a /24 of its own (an office, a small
// site); 'a' to 'h' addresses of one /24; '1' to '8' /48s of one IPv6 /32, and 'w' to 'z' /64s of
// one more /48 of that /32; 'P' an IPv6 address in a /32 of its own.
std::string shedSource(char letter) {
    if (letter >= 'A' && letter <= 'I') {
        return v4(("127." + std::to_string(1 + letter - 'A') + ".0.1").c_str());
    }
    if (letter >= 'a' && letter <= 'h') {
        return v4(("198.51.100." + std::to_string(1 + letter - 'a')).c_str());
    }
    if (letter >= '1' && letter <= '8') {
        return v6(("2001:db8:" + std::string(1, letter) + "::1").c_str());
    }
    if (letter >= 'w' && letter <= 'z') {
        return v6(("2001:db8:9:" + std::to_string(1 + letter - 'w') + "::1").c_str());
    }
    return v6("3fff::1");
}

// 4:30:8, at most 4 in set-up per source. Past START a newcomer whose groups are all behind the
// set-up's fill takes a free slot; else the draw decides; where the set-up may not grow, the
// highest of its groups below its share takes the oldest slot of its heaviest sibling, which is
// then above its own.
TEST_P(ShedTest, OnlyAGroupAboveItsShareGivesUpASlot) {
    const ShedCase& c = GetParam();
    Gate gate({.maxConnections = 100, .perSourceSetup = 4, .setup = {4, 30, 8}});
    for (const char* holder = c.holders; *holder != '\0'; ++holder) {
        ASSERT_EQ(gate.verdict(shedSource(*holder), 0.99), Verdict::admit);
    }
    std::size_t before = gate.admission.settingUp();
    auto decision = gate.admit(shedSource(c.newcomer), c.chance);
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.shed, c.shed);
    if (c.shed == 0) {
        return;
    }
    EXPECT_EQ(decision.shedSource, shedSource(c.holders[c.shed - 1]));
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
                 0},
        // The addresses of a /24, or the /48s of a /32, are one network: beside one that holds
        // 5, an office's share is 4, and the network gives up its oldest slot.
        ShedCase{"AddressesOfASlash24AreOneNetwork", "abcdeAAA", 'A', 0.99, Verdict::admit, 1},
        ShedCase{"SlashFortyEightsOfASlash32AreOneNetwork", "12345AAA", 'A', 0.99, Verdict::admit,
                 1},
        ShedCase{"AnIPv6OfficeBesideASlash24", "abcdePPP", 'P', 0.99, Verdict::admit, 1},
        // A network at its share (6 beside the office's 2): a new address of it takes a slot
        // of its own network's, never the office's.
        ShedCase{"ASlash24AtItsShareTakesFromItself", "AAabcdef", 'g', 0.99, Verdict::admit, 3},
        ShedCase{"ASlash32AtItsShareTakesFromItself", "AA123456", '7', 0.99, Verdict::admit, 3},
        // Within the /32, the /48 with 2 is above the share of 1; its oldest /64 gives up.
        ShedCase{"TheHeaviestSlash48OfASlash32GivesUp", "AAAAwx12", '3', 0.99, Verdict::admit, 5},
        // Five of 8 from one /24 at fill 1/4: its share is all 8, and 5 is not behind 2, so a
        // new address of it meets the draw; nobody in it is above the address's share of 3.
        ShedCase{"ANetworkAheadOfTheFillMeetsTheDraw", "abcde", 'f', 0.0, Verdict::setupFull, 0},
        ShedCase{"AnOfficeBesideItIsBehind", "abcde", 'A', 0.0, Verdict::admit, 0},
        // Its /24 is below its share of 7 but nobody else is above it: within the /24, the
        // address with 4 is above the newcomer's share of 3.
        ShedCase{"WithinANetworkTheHeaviestGivesUp", "aaaabB", 'c', 0.0, Verdict::admit, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The /64s of one /48 share its share: eight of them cannot hold the whole set-up against one
// IPv4 address, which gets what a second network gets, 4 of 8; within the /48 the heaviest /64
// gives up first, and among equals the oldest.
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

// Churn from sources of every shape, against a plain model of the connections: the counts
// agree, the set-up never grows past FULL, only a connection in set-up is shed, and (under the
// sanitizers) nothing in the index outlives the group or source it names.
TEST(Admission, ChurnKeepsTheCounts) {
    Gate gate({.maxConnections = 400, .perSourceSetup = 6, .setup = {16, 30, 48}});
    std::vector<std::string> sources;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        sources.push_back(v4(("198.51.100." + n).c_str()));
        sources.push_back(v4(("203.0." + std::to_string(113 + i) + ".1").c_str()));
        sources.push_back(v6(("2001:db8:" + std::to_string(i % 3) + ":" + n + "::1").c_str()));
        sources.push_back(v6(("3fff:" + n + "::1").c_str()));
    }
    std::mt19937 random(7);
    auto pick = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
    };
    std::set<std::uint64_t> settingUp;
    std::vector<std::uint64_t> open;
    for (int step = 0; step < 20000; ++step) {
        const std::size_t what = pick(4);
        if (what < 2 || open.empty()) {
            const std::uint64_t id = gate.next;
            const double chance = std::uniform_real_distribution<double>(0, 1)(random);
            auto decision = gate.admit(sources[pick(sources.size())], chance);
            if (decision.verdict != Verdict::admit) {
                continue;
            }
            if (decision.shed != 0) {
                ASSERT_EQ(settingUp.erase(decision.shed), 1u);
                gate.close(decision.shed);
                std::erase(open, decision.shed);
            }
            settingUp.insert(id);
            open.push_back(id);
        } else {
            const std::size_t at = pick(open.size());
            const std::uint64_t id = open[at];
            if (what == 2) {
                gate.admission.setUpDone(gate.sourceOf.at(id), id);
                settingUp.erase(id);
            } else {
                gate.close(id);
                settingUp.erase(id);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        ASSERT_EQ(gate.admission.settingUp(), settingUp.size());
        ASSERT_LE(gate.admission.settingUp(), 48u);
        ASSERT_EQ(gate.admission.connections(), open.size());
    }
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
