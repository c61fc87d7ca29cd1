#include <gtest/gtest.h>

#include "address.hpp"

using namespace roomchat;

namespace {

struct AddressCase {
    const char* name;
    std::string address;
    bool ok;
    std::string host;
    std::string port;
    bool ipLiteral;
};

class SplitAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SplitAddressTest, Splits) {
    const AddressCase& c = GetParam();
    auto hp = splitAddress(c.address);
    ASSERT_EQ(hp.ok(), c.ok) << (hp ? hp->host : hp.error());
    if (c.ok) {
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
        EXPECT_EQ(hp->ipLiteral, c.ipLiteral);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAddressTest,
    ::testing::Values(
        AddressCase{"HostName", "localhost:443", true, "localhost", "443", false},
        AddressCase{"ServiceName", "chat.example:https", true, "chat.example", "https", false},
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

}  // namespace
