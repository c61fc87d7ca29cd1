/*
 * Checks the parsing of PROXY protocol headers, v1 text and v2 binary, and the matching of peer
 * addresses against CIDR networks. Two tables pair raw bytes with their expected outcome; the
 * entries are parsed whole, and those that end in done are parsed again at every possible read
 * size. Small builders assemble the v2 bytes, so an entry can declare a false length or a bad
 * nibble. One helper turns address text into socket addresses for the header and the CIDR tests
 * alike. The tables use constants defined above them, so the order of definitions matters.
 */
#include "server/proxy_protocol.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace roomchat;

namespace {

// The socket's own peer in every case: a source of "192.0.2.99:4000" means the header named none.
constexpr const char* kPeer = "192.0.2.99:4000";
// What follows a header on a real connection: the start of a TLS ClientHello.
const std::string kTail = "\x16\x03\x01\x02\x05";

// Reads "host:port" or "[host]:port". The bracket alone selects IPv6, so an IPv6 text without it
// is tried as IPv4 and fails the inet_pton check. The text must not be empty and must end in a
// colon and a port number.
sockaddr_storage address(const std::string& text) {
    sockaddr_storage ss{};
    bool v6 = text.front() == '[';
    auto colon = text.rfind(':');
    // The last colon marks the port, since an IPv6 host has colons of its own. In "[::1]:1" it is
    // at index 5, so substr(1, 3) gives "::1" without either bracket.
    std::string host = v6 ? text.substr(1, colon - 2) : text.substr(0, colon);
    auto port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr), 1) << text;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, host.c_str(), &in->sin_addr), 1) << text;
    }
    return ss;
}

// The result points into the argument and must not outlive it. In sa(address(...)) the temporary
// lasts to the end of the full expression, long enough for a call made there.
const sockaddr* sa(const sockaddr_storage& ss) {
    return reinterpret_cast<const sockaddr*>(&ss);
}

// A size below the string's length imitates a read that stopped part-way. It must not be larger,
// as the parser gets only the pointer and this count.
ProxyHeader parse(const std::string& bytes, std::size_t size) {
    return parseProxyHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
}

// v2 byte builders: the fixed part with a declared body length, addresses, ports and TLVs.
std::string be16(unsigned value) {
    // High byte first, as v2 sends lengths and ports: 443 is 0x01BB and gives the bytes 01 BB.
    return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}
// A negative declared stands for the body's real size; another value is written as given, so a
// header can promise bytes it doesn't carry. The result is 16 bytes plus the body: 12 of
// signature, one for version and command, one for family and transport, two for the length.
std::string v2(unsigned versionCommand, unsigned familyTransport, const std::string& body,
               int declared = -1) {
    // The signature holds a NUL as its fifth byte. Without the explicit 12 the string would end
    // after four bytes.
    std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
    out += static_cast<char>(versionCommand);
    out += static_cast<char>(familyTransport);
    out +=
        be16(declared < 0 ? static_cast<unsigned>(body.size()) : static_cast<unsigned>(declared));
    return out + body;
}
// Raw address bytes in network order, 4 or 16 of them. The length is passed explicitly because an
// address such as 2001:db8::1 contains zero bytes.
std::string ip(const char* text) {
    std::uint8_t bytes[16];
    bool v6 = std::string(text).find(':') != std::string::npos;
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes), 1) << text;
    return std::string(reinterpret_cast<char*>(bytes), v6 ? 16 : 4);
}
// The length covers the value alone, so a TLV is three bytes longer than its value: 5 bytes for
// "h2", 3 for an empty one.
std::string tlv(unsigned type, const std::string& value) {
    return static_cast<char>(type) + be16(static_cast<unsigned>(value.size())) + value;
}
// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes,
// and 16 + 16 + 2 + 2 = 36 in the IPv6 block. The v2 cases expect the first address with the first
// port.
const std::string kInetBlock = ip("198.51.100.22") + ip("203.0.113.7") + be16(35646) + be16(443);
const std::string kInet6Block = ip("2001:db8::1") + ip("2001:db8::2") + be16(1) + be16(443);

