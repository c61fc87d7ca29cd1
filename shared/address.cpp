/*
 * Parses and prints network addresses. Text is cut at its last colon and both halves are checked,
 * while binary addresses go the other way through inet_ntop. Splitting and the bracket suggestion
 * share one port check, so they agree on what counts as a number. Literals are recognised by
 * inet_pton alone and no name is looked up here.
 */
#include "shared/address.hpp"

#include <charconv>
#include <cstdint>

#include "shared/io.hpp"
#include "shared/platform/socket.hpp"

namespace roomchat {

namespace {

// Decimal digits only, no sign and no blanks; a value past 65535 is refused rather than cut to
// 16 bits.
bool validPort(std::string_view port, PortUse use) {
    std::uint32_t value = 0;
    const char* end = port.data() + port.size();
    // An empty port or an overflowing number sets ec, and trailing text leaves stop short of end:
    // "80x" stops at the x. Leading zeros pass, so "0080" counts as 80.
    auto [stop, ec] = std::from_chars(port.data(), end, value);
    if (ec != std::errc() || stop != end || value > 65535) {
        return false;
    }
    return value > 0 || use == PortUse::listen;
}

}  // namespace

Result<HostPort> splitAddress(std::string_view address, PortUse use) {
    HostPort hp;
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("missing port in address");
    }
    // "[::1]": the last colon is inside the brackets, so there is no port at all, rather than
    // a host with too many colons.
    if (address.starts_with('[')) {
        auto close = address.rfind(']');
        if (close != std::string_view::npos && close > colon) {
            return fail("missing port in address");
        }
    }
    // "[::1]:443" has its last colon at index 5, which gives the host "[::1]" and the port "443".
    std::string_view host = address.substr(0, colon);
    hp.port = std::string(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr ip6{};
        // inet_pton reads a C string and would stop at a NUL, accepting "::1" followed by NUL and
        // more text, so the whole view is searched first.
        if (std::string(host).find('\0') != std::string::npos ||
            inet_pton(AF_INET6, std::string(host).c_str(), &ip6) != 1) {
            return fail("not an IPv6 address in brackets");
        }
        hp.host = std::string(host);
        hp.ipLiteral = true;
    } else {
        // In "::1:7443" the port cannot be told from a last IPv6 group, so a host that still holds
        // a colon is refused; stray brackets get the same answer.
        if (host.find_first_of(":[]") != std::string_view::npos) {
            return fail("too many colons in address");
        }
        hp.host = std::string(host);
        in_addr ip4{};
        // Failing to parse is no error here: the host is then taken for a name.
        hp.ipLiteral = inet_pton(AF_INET, hp.host.c_str(), &ip4) == 1;
    }
    if (hp.host.empty()) {
        return fail("missing host in address");
    }
    if (hp.port.empty()) {
        return fail("missing port in address");
    }
    // The unbracketed host was parsed only up to its first NUL, so ipLiteral may describe a cut
    // text; refusing here keeps that from reaching the caller.
    if (hp.host.find('\0') != std::string::npos || hp.port.find('\0') != std::string::npos) {
        return fail("NUL byte in address");
    }
    if (!validPort(hp.port, use)) {
        return fail(use == PortUse::connect ? "the port must be a number from 1 to 65535"
                                            : "the port must be a number from 0 to 65535");
    }
    return hp;
}

bool isIpLiteral(const std::string& host) {
    if (host.find('\0') != std::string::npos) {
        return false;
    }
    in_addr ip4{};
    in6_addr ip6{};
    return inet_pton(AF_INET, host.c_str(), &ip4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
}

std::string bracketedIpv6(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string host(address.substr(0, colon));
    std::string_view port = address.substr(colon + 1);
    in6_addr ip6{};
    if (host.find(':') == std::string::npos || host.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, host.c_str(), &ip6) != 1 || port.empty() ||
        !validPort(port, PortUse::connect)) {
        return {};
    }
    return join({"[", host, "]:", port});
}

std::string ipAddressText(const unsigned char* bytes, std::size_t size) {
    char text[INET6_ADDRSTRLEN] = {};
    int family = size == 4 ? AF_INET : size == 16 ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC || inet_ntop(family, bytes, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

// The family field is read first and decides the cast, so the pointer must lead to a whole
// structure of the family it names. Ports are stored in network order, hence ntohs.
std::string socketAddressText(const void* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const auto* sa = static_cast<const sockaddr*>(address);
    if (sa->sa_family == AF_INET) {
        const auto* in = static_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return join({text, ":", std::to_string(ntohs(in->sin_port))});
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return join({"[", text, "]:", std::to_string(ntohs(in6->sin6_port))});
    }
    return "?";
}

}  // namespace roomchat
