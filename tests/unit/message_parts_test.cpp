// Where a message is cut for records smaller than it, and where its sender's name ends.
#include <gtest/gtest.h>

#include <string>

#include "server/message_parts.hpp"

using namespace roomchat::server;

namespace {

struct CutCase {
    const char* name;
    std::string text;
    std::size_t room;
    std::size_t cut;
};

class Utf8CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(Utf8CutTest, EndsWhereASequenceStarts) {
    EXPECT_EQ(utf8Cut(GetParam().text, GetParam().room), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8CutTest,
    ::testing::Values(CutCase{"FitsWhole", "hello", 5, 5}, CutCase{"Shorter", "hi", 80, 2},
                      CutCase{"AsciiAtRoom", "abcdef", 4, 4},
                      CutCase{"BeforeATwoByteSequence", "ab\xC3\xA9", 3, 2},
                      CutCase{"AfterATwoByteSequence", "ab\xC3\xA9z", 4, 4},
                      CutCase{"InsideAThreeByteSequence", "a\xE2\x82\xAC", 3, 1},
                      CutCase{"InsideAFourByteSequence", "a\xF0\x9F\x98\x80", 4, 1},
                      CutCase{"RightAfterTheLeadByte", "a\xF0\x9F\x98\x80", 2, 1},
                      // Four continuation bytes in a row: no sequence starts near the room.
                      CutCase{"NoStartWithinThreeBytes", "a\x80\x80\x80\x80\x80", 5, 5},
                      CutCase{"OnlyContinuationBytes", "\x80\x80\x80", 2, 2}),
    [](const auto& p) { return std::string(p.param.name); });

struct PrefixCase {
    const char* name;
    std::string line;
    std::size_t prefix;
};

class SenderPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(SenderPrefixTest, EndsAfterTheNamesColonAndBlank) {
    EXPECT_EQ(senderPrefix(GetParam().line), GetParam().prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderPrefixTest,
    ::testing::Values(PrefixCase{"Message", "alice: hello there", 7},
                      PrefixCase{"ColonsInTheText", "bob: a: b", 5},
                      PrefixCase{"ColonInTheName", "a:b:: x", 6},
                      PrefixCase{"EmptyText", "alice: ", 7},
                      PrefixCase{"JoinedNotice", "* alice joined", 0},
                      PrefixCase{"NoticeOfANameEndingInAColon", "* a: left", 0},
                      PrefixCase{"NoBlank", "alice:", 0}, PrefixCase{"LeadingBlank", " x", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// Cut again and again at every room size from 4 bytes up, a text of 1- to 4-byte sequences
// comes back whole, every part starts a sequence and none is shorter than it must be.
TEST(Utf8Cut, PartsPutTogetherGiveTheText) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    }
    for (std::size_t room = 4; room <= 40; ++room) {
        std::string whole;
        std::string_view rest = text;
        while (!rest.empty()) {
            std::size_t take = utf8Cut(rest, room);
            ASSERT_GT(take, 0U);
            ASSERT_LE(take, room);
            ASSERT_TRUE(take == rest.size() || take + 3 >= room) << room;
            whole.append(rest.substr(0, take));
            rest.remove_prefix(take);
            ASSERT_TRUE(rest.empty() || (static_cast<unsigned char>(rest[0]) & 0xC0) != 0x80)
                << "room " << room;
        }
        EXPECT_EQ(whole, text) << room;
    }
}

}  // namespace
