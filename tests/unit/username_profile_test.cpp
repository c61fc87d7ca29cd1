// The username profile: which names are admitted, in what form, and which count as one name.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <cstdio>
#include <memory>

#include "server/server_log.hpp"
#include "server/username_profile.hpp"

using roomchat::server::admitUsername;
using roomchat::server::canonicalUsernameKey;

namespace {

// Joins whole pieces, so a multi-byte character stays intact. In the StrokeRun row, "Z" and 31
// two-byte marks make 63 bytes, which is within the 64-byte limit, so the refusal must come from
// the run of marks and not from the length.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// One input with either the form it is admitted in or the reason it is refused. An empty shown
// chooses refusal, so a row cannot expect an admitted name that is empty.
struct NameCase {
    const char* name;
    std::string input;
    std::string shown;  // "" when refused
    // Admitted rows leave this out. A refused row must give it, as the test compares the text
    // exactly.
    std::string refusal = {};
};

class UsernameProfileTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(UsernameProfileTest, Admits) {
    const NameCase& c = GetParam();
    auto admitted = admitUsername(c.input);
    // The row itself picks the branch: with shown empty the error text is compared, otherwise the
    // admitted form and its key.
    if (c.shown.empty()) {
        // ASSERT ends the test here, so error() is not read from a result that holds a name.
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error(), c.refusal);
    } else {
        ASSERT_TRUE(admitted) << admitted.error();
        // Compared byte by byte: "e" followed by U+0301 goes in as three bytes and must come out
        // as the two bytes of U+00E9.
        EXPECT_EQ(admitted->shown, c.shown);
        // The key made on admission must equal the key of the shown form. A name read back in its
        // shown form therefore leads to the same key as the input did.
        EXPECT_EQ(admitted->key, canonicalUsernameKey(c.shown));
    }
}

// Some literals are cut in two because a hex escape takes as many hex digits as follow: "\xA0b"
// would be read as one escape. Marks are counted after decomposition: in PrecomposedMarksCount,
// U+1EC7 is "e" with two marks, and three more make five. In DoubledAfterPrecomposed, U+00E1
// already holds U+0301, so another one doubles it. MarksApart has five marks too, but a letter
// stands between them, so no run is longer than one. The name field becomes part of the test's
// name, so it must be unique and made of letters and digits.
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
        NameCase{"CutShort", "al\xE2\x80", "", "not valid UTF-8"},
        // Marks: judged in NFD, at most 4 in a row, never one twice in a row.
        NameCase{"VietnameseTwoMarks", "Nguy\xE1\xBB\x85n", "Nguy\xE1\xBB\x85n"},
        NameCase{"HebrewThreeMarks", "\xD7\xA9\xD6\xB8\xD6\xBC\xD7\x81",
                 "\xD7\xA9\xD6\xB8\xD6\xBC\xD7\x81"},
        NameCase{"FourMarks", "x\xCC\x80\xCC\x81\xCC\x82\xCC\x83",
                 "x\xCC\x80\xCC\x81\xCC\x82\xCC\x83"},
        NameCase{"FiveMarks", "x\xCC\x80\xCC\x81\xCC\x82\xCC\x83\xCC\x84", "",
                 "holds more than 4 combining marks in a row"},
        NameCase{"StrokeRun", "Z" + repeat("\xCC\xB6", 31), "",
                 "holds more than 4 combining marks in a row"},
        NameCase{"PrecomposedMarksCount", "\xE1\xBB\x87\xCC\x80\xCC\x83\xCC\x8A", "",
                 "holds more than 4 combining marks in a row"},
        NameCase{"DoubledMark", "a\xCC\x81\xCC\x81", "", "holds one combining mark twice in a row"},
        NameCase{"DoubledAfterPrecomposed", "\xC3\xA1\xCC\x81", "",
                 "holds one combining mark twice in a row"},
        NameCase{"MarksApart", "\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1",
                 "\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1"},
        // A dot above a letter whose own dot hides it: each looks like a name without the mark.
        NameCase{"DotlessIWithDotAbove",
                 "al\xC4\xB1\xCC\x87"
                 "ce",
                 "", "holds a dot above a letter that hides it"},
        NameCase{"JWithDotAbove", "j\xCC\x87oe", "", "holds a dot above a letter that hides it"},
        NameCase{"IWithDotAbove",
                 "ali\xCC\x87"
                 "ce",
                 "", "holds a dot above a letter that hides it"},
        NameCase{"IWithDotBelowAndAbove",
                 "ali\xCC\xA3\xCC\x87"
                 "ce",
                 "", "holds a dot above a letter that hides it"},
        NameCase{"DotlessJWithDotAbove", "\xC8\xB7\xCC\x87oe", "",
                 "holds a dot above a letter that hides it"},
        NameCase{"HebrewDotLooksLikeIt",
                 "ali\xD7\x84"
                 "ce",
                 "", "holds a dot above a letter that hides it"},
        NameCase{"CapitalIWithDotAbove", "\xC4\xB0stanbul", "\xC4\xB0stanbul"},
        NameCase{"DotAboveElsewhere",
                 "\xC5\xBC"
                 "ak",
                 "\xC5\xBC"
                 "ak"},
        // Characters drawn blank.
        NameCase{"BrailleBlank", "\xE2\xA0\x80", "", "holds a blank character"},
        NameCase{"TwoBrailleBlanks", "\xE2\xA0\x80\xE2\xA0\x80", "", "holds a blank character"},
        NameCase{"BrailleBlankAfterAName", "alice\xE2\xA0\x80", "", "holds a blank character"},
        NameCase{"NullNotehead", "bob\xF0\x9D\x85\x99", "", "holds a blank character"},
        NameCase{"HieroglyphBlank", "\xF0\x93\x91\x81", "", "holds a blank character"},
        NameCase{"OtherBraillePatterns", "\xE2\xA0\x81\xE2\xA0\x83", "\xE2\xA0\x81\xE2\xA0\x83"},
        // A Hangul filler alone folds to nothing; after a name, it is that name.
        NameCase{"HangulFillerAlone", "\xE3\x85\xA4", "", "no key"}),
    [](const auto& p) { return std::string(p.param.name); });