struct HeaderCase {
    const char* name;
    std::string bytes;
    ProxyState state;
    // Counts the header without what follows it. EveryReadBoundary also takes it as the size at
    // which needMore turns into done.
    std::size_t length = 0;   // done
    std::string source = "";  // done: what the limits count against
    std::string reason = "";  // failed
    bool local = false;       // done: a LOCAL command
};

// googletest finds this overload through the namespace of HeaderCase, so a failure prints the
// case's name and not a dump of its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

// Compares only the fields that belong to the expected state; for needMore that is the state
// alone. size is used just for the message.
void expectResult(const HeaderCase& c, const ProxyHeader& h, std::size_t size) {
    // A wrong state leaves this helper at once, because the other fields would mean nothing. The
    // calling test still goes on.
    ASSERT_EQ(h.state, c.state) << "after " << size << " bytes: " << h.reason;
    if (c.state == ProxyState::done) {
        sockaddr_storage peer = address(kPeer);
        EXPECT_EQ(h.length, c.length);
        // A source named by the header wins; otherwise the text of the socket's own peer comes
        // back, which is why UNKNOWN, LOCAL and similar cases expect kPeer.
        EXPECT_EQ(proxySourceText(h, sa(peer)), c.source);
        EXPECT_EQ(h.local, c.local);
    } else if (c.state == ProxyState::failed) {
        EXPECT_EQ(std::string(h.reason), c.reason);
    }
}

class ProxyHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeaderTest, Classifies) {
    const HeaderCase& c = GetParam();
    expectResult(c, parse(c.bytes, c.bytes.size()), c.bytes.size());
}

// The longest line v1 allows: 14 bytes for "PROXY UNKNOWN ", two addresses of 39 with a space
// after each, 11 for the ports and 2 for CRLF, so 14 + 80 + 11 + 2 = 107.
const std::string kLongest =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "65535 65535\r\n";

