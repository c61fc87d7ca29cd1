// The server's command line: the defaults, and the range of every numeric flag, so that no value
// wraps, overflows a clock or turns a limit into nonsense.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/options.hpp"

using roomchat::server::Options;
using roomchat::server::parseOptions;
using roomchat::server::SetupCap;
using roomchat::server::usage;

namespace {

// Puts a certificate and a key in front of the flags under test, so that a case lists only what it
// is about.
roomchat::Result<Options> parse(std::vector<std::string> extra) {
    std::vector<std::string> args{"--cert", "c.pem", "--key", "k.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    return parseOptions(args);
}

// Written out as literals, so a changed default fails here until it is changed on purpose in both
// places.
TEST(ServerOptions, DefaultsStayTheSame) {
    auto o = parse({});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->listen, "127.0.0.1:7443");
    // Zero can only be the default: --max-connections itself takes 1 to 1000000 and refuses 0.
    EXPECT_EQ(o->maxConnections, 0u);  // sized from the descriptor limit
    EXPECT_EQ(o->handshakeSeconds, 10u);
    EXPECT_EQ(o->setupSeconds, 600u);
    EXPECT_EQ(o->perSource, 256u);
    EXPECT_EQ(o->perSourceSetup, 64u);
    // The same three numbers as 256:30:1024 on the command line.
    EXPECT_EQ(o->maxSetup.start, 256u);
    EXPECT_EQ(o->maxSetup.rate, 30u);
    EXPECT_EQ(o->maxSetup.full, 1024u);
    EXPECT_EQ(o->rate, 20u);
    EXPECT_EQ(o->rateBytes, 65536u);
    EXPECT_EQ(o->queueBytes, 1048576u);
    EXPECT_EQ(o->logInterval, 10u);
    EXPECT_EQ(o->claimTtlSeconds, 15u);
}

// One numeric flag and the option it sets. The pointer to member lets a single test body read
// whichever field belongs to the flag. zeroIsNoCap marks the flags that take 0 as well, although
// it lies below min.
struct FlagRange {
    const char* flag;
    std::size_t Options::*field;
    std::size_t min;
    std::size_t max;
    bool zeroIsNoCap;
};

class FlagRangeTest : public ::testing::TestWithParam<FlagRange> {};

// Every flag takes each bound and a value between; just outside either bound, numbers that
// overflow 32 or 64 bits, signs, blanks and words are refused with the flag and its range.
TEST_P(FlagRangeTest, TakesItsRangeAndNothingElse) {
    const FlagRange& r = GetParam();
    // Both bounds and the middle: for --rate-bytes that is 1024, 536871424 and 1073741824.
    std::vector<std::size_t> taken{r.min, (r.min + r.max) / 2, r.max};
    // 18446744073709551615 still fits in 64 bits and must fail on the range, while
    // 18446744073709551616 is 2^64 and would wrap to 0 if the overflow went unnoticed. That would
    // matter most for the flags where 0 lifts the cap.
    std::vector<std::string> refused{std::to_string(r.max + 1),
                                     "9999999999",
                                     "18446744074",
                                     "18446744073709551615",
                                     "18446744073709551616",
                                     "99999999999999999999999",
                                     "-1",
                                     "+5",
                                     " 5",
                                     "5 ",
                                     "5s",
                                     "0x10",
                                     "1e3",
                                     "ten",
                                     ""};
    // Zero is tried for every flag, on one side or the other.
    if (r.zeroIsNoCap) {
        taken.push_back(0);
    } else {
        refused.push_back("0");
    }
    // With a minimum of 1 the value below is 0, which is dealt with above. Otherwise it is a case
    // of its own, such as 1023 for --rate-bytes or 1 for --claim-ttl.
    if (r.min > 1) {
        refused.push_back(std::to_string(r.min - 1));
    }
    for (std::size_t n : taken) {
        auto o = parse({r.flag, std::to_string(n)});
        ASSERT_TRUE(o) << r.flag << " " << n << ": " << o.error();
        // Reads the field through the pointer to member, which shows that the flag sets its own
        // option.
        EXPECT_EQ((*o).*r.field, n) << r.flag;
    }
    const std::string range = std::to_string(r.min) + " to " + std::to_string(r.max);
    for (const std::string& value : refused) {
        auto o = parse({r.flag, value});
        ASSERT_FALSE(o) << r.flag << " took \"" << value << "\"";
        // rfind with position 0 looks at the start only, so the message must begin with the flag.
        EXPECT_EQ(o.error().rfind(std::string(r.flag) + " needs ", 0), 0u) << o.error();
        EXPECT_NE(o.error().find(range), std::string::npos) << o.error();
        // Compares two truth values: the message must offer 0 exactly when the flag takes it, so
        // neither a missing nor a needless mention passes.
        EXPECT_EQ(o.error().find(" needs 0 (no ") != std::string::npos, r.zeroIsNoCap) << o.error();
        // The refused text is repeated unchanged at the end; for the empty value the message
        // simply ends after "not ".
        EXPECT_TRUE(o.error().ends_with(", not " + value)) << o.error();
    }
    // usage() shows the same range.
    EXPECT_NE(usage().find(range), std::string::npos) << r.flag;
}

// The ranges are repeated here by hand, so changing one in the parser needs the same change in
// this list.
INSTANTIATE_TEST_SUITE_P(
    Flags, FlagRangeTest,
    ::testing::Values(FlagRange{"--max-connections", &Options::maxConnections, 1, 1000000, false},
                      FlagRange{"--handshake-timeout", &Options::handshakeSeconds, 1, 3600, false},
                      FlagRange{"--setup-timeout", &Options::setupSeconds, 1, 86400, false},
                      FlagRange{"--per-source", &Options::perSource, 1, 1000000, true},
                      FlagRange{"--per-source-setup", &Options::perSourceSetup, 1, 1000000, true},
                      FlagRange{"--rate", &Options::rate, 1, 1000000, true},
                      FlagRange{"--rate-bytes", &Options::rateBytes, 1024, 1073741824, true},
                      FlagRange{"--queue-bytes", &Options::queueBytes, 65536, 1073741824, false},
                      FlagRange{"--log-interval", &Options::logInterval, 1, 86400, false},
                      FlagRange{"--claim-ttl", &Options::claimTtlSeconds, 2, 3600, false}),
    [](const auto& p) {
        // GoogleTest allows only letters, digits and underscores in these names and needs each to
        // be unique. Without its dashes, --max-connections becomes maxconnections.
        std::string name;
        for (char c : std::string(p.param.flag)) {
            if (c != '-') {
                name += c;
            }
        }
        return name;
    });

TEST(ServerOptions, RefusalsReadWell) {
    // The values from the field: a timeout that ended every set-up at once, and one that
    // wrapped to 0.29 s.
    for (const char* value : {"9999999999", "18446744074"}) {
        // Counted in nanoseconds, 18446744074 seconds are 2^64 plus 290448384, and what is left
        // after wrapping in 64 bits is the 0.29 s.
        auto o = parse({"--setup-timeout", value});
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), std::string("--setup-timeout needs 1 to 86400 seconds, not ") + value);
    }
    // 100 lies between the two things the flag takes, 0 and 1024 upwards, so the message has to
    // name both.
    auto bytes = parse({"--rate-bytes", "100"});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              "--rate-bytes needs 0 (no limit) or 1024 to 1073741824 bytes a second, not 100");
}

