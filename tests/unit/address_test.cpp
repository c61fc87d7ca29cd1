/*
 * Tests the splitting of "host:port" strings and the hint for IPv6 addresses typed without
 * brackets. Most splitting cases are rows of one table, run by a parameterized test that compares
 * the parts only where success is expected. Error texts and hints are checked in tests of their
 * own.
 */
#include <gtest/gtest.h>

#include "shared/address.hpp"

using namespace roomchat;

namespace {

// Rows expected to fail leave host and port empty and ipLiteral false; these are not compared. The
// last field has a default, so only rows for listening name it.
struct AddressCase {
    const char* name;
    // A std::string rather than a C string, so that a case can hold a zero byte.
    std::string address;
    bool ok;
    std::string host;
    std::string port;
    bool ipLiteral;
    PortUse use = PortUse::connect;
};

class SplitAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SplitAddressTest, Splits) {
    const AddressCase& c = GetParam();
    auto hp = splitAddress(c.address, c.use);
    // ASSERT ends the test on a mismatch, so the parts below are not read from a failed result.
    // The message prints whichever of host and error exists.
    ASSERT_EQ(hp.ok(), c.ok) << (hp ? hp->host : hp.error());
    if (c.ok) {
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
        EXPECT_EQ(hp->ipLiteral, c.ipLiteral);
    }
}

// The port cases sit on the edges: 65535 passes and 65536 fails, and 0 is accepted for listening
// only. 4294967739 is 2^32 + 443, which would pass as 443 if cut to 32 bits. NulByte gives its
// length, 14, because a string built from the bare literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAddressTest,
    ::testing::Values(
        AddressCase{"HostName", "localhost:443", true, "localhost", "443", false},
        AddressCase{"LowestPort", "localhost:1", true, "localhost", "1", false},
        AddressCase{"HighestPort", "localhost:65535", true, "localhost", "65535", false},
        AddressCase{"ListenOnAnyPort", "127.0.0.1:0", true, "127.0.0.1", "0", true,
                    PortUse::listen},
        AddressCase{"ListenPastHighestPort", "127.0.0.1:65536", false, "", "", false,
                    PortUse::listen},
        AddressCase{"ConnectToPortZero", "localhost:0", false, "", "", false},
        AddressCase{"PastHighestPort", "localhost:65536", false, "", "", false},
        AddressCase{"PortThatWouldWrap", "localhost:99999", false, "", "", false},
        AddressCase{"PortPast32Bits", "localhost:4294967739", false, "", "", false},
        AddressCase{"ServiceName", "chat.example:https", false, "", "", false},
        AddressCase{"SignedPort", "localhost:+443", false, "", "", false},
        AddressCase{"NegativePort", "localhost:-1", false, "", "", false},
        AddressCase{"BlankInPort", "localhost: 443", false, "", "", false},
        AddressCase{"Ipv4", "127.0.0.1:7443", true, "127.0.0.1", "7443", true},
        AddressCase{"Ipv6", "[::1]:443", true, "::1", "443", true},
        AddressCase{"Ipv6Full", "[2001:db8::5]:1", true, "2001:db8::5", "1", true},
        AddressCase{"NoPort", "localhost", false, "", "", false},
        AddressCase{"EmptyPort", "localhost:", false, "", "", false},
        AddressCase{"NoHost", ":443", false, "", "", false},
        AddressCase{"Empty", "", false, "", "", false},
        AddressCase{"Ipv6WithoutBrackets", "::1:443", false, "", "", false},
        AddressCase{"Ipv6WithoutPort", "[::1]", false, "", "", false},
        AddressCase{"NameInBrackets", "[localhost]:443", false, "", "", false},
        AddressCase{"TwoColons", "a:b:c", false, "", "", false},
        AddressCase{"NulByte", std::string("local\0host:443", 14), false, "", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

// The lower bound in the text follows the use, 1 to connect and 0 to listen. A port that is no
// number gets the same text as one out of range.
TEST(SplitAddress, PortFailuresSayWhatAPortIs) {
    EXPECT_EQ(splitAddress("localhost:99999").error(), "the port must be a number from 1 to 65535");
    EXPECT_EQ(splitAddress("localhost:abc").error(), "the port must be a number from 1 to 65535");
    EXPECT_EQ(splitAddress("127.0.0.1:99999", PortUse::listen).error(),
              "the port must be a number from 0 to 65535");
}

// An IPv6 address typed without brackets is recognised, so that a hint can show it with them.
TEST(BracketedIpv6, SuggestsBracketsOnlyForAnIpv6AddressAndAPort) {
    struct Case {
        const char* address;
        // Empty where no hint is expected.
        const char* meant;
    };
    // The last colon is taken to separate the port: "2001:db8::5:443" could be read as one whole
    // address, but is expected to give port 443.
    const Case cases[] = {
        {"::1:7443", "[::1]:7443"},
        {"2001:db8::5:443", "[2001:db8::5]:443"},
        {"fe80::1:22", "[fe80::1]:22"},
        {"[::1]:7443", ""},      // already in brackets
        {"localhost:7443", ""},  // no IPv6 address
        {"127.0.0.1:7443", ""},
        {"::1:http", ""},  // no port after it
        {"::1:99999", ""},
        {"::1:", ""},
        {"a:b:c", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bracketedIpv6(c.address), c.meant) << c.address;
    }
}

}  // namespace