// Lengths include the CRLF: Tcp4 has 46 bytes of text and a length of 48. TooLong is 14 + 92 + 2 =
// 108 bytes, one over the limit, and NoLineEnd passes the limit with no CRLF in sight. Partial
// ends in a CR that an LF may still follow, while CrWithoutLf has another byte there and is
// refused. NulByte needs its explicit 33 to keep the NUL. Reasons are compared word for word, so a
// reworded parser message must be changed here too.
const std::vector<HeaderCase> kV1Cases = {
    HeaderCase{.name = "Tcp4",
               .bytes = "PROXY TCP4 198.51.100.22 203.0.113.7 35646 443\r\n" + kTail,
               .state = ProxyState::done,
               .length = 48,
               .source = "198.51.100.22:35646"},
    HeaderCase{.name = "Tcp6",
               .bytes = "PROXY TCP6 2001:db8::1 2001:db8::2 1 443\r\n" + kTail,
               .state = ProxyState::done,
               .length = 42,
               .source = "[2001:db8::1]:1"},
    HeaderCase{.name = "Tcp6Mapped",
               .bytes = "PROXY TCP6 ::ffff:1.2.3.4 ::1 0 65535\r\n",
               .state = ProxyState::done,
               .length = 39,
               .source = "[::ffff:1.2.3.4]:0"},
    HeaderCase{.name = "Unknown",
               .bytes = "PROXY UNKNOWN\r\n" + kTail,
               .state = ProxyState::done,
               .length = 15,
               .source = kPeer},
    HeaderCase{.name = "UnknownLongest",
               .bytes = kLongest + kTail,
               .state = ProxyState::done,
               .length = 107,
               .source = kPeer},
    HeaderCase{.name = "TooLong",
               .bytes = "PROXY UNKNOWN " + std::string(92, 'f') + "\r\n",
               .state = ProxyState::failed,
               .reason = "v1 header longer than 107 bytes"},
    HeaderCase{.name = "NoLineEnd",
               .bytes = "PROXY UNKNOWN " + std::string(200, 'f'),
               .state = ProxyState::failed,
               .reason = "v1 header longer than 107 bytes"},
    HeaderCase{.name = "Partial",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r",
               .state = ProxyState::needMore},
    HeaderCase{.name = "Empty", .bytes = "", .state = ProxyState::needMore},
    HeaderCase{.name = "PrefixOnly", .bytes = "PROX", .state = ProxyState::needMore},
    HeaderCase{.name = "TlsHello",
               .bytes = kTail,
               .state = ProxyState::failed,
               .reason = "not a PROXY header"},
    HeaderCase{.name = "LowerCase",
               .bytes = "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n",
               .state = ProxyState::failed,
               .reason = "not a PROXY header"},
    HeaderCase{.name = "NoSpaceAfterProxy",
               .bytes = "PROXYTCP4",
               .state = ProxyState::failed,
               .reason = "not a PROXY header"},
    HeaderCase{.name = "BareLineFeed",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n",
               .state = ProxyState::failed,
               .reason = "control byte in v1 header"},
    HeaderCase{.name = "NulByte",
               .bytes = std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33),
               .state = ProxyState::failed,
               .reason = "control byte in v1 header"},
    HeaderCase{.name = "CrWithoutLf",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX",
               .state = ProxyState::failed,
               .reason = "v1 header not ended by CRLF"},
    HeaderCase{.name = "DoubleSpace",
               .bytes = "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n",
               .state = ProxyState::failed,
               .reason = "v1 fields not separated by single spaces"},
    HeaderCase{.name = "TrailingSpace",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n",
               .state = ProxyState::failed,
               .reason = "v1 fields not separated by single spaces"},
    HeaderCase{.name = "TooManyFields",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n",
               .state = ProxyState::failed,
               .reason = "too many fields in v1 header"},
    HeaderCase{.name = "TooFewFields",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n",
               .state = ProxyState::failed,
               .reason = "too few fields in v1 header"},
    HeaderCase{.name = "UnknownProtocol",
               .bytes = "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n",
               .state = ProxyState::failed,
               .reason = "unknown v1 protocol"},
    HeaderCase{.name = "UnknownGlued",
               .bytes = "PROXY UNKNOWNX\r\n",
               .state = ProxyState::failed,
               .reason = "unknown v1 protocol"},
    HeaderCase{.name = "Tcp4WithIpv6",
               .bytes = "PROXY TCP4 ::1 ::1 1 2\r\n",
               .state = ProxyState::failed,
               .reason = "bad v1 address"},
    HeaderCase{.name = "Tcp6WithIpv4",
               .bytes = "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n",
               .state = ProxyState::failed,
               .reason = "bad v1 address"},
    HeaderCase{.name = "LeadingZeroOctet",
               .bytes = "PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n",
               .state = ProxyState::failed,
               .reason = "bad v1 address"},
    HeaderCase{.name = "BadDestination",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.256 1 2\r\n",
               .state = ProxyState::failed,
               .reason = "bad v1 address"},
    HeaderCase{.name = "LeadingZeroPort",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n",
               .state = ProxyState::failed,
               .reason = "bad v1 port"},
    HeaderCase{.name = "PortTooBig",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\r\n",
               .state = ProxyState::failed,
               .reason = "bad v1 port"},
    HeaderCase{.name = "SignedPort",
               .bytes = "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n",
               .state = ProxyState::failed,
               .reason = "bad v1 port"},
};

