// Server addresses: splitting "host:port" for a connect or a listen, and the text of a socket
// address as both programs show it.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace roomchat {

// Host and port of a server address. The port is whatever follows the last colon; a host in
// square brackets is an IPv6 literal and loses its brackets.
struct HostPort {
    std::string host;
    std::string port;
    bool ipLiteral = false;  // an IPv4 or IPv6 address rather than a name
};
Result<HostPort> splitAddress(std::string_view address);

// The numeric address and port of a socket address: "127.0.0.1:443" or "[::1]:443".
std::string socketAddressText(const void* sockaddr);

}  // namespace roomchat
