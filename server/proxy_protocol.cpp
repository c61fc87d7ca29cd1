/*
 * The first byte of the input picks the parser: 'P' leads to the v1 text line, 0x0D to the v2
 * binary form, and anything else fails at once. Nothing is kept between calls, so after needMore
 * the caller passes the input again from its first byte. Each part is checked as soon as its bytes
 * are there, so a bad beginning fails without waiting for the rest. The v1 line and the network
 * parser share the address and number helpers, and the parsed networks are then matched against a
 * peer's address bit by bit.
 */
#include "server/proxy_protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "shared/address.hpp"

namespace roomchat {

namespace {

// Holds a NUL at index 4, so it is compared by memcmp with an explicit size, never as a C string.
constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

constexpr unsigned kV2Local = 0x0;
constexpr unsigned kV2Proxy = 0x1;
constexpr unsigned kV2Unspec = 0x0;
constexpr unsigned kV2Inet = 0x1;
constexpr unsigned kV2Inet6 = 0x2;
constexpr unsigned kV2Unix = 0x3;
constexpr unsigned kV2Stream = 0x1;

ProxyHeader needMore() {
    return ProxyHeader{};
}

// Only the pointer is kept, so `reason` must outlive the header: pass a string literal.
ProxyHeader failed(const char* reason) {
    ProxyHeader h;
    h.state = ProxyState::failed;
    h.reason = reason;
    return h;
}

ProxyHeader done(std::size_t length) {
    ProxyHeader h;
    h.state = ProxyState::done;
    h.length = length;
    return h;
}

// `address` points to 4 or 16 bytes already in network order, copied as they are, while `port`
// comes in host order. The other fields of `source` stay zero from its initializer.
void setSource(ProxyHeader& h, int family, const std::uint8_t* address, std::uint16_t port) {
    h.hasSource = true;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&h.source);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, address, 4);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&h.source);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, address, 16);
    }
}

// inet_pton wants a C string; a stack copy keeps the parse free of allocation. The character
// check comes first so that a NUL or a stray byte cannot end the text early.
bool parseIp(int family, std::string_view text, std::uint8_t* out) {
    char buffer[INET6_ADDRSTRLEN];
    std::string_view allowed = family == AF_INET ? "0123456789." : "0123456789abcdefABCDEF:.";
    // The size must stay below the buffer's, which leaves room for the NUL written after the copy.
    if (text.empty() || text.size() >= sizeof buffer ||
        text.find_first_not_of(allowed) != std::string_view::npos) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // glibc's inet_pton refuses leading zeros in IPv4 octets ("01.2.3.4"), as the v1 format asks.
    return inet_pton(family, buffer, out) == 1;
}

// Decimal without sign or leading zeros ("0" alone is fine), at most `max`.
bool parseNumber(std::string_view text, unsigned max, unsigned& out) {
    // Five digits are enough for 65535 and keep the value at 99999 or less, so the sum below
    // cannot overflow before it is compared with `max`. `out` is written only on success.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) {
        return false;
    }
    out = value;
    return true;
}

// The line between "PROXY " and the CRLF.
ProxyHeader parseV1Line(std::string_view rest, std::size_t length) {
    constexpr std::string_view kUnknown = "UNKNOWN";
    // The word must stand alone or be followed by a space: "UNKNOWNX" goes on to the field split
    // and fails as an unknown protocol.
    if (rest.substr(0, kUnknown.size()) == kUnknown &&
        (rest.size() == kUnknown.size() || rest[kUnknown.size()] == ' ')) {
        return done(length);  // the balancer could not tell; whatever follows is to be ignored
    }
    std::string_view fields[5];
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        std::size_t space = rest.find(' ', start);
        std::string_view field = rest.substr(start, space - start);
        if (field.empty()) {
            return failed("v1 fields not separated by single spaces");
        }
        // Checked before the store, so a sixth field never writes past the array.
        if (count == 5) {
            return failed("too many fields in v1 header");
        }
        fields[count++] = field;
        if (space == std::string_view::npos) {
            break;
        }
        start = space + 1;
    }
    int family = AF_UNSPEC;
    if (fields[0] == "TCP4") {
        family = AF_INET;
    } else if (fields[0] == "TCP6") {
        family = AF_INET6;
    } else {
        return failed("unknown v1 protocol");
    }
    if (count != 5) {
        return failed("too few fields in v1 header");
    }
    // The destination address and port are parsed only to validate the line; the result carries
    // the source alone.
    std::uint8_t source[16];
    std::uint8_t destination[16];
    if (!parseIp(family, fields[1], source) || !parseIp(family, fields[2], destination)) {
        return failed("bad v1 address");
    }
    unsigned sourcePort = 0;
    unsigned destinationPort = 0;
    if (!parseNumber(fields[3], 65535, sourcePort) ||
        !parseNumber(fields[4], 65535, destinationPort)) {
        return failed("bad v1 port");
    }
    ProxyHeader h = done(length);
    setSource(h, family, source, static_cast<std::uint16_t>(sourcePort));
    return h;
}

