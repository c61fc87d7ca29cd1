// The PROXY header parser on any bytes. Reading the input one more byte at a time, the answer is
// "need more" until it settles, and once settled it never changes; it settles within the cap, a
// complete header fits in what was read, and it names only IPv4 or IPv6 sources. ASan on the
// exact-size input catches any read past the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/proxy_protocol.hpp"

namespace {

bool same(const roomchat::ProxyHeader& a, const roomchat::ProxyHeader& b) {
    return a.state == b.state && a.length == b.length && a.hasSource == b.hasSource &&
           std::memcmp(&a.source, &b.source, sizeof a.source) == 0 &&
           std::strcmp(a.reason, b.reason) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using roomchat::ProxyState;
    roomchat::ProxyHeader settled;
    bool isSettled = false;
    // Past the cap the parser may not look, so the answer at the cap is the answer for all.
    std::size_t last = size < roomchat::kProxyHeaderCap ? size : roomchat::kProxyHeaderCap;
    for (std::size_t read = 0; read <= last; ++read) {
        roomchat::ProxyHeader h = roomchat::parseProxyHeader(data, read);
        if (isSettled) {
            if (!same(h, settled)) {
                std::abort();
            }
            continue;
        }
        if (h.state == ProxyState::needMore) {
            if (read >= roomchat::kProxyHeaderCap || h.length != 0 || h.hasSource) {
                std::abort();
            }
            continue;
        }
        if (h.state == ProxyState::failed && h.reason[0] == '\0') {
            std::abort();
        }
        if (h.state == ProxyState::done) {
            // Settling at the first read that completes the header means every shorter prefix
            // was "need more", and the header is exactly the bytes read so far.
            if (h.length != read || h.length > roomchat::kProxyHeaderCap) {
                std::abort();
            }
            int family = h.source.ss_family;
            if (h.hasSource ? (family != AF_INET && family != AF_INET6) : family != AF_UNSPEC) {
                std::abort();
            }
        }
        settled = h;
        isSettled = true;
    }
    if (size > last && !same(roomchat::parseProxyHeader(data, size), settled)) {
        std::abort();
    }
    return 0;
}
