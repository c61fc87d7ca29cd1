// The escape notation and the terminal layout of received pieces, as tables of exact outputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display.hpp"
#include "escape.hpp"

using namespace roomchat;
using namespace std::string_literals;

namespace {

struct DisplayCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string shown;        // everything the pieces print, then a flush at the end
    std::size_t columns = 0;  // 0: no wrapping
};

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, ShowsExactly) {
    const DisplayCase& c = GetParam();
    PieceDisplay display;
    std::string out;
    for (const auto& piece : c.pieces) {
        display.format(piece, c.columns, out);
    }
    display.flush(c.columns, out);
    EXPECT_EQ(out, c.shown);
}

const std::string kIndent(10, ' ');

INSTANTIATE_TEST_SUITE_P(
    Escaping, DisplayTest,
    ::testing::Values(
        DisplayCase{.name = "Plain", .pieces = {"hi there"}, .shown = "Roommate: hi there\n"},
        DisplayCase{.name = "ClearScreen", .pieces = {"\x1b[2J"}, .shown = "Roommate: \\x1b[2J\n"},
        DisplayCase{.name = "Title",
                    .pieces = {"\x1b]0;owned\x07"},
                    .shown = "Roommate: \\x1b]0;owned\\x07\n"},
        DisplayCase{.name = "Clipboard",
                    .pieces = {"\x1b]52;c;aGk=\x1b\\"},
                    .shown = "Roommate: \\x1b]52;c;aGk=\\x1b\\\n"},
        DisplayCase{.name = "CarriageReturnOverwrite",
                    .pieces = {"x\rRoommate: * admin joined"},
                    .shown = "Roommate: x\\rRoommate: * admin joined\n"},
        DisplayCase{.name = "BareC1Byte",
                    .pieces = {"a\x9b"
                               "6n"},
                    .shown = "Roommate: a\\x9b6n\n"},
        DisplayCase{.name = "C1AsUtf8",
                    .pieces = {"\xc2\x9b"
                               "6n"},
                    .shown = "Roommate: <U+009B>6n\n"},
        DisplayCase{
            .name = "DelAndNul", .pieces = {"a\x7f\0b"s}, .shown = "Roommate: a\\x7f\\x00b\n"},
        DisplayCase{.name = "BidiOverrideAndIsolate",
                    .pieces = {"a\u202Eb\u2066c\u2069d\u202Ae"},
                    .shown = "Roommate: a<U+202E>b<U+2066>c<U+2069>d<U+202A>e\n"},
        DisplayCase{.name = "TabStays", .pieces = {"a\tb"}, .shown = "Roommate: a\tb\n"},
        DisplayCase{.name = "ValidUtf8Stays",
                    .pieces = {"h\u00e9llo \u2713 \u65e5\u672c \U0001F600"},
                    .shown = "Roommate: h\u00e9llo \u2713 \u65e5\u672c \U0001F600\n"},
        DisplayCase{.name = "OverlongAndSurrogate",
                    .pieces = {"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80"},
                    .shown = "Roommate: \\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80\n"},
        DisplayCase{.name = "BrokenSequenceInside",
                    .pieces = {"\xe2(\xa1"},
                    .shown = "Roommate: \\xe2(\\xa1\n"},
        DisplayCase{.name = "LineFeedIsIndented",
                    .pieces = {"hi\nRoommate: * alice left"},
                    .shown = "Roommate: hi\n" + kIndent + "Roommate: * alice left\n"},
        DisplayCase{.name = "FinalLineFeed",
                    .pieces = {"hi\n"},
                    .shown = "Roommate: hi\n" + kIndent + "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Wrapping, DisplayTest,
    ::testing::Values(DisplayCase{.name = "AtTheWidth",
                                  .pieces = {"abcdefghijklmnopqrstuvwxyz"},
                                  .shown = "Roommate: abcdefghij\n" + kIndent + "klmnopqrst\n" +
                                           kIndent + "uvwxyz\n",
                                  .columns = 20},
                      DisplayCase{.name = "ExactFitDoesNotWrap",
                                  .pieces = {"abcdefghij"},
                                  .shown = "Roommate: abcdefghij\n",
                                  .columns = 20},
                      DisplayCase{.name = "EscapeStaysWhole",
                                  .pieces = {"abcdefgh\x1b"},
                                  .shown = "Roommate: abcdefgh\n" + kIndent + "\\x1b\n",
                                  .columns = 20},
                      DisplayCase{.name = "WideCharacters",
                                  .pieces = {"\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e"},
                                  .shown = "Roommate: \u65e5\u672c\u8a9e\u65e5\u672c\n" + kIndent +
                                           "\u8a9e\n",
                                  .columns = 20},
                      DisplayCase{.name = "CombiningMarkTakesNoColumn",
                                  .pieces = {"abcdefghie\u0301j"},
                                  .shown = "Roommate: abcdefghie\u0301\n" + kIndent + "j\n",
                                  .columns = 20},
                      DisplayCase{.name = "TabAtTheEdge",
                                  .pieces = {"abcdefg\tx"},
                                  .shown = "Roommate: abcdefg\n" + kIndent + "\tx\n",
                                  .columns = 20},
                      DisplayCase{.name = "LineFeedRestartsTheCount",
                                  .pieces = {"abcdefgh\nabcdefghij"},
                                  .shown = "Roommate: abcdefgh\n" + kIndent + "abcdefghij\n",
                                  .columns = 20},
                      DisplayCase{.name = "TooNarrowToWrap",
                                  .pieces = {"abcdefghijklmnop"},
                                  .shown = "Roommate: abcdefghijklmnop\n",
                                  .columns = 17}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(CutCharacters, DisplayTest,
                         ::testing::Values(DisplayCase{.name = "ThreeByteCarried",
                                                       .pieces = {"a\xe2\x82",
                                                                  "\xac"
                                                                  "b"},
                                                       .shown = "Roommate: a\nRoommate: \u20acb\n"},
                                           DisplayCase{.name = "FourByteCarriedAlone",
                                                       .pieces = {"\xf0\x9f\x98", "\x80"},
                                                       .shown = "Roommate: \U0001F600\n"},
                                           DisplayCase{.name = "CarriedThroughTwoPieces",
                                                       .pieces = {"\xf0", "\x9f", "\x98\x80!"},
                                                       .shown = "Roommate: \U0001F600!\n"},
                                           DisplayCase{.name = "CarriedButNotContinued",
                                                       .pieces = {"a\xe2", "zz"},
                                                       .shown = "Roommate: a\nRoommate: \\xe2zz\n"},
                                           DisplayCase{
                                               .name = "HeldAtTheEndIsShown",
                                               .pieces = {"a\xe2\x82"},
                                               .shown = "Roommate: a\nRoommate: \\xe2\\x82\n"},
                                           DisplayCase{.name = "InvalidLeadNotHeld",
                                                       .pieces = {"a\xff"},
                                                       .shown = "Roommate: a\\xff\n"},
                                           DisplayCase{.name = "InvalidSecondByteNotHeld",
                                                       .pieces = {"\xe0\x80"},
                                                       .shown = "Roommate: \\xe0\\x80\n"},
                                           DisplayCase{.name = "StrayContinuationNotHeld",
                                                       .pieces = {"a\x82", "b"},
                                                       .shown = "Roommate: a\\x82\nRoommate: b\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct QuoteCase {
    const char* name;
    std::string text;
    std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, LikeACString) {
    EXPECT_EQ(quote(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(QuoteCase{.name = "Empty", .text = "", .quoted = R"("")"},
                      QuoteCase{.name = "LineFeed", .text = "12\n", .quoted = R"("12\n")"},
                      QuoteCase{.name = "TabCarriageReturn", .text = "\t\r", .quoted = R"("\t\r")"},
                      QuoteCase{
                          .name = "QuoteAndBackslash", .text = "a\"b\\c", .quoted = R"("a\"b\\c")"},
                      QuoteCase{.name = "Escape", .text = "\x1b[2J", .quoted = R"("\x1b[2J")"},
                      QuoteCase{.name = "ZeroByte", .text = "1\0"s, .quoted = R"("1\x00")"},
                      QuoteCase{.name = "Utf8Stays", .text = "\u00e9", .quoted = "\"\u00e9\""},
                      QuoteCase{.name = "InvalidByte", .text = "\xff", .quoted = R"("\xff")"},
                      QuoteCase{.name = "Bidi", .text = "\u202E", .quoted = R"("<U+202E>")"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Utf8, TruncatedOnlyWhileStillValid) {
    EXPECT_TRUE(decodeUtf8("\xe2\x82").truncated);
    EXPECT_TRUE(decodeUtf8("\xf4\x8f").truncated);
    EXPECT_FALSE(decodeUtf8("\xf4\x90").truncated);  // past U+10FFFF
    EXPECT_FALSE(decodeUtf8("\xed\xa0").truncated);  // a surrogate
    EXPECT_FALSE(decodeUtf8("\xe0\x9f").truncated);  // overlong
}

}  // namespace
