// The host:port split on any text: a split always puts the address back together exactly.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/address.hpp"

// Splits the input, joins the parts again and aborts unless the result equals the input byte for
// byte. A refusal must carry an error text, and ipLiteral is checked against inet_pton.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string address(reinterpret_cast<const char*>(data), size);
    auto hp = roomchat::splitAddress(address);
    if (!hp) {
        if (hp.error().empty()) {
            std::abort();
        }
        return 0;
    }
    // A NUL in the host would end c_str() early, and inet_pton below would judge only part of it.
    if (hp->host.empty() || hp->port.empty() || hp->port.find(':') != std::string::npos ||
        hp->host.find('\0') != std::string::npos) {
        std::abort();
    }
    bool bracketed = address.front() == '[';
    std::string rebuilt = bracketed ? "[" + hp->host + "]:" + hp->port : hp->host + ":" + hp->port;
    if (rebuilt != address) {
        std::abort();
    }
    in6_addr ip6{};
    in_addr ip4{};
    if (bracketed && inet_pton(AF_INET6, hp->host.c_str(), &ip6) != 1) {
        std::abort();
    }
    if (hp->ipLiteral != (bracketed || inet_pton(AF_INET, hp->host.c_str(), &ip4) == 1)) {
        std::abort();
    }
    return 0;
}