// Two spellings and whether they must count as one name. Rows with same set to false matter as
// much as the others: they fail when the key folds so much that different people's names meet.
struct SameCase {
    const char* name;
    std::string a;
    std::string b;
    bool same;
};

class UsernameKeyTest : public ::testing::TestWithParam<SameCase> {};

// Sameness is equality of the two keys and nothing else, so the spellings are not put through
// admitUsername here.
TEST_P(UsernameKeyTest, DecidesSameness) {
    const SameCase& c = GetParam();
    std::string a = canonicalUsernameKey(c.a);
    std::string b = canonicalUsernameKey(c.b);
    // Two empty keys would compare equal and let a row pass for nothing. Checking one is enough
    // for the rows that expect sameness, since b must then equal it.
    ASSERT_FALSE(a.empty());
    // Both keys are printed on failure, which shows where the two spellings parted or met.
    EXPECT_EQ(a == b, c.same) << a << " / " << b;
}

// Taken together the rows put i, I, l, 1 and the pipe in one class: "alice" must match "aIice",
// "ALlCE", "al1ce" and "a|ice". The class stops there, as "ian" and "jan" stay apart. Accents
// count, so "emile" differs from its accented form, yet an accented i and an accented l match
// because their base letters do. Names wholly in Cyrillic, Greek, Devanagari or kana must still
// differ from one another when their letters do.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsernameKeyTest,
    ::testing::Values(
        SameCase{"Case", "alice", "Alice", true}, SameCase{"AllCaps", "alice", "ALICE", true},
        SameCase{"CyrillicA", "alice", "\xD0\xB0lice", true},
        SameCase{"Fullwidth", "alice",
                 "\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x89\xEF\xBD\x83\xEF\xBD\x85", true},
        SameCase{"OneAndEll", "paypal", "paypa1", true},
        SameCase{"Decomposed", "\xC3\xA9mile", "e\xCC\x81mile", true},
        SameCase{"GermanSharpS", "strasse",
                 "stra\xC3\x9F"
                 "e",
                 true},
        // Look-alikes that folding before the skeleton used to lose.
        SameCase{"CapitalIForL", "alice", "aIice", true},
        SameCase{"CapitalsIForL", "alice", "AIice", true},
        SameCase{"LowerLForI", "alice", "ALlCE", true}, SameCase{"ZeroForO", "BOB", "B0B", true},
        SameCase{"CapitalIAtTheEnd", "paypal", "paypaI", true},
        SameCase{"CapitalIAmongCapitals", "paypal", "PAYPAI", true},
        SameCase{"Zeros", "root", "r00t", true}, SameCase{"CapitalZeros", "root", "R00T", true},
        SameCase{"PipeForL", "alice", "a|ice", true}, SameCase{"OneForI", "alice", "al1ce", true},
        SameCase{"AccentedIAndL",
                 "al\xC3\xAD"
                 "ce",
                 "al\xC4\xBA"
                 "ce",
                 true},
        SameCase{"DotlessI", "alice",
                 "al\xC4\xB1"
                 "ce",
                 true},
        // The skeleton's capitals folded and taken again, until nothing changes.
        SameCase{"LisuM", "mary",
                 "\xEA\x93\x9F"
                 "ary",
                 true},
        SameCase{"CherokeeM", "mary",
                 "\xE1\x8E\xB7"
                 "ary",
                 true},
        SameCase{"LisuMAmongCapitals", "MARY",
                 "\xEA\x93\x9F"
                 "ARY",
                 true},
        // Capitals drawn like a Latin letter whose small letter is drawn like nothing Latin: the
        // skeleton of the name as typed, before any folding.
        SameCase{"CyrillicCapitalEn", "Hans",
                 "\xD0\x9D"
                 "ans",
                 true},
        SameCase{"CyrillicCapitalEnSmallLatin", "hans",
                 "\xD0\x9D"
                 "ans",
                 true},
        SameCase{"GreekCapitalNu", "Nora",
                 "\xCE\x9D"
                 "ora",
                 true},
        SameCase{"CyrillicCapitalVe", "Bob",
                 "\xD0\x92"
                 "ob",
                 true},
        SameCase{"CyrillicCapitalEm", "Max",
                 "\xD0\x9C"
                 "ax",
                 true},
        SameCase{"CyrillicCapitalTe", "Tom",
                 "\xD0\xA2"
                 "om",
                 true},
        SameCase{"CyrillicCapitalKa", "Kim",
                 "\xD0\x9A"
                 "im",
                 true},
        SameCase{"GreekCapitalChi", "Xena",
                 "\xCE\xA7"
                 "ena",
                 true},
        SameCase{"LongS", "fred",
                 "\xC5\xBF"
                 "red",
                 true},
        SameCase{"AllCyrillicCapitals", "HEHK", "\xD0\x9D\xD0\x95\xD0\x9D\xD0\x9A", true},
        SameCase{"AllCyrillicCapitalsSmallLatin", "hehk", "\xD0\x9D\xD0\x95\xD0\x9D\xD0\x9A", true},
        SameCase{"HangulFillerDropped", "alice", "alice\xE3\x85\xA4", true},
        SameCase{"Different", "alice", "bob", false},
        SameCase{"OneLetterApart", "bob", "rob", false},
        SameCase{"AccentCounts", "emile", "\xC3\xA9mile", false},
        SameCase{"IAndJ", "ian", "jan", false},
        SameCase{"CyrillicNames", "\xD0\x9C\xD0\xB0\xD1\x80\xD0\xB8\xD1\x8F",
                 "\xD0\x9C\xD0\xB0\xD1\x80\xD0\xB8\xD0\xBD\xD0\xB0", false},
        SameCase{"CyrillicAndLatin", "ivan", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", false},
        SameCase{"GreekNames", "\xCE\x9D\xCE\xAF\xCE\xBA\xCE\xBF\xCF\x82",
                 "\xCE\x9D\xCE\xAF\xCE\xBA\xCE\xB7", false},
        SameCase{"DevanagariNames", "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE",
                 "\xE0\xA4\xB6\xE0\xA5\x8D\xE0\xA4\xAF\xE0\xA4\xBE\xE0\xA4\xAE", false},
        SameCase{"KanaNames", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89",
                 "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x84", false}),
    [](const auto& p) { return std::string(p.param.name); });

