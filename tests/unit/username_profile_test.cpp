// The username profile: which names are admitted, in what form, and which count as one name.
#include <gtest/gtest.h>

#include "server_log.hpp"
#include "username_profile.hpp"

using roomchat::server::admitUsername;
using roomchat::server::canonicalUsernameKey;

namespace {

struct NameCase {
    const char* name;
    std::string input;
    std::string shown;  // "" when refused
    std::string refusal = {};
};

class UsernameProfileTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(UsernameProfileTest, Admits) {
    const NameCase& c = GetParam();
    auto admitted = admitUsername(c.input);
    if (c.shown.empty()) {
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error(), c.refusal);
    } else {
        ASSERT_TRUE(admitted) << admitted.error();
        EXPECT_EQ(admitted->shown, c.shown);
        EXPECT_EQ(admitted->key, canonicalUsernameKey(c.shown));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsernameProfileTest,
    ::testing::Values(
        NameCase{"Plain", "alice", "alice"}, NameCase{"CaseKeptWhenShown", "Alice", "Alice"},
        NameCase{"StoredInNfc", "e\xCC\x81", "\xC3\xA9"},
        NameCase{"SixtyFourBytes", std::string(64, 'a'), std::string(64, 'a')},
        NameCase{"SixtyFiveBytes", std::string(65, 'a'), "", "longer than 64 bytes"},
        NameCase{"ThreeHundredBytes", std::string(300, 'a'), "", "longer than 64 bytes"},
        NameCase{"Empty", "", "", "empty"}, NameCase{"Blank", "a b", "", "holds white space"},
        NameCase{"NoBreakSpace",
                 "a\xC2\xA0"
                 "b",
                 "", "holds white space"},
        NameCase{"Tab", "a\tb", "", "holds a control character"},
        NameCase{"C1Control",
                 "a\xC2\x9B"
                 "b",
                 "", "holds a control character"},
        NameCase{"ZeroWidthSpace", "alice\xE2\x80\x8B", "", "holds a format character"},
        NameCase{"RightToLeftOverride",
                 "\xE2\x80\xAE"
                 "ecila",
                 "", "holds a format character"},
        NameCase{"RightToLeftMark", "a\xE2\x80\x8F", "", "holds a format character"},
        NameCase{"PrivateUse", "\xEE\x80\x80", "", "holds a private-use character"},
        NameCase{"LoneC1Byte", "\x9B", "", "not valid UTF-8"},
        NameCase{"Overlong", "\xC0\xAF", "", "not valid UTF-8"},
        NameCase{"Surrogate", "\xED\xA0\x80", "", "not valid UTF-8"},
        NameCase{"CutShort", "al\xE2\x80", "", "not valid UTF-8"}),
    [](const auto& p) { return std::string(p.param.name); });

struct SameCase {
    const char* name;
    std::string a;
    std::string b;
    bool same;
};

class UsernameKeyTest : public ::testing::TestWithParam<SameCase> {};

TEST_P(UsernameKeyTest, DecidesSameness) {
    const SameCase& c = GetParam();
    std::string a = canonicalUsernameKey(c.a);
    std::string b = canonicalUsernameKey(c.b);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a == b, c.same) << a << " / " << b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsernameKeyTest,
    ::testing::Values(SameCase{"Case", "alice", "Alice", true},
                      SameCase{"AllCaps", "alice", "ALICE", true},
                      SameCase{"CyrillicA", "alice", "\xD0\xB0lice", true},
                      SameCase{"Fullwidth", "alice",
                               "\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x89\xEF\xBD\x83\xEF\xBD\x85",
                               true},
                      SameCase{"OneAndEll", "paypal", "paypa1", true},
                      SameCase{"Decomposed", "\xC3\xA9mile", "e\xCC\x81mile", true},
                      SameCase{"GermanSharpS", "strasse",
                               "stra\xC3\x9F"
                               "e",
                               true},
                      SameCase{"Different", "alice", "bob", false},
                      SameCase{"AccentCounts", "emile", "\xC3\xA9mile", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LogEscape, NamesCannotForgeLines) {
    using roomchat::server::escapeForLog;
    EXPECT_EQ(escapeForLog("bob"), "\"bob\"");
    EXPECT_EQ(escapeForLog("a\nb\"\\"), "\"a\\x0ab\\x22\\x5c\"");
    EXPECT_EQ(escapeForLog("\xC3\xA9"), "\"\\xc3\\xa9\"");
}

}  // namespace
