/*
 * Checks how fixed-size replies to a room request and to a username are decoded. Tables of byte
 * strings are first copied into zero-padded buffers of the size the decoders take. For a room, the
 * first byte that is not zero decides the kind, and after a j comes a user count; for a username
 * only the very first byte counts. The parser for the count is also tested directly, for its error
 * text and its 64-bit limits.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "protocol.hpp"

using namespace roomchat;
using namespace std::string_literals;

namespace {

// Shorter text is padded with zero bytes and longer text is cut at N, so a table row may have any
// length.
template <std::size_t N>
std::array<char, N> bufferOf(const std::string& bytes) {
    std::array<char, N> buffer{};
    std::memcpy(buffer.data(), bytes.data(), std::min(bytes.size(), N));
    return buffer;
}

struct RoomCase {
    const char* name;
    std::string reply;
    RoomReplyKind kind;
    std::optional<std::int64_t> count;  // for joined: the count, or nothing when it fails
};

class RoomReplyTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RoomReplyTest, Classifies) {
    const RoomCase& c = GetParam();
    RoomReply reply = classifyRoomReply(bufferOf<kRoomReplyCapacity>(c.reply));
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.userCount, c.count);
    // A bad count does not change the kind: the reply is still joined, with no count and a text
    // saying why.
    if (c.kind == RoomReplyKind::joined && !c.count) {
        EXPECT_FALSE(reply.userCountError.empty());
    }
}

constexpr auto created = RoomReplyKind::created;
constexpr auto joined = RoomReplyKind::joined;
constexpr auto malformed = RoomReplyKind::malformed;

// The s suffix keeps zero bytes that would otherwise end the literal. In "j1\0002" the escape
// takes three octal digits, so the bytes are j, 1, zero and 2. Zero bytes around the text are
// ignored, but one inside the count spoils it.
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

TEST(RoomReply, TakesOnlySixteenBytes) {
    // The j and 15 digits fill the 16 bytes, so xyz is cut off and the count reads as 1.
    RoomReply reply = classifyRoomReply(bufferOf<kRoomReplyCapacity>("j000000000000001xyz"));
    EXPECT_EQ(reply.kind, joined);
    EXPECT_EQ(reply.userCount, 1);
}

TEST(UserCount, ParseFailureNamesTheText) {
    auto count = parseUserCount(" 5");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "not a decimal integer: \" 5\"");
    EXPECT_EQ(parseUserCount("").error(), "not a decimal integer: \"\"");
}

TEST(UserCount, SixtyFourBitLimits) {
    EXPECT_EQ(*parseUserCount("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(*parseUserCount("-9223372036854775808"), INT64_MIN);
    // One above the largest value is an error and must not wrap to a negative count.
    EXPECT_FALSE(parseUserCount("9223372036854775808"));
}

struct UsernameCase {
    const char* name;
    std::string reply;
    UsernameReply kind;
};

class UsernameReplyTest : public ::testing::TestWithParam<UsernameCase> {};

TEST_P(UsernameReplyTest, OnlyTheFirstByteCounts) {
    EXPECT_EQ(classifyUsernameReply(bufferOf<kUsernameReplyCapacity>(GetParam().reply)),
              GetParam().kind);
}

// Unlike in a room reply, leading zero bytes are not skipped: a zero followed by e counts as
// claimed, because the first byte is not an e.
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

}  // namespace
