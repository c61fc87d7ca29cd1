// Server addresses: splitting "host:port" for a connect or a listen, and the text of a socket
// address as both programs show it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace roomchat {

// Host and port of a server address. The port is whatever follows the last colon, in decimal;
// a host in square brackets is an IPv6 literal and loses its brackets.
struct HostPort {
    std::string host;
    std::string port;        // as written: decimal digits only
    bool ipLiteral = false;  // an IPv4 or IPv6 address rather than a name
};

// What the address is for. A connect needs a port from 1 to 65535; a listen may also take
// port 0, which lets the system pick one.
enum class PortUse { connect, listen };

// Checks the port here, once, so that neither a resolver's service names nor a port past 65535
// (which a 16-bit field would wrap) can slip through.
Result<HostPort> splitAddress(std::string_view address, PortUse use = PortUse::connect);

// Whether a host (IPv6 without brackets) is an IPv4 or IPv6 address rather than a name, as
// splitAddress decides it.
bool isIpLiteral(const std::string& host);

// For an IPv6 address written without brackets ("::1:7443"), the address as it was probably
// meant ("[::1]:7443"); empty for any other text.
std::string bracketedIpv6(std::string_view address);

// The text of an IP address given as its 4 or 16 bytes in network order: "192.0.2.1", "::1".
// Empty for any other size.
std::string ipAddressText(const unsigned char* bytes, std::size_t size);

// The numeric address and port of a socket address: "127.0.0.1:443" or "[::1]:443".
std::string socketAddressText(const void* sockaddr);

}  // namespace roomchat