// A value for --max-setup and, if it is taken, the three numbers it must give. Refused rows leave
// the cap at its default, which is not looked at.
struct SetupCase {
    const char* value;
    bool taken;
    SetupCap cap = {};
};

TEST(ServerOptions, MaxSetupTakesItsRangeAndNothingElse) {
    // A lone 0 means no cap and gives three zeros, but 0 as START in a triple is refused. 10:30:5
    // fails because START exceeds FULL. 18446744073709551617 is 2^64 + 1: wrapped to 1 it would
    // read as the valid 1:1:10, so the row shows that overflow is noticed in each part.
    const SetupCase cases[] = {
        {"0", true, {0, 0, 0}},
        {"1:0:1", true, {1, 0, 1}},
        {"256:30:1024", true, {256, 30, 1024}},
        {"1000000:100:1000000", true, {1000000, 100, 1000000}},
        {"0:30:1024", false},
        {"10:30:5", false},
        {"1:101:10", false},
        {"1:30:1000001", false},
        {"1:30:18446744073709551616", false},
        {"1:18446744073709551617:10", false},
        {"-1:30:10", false},
        {"1:30", false},
        {"1:30:10:5", false},
        {"::", false},
        {"", false},
    };
    for (const SetupCase& c : cases) {
        auto o = parse({"--max-setup", c.value});
        if (!c.taken) {
            ASSERT_FALSE(o) << c.value;
            // One message serves for every refusal, whichever part was wrong, and ends with the
            // value as given.
            EXPECT_EQ(o.error(),
                      "--max-setup needs 0 (no cap) or START:RATE:FULL with 1 <= START <= FULL <= "
                      "1000000 and RATE from 0 to 100, not " +
                          std::string(c.value));
            continue;
        }
        ASSERT_TRUE(o) << c.value << ": " << o.error();
        EXPECT_EQ(o->maxSetup.start, c.cap.start) << c.value;
        EXPECT_EQ(o->maxSetup.rate, c.cap.rate) << c.value;
        EXPECT_EQ(o->maxSetup.full, c.cap.full) << c.value;
    }
}