// Needs at least one byte. A short beginning such as "PRO" is compared over its three bytes, skips
// the loop and asks for more.
ProxyHeader parseV1(const std::uint8_t* data, std::size_t size) {
    std::size_t limit = std::min(size, kProxyV1Max);
    if (std::memcmp(data, kV1Prefix.data(), std::min(limit, kV1Prefix.size())) != 0) {
        return failed("not a PROXY header");
    }
    for (std::size_t i = kV1Prefix.size(); i < limit; ++i) {
        std::uint8_t c = data[i];
        if (c == '\r') {
            // The header ends after the LF, at i + 2 bytes: a CR at index 105 makes exactly 107,
            // one at 106 would make 108.
            if (i + 2 > kProxyV1Max) {
                return failed("v1 header longer than 107 bytes");
            }
            // The CR is the last byte so far; returning here keeps the next check from reading
            // past `size`.
            if (i + 1 == size) {
                return needMore();
            }
            if (data[i + 1] != '\n') {
                return failed("v1 header not ended by CRLF");
            }
            std::string_view line(reinterpret_cast<const char*>(data), i);
            return parseV1Line(line.substr(kV1Prefix.size()), i + 2);
        }
        // Rejecting control bytes at once spares waiting for a line that a TLS ClientHello or
        // other binary will never end properly.
        if (c < 0x20 || c > 0x7e) {
            return failed("control byte in v1 header");
        }
    }
    // With 107 bytes and no CR among them, no further byte could make the line fit.
    if (size >= kProxyV1Max) {
        return failed("v1 header longer than 107 bytes");
    }
    return needMore();
}

ProxyHeader parseV2(const std::uint8_t* data, std::size_t size) {
    if (std::memcmp(data, kV2Signature, std::min(size, sizeof kV2Signature)) != 0) {
        return failed("not a PROXY header");
    }
    // Byte 12 holds the version in its high half and the command in its low half: 0x21 is version
    // 2, PROXY.
    if (size < 13) {
        return needMore();
    }
    unsigned version = data[12] >> 4;
    unsigned command = data[12] & 0x0F;
    if (version != 2) {
        return failed("unsupported v2 version");
    }
    if (command != kV2Local && command != kV2Proxy) {
        return failed("unknown v2 command");
    }
    if (size < 14) {
        return needMore();
    }
    unsigned family = data[13] >> 4;
    unsigned transport = data[13] & 0x0F;
    // LOCAL ignores the family byte: the balancer speaks for itself and names no addresses.
    if (command == kV2Proxy && (family > kV2Unix || transport > 2)) {
        return failed("unknown v2 address family");
    }
    if (size < kProxyV2Fixed) {
        return needMore();
    }
    // The body length is big-endian: bytes 0x01 0x02 mean 258. It is held against the cap before
    // any wait for the body, so an oversized claim fails on the 16 fixed bytes alone.
    std::size_t body = static_cast<std::size_t>(data[14]) << 8 | data[15];
    std::size_t length = kProxyV2Fixed + body;
    if (length > kProxyHeaderCap) {
        return failed("v2 header longer than 536 bytes");
    }
    // Two addresses and two 2-byte ports: 2 * 4 + 4 = 12 for IPv4 and 2 * 16 + 4 = 36 for IPv6;
    // UNIX has two 108-byte paths and no ports.
    std::size_t needed = family == kV2Inet    ? 12
                         : family == kV2Inet6 ? 36
                         : family == kV2Unix  ? 216
                                              : 0;
    if (command == kV2Proxy && body < needed) {
        return failed("v2 address block shorter than its family");
    }
    if (size < length) {
        return needMore();
    }
    ProxyHeader h = done(length);
    h.local = command == kV2Local;
    // TLVs after the addresses are skipped: nothing here uses them.
    if (command == kV2Proxy && transport == kV2Stream && family != kV2Unspec && family != kV2Unix) {
        // The block runs source address, destination address, source port, destination port, so
        // the source port follows both addresses, at 8 or 32. The checks of `needed` and `length`
        // above keep these reads inside the input. Datagram transports skip this and end as done
        // without a source.
        const std::uint8_t* block = data + kProxyV2Fixed;
        std::size_t portAt = family == kV2Inet ? 8 : 32;
        auto port = static_cast<std::uint16_t>(block[portAt] << 8 | block[portAt + 1]);
        setSource(h, family == kV2Inet ? AF_INET : AF_INET6, block, port);
    }
    return h;
}