// Lengths are 16 plus the body: 16 + 12 + 5 + 3 = 36 for InetWithTlvs and 16 + 12 + 3 + 505 = 536
// for AtCap. OverCapRefusedEarly declares 521, which makes 537, and sends no body, so the fixed
// part alone must bring the refusal. LOCAL ignores the family byte and the body's content but
// still counts the body: 16 + 5 = 21. Datagram, unspecified and Unix headers are accepted without
// giving a source. ShortInet6Block offers 12 bytes where 36 are needed.
const std::vector<HeaderCase> kV2Cases = {
    HeaderCase{.name = "Inet",
               .bytes = v2(0x21, 0x11, kInetBlock) + kTail,
               .state = ProxyState::done,
               .length = 28,
               .source = "198.51.100.22:35646"},
    HeaderCase{.name = "Inet6",
               .bytes = v2(0x21, 0x21, kInet6Block) + kTail,
               .state = ProxyState::done,
               .length = 52,
               .source = "[2001:db8::1]:1"},
    HeaderCase{.name = "InetWithTlvs",
               .bytes = v2(0x21, 0x11, kInetBlock + tlv(0x01, "h2") + tlv(0x04, "")) + kTail,
               .state = ProxyState::done,
               .length = 36,
               .source = "198.51.100.22:35646"},
    HeaderCase{.name = "Local",
               .bytes = v2(0x20, 0x00, "") + kTail,
               .state = ProxyState::done,
               .length = 16,
               .source = kPeer,
               .local = true},
    HeaderCase{.name = "LocalIgnoresFamily",
               .bytes = v2(0x20, 0xFF, "abcde") + kTail,
               .state = ProxyState::done,
               .length = 21,
               .source = kPeer,
               .local = true},
    HeaderCase{.name = "Unspec",
               .bytes = v2(0x21, 0x00, "") + kTail,
               .state = ProxyState::done,
               .length = 16,
               .source = kPeer},
    HeaderCase{.name = "InetDatagram",
               .bytes = v2(0x21, 0x12, kInetBlock),
               .state = ProxyState::done,
               .length = 28,
               .source = kPeer},
    HeaderCase{.name = "InetNoTransport",
               .bytes = v2(0x21, 0x10, kInetBlock),
               .state = ProxyState::done,
               .length = 28,
               .source = kPeer},
    HeaderCase{.name = "Unix",
               .bytes = v2(0x21, 0x31, std::string(216, 'u')),
               .state = ProxyState::done,
               .length = 232,
               .source = kPeer},
    HeaderCase{.name = "AtCap",
               .bytes = v2(0x21, 0x11, kInetBlock + tlv(0xE0, std::string(505, 'x'))) + kTail,
               .state = ProxyState::done,
               .length = 536,
               .source = "198.51.100.22:35646"},
    HeaderCase{.name = "OverCapRefusedEarly",
               .bytes = v2(0x21, 0x11, "", 521),
               .state = ProxyState::failed,
               .reason = "v2 header longer than 536 bytes"},
    HeaderCase{.name = "Version1",
               .bytes = v2(0x11, 0x11, kInetBlock),
               .state = ProxyState::failed,
               .reason = "unsupported v2 version"},
    HeaderCase{.name = "Version3",
               .bytes = v2(0x31, 0x11, kInetBlock),
               .state = ProxyState::failed,
               .reason = "unsupported v2 version"},
    HeaderCase{.name = "UnknownCommand",
               .bytes = v2(0x22, 0x11, kInetBlock),
               .state = ProxyState::failed,
               .reason = "unknown v2 command"},
    HeaderCase{.name = "UnknownFamily",
               .bytes = v2(0x21, 0x41, kInetBlock),
               .state = ProxyState::failed,
               .reason = "unknown v2 address family"},
    HeaderCase{.name = "UnknownTransport",
               .bytes = v2(0x21, 0x13, kInetBlock),
               .state = ProxyState::failed,
               .reason = "unknown v2 address family"},
    HeaderCase{.name = "ShortInetBlock",
               .bytes = v2(0x21, 0x11, kInetBlock.substr(0, 11)),
               .state = ProxyState::failed,
               .reason = "v2 address block shorter than its family"},
    HeaderCase{.name = "ShortInet6Block",
               .bytes = v2(0x21, 0x21, kInetBlock),
               .state = ProxyState::failed,
               .reason = "v2 address block shorter than its family"},
    HeaderCase{.name = "BadSignature",
               .bytes = std::string("\r\n\r\n\0\r\nQUIT\r", 12) + kInetBlock,
               .state = ProxyState::failed,
               .reason = "not a PROXY header"},
    HeaderCase{.name = "BodyStillComing",
               .bytes = v2(0x21, 0x11, kInetBlock).substr(0, 27),
               .state = ProxyState::needMore},
};

