/*
 * Checks how readWord takes one word from a byte source: leading white space is skipped, and the
 * word ends at the next white space, which is consumed with it. An in-memory source hands out the
 * bytes and remembers its position, so each table case can compare the word and also what is left
 * unread. Two further tests cover a read error and several words read from one source.
 */
#include <gtest/gtest.h>

#include "client/console.hpp"

using namespace roomchat;

namespace {

// Bytes from a string; tracks how far the reader got, so the tests can check that nothing past
// the word was taken.
class StringBytes final : public ByteSource {
  public:
    explicit StringBytes(std::string text, std::string error = "")
        : text_(std::move(text)), error_(std::move(error)) {}
    Result<int> nextByte() override {
        if (position_ < text_.size()) {
            // The cast through unsigned char keeps bytes in 0 to 255. Where plain char is signed,
            // 0xFF would otherwise come out as -1, the value that marks the end of the input.
            return static_cast<int>(static_cast<unsigned char>(text_[position_++]));
        }
        // Reached once the text is used up: a source given an error text fails with it, one
        // without reports the end.
        if (!error_.empty()) {
            return fail(error_);
        }
        return -1;
    }
    std::string rest() const { return text_.substr(position_); }

  private:
    std::string text_;
    std::string error_;
    std::size_t position_ = 0;
};

struct WordCase {
    const char* name;
    std::string input;
    std::string word;  // empty: the read fails with "EOF"
    std::string rest;
};

class ReadWordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(ReadWordTest, TakesOneWordAndTheCharacterAfterIt) {
    const WordCase& c = GetParam();
    StringBytes source(c.input);
    auto word = readWord(source);
    if (c.word.empty()) {
        ASSERT_FALSE(word);
        EXPECT_EQ(word.error(), "EOF");
    } else {
        ASSERT_TRUE(word) << word.error();
        EXPECT_EQ(*word, c.word);
    }
    EXPECT_EQ(source.rest(), c.rest);
}

using namespace std::string_literals;

// White space is judged by the UTF-8 character, not the byte: C2 A0 (U+00A0) ends a word and is
// consumed whole, while U+200B is kept. Bytes that aren't valid UTF-8 stay in the word. That
// includes C0 A0, an overlong form of U+0020, and a cut E2 80, after which a plain blank still
// ends the word. In "abc\r\ndef" only the CR is taken, so "\ndef" is left. Literals are split
// before "b" because a hex escape would swallow it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadWordTest,
    ::testing::Values(
        WordCase{"LeadingBlanksAndNextWordKept", "   somehost:443 y\n", "somehost:443", "y\n"},
        WordCase{"EmptyLinesSkipped", "\n\n\r\n  abc", "abc", ""},
        WordCase{"EmptyInput", "", "", ""}, WordCase{"OnlyWhiteSpace", "  \n\t \v\f\r", "", ""},
        WordCase{"CarriageReturnEndsWord", "abc\r\ndef", "abc", "\ndef"},
        WordCase{"TabEndsWord", "abc\tdef", "abc", "def"},
        WordCase{"NoBreakSpaceEndsWord",
                 "a\xC2\xA0"
                 "b",
                 "a", "b"},
        WordCase{"NextLineEndsWord",
                 "a\xC2\x85"
                 "b",
                 "a", "b"},
        WordCase{"OghamSpaceEndsWord",
                 "a\xE1\x9A\x80"
                 "b",
                 "a", "b"},
        WordCase{"EnQuadEndsWord",
                 "a\xE2\x80\x80"
                 "b",
                 "a", "b"},
        WordCase{"HairSpaceEndsWord",
                 "a\xE2\x80\x8A"
                 "b",
                 "a", "b"},
        WordCase{"ZeroWidthSpaceIsWordByte",
                 "a\xE2\x80\x8B"
                 "b c",
                 "a\xE2\x80\x8B"
                 "b",
                 "c"},
        WordCase{"LineSeparatorEndsWord",
                 "a\xE2\x80\xA8"
                 "b",
                 "a", "b"},
        WordCase{"ParagraphSeparatorEndsWord",
                 "a\xE2\x80\xA9"
                 "b",
                 "a", "b"},
        WordCase{"NarrowNoBreakSpaceEndsWord",
                 "a\xE2\x80\xAF"
                 "b",
                 "a", "b"},
        WordCase{"MathSpaceEndsWord",
                 "a\xE2\x81\x9F"
                 "b",
                 "a", "b"},
        WordCase{"IdeographicSpaceSkippedAndEndsWord", "\xE3\x80\x80word\xE3\x80\x80next", "word",
                 "next"},
        WordCase{"FileSeparatorIsWordByte",
                 "a\x1C"
                 "b c",
                 "a\x1C"
                 "b",
                 "c"},
        WordCase{"TwoByteLettersKept", "caf\xC3\xA9 x", "caf\xC3\xA9", "x"},
        WordCase{"InvalidBytesKept",
                 "\xFF\xFE"
                 "ab c",
                 "\xFF\xFE"
                 "ab",
                 "c"},
        WordCase{"CutSequenceThenBlank", "a\xE2\x80 b", "a\xE2\x80", "b"},
        WordCase{"CutSequenceThenLetter", "a\xC2z b", "a\xC2z", "b"},
        WordCase{"CutSequenceAtEnd", "ab\xE2\x80", "ab\xE2\x80", ""},
        WordCase{"OverlongSpaceIsWordByte", "\xC0\xA0x y", "\xC0\xA0x", "y"},
        WordCase{"OverlongNoBreakSpaceIsWordByte", "\xE0\x82\xA0x y", "\xE0\x82\xA0x", "y"},
        WordCase{"EncodedSurrogateIsWordByte", "\xED\xA0\x80 y", "\xED\xA0\x80", "y"},
        WordCase{"NulBytesKept", "a\0b c"s, "a\0b"s, "c"},
        WordCase{"WordAtEndOfInput", "last", "last", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The error replaces the "ab" already read; at a plain end of input those bytes would have been
// returned as a word.
TEST(ReadWord, ReadErrorGivesItsText) {
    StringBytes source("ab", "Input/output error");
    auto word = readWord(source);
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error(), "Input/output error");
}

// The newline after "0123" ends that word, and the second newline is skipped as leading white
// space of "alpha".
TEST(ReadWord, SuccessiveWordsTakeTheInputInOrder) {
    StringBytes source("  y 0123\n\nalpha hello\n");
    EXPECT_EQ(*readWord(source), "y");
    EXPECT_EQ(*readWord(source), "0123");
    EXPECT_EQ(*readWord(source), "alpha");
    EXPECT_EQ(source.rest(), "hello\n");
}

}  // namespace