// Whole bytes are compared first, then the leading bits of the next one: a prefix of 12 compares
// one byte and then 4 bits under mask 0xF0. A prefix of 0 matches everything.
bool prefixMatches(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
    unsigned whole = prefix / 8;
    if (std::memcmp(a, b, whole) != 0) {
        return false;
    }
    unsigned bits = prefix % 8;
    // Also a bound: with a prefix of 32 or 128, `whole` is already one past the address's last
    // byte.
    if (bits == 0) {
        return true;
    }
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

}  // namespace

ProxyHeader parseProxyHeader(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return needMore();
    }
    if (data[0] == kV1Prefix[0]) {
        return parseV1(data, size);
    }
    if (data[0] == kV2Signature[0]) {
        return parseV2(data, size);
    }
    return failed("not a PROXY header");
}

// The result points into `header` or is `peer` itself, so it is valid only as long as that one
// lives.
const sockaddr* proxySource(const ProxyHeader& header, const sockaddr* peer) {
    if (header.state == ProxyState::done && header.hasSource) {
        return reinterpret_cast<const sockaddr*>(&header.source);
    }
    return peer;
}

std::string proxySourceText(const ProxyHeader& header, const sockaddr* peer) {
    return socketAddressText(proxySource(header, peer));
}

Result<Cidr> Cidr::parse(std::string_view text) {
    std::size_t slash = text.find('/');
    std::string_view address = text.substr(0, slash);
    Cidr cidr;
    if (parseIp(AF_INET, address, cidr.bytes_)) {
        cidr.family_ = AF_INET;
    } else if (parseIp(AF_INET6, address, cidr.bytes_)) {
        cidr.family_ = AF_INET6;
    } else {
        return fail("not an IPv4 or IPv6 network: " + std::string(text));
    }
    unsigned max = cidr.family_ == AF_INET ? 32 : 128;
    // A bare address keeps this full prefix. A slash with nothing after it is refused, since
    // parseNumber takes no empty text.
    cidr.prefix_ = max;
    if (slash != std::string_view::npos &&
        !parseNumber(text.substr(slash + 1), max, cidr.prefix_)) {
        return fail("bad prefix length in network: " + std::string(text));
    }
    for (unsigned bit = cidr.prefix_; bit < max; ++bit) {
        if (cidr.bytes_[bit / 8] & (0x80 >> (bit % 8))) {
            return fail("address has bits set beyond its prefix: " + std::string(text));
        }
    }
    return cidr;
}

bool Cidr::contains(const sockaddr* address) const {
    std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const std::uint8_t* v4 = nullptr;
    const std::uint8_t* v6 = nullptr;
    if (address->sa_family == AF_INET) {
        v4 = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        std::memcpy(mapped + 12, v4, 4);
        v6 = mapped;
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        v6 = reinterpret_cast<const std::uint8_t*>(in6);
        if (IN6_IS_ADDR_V4MAPPED(in6)) {
            v4 = v6 + 12;
        }
    }
    if (family_ == AF_INET) {
        return v4 != nullptr && prefixMatches(bytes_, v4, prefix_);
    }
    return v6 != nullptr && prefixMatches(bytes_, v6, prefix_);
}

// The prefix is always written, so a network given as "::1" reads "::1/128".
std::string Cidr::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family_, bytes_, buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(prefix_);
}

// A text that does not parse leaves the list as it was.
Status CidrList::add(std::string_view text) {
    auto cidr = Cidr::parse(text);
    if (!cidr) {
        return fail(cidr.error());
    }
    networks_.push_back(*cidr);
    return success();
}

// Stops at the first match, so overlapping or repeated networks do not change the answer.
bool CidrList::contains(const sockaddr* address) const {
    return std::any_of(networks_.begin(), networks_.end(),
                       [address](const Cidr& n) { return n.contains(address); });
}

}  // namespace roomchat