// googletest allows only letters, digits and underscores in these names and wants them unique
// within one instantiation, so new table entries must keep to that.
auto caseName = [](const auto& p) { return std::string(p.param.name); };
INSTANTIATE_TEST_SUITE_P(V1, ProxyHeaderTest, ::testing::ValuesIn(kV1Cases), caseName);
INSTANTIATE_TEST_SUITE_P(V2, ProxyHeaderTest, ::testing::ValuesIn(kV2Cases), caseName);

// A header arriving in pieces: every prefix shorter than the header asks for more, and every
// read that completes it gives the same answer whatever follows.
TEST(ProxyHeaderSplitTest, EveryReadBoundary) {
    for (const auto* table : {&kV1Cases, &kV2Cases}) {
        for (const HeaderCase& c : *table) {
            if (c.state != ProxyState::done) {
                continue;
            }
            SCOPED_TRACE(c.name);
            // For Tcp4 these are sizes 0 to 47, none of which may be refused or finished early.
            // This ASSERT is in the test body, so the first wrong size ends the whole test.
            for (std::size_t size = 0; size < c.length; ++size) {
                ASSERT_EQ(parse(c.bytes, size).state, ProxyState::needMore)
                    << "after " << size << " bytes";
            }
            // Runs from the exact header length to the full input, sizes 48 to 53 for Tcp4. An
            // entry without a tail gets one pass.
            for (std::size_t size = c.length; size <= c.bytes.size(); ++size) {
                expectResult(c, parse(c.bytes, size), size);
            }
        }
    }
}

struct CidrCase {
    const char* name;
    std::string text;
    std::string canonical;  // empty: refused
    std::vector<std::string> inside = {};
    std::vector<std::string> outside = {};
};

class CidrTest : public ::testing::TestWithParam<CidrCase> {};

