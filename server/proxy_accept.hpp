// The PROXY protocol header of connections from trusted balancers (--trusted-proxy), read before
// TLS. Admission has already let each connection wait; this reads its header, tells a health
// check from a client, and hands the connection back to its owner with the source that the
// header names.
//
// The header is read without taking a byte of what follows it: the bytes are first peeked, and
// only those that belong to the header are then read. Every byte of an unfinished header belongs
// to it, so a partial header is read out of the socket and the next wait is for new bytes, never
// a spin on the same ones. A wait is bounded by kProxyHeaderCap bytes and by the handshake
// timeout, each turn by one peek and one read; how many may wait at once is Admission's to say.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <sys/socket.h>

#include <asio.hpp>

#include "server/proxy_protocol.hpp"
#include "server/server_log.hpp"

namespace roomchat::server {

class ProxyAccept {
  public:
    class Owner {
      public:
        // The header named the connection's source (or, after a LOCAL header, the balancer
        // itself goes on): the connection is admitted as if it came from `source`. The wait is
        // over and its place already given back.
        virtual void proxied(asio::ip::tcp::socket socket, const sockaddr* source,
                             std::uint64_t id) = 0;
        // The wait for the header is over, whichever way it ended.
        virtual void headerWaitEnded(std::uint64_t id) = 0;

      protected:
        ~Owner() = default;
    };

    ProxyAccept(asio::io_context& io, Owner& owner, ServerRepeatLog& repeats,
                std::chrono::seconds timeout);
    ProxyAccept(const ProxyAccept&) = delete;
    ProxyAccept& operator=(const ProxyAccept&) = delete;

    // Reads the header of a connection from a trusted balancer; `id` is its admission's.
    void wait(asio::ip::tcp::socket socket, std::uint64_t id);
    // Admission gave this wait's place to a newcomer.
    void shed(std::uint64_t id);
    // The server is stopping: every wait ends, unlogged.
    void close();
    std::size_t waiting() const { return waits_.size(); }

  private:
    struct Wait;
    // How a wait ends.
    enum class End {
        client,       // a header named the client's address
        balancer,     // a LOCAL header, then bytes: the balancer's own connection
        healthCheck,  // the end before any byte, or right after a LOCAL header
        refused,      // a bad header, a failed read, or the end within a header
        timedOut,
        shed,
        stopped,
    };

    // One turn: one peek, and the read of what belongs to the header. Either the wait goes on
    // or it ends.
    void turn(const std::shared_ptr<Wait>& wait);
    // By value: the wait may be the map's own, which this erases.
    void end(std::shared_ptr<Wait> wait, End how, std::string_view why = {},
             const sockaddr* source = nullptr);

    asio::io_context& io_;
    Owner& owner_;
    ServerRepeatLog& repeats_;
    std::chrono::seconds timeout_;
    bool closed_ = false;
    std::map<std::uint64_t, std::shared_ptr<Wait>> waits_;
    std::unordered_set<std::string> checkersLogged_;  // balancers whose health checks were logged
};

}  // namespace roomchat::server
