#include "server/proxy_accept.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/admission.hpp"
#include "server/descriptor_count.hpp"
#include "shared/address.hpp"

namespace roomchat::server {
namespace {

// Connections logged in full per balancer and log interval, as joins and leaves are per source;
// the rest are counted.
constexpr std::size_t kLogBurst = 20;
// Balancers whose health checks have been logged (once each); past this many, no more lines.
constexpr std::size_t kMaxLoggedCheckers = 64;

}  // namespace

struct ProxyAccept::Wait {
    Wait(asio::ip::tcp::socket s, asio::io_context& io, std::uint64_t n)
        : socket(std::move(s)), timer(io), id(n) {}
    const sockaddr* balancer() const { return reinterpret_cast<const sockaddr*>(&peer); }

    asio::ip::tcp::socket socket;
    CountedDescriptor socketCounted;
    asio::steady_timer timer;
    std::uint64_t id;
    sockaddr_storage peer{};  // the balancer's end of the connection
    std::string balancerHost;
    std::array<std::uint8_t, kProxyHeaderCap> buffer{};
    std::size_t have = 0;
    bool local = false;  // a LOCAL header has been read: a health check, or the balancer itself
    bool over = false;
};

ProxyAccept::ProxyAccept(asio::io_context& io, Owner& owner, ServerRepeatLog& repeats,
                         std::chrono::seconds timeout)
    : io_(io), owner_(owner), repeats_(repeats), timeout_(timeout) {}

void ProxyAccept::wait(asio::ip::tcp::socket socket, std::uint64_t id) {
    std::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    socket.non_blocking(true, ec);
    auto wait = std::make_shared<Wait>(std::move(socket), io_, id);
    std::memcpy(&wait->peer, peer.data(), std::min<std::size_t>(peer.size(), sizeof wait->peer));
    wait->balancerHost = hostText(wait->balancer());
    waits_.emplace(id, wait);
    wait->timer.expires_after(timeout_);
    wait->timer.async_wait([this, wait](std::error_code waited) {
        if (!waited) {
            end(wait, End::timedOut,
                wait->local ? "nothing after a LOCAL header in time" : "no header in time");
        }
    });
    turn(wait);
}

void ProxyAccept::shed(std::uint64_t id) {
    if (auto found = waits_.find(id); found != waits_.end()) {
        end(found->second, End::shed, "no header yet, its place given to a newcomer");
    }
}

void ProxyAccept::close() {
    closed_ = true;
    auto open = std::move(waits_);
    waits_.clear();
    for (auto& [id, wait] : open) {
        end(wait, End::stopped);
    }
}

void ProxyAccept::turn(const std::shared_ptr<Wait>& wait) {
    if (wait->over || closed_) {
        return;
    }
    int fd = wait->socket.native_handle();
    ssize_t n = 0;
    if (wait->local) {
        // After a LOCAL header only the end tells a health check from the balancer's own
        // connection, which is then served from the balancer's address.
        std::uint8_t next = 0;
        n = ::recv(fd, &next, 1, MSG_PEEK);
        if (n > 0) {
            end(wait, End::balancer, {}, wait->balancer());
            return;
        }
    } else {
        n = ::recv(fd, wait->buffer.data() + wait->have, wait->buffer.size() - wait->have,
                   MSG_PEEK);
    }
    // A balancer's health check ends before anything but a LOCAL header (HAProxy with
    // send-proxy-v2 sends one, then resets), or before any byte at all (a plain TCP check, or a
    // reset that came before the header was read, which discards it).
    bool gone = n == 0 || (n < 0 && errno == ECONNRESET);
    if (gone && (wait->have == 0 || wait->local)) {
        end(wait, End::healthCheck);
        return;
    }
    if (n == 0) {
        end(wait, End::refused, "closed before the header");
        return;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end(wait, End::refused, std::strerror(errno));
        return;
    }
    if (n > 0) {
        auto total = wait->have + static_cast<std::size_t>(n);
        ProxyHeader header = parseProxyHeader(wait->buffer.data(), total);
        if (header.state == ProxyState::failed) {
            end(wait, End::refused, header.reason);
            return;
        }
        // Only the header's own bytes are taken; TLS reads the rest.
        std::size_t take = header.state == ProxyState::done ? header.length - wait->have
                                                            : static_cast<std::size_t>(n);
        ssize_t got = ::recv(fd, wait->buffer.data() + wait->have, take, 0);
        if (got != static_cast<ssize_t>(take)) {
            end(wait, End::refused, "short read");
            return;
        }
        wait->have += take;
        if (header.state == ProxyState::done && header.local) {
            wait->local = true;  // what follows decides; wait for it
        } else if (header.state == ProxyState::done) {
            end(wait, header.hasSource ? End::client : End::balancer, {},
                proxySource(header, wait->balancer()));
            return;
        }
    }
    wait->socket.async_wait(asio::socket_base::wait_read, [this, wait](std::error_code waited) {
        if (!waited) {
            turn(wait);
        }
    });
}

void ProxyAccept::end(std::shared_ptr<Wait> wait, End how, std::string_view why,
                      const sockaddr* source) {
    if (wait->over) {
        return;
    }
    wait->over = true;
    wait->timer.cancel();
    waits_.erase(wait->id);
    std::error_code closing;
    switch (how) {
        case End::client:
            // Every connection through a balancer would otherwise write a line of its own.
            if (repeats_.allow("proxied via", wait->balancerHost, kLogBurst,
                               std::chrono::steady_clock::now())) {
                logLine({"proxied ", socketAddressText(source), " via ", wait->balancerHost});
            }
            [[fallthrough]];
        case End::balancer: {
            owner_.headerWaitEnded(wait->id);
            // The source may point into the header, which goes with this turn.
            sockaddr_storage copy{};
            std::memcpy(&copy, source,
                        source->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            owner_.proxied(std::move(wait->socket), reinterpret_cast<const sockaddr*>(&copy),
                           wait->id);
            return;
        }
        case End::healthCheck:
            // Closed at once, with no session, no slot of any source and no strike: only the
            // first from each balancer is logged.
            owner_.headerWaitEnded(wait->id);
            wait->socket.close(closing);
            if (checkersLogged_.size() < kMaxLoggedCheckers &&
                checkersLogged_.insert(wait->balancerHost).second) {
                logLine({"health checks from ", wait->balancerHost,
                         ": closed without a session; not logged again"});
            }
            return;
        case End::refused:
        case End::timedOut:
        case End::shed:
            owner_.headerWaitEnded(wait->id);
            repeats_.note("PROXY header refused from", wait->balancerHost, why,
                          std::chrono::steady_clock::now());
            wait->socket.close(closing);
            return;
        case End::stopped:
            wait->socket.close(closing);
            return;
    }
}

}  // namespace roomchat::server
