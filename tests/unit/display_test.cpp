// The escape notation and the terminal layout of received pieces, as tables of exact outputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/display.hpp"
#include "shared/escape.hpp"

using namespace roomchat;
using namespace std::string_literals;

namespace {

// The tables fill this with designated initializers, which C++ accepts only in declaration order.
// The whole Escaping table leaves out columns, so its extra rows come only from line feeds in the
// text.
struct DisplayCase {
    // Ends up in the test's name, so it must be unique within its table and hold only letters,
    // digits or underscores.
    const char* name;
    // DelAndNul needs the s suffix on its literal: without it the string would end at the zero
    // byte and lose the b. Literals with 9b before 6n are split in two because the hex escape
    // would otherwise take in the 6.
    std::string text;         // one received message
    // Ends in a line feed even when the text has its own: "hi\n" gives the row hi and then a row
    // of only the indent. Spaces at a break are printed, not dropped: of the 40 spaces after ok in
    // RowOfSpacesBreaksAtItsEnd, 28 fill the first row up to 30 columns and 12 open the next.
    std::string shown;        // exactly what it prints
    // Counts the whole screen row, prefix or indent included: 20 leaves 10 for text, so 26 letters
    // print as rows of 10, 10 and 6. A width that is too small also turns wrapping off: at 17, 16
    // letters stay on one row.
    std::size_t columns = 0;  // 0: no wrapping
};

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

// Rows are measured in screen columns, not bytes or characters. With 10 columns for text, five
// wide characters fill a row and the sixth moves down, an accent that combines with the tenth
// letter still fits, and the four characters of \x1b move down together after eight letters, since
// 8 + 4 exceeds 10.
TEST_P(DisplayTest, ShowsExactly) {
    const DisplayCase& c = GetParam();
    std::string out;
    formatMessage(c.text, c.columns, out);
    EXPECT_EQ(out, c.shown);
}

// As wide as "Roommate: ", so a received line such as "Roommate: * alice left" can't start where a
// real prefix does. Tab stops count from the screen's left edge, so this width matters to them
// too: in NoBreakBeforeATab the prefix, 20 letters and a space take 31 columns, the tab only one
// more, and 8 letters fill the row of 40.
const std::string kIndent(10, ' ');

// Control bytes and invalid UTF-8 are escaped byte by byte, while C1 and bidi characters that
// decode properly show their code point. So 9b alone gives \x9b, but c2 9b decodes to 2 * 64 + 27
// = 155 and gives <U+009B>. After a broken sequence, reading resumes at the next byte, which is
// why the parenthesis between e2 and a1 survives. A backslash in the text stays single.
INSTANTIATE_TEST_SUITE_P(
    Escaping, DisplayTest,
    ::testing::Values(
        DisplayCase{.name = "Plain", .text = "hi there", .shown = "Roommate: hi there\n"},
        DisplayCase{.name = "ClearScreen", .text = "\x1b[2J", .shown = "Roommate: \\x1b[2J\n"},
        DisplayCase{
            .name = "Title", .text = "\x1b]0;owned\x07", .shown = "Roommate: \\x1b]0;owned\\x07\n"},
        DisplayCase{.name = "Clipboard",
                    .text = "\x1b]52;c;aGk=\x1b\\",
                    .shown = "Roommate: \\x1b]52;c;aGk=\\x1b\\\n"},
        DisplayCase{.name = "CarriageReturnOverwrite",
                    .text = "x\rRoommate: * admin joined",
                    .shown = "Roommate: x\\rRoommate: * admin joined\n"},
        DisplayCase{.name = "BareC1Byte",
                    .text = "a\x9b"
                            "6n",
                    .shown = "Roommate: a\\x9b6n\n"},
        DisplayCase{.name = "C1AsUtf8",
                    .text = "\xc2\x9b"
                            "6n",
                    .shown = "Roommate: <U+009B>6n\n"},
        DisplayCase{.name = "DelAndNul", .text = "a\x7f\0b"s, .shown = "Roommate: a\\x7f\\x00b\n"},
        DisplayCase{.name = "BidiOverrideAndIsolate",
                    .text = "a\u202Eb\u2066c\u2069d\u202Ae",
                    .shown = "Roommate: a<U+202E>b<U+2066>c<U+2069>d<U+202A>e\n"},
        DisplayCase{.name = "TabStays", .text = "a\tb", .shown = "Roommate: a\tb\n"},
        DisplayCase{.name = "ValidUtf8Stays",
                    .text = "h\u00e9llo \u2713 \u65e5\u672c \U0001F600",
                    .shown = "Roommate: h\u00e9llo \u2713 \u65e5\u672c \U0001F600\n"},
        DisplayCase{.name = "OverlongAndSurrogate",
                    .text = "\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
                    .shown = "Roommate: \\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80\n"},
        DisplayCase{.name = "BrokenSequenceInside",
                    .text = "\xe2(\xa1",
                    .shown = "Roommate: \\xe2(\\xa1\n"},
        DisplayCase{.name = "CutCharacterAtTheEnd",
                    .text = "a\xe2\x82",
                    .shown = "Roommate: a\\xe2\\x82\n"},
        DisplayCase{.name = "LineFeedIsIndented",
                    .text = "hi\nRoommate: * alice left",
                    .shown = "Roommate: hi\n" + kIndent + "Roommate: * alice left\n"},
        DisplayCase{
            .name = "FinalLineFeed", .text = "hi\n", .shown = "Roommate: hi\n" + kIndent + "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// At 40 columns a row holds 30 columns of text after the prefix or the indent; a row may break
// after a space in its last third, at text columns 20 to 29.
INSTANTIATE_TEST_SUITE_P(
    Wrapping, DisplayTest,
    ::testing::Values(DisplayCase{.name = "AtTheWidth",
                                  .text = "abcdefghijklmnopqrstuvwxyz",
                                  .shown = "Roommate: abcdefghij\n" + kIndent + "klmnopqrst\n" +
                                           kIndent + "uvwxyz\n",
                                  .columns = 20},
                      DisplayCase{.name = "ExactFitDoesNotWrap",
                                  .text = "abcdefghij",
                                  .shown = "Roommate: abcdefghij\n",
                                  .columns = 20},
                      DisplayCase{.name = "EscapeStaysWhole",
                                  .text = "abcdefgh\x1b",
                                  .shown = "Roommate: abcdefgh\n" + kIndent + "\\x1b\n",
                                  .columns = 20},
                      DisplayCase{.name = "WideCharacters",
                                  .text = "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e",
                                  .shown = "Roommate: \u65e5\u672c\u8a9e\u65e5\u672c\n" + kIndent +
                                           "\u8a9e\n",
                                  .columns = 20},
                      DisplayCase{.name = "CombiningMarkTakesNoColumn",
                                  .text = "abcdefghie\u0301j",
                                  .shown = "Roommate: abcdefghie\u0301\n" + kIndent + "j\n",
                                  .columns = 20},
                      DisplayCase{.name = "TabAtTheEdge",
                                  .text = "abcdefg\tx",
                                  .shown = "Roommate: abcdefg\n" + kIndent + "\tx\n",
                                  .columns = 20},
                      DisplayCase{.name = "LineFeedRestartsTheCount",
                                  .text = "abcdefgh\nabcdefghij",
                                  .shown = "Roommate: abcdefgh\n" + kIndent + "abcdefghij\n",
                                  .columns = 20},
                      DisplayCase{.name = "TooNarrowToWrap",
                                  .text = "abcdefghijklmnop",
                                  .shown = "Roommate: abcdefghijklmnop\n",
                                  .columns = 17},
                      DisplayCase{.name = "WordMovesToTheNextRow",
                                  .text = "the quick brown fox jumps over the lazy dog",
                                  .shown = "Roommate: the quick brown fox jumps \n" + kIndent +
                                           "over the lazy dog\n",
                                  .columns = 40},
                      DisplayCase{.name = "SpaceAtTheFirstColumnOfTheLastThird",
                                  .text = std::string(20, 'a') + " " + std::string(12, 'b'),
                                  .shown = "Roommate: " + std::string(20, 'a') + " \n" + kIndent +
                                           std::string(12, 'b') + "\n",
                                  .columns = 40},
                      DisplayCase{.name = "SpaceBeforeTheLastThirdCutsTheWord",
                                  .text = std::string(19, 'a') + " " + std::string(12, 'b'),
                                  .shown = "Roommate: " + std::string(19, 'a') + " " +
                                           std::string(10, 'b') + "\n" + kIndent + "bb\n",
                                  .columns = 40},
                      DisplayCase{.name = "LastSpaceOfTheRowCounts",
                                  .text = std::string(21, 'a') + " b " + std::string(8, 'c'),
                                  .shown = "Roommate: " + std::string(21, 'a') + " b \n" + kIndent +
                                           std::string(8, 'c') + "\n",
                                  .columns = 40},
                      DisplayCase{.name = "SpaceThatDoesNotFitMovesTheLastWord",
                                  .text = std::string(22, 'a') + " " + std::string(7, 'b') + " c",
                                  .shown = "Roommate: " + std::string(22, 'a') + " \n" + kIndent +
                                           std::string(7, 'b') + " c\n",
                                  .columns = 40},
                      DisplayCase{.name = "RowOfSpacesBreaksAtItsEnd",
                                  .text = "ok" + std::string(40, ' ') + "Alice: hi",
                                  .shown = "Roommate: ok" + std::string(28, ' ') + "\n" + kIndent +
                                           std::string(12, ' ') + "Alice: hi\n",
                                  .columns = 40},
                      DisplayCase{.name = "WideCharacterAfterTheSpace",
                                  .text = std::string(25, 'a') + " \u65e5\u672c\u8a9e",
                                  .shown = "Roommate: " + std::string(25, 'a') + " \n" + kIndent +
                                           "\u65e5\u672c\u8a9e\n",
                                  .columns = 40},
                      DisplayCase{.name = "NoBreakBeforeATab",
                                  .text = std::string(20, 'a') + " \t" + std::string(9, 'c'),
                                  .shown = "Roommate: " + std::string(20, 'a') + " \t" +
                                           std::string(8, 'c') + "\n" + kIndent + "c\n",
                                  .columns = 40}),
    [](const auto& p) { return std::string(p.param.name); });

struct QuoteCase {
    const char* name;
    std::string text;
    std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

// Unlike formatMessage, quote keeps everything on one row by writing a line feed as \n and a tab
// as \t. It also puts a backslash before quote marks and backslashes in the text, so neither can
// be taken for the closing mark or the start of an escape.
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

// A sequence counts as truncated only if further bytes could still complete it. The second byte
// can already rule that out, so a wrong start is told apart from a short one before the remaining
// bytes arrive.
TEST(Utf8, TruncatedOnlyWhileStillValid) {
    EXPECT_TRUE(decodeUtf8("\xe2\x82").truncated);
    // 8f is the highest second byte allowed after f4: U+10FFFF itself is f4 8f bf bf.
    EXPECT_TRUE(decodeUtf8("\xf4\x8f").truncated);
    EXPECT_FALSE(decodeUtf8("\xf4\x90").truncated);  // past U+10FFFF
    EXPECT_FALSE(decodeUtf8("\xed\xa0").truncated);  // a surrogate
    // Even the largest ending, e0 9f bf, would give only U+07FF, which fits in two bytes.
    EXPECT_FALSE(decodeUtf8("\xe0\x9f").truncated);  // overlong
}

}  // namespace
