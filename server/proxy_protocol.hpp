// The PROXY protocol header (HAProxy's v1 text and v2 binary forms) that a load balancer puts in
// front of a connection to pass on the real client address, and the CIDR list of peers trusted
// to send one. Pure code over bytes and socket addresses: the accept path owns the socket, reads
// into its own buffer and asks parseProxyHeader() after each read.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"

namespace roomchat {

// A v1 line is at most 107 bytes with its CRLF. A v2 header is 16 fixed bytes plus a declared
// length; 520 bytes of body hold the largest address block (two 108-byte UNIX paths) with room
// for the TLVs balancers add (ALPN, authority, unique ID, SSL). A peer that declares more is
// refused rather than waited for, so the buffer before the header never grows past this.
inline constexpr std::size_t kProxyV1Max = 107;
inline constexpr std::size_t kProxyV2Fixed = 16;
inline constexpr std::size_t kProxyHeaderCap = kProxyV2Fixed + 520;

enum class ProxyState {
    needMore,  // a valid beginning; read more and ask again with all bytes so far
    failed,    // not a header we accept; close the connection
    done,      // a complete header of `length` bytes; what follows it belongs to TLS
};

struct ProxyHeader {
    ProxyState state = ProxyState::needMore;
    std::size_t length = 0;  // done only: bytes of the header, never above kProxyHeaderCap
    // done only: whether the header names a client. LOCAL (the balancer's health check),
    // UNKNOWN and families other than TCP over IPv4/IPv6 keep the socket's own peer address.
    bool hasSource = false;
    // done only: a v2 LOCAL command, the balancer's own connection (HAProxy's health checks
    // send one, then close).
    bool local = false;
    sockaddr_storage source{};  // AF_INET or AF_INET6 with the port, when hasSource
    const char* reason = "";    // failed only: a static text for the log line
};

// Classifies the first bytes of a connection. Reads no byte at or past `size`, and no more than
// kProxyHeaderCap of them; allocates nothing. Any prefix of a done input is needMore.
ProxyHeader parseProxyHeader(const std::uint8_t* data, std::size_t size);

// The address the per-source limits count against: the header's source where it names one,
// otherwise the socket's own peer.
const sockaddr* proxySource(const ProxyHeader& header, const sockaddr* peer);
// "1.2.3.4:5" or "[::1]:5", as socketAddressText() shows any other address.
std::string proxySourceText(const ProxyHeader& header, const sockaddr* peer);

// An IPv4 or IPv6 network: "10.0.0.0/8", "::1/128", or a bare address for a single host.
// Host bits set past the prefix are refused ("10.0.0.1/8"), since such a flag is more likely a typo
// than a network.
class Cidr {
  public:
    static Result<Cidr> parse(std::string_view text);

    // An IPv4 network also holds IPv4-mapped IPv6 peers (::ffff:a.b.c.d), as a dual-stack
    // listener sees IPv4 clients; an IPv6 network holds an IPv4 peer by its mapped form.
    bool contains(const sockaddr* address) const;
    std::string text() const;

  private:
    Cidr() = default;
    int family_ = AF_UNSPEC;
    std::uint8_t bytes_[16] = {};  // network order; 4 used for AF_INET
    unsigned prefix_ = 0;
};

// The networks given by repeated --trusted-proxy flags. An empty list trusts nobody.
class CidrList {
  public:
    Status add(std::string_view text);
    bool contains(const sockaddr* address) const;
    bool empty() const { return networks_.empty(); }
    const std::vector<Cidr>& networks() const { return networks_; }

  private:
    std::vector<Cidr> networks_;
};

}  // namespace roomchat