TEST_P(CidrTest, ParsesAndMatches) {
    const CidrCase& c = GetParam();
    auto cidr = Cidr::parse(c.text);
    // Both directions count: a text accepted by mistake fails here just like one refused by
    // mistake. The message takes the value or the error, whichever the result holds.
    ASSERT_EQ(cidr.ok(), !c.canonical.empty()) << (cidr ? cidr->text() : cidr.error());
    if (!cidr) {
        EXPECT_NE(cidr.error().find(c.text), std::string::npos) << cidr.error();
        return;
    }
    EXPECT_EQ(cidr->text(), c.canonical);
    for (const auto& peer : c.inside) {
        EXPECT_TRUE(cidr->contains(sa(address(peer)))) << peer;
    }
    for (const auto& peer : c.outside) {
        EXPECT_FALSE(cidr->contains(sa(address(peer)))) << peer;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CidrTest,
    ::testing::Values(
        CidrCase{.name = "Ipv4",
                 .text = "10.0.0.0/8",
                 .canonical = "10.0.0.0/8",
                 .inside = {"10.0.0.0:1", "10.255.255.255:1", "[::ffff:10.1.2.3]:1"},
                 .outside = {"11.0.0.0:1", "9.255.255.255:1", "[::1]:1", "[::a00:1]:1"}},
        CidrCase{.name = "Ipv4Unaligned",
                 .text = "172.16.0.0/12",
                 .canonical = "172.16.0.0/12",
                 .inside = {"172.31.255.255:1"},
                 .outside = {"172.32.0.0:1", "172.15.255.255:1"}},
        CidrCase{.name = "BareIpv4",
                 .text = "192.0.2.7",
                 .canonical = "192.0.2.7/32",
                 .inside = {"192.0.2.7:9"},
                 .outside = {"192.0.2.6:9", "192.0.2.8:9"}},
        CidrCase{.name = "Ipv4Everything",
                 .text = "0.0.0.0/0",
                 .canonical = "0.0.0.0/0",
                 .inside = {"1.2.3.4:1", "[::ffff:255.255.255.255]:1"},
                 .outside = {"[::1]:1", "[2001:db8::1]:1"}},
        CidrCase{.name = "Ipv6Host",
                 .text = "::1/128",
                 .canonical = "::1/128",
                 .inside = {"[::1]:1"},
                 .outside = {"127.0.0.1:1", "[::2]:1"}},
        CidrCase{.name = "Ipv6",
                 .text = "2001:db8::/33",
                 .canonical = "2001:db8::/33",
                 .inside = {"[2001:db8:7fff::1]:1"},
                 .outside = {"[2001:db8:8000::]:1", "[2001:db9::]:1", "32.1.13.184:1"}},
        CidrCase{.name = "Ipv6MappedRange",
                 .text = "::ffff:0:0/96",
                 .canonical = "::ffff:0.0.0.0/96",
                 .inside = {"1.2.3.4:1", "[::ffff:1.2.3.4]:1"},
                 .outside = {"[::1]:1"}},
        CidrCase{.name = "HostBitsSet", .text = "10.0.0.1/8", .canonical = ""},
        CidrCase{.name = "Ipv6HostBitsSet", .text = "2001:db8::1/64", .canonical = ""},
        CidrCase{.name = "PrefixTooLong", .text = "10.0.0.0/33", .canonical = ""},
        CidrCase{.name = "Ipv6PrefixTooLong", .text = "::/129", .canonical = ""},
        CidrCase{.name = "PrefixLeadingZero", .text = "10.0.0.0/08", .canonical = ""},
        CidrCase{.name = "EmptyPrefix", .text = "10.0.0.0/", .canonical = ""},
        CidrCase{.name = "TwoPrefixes", .text = "10.0.0.0/8/8", .canonical = ""},
        CidrCase{.name = "NoAddress", .text = "/8", .canonical = ""},
        CidrCase{.name = "HostName", .text = "lb.example/32", .canonical = ""},
        CidrCase{.name = "Spaces", .text = " 10.0.0.0/8", .canonical = ""},
        CidrCase{.name = "Empty", .text = "", .canonical = ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CidrListTest, HoldsEveryFlag) {
    CidrList trusted;
    EXPECT_TRUE(trusted.empty());
    EXPECT_FALSE(trusted.contains(sa(address("10.0.0.1:1"))));
    ASSERT_TRUE(trusted.add("10.0.0.0/8").ok());
    ASSERT_TRUE(trusted.add("fd00::/8").ok());
    // An IPv4 prefix has at most 32 bits, so 40 is refused. The refusal must leave the list as it
    // was, with the two networks added before.
    auto bad = trusted.add("10.0.0.0/40");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "bad prefix length in network: 10.0.0.0/40");
    EXPECT_EQ(trusted.networks().size(), 2u);
    EXPECT_TRUE(trusted.contains(sa(address("10.9.9.9:1"))));
    // The prefix compares eight bits only, so the shared first byte fd is enough for fd12::1 to be
    // in fd00::/8.
    EXPECT_TRUE(trusted.contains(sa(address("[fd12::1]:1"))));
    EXPECT_FALSE(trusted.contains(sa(address("192.0.2.1:1"))));
}

}  // namespace
