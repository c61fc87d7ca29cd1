// The chat server: accepts TLS connections, decides at accept who may connect, keeps the rooms,
// reloads its certificate on SIGHUP, and stops every connection with close_notify on SIGINT or
// SIGTERM.
//
// One event loop on one thread serves every connection. Per member the work is a few
// microseconds of crypto and a syscall or two; one loop keeps the rooms free of locks and leaves
// the second core to the kernel's TCP work and to other processes. Several servers behind one
// address (SO_REUSEPORT) would scale further without changing this code.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "server/admission.hpp"
#include "server/chat_room.hpp"
#include "server/descriptor_count.hpp"
#include "server/directory.hpp"
#include "server/heap_trim.hpp"
#include "server/loop_commons.hpp"
#include "server/metrics.hpp"
#include "server/metrics_endpoint.hpp"
#include "server/options.hpp"
#include "server/proxy_accept.hpp"
#include "server/proxy_protocol.hpp"
#include "server/server_log.hpp"
#include "server/session.hpp"
#include "server/tls_credentials.hpp"
#include "shared/result.hpp"
#include "shared/tls.hpp"

namespace roomchat::server {

class ChatServer final : private Session::Host, private ProxyAccept::Owner {
  public:
    static Result<std::unique_ptr<ChatServer>> create(const Options& options);
    ~ChatServer();

    // Serves until SIGINT or SIGTERM, then returns 0; 2 when the cluster's Redis cannot be
    // reached at start (and --redis-optional is not given). Tells a service manager when it is
    // ready, reloading and stopping (service_notify.hpp).
    int run();

  private:
    ChatServer(const Options& options, std::shared_ptr<const ServerCredentials> credentials,
               std::size_t maxConnections);
    Status listen(const std::string& address);
    Status joinCluster(const Options& options);
    // Serves /metrics at the address, when one is given.
    Status openMetrics(const std::string& address);
    MetricsSnapshot metricsSnapshot() const;
    void serve();
    void accept();
    // Every accepted connection is numbered at once; the number grows with its age.
    void readProxyHeader(asio::ip::tcp::socket socket, std::uint64_t id);
    void admit(asio::ip::tcp::socket socket, const sockaddr* source, std::uint64_t id);
    void waitForSignal();
    // Loads --cert and --key again into a new context for the connections accepted from now on.
    // A pair that does not load, or has expired, leaves the context as it was.
    void reload();
    void stop(int signal);

    // The sessions' events.
    void setUpDone(std::uint64_t id, const std::string& source) override;
    void setUpTimedOut(const std::string& source) override;
    void forget(std::uint64_t id, const std::string& source) override;
    // The header waits' events.
    void proxied(asio::ip::tcp::socket socket, const sockaddr* source, std::uint64_t id) override;
    void headerWaitEnded(std::uint64_t id) override;

    // Declared first, so it is destroyed last: pending handlers own sessions, whose sockets
    // need the loop while they close.
    asio::io_context io_{1};
    // The context new connections are made from. Each session holds a reference to the GnuTLS
    // credentials it was made with, so a reload that replaces this one leaves live connections as
    // they are.
    std::shared_ptr<const ServerCredentials> credentials_;
    std::string certFile_;
    std::string keyFile_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer acceptPause_;
    std::string listenAddress_;
    LoopCommons commons_;
    Admission admission_;
    std::minstd_rand random_;
    bool stopping_ = false;
    // READY=1 has been sent: reloads are announced from then on.
    bool ready_ = false;
    std::uint64_t nextId_ = 1;
    Rooms rooms_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    CidrList trustedProxies_;
    ProxyAccept proxyAccept_;
    // When no connection is in its handshake or set-up any more, the memory their buffers left
    // free in the heap goes back to the system.
    HeapTrim heapTrim_;
    DescriptorCount descriptors_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    LocalDirectory local_;
    // Last: destroyed first, while the loop, the rooms and the sessions its callbacks reach
    // still exist. Null for a node alone.
    std::unique_ptr<ClusterDirectory> cluster_;
    int exitCode_ = 0;
};

}  // namespace roomchat::server
