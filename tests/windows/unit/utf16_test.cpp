/*
 * Each table row is converted from UTF-8 to UTF-16 and back, while malformed input, which cannot
 * round-trip, is checked one direction at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/platform/windows/utf16.hpp"

using namespace roomchat;

namespace {

struct Utf16Case {
    const char* name;
    // A std::string holds its own length, so the NulKept row compares all three bytes instead of
    // stopping at the NUL.
    std::string utf8;
    std::wstring utf16;
};

class Utf16Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Test, ConvertsBothWays) {
    EXPECT_EQ(utf16FromUtf8(GetParam().utf8), GetParam().utf16);
    EXPECT_EQ(utf8FromUtf16(GetParam().utf16), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16Test,
    ::testing::Values(Utf16Case{"Empty", "", L""}, Utf16Case{"Ascii", "hello\r\n", L"hello\r\n"},
                      Utf16Case{"NulKept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
                      Utf16Case{"TwoBytes", "h\xc3\xa9llo", L"h\u00e9llo"},
                      Utf16Case{"ThreeBytes", "\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
                      // Outside the BMP: one surrogate pair.
                      Utf16Case{"SurrogatePair", "\xf0\x9f\x98\x80", L"\xd83d\xde00"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Utf16, InvalidTextBecomesReplacementCharacters) {
    // The literal is split because a hex escape takes every hex digit after it, and b is one.
    EXPECT_EQ(utf16FromUtf8("a\xff"
                            "b"),
              L"a\ufffdb");
    // A high surrogate with no low one after it becomes U+FFFD, three bytes in UTF-8.
    EXPECT_EQ(utf8FromUtf16(std::wstring(L"a") + wchar_t(0xd800) + L"b"),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
