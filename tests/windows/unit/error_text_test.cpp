#include <gtest/gtest.h>

#include <string>

#include <winsock2.h>

#include "shared/platform/system_error.hpp"
#include "shared/platform/windows/error_names.hpp"

using namespace roomchat;

namespace {

// Where Windows (or wine) has a message for a code, it is the text, with the line end Windows
// puts after it gone; the words are the system's, so only their shape is checked here.
TEST(ErrorText, SystemMessageWithoutItsLineEnd) {
    const int codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, WSAECONNREFUSED};
    for (int code : codes) {
        std::string text = systemErrorText(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '\n') << text;
        EXPECT_NE(text.back(), '\r') << text;
        EXPECT_NE(text.find_first_not_of("0123456789"), std::string::npos) << text;
    }
}

struct DescribeCase {
    const char* name;
    int code;
    std::wstring systemText;
    std::string shown;
};

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, MessageOrNameAndNumber) {
    EXPECT_EQ(describeErrorCode(GetParam().code, GetParam().systemText), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeTest,
    ::testing::Values(
        DescribeCase{"MessageKeepsItsDot", WSAECONNREFUSED,
                     L"No connection could be made because the target machine actively "
                     L"refused it.\r\n",
                     "No connection could be made because the target machine actively refused "
                     "it."},
        DescribeCase{"MessageWithoutDot", WSAECONNREFUSED, L"Connection refused\n",
                     "Connection refused"},
        DescribeCase{"NonAsciiMessageInUtf8", ERROR_ACCESS_DENIED, L"Zugriff verweigert \u00e4\r\n",
                     "Zugriff verweigert \xc3\xa4"},
        DescribeCase{"NoMessage", WSAETIMEDOUT, L"", "WSAETIMEDOUT (10060)"},
        DescribeCase{"OnlyALineEnd", WSAEHOSTUNREACH, L"\r\n", "WSAEHOSTUNREACH (10065)"},
        DescribeCase{"NoMessageNoName", 99999, L"", "Windows error (99999)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ErrorText, CodeWithoutMessageShowsItsName) {
    // No system has a message for a code past the Winsock range that nothing defines.
    EXPECT_EQ(systemErrorText(11999), "Windows error (11999)");
}

}  // namespace
