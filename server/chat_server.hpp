// The chat server: accepts TLS connections, decides at accept who may connect, keeps the rooms,
// reloads its certificate on SIGHUP, and stops every connection with close_notify on SIGINT or
// SIGTERM.
//
// One event loop on one thread serves every connection. Per member the work is a few
// microseconds of crypto and a syscall or two; one loop keeps the rooms free of locks and leaves
// the second core to the kernel's TCP work and to other processes. Several servers behind one
// address (SO_REUSEPORT) would scale further without changing this code.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio.hpp>

#include "admission.hpp"
#include "chat_room.hpp"
#include "cluster.hpp"
#include "directory.hpp"
#include "metrics.hpp"
#include "metrics_endpoint.hpp"
#include "options.hpp"
#include "proxy_protocol.hpp"
#include "result.hpp"
#include "server_log.hpp"
#include "session.hpp"
#include "tls.hpp"

namespace roomchat::server {

class ChatServer final : private Publisher {
  public:
    static Result<std::unique_ptr<ChatServer>> create(const Options& options);
    ~ChatServer();

    // Serves until SIGINT or SIGTERM, then returns 0; 2 when the cluster's Redis cannot be
    // reached at start (and --redis-optional is not given). Tells a service manager when it is
    // ready, reloading and stopping (service_notify.hpp).
    int run();

    // For the sessions.
    asio::io_context& io() { return io_; }
    const Limits& limits() const { return limits_; }
    RepeatLog& repeats() { return repeats_; }
    PumpBuffers& pumpBuffers() { return buffers_; }
    Directory& directory() { return *directory_; }
    ServerCounters& counters() { return counters_; }
    // The local room with this ID, made when it is new; the connection counts as inside it
    // until leaveRoom().
    Room* enterRoom(const std::string& id);
    void leaveRoom(Room* room);
    void setUpDone(std::uint64_t id, const std::string& source) {
        admission_.setUpDone(source, id);
        trimAfterSetUps();
    }
    // A set-up ended by its timeout, before the connection is forgotten: a strike against the
    // source (see PenaltyRules).
    void setUpTimedOut(const std::string& source);
    // The connection is gone; the admission knows by its id whether it was in set-up.
    void forget(std::uint64_t id, const std::string& source);
    // The session has output to encrypt: it is flushed, with every other such session, in one
    // posted handler once the current one is done.
    void flushLater(std::shared_ptr<Session> session);
    // Message queues are lent to sessions while they have something queued and taken back
    // empty, so a delivery to an idle member allocates nothing and an idle member holds no queue.
    std::vector<SharedText> lendQueue();
    void takeBack(std::vector<SharedText>& queue);

  private:
    ChatServer(const Options& options, SslCtxPtr ctx, std::size_t maxConnections);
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
    // A message or notice for the room's members on the other nodes.
    void publish(const std::string& roomId, const std::string& text) override;
    void deliverFromCluster(const std::string& roomId, std::string_view bytes);
    void sweepLog();
    void waitForSignal();
    // Loads --cert and --key again into a new context for the connections accepted from now on.
    // A pair that does not load, or has expired, leaves the context as it was.
    void reload();
    void flushAll();
    // When no connection is in its handshake or set-up any more, the memory their buffers left
    // free in the heap goes back to the system: see chat_server.cpp.
    void trimAfterSetUps();
    void stop(int signal);

    // Declared first, so it is destroyed last: pending handlers own sessions, whose sockets
    // need the loop while they close.
    asio::io_context io_{1};
    // The context new connections are made from. Each session holds a reference to the GnuTLS
    // credentials it was made with, so a reload that replaces this one leaves live connections as
    // they are.
    SslCtxPtr ctx_;
    std::string certFile_;
    std::string keyFile_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    asio::steady_timer acceptPause_;
    asio::steady_timer logSweep_;
    std::string listenAddress_;
    Limits limits_;
    Admission admission_;
    RepeatLog repeats_;
    std::minstd_rand random_;
    bool stopping_ = false;
    // READY=1 has been sent: reloads are announced from then on.
    bool ready_ = false;
    std::uint64_t nextId_ = 1;
    ServerCounters counters_;
    PumpBuffers buffers_;
    std::unordered_map<std::string, std::unique_ptr<Room>> rooms_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    // Connections from trusted proxies waiting for their header: how to end each wait.
    std::unordered_map<std::uint64_t, std::function<void(std::string_view)>> headerWaits_;
    CidrList trustedProxies_;
    std::unordered_set<std::string> checkersLogged_;  // balancers whose health checks were logged
    // Sessions with messages to encrypt and send, flushed together in one posted handler.
    std::vector<std::shared_ptr<Session>> toFlush_;
    std::vector<std::shared_ptr<Session>> flushing_;
    bool flushPosted_ = false;
    std::vector<std::vector<SharedText>> queues_;
    asio::steady_timer trim_;
    bool trimArmed_ = false;
    std::chrono::steady_clock::time_point lastTrim_{};
    asio::steady_timer clusterStop_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    // Last: destroyed first, while the loop and the sessions its callbacks reach still exist.
    std::unique_ptr<cluster::Cluster> cluster_;
    std::unique_ptr<Directory> directory_;
    int exitCode_ = 0;
};

}  // namespace roomchat::server