// ICU holds a character above U+FFFF as two UTF-16 units and joins them again when writing UTF-8.
// A surrogate by itself has no UTF-8 form, so the caller skips those first.
std::string utf8(UChar32 c) {
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

// Pads to at least four digits and lets longer values grow: 0x41 gives "U+0041" and 0x1F600 gives
// "U+1F600". The longest, "U+10FFFF", takes 9 bytes with its terminator and fits the buffer.
std::string codePoint(UChar32 c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Every character that the profile admits in a name and that ICU draws like one ASCII letter or
// digit (its skeleton is that character) makes the name that the ASCII character makes, taken
// from ICU's data here rather than listed. Every assigned character also lets a name settle
// within the key's passes.
TEST(UsernameKeyLookAlikes, EveryCharacterDrawnLikeAnAsciiLetterOrDigit) {
    // Lets unique_ptr close the checker on each way out, including the early returns that the
    // ASSERT lines make.
    struct Closer {
        void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
    };
    // ICU functions read this as well as write it, and do nothing when it already holds a failure.
    // It must start at U_ZERO_ERROR and be checked before a result is used.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<USpoofChecker, Closer> checker(uspoof_open(&status));
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    int covered = 0;
    // Offenders are gathered rather than asserted one by one, so a single run lists them all.
    std::string apart;
    std::string unsettled;
    // UCHAR_MAX_VALUE is itself a code point, U+10FFFF, hence the inclusive bound.
    for (UChar32 c = 0; c <= UCHAR_MAX_VALUE; ++c) {
        if (u_charType(c) == U_UNASSIGNED || U_IS_SURROGATE(c)) {
            continue;
        }
        // The letters around the character keep the key from being empty just because the
        // character folds to nothing, as a Hangul filler does. A combining mark also gets a base
        // letter to stand on.
        const std::string name = "x" + utf8(c) + "yz";
        auto admitted = admitUsername(name);
        if (!admitted) {
            // With three plain letters in the name, "no key" cannot mean that nothing was left, so
            // it is taken as a name that did not settle. Other refusals are the profile's ordinary
            // rules and are passed over.
            if (admitted.error() == "no key") {
                unsettled += " " + codePoint(c);
            }
            continue;
        }
        icu::UnicodeString skeleton;
        // The skeleton is taken of the character alone, without its neighbours, to learn which
        // ASCII character it is drawn like.
        uspoof_getSkeletonUnicodeString(checker.get(), 0, icu::UnicodeString(c), skeleton, &status);
        ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
        // The length is in UTF-16 units. Cyrillic U+0430 has the skeleton "a" and goes on, while
        // "m" has the two-letter skeleton "rn" and is skipped, as there is no single ASCII
        // character to compare with.
        if (skeleton.length() != 1 || skeleton[0] > 0x7F || !u_isalnum(skeleton[0])) {
            continue;
        }
        // Counted before the keys are compared, so a mismatch still adds to the total checked at
        // the end.
        ++covered;
        // The same frame with the look-alike replaced: for U+0430 the names compared are "x",
        // U+0430, "yz" and plain "xayz".
        const std::string ascii = "x" + std::string(1, static_cast<char>(skeleton[0])) + "yz";
        if (admitted->key != canonicalUsernameKey(ascii)) {
            // An entry pairs the character with the ASCII one it resembles, as in "U+0430/a". The
            // middle letter is at position 1 of the framed name.
            apart += " " + codePoint(c) + "/" + ascii.substr(1, 1);
        }
    }
    // Comparing with an empty string makes a failure print the whole list of code points.
    EXPECT_EQ(apart, "")
        << "characters drawn like an ASCII letter or digit with a key of their own";
    EXPECT_EQ(unsettled, "") << "characters whose name does not settle";
    // ICU 72 draws 1,413 admitted characters like one ASCII letter or digit; far fewer means the
    // filter above lost them and the table proves little.
    EXPECT_GE(covered, 1000);
}

// Readable names stay readable; nothing in a name can end a log line, fake a quote, act on a
// terminal or reorder the text around it.
TEST(LogEscape, NamesCannotForgeLines) {
    using roomchat::server::escapeForLog;
    // A raw name and its complete logged form, with the surrounding quotes that escapeForLog adds
    // itself.
    struct Case {
        std::string name;
        std::string logged;
    };
    // The escape shows what was found. A C0 control or DEL becomes a byte escape such as \x1b, and
    // a line feed becomes \n. A well-formed but unwanted character is shown by code point, so the
    // two bytes C2 85 become the one mark <U+0085>. Bytes that are not UTF-8 are escaped singly:
    // FF can never occur in it, and the final C3 lacks its second byte, so both stay visible
    // instead of being dropped or merged.
    const Case cases[] = {
        {"bob", "\"bob\""},
        {"b\xC3\xA9la", "\"b\xC3\xA9la\""},            // é as itself
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // an emoji as itself
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\""},  // Cyrillic
        {"a\nb\"\\", "\"a\\nb\\\"\\\\\""},       // line feed, quote, backslash
        {"\x1b[31m\x7f", "\"\\x1b[31m\\x7f\""},  // C0 and DEL
        {"a\xC2\x85"
         "b",
         "\"a<U+0085>b\""},                                        // C1
        {"x\xE2\x80\xAEy\xE2\x81\xA6", "\"x<U+202E>y<U+2066>\""},  // bidi override, isolate
        {"\xFF\xC3", "\"\\xff\\xc3\""},                            // not UTF-8, cut UTF-8
    };
    for (const Case& c : cases) {
        // A failing row is identified by its escaped form, which holds no control characters.
        EXPECT_EQ(escapeForLog(c.name), c.logged) << c.logged;
    }
}

}  // namespace