// One Redis, or sentinels and the primary's name: never both, never one half of the pair, and
// the name is one the sentinels' announcements can carry.
TEST(ServerOptions, RedisOrSentinels) {
    const std::vector<std::string> secret{"--cluster-secret-file", "s"};
    // The flag may be repeated and each use adds an address; an IPv6 one stands in brackets.
    const std::vector<std::string> sentinels{"--redis-sentinel", "127.0.0.1:26379",
                                             "--redis-sentinel", "[::1]:26380"};
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> parts;
        const char* error;  // empty: taken
    };
    // Each refused row breaks one rule, and its message is compared whole. The name of 129
    // characters is one over the limit, and in the last row the second sentinel of the shared list
    // comes again.
    const Case cases[] = {
        {"sentinels", {sentinels, {"--redis-master-name", "chat"}, secret}, ""},
        {"both",
         {{"--redis", "127.0.0.1:6379"}, sentinels, {"--redis-master-name", "chat"}, secret},
         "--redis and --redis-sentinel exclude each other: give one Redis, or the sentinels that "
         "name the primary"},
        {"no name",
         {sentinels, secret},
         "--redis-sentinel needs --redis-master-name, the primary's name on them"},
        {"name alone",
         {{"--redis-master-name", "chat"}, secret},
         "--redis-master-name needs --redis-sentinel"},
        {"name with a blank",
         {sentinels, {"--redis-master-name", "my chat"}, secret},
         "--redis-master-name needs 1 to 128 printable ASCII characters without blanks"},
        {"name too long",
         {sentinels, {"--redis-master-name", std::string(129, 'n')}, secret},
         "--redis-master-name needs 1 to 128 printable ASCII characters without blanks"},
        {"no secret",
         {sentinels, {"--redis-master-name", "chat"}},
         "--cluster-secret-file is required with --redis-sentinel"},
        {"flags alone", {{"--redis-tls"}}, "the cluster options need --redis or --redis-sentinel"},
        {"one sentinel twice",
         {sentinels, {"--redis-sentinel", "[::1]:26380", "--redis-master-name", "chat"}, secret},
         "--redis-sentinel: [::1]:26380 is given twice"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const auto& part : c.parts) {
            args.insert(args.end(), part.begin(), part.end());
        }
        auto o = parse(args);
        // An empty error text marks the row that must be taken.
        if (*c.error != '\0') {
            ASSERT_FALSE(o) << c.name;
            EXPECT_EQ(o.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(o) << c.name << ": " << o.error();
        // Only the first row gets this far, so its values can be written out here. The sentinels
        // keep the order in which they were given.
        EXPECT_EQ(o->redisSentinels, (std::vector<std::string>{"127.0.0.1:26379", "[::1]:26380"}));
        EXPECT_EQ(o->redisMasterName, "chat");
        EXPECT_TRUE(o->clustered());
    }
    std::vector<std::string> many;
    // Running up to and including kMaxSentinels gives one address too many. Each has its own port,
    // so the rule against duplicates cannot refuse them first.
    for (std::size_t i = 0; i <= roomchat::server::kMaxSentinels; ++i) {
        many.insert(many.end(), {"--redis-sentinel", "127.0.0.1:" + std::to_string(26379 + i)});
    }
    auto tooMany = parse(many);
    // No primary's name is given either, so the number of sentinels must be checked before the
    // missing name is reported.
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error(), "--redis-sentinel: at most 16 sentinels");
}

}  // namespace

// Off unless given; an address is checked by the rules of --listen (port 0 picks one).
TEST(ServerOptions, MetricsListenTakesAListenAddress) {
    auto off = parse({});
    ASSERT_TRUE(off);
    EXPECT_EQ(off->metricsListen, "");
    // Port 0 and a host name are taken, and the text is kept as it was given.
    for (const char* taken : {"127.0.0.1:9464", "[::1]:0", "localhost:9464"}) {
        auto o = parse({"--metrics-listen", taken});
        ASSERT_TRUE(o) << taken << ": " << o.error();
        EXPECT_EQ(o->metricsListen, taken);
    }
    // In turn: no port, a port above 65535, an IPv6 address without brackets and a port that is
    // not a number.
    for (const char* refused : {"127.0.0.1", "127.0.0.1:65536", "::1:9464", "127.0.0.1:http"}) {
        auto o = parse({"--metrics-listen", refused});
        ASSERT_FALSE(o) << refused;
        EXPECT_TRUE(o.error().starts_with("--metrics-listen: ")) << o.error();
    }
}
