/*
 * Checks how the short room and username replies are read, by passing strings through the buffer
 * helpers into the classifiers, and then does the same with what the encoders produce. A room
 * reply is judged by its first byte after any leading zero bytes, and a joined reply goes on to
 * parse a user count. A bad count does not change the kind: the reply stays joined, with an error
 * text in place of the number. Username replies are looser, as anything that does not begin with
 * "e" is a claim.
 */
#include <gtest/gtest.h>

#include "shared/wire.hpp"

using namespace roomchat;
using namespace std::string_literals;

namespace {

struct RoomCase {
    const char* name;
    std::string reply;
    RoomReplyKind kind;
    std::optional<std::int64_t> count;  // for joined: the count, or nothing when it fails
};

class RoomReplyTest : public ::testing::TestWithParam<RoomCase> {};

// Both the kind and the count are checked for each row, so a created or malformed reply must also
// come back without a count.
TEST_P(RoomReplyTest, Classifies) {
    const RoomCase& c = GetParam();
    RoomReply reply = classifyRoomReply(roomReplyBuffer(c.reply));
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.userCount, c.count);
    // A joined reply without a count must say why, or a caller would have nothing to report.
    if (c.kind == RoomReplyKind::joined && !c.count) {
        EXPECT_FALSE(reply.userCountError.empty());
    }
}

constexpr auto created = RoomReplyKind::created;
constexpr auto joined = RoomReplyKind::joined;
constexpr auto malformed = RoomReplyKind::malformed;

// The s suffix keeps zero bytes inside a string, where a plain literal would end at the first one.
// In "j1\0002" the octal escape stops after three digits, giving j, 1, a zero byte and 2. Leading
// zero bytes are dropped but this inner one is not, so the count fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoomReplyTest,
    ::testing::Values(
        RoomCase{"Created", "c", created, {}}, RoomCase{"CreatedWithMore", "cxyz\n", created, {}},
        RoomCase{"LeadingZerosTrimmed", "\0\0c"s, created, {}},
        RoomCase{"Joined", "j12", joined, 12}, RoomCase{"JoinedPlus", "j+3", joined, 3},
        RoomCase{"JoinedMinus", "j-1", joined, -1}, RoomCase{"JoinedZero", "j0", joined, 0},
        RoomCase{"JoinedLeadingZeroByte", "\0j7"s, joined, 7},
        RoomCase{"JoinedFifteenDigits", "j999999999999999", joined, 999999999999999},
        RoomCase{"JoinedNoCount", "j", joined, {}}, RoomCase{"JoinedBlank", "j 5", joined, {}},
        RoomCase{"JoinedLineFeed", "j12\n", joined, {}},
        RoomCase{"JoinedSignOnly", "j-", joined, {}},
        RoomCase{"JoinedInnerZeroByte", "j1\0002"s, joined, {}},
        RoomCase{"JoinedTwoSigns", "j+-1", joined, {}}, RoomCase{"UpperJ", "J5", malformed, {}},
        RoomCase{"UpperC", "C", malformed, {}}, RoomCase{"Other", "x", malformed, {}},
        RoomCase{"AllZeroBytes", std::string(16, '\0'), malformed, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// The letter and 15 digits fill the 16 bytes, and "xyz" is cut off. Had any of it been kept, the
// count would have failed to parse; had a digit been lost, it would be 0 instead of 1.
TEST(RoomReply, TakesOnlySixteenBytes) {
    RoomReply reply = classifyRoomReply(roomReplyBuffer("j000000000000001xyz"));
    EXPECT_EQ(reply.kind, joined);
    EXPECT_EQ(reply.userCount, 1);
}

// The rejected text is quoted and escaped, so the line feed in "12\n" appears as a backslash and
// an n and the message stays on one line. Too large a number gets a message of its own, apart from
// text that is no number.
TEST(UserCount, ParseFailureNamesTheText) {
    auto count = parseUserCount(" 5");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "not a decimal integer: \" 5\"");
    EXPECT_EQ(parseUserCount("").error(), "not a decimal integer: \"\"");
    EXPECT_EQ(parseUserCount("12\n").error(), R"(not a decimal integer: "12\n")");
    EXPECT_EQ(parseUserCount("99999999999999999999").error(),
              R"(decimal integer out of range: "99999999999999999999")");
}

// The lowest value is one further from zero than the highest, so it cannot be parsed as a positive
// number and then negated. One past the highest must fail rather than wrap round.
TEST(UserCount, SixtyFourBitLimits) {
    EXPECT_EQ(*parseUserCount("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(*parseUserCount("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(parseUserCount("9223372036854775808"));
}

struct UsernameCase {
    const char* name;
    std::string reply;
    UsernameReply kind;
};

class UsernameReplyTest : public ::testing::TestWithParam<UsernameCase> {};

TEST_P(UsernameReplyTest, OnlyTheFirstByteCounts) {
    EXPECT_EQ(classifyUsernameReply(usernameReplyBuffer(GetParam().reply)), GetParam().kind);
}

// Zero bytes are not skipped here, unlike in room replies: a zero byte followed by "e" is a claim.
// Case matters too, so "E" is also a claim.
INSTANTIATE_TEST_SUITE_P(Cases, UsernameReplyTest,
                         ::testing::Values(UsernameCase{"E", "e", UsernameReply::taken},
                                           UsernameCase{"Err", "err", UsernameReply::taken},
                                           UsernameCase{"Exists", "exists", UsernameReply::taken},
                                           UsernameCase{"Ok", "ok", UsernameReply::claimed},
                                           UsernameCase{"ZeroByte", "\0"s, UsernameReply::claimed},
                                           UsernameCase{"ZeroThenE", "\0e"s,
                                                        UsernameReply::claimed},
                                           UsernameCase{"UpperE", "E", UsernameReply::claimed}),
                         [](const auto& p) { return std::string(p.param.name); });

// What the server encodes is what the client decodes, through the reply buffers as a read
// leaves them.
struct RoundTripCase {
    const char* name;
    RoomReplyKind kind;
    // Compared for joined replies only.
    std::int64_t count;
};

class RoomReplyRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoomReplyRoundTrip, DecodesWhatWasEncoded) {
    const auto& c = GetParam();
    RoomReply reply = classifyRoomReply(roomReplyBuffer(encodeRoomReply(c.kind, c.count)));
    EXPECT_EQ(reply.kind, c.kind);
    // A created reply carries no number, so there is no count to get back.
    if (c.kind == joined) {
        EXPECT_EQ(reply.userCount, c.count);
    }
}

// The largest count has 15 digits, which with the letter fills the 16-byte buffer exactly. A
// sixteenth digit would be cut off and a different number read.
INSTANTIATE_TEST_SUITE_P(Cases, RoomReplyRoundTrip,
                         ::testing::Values(RoundTripCase{"Created", created, 0},
                                           RoundTripCase{"JoinedAlone", joined, 0},
                                           RoundTripCase{"JoinedOne", joined, 1},
                                           RoundTripCase{"JoinedMany", joined, 9000},
                                           RoundTripCase{"JoinedLargest", joined, 999999999999999}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(UsernameReplyRoundTrip, DecodesWhatWasEncoded) {
    // A new kind of username reply has to be added to this list by hand to be covered.
    for (auto kind : {UsernameReply::taken, UsernameReply::claimed}) {
        EXPECT_EQ(classifyUsernameReply(usernameReplyBuffer(encodeUsernameReply(kind))), kind);
    }
}

}  // namespace
