// A TCP listener on 127.0.0.1 (port 0) that plays Redis badly, for the attacks a hostile or broken
// Redis (or sentinel) can make on a node. It serves each connection (at most kMaxConnections, or
// the number given) with one script on a thread of its own, and keeps it open until it is
// destroyed or the script closes it, so the node sees only what the script sends. What the node
// sends is kept (the first kMaxRecordedBytes of it) for the test to read.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/tls.hpp"

namespace testing_support {

struct FakeRedisStep {
    enum class Kind {
        read,   // wait for a command (any bytes), at most 20 s
        send,   // write the bytes once
        flood,  // write the bytes again and again until the peer goes or kMaxFloodBytes are out
        close,  // end the connection
    };
    Kind kind;
    std::string bytes;
};

class FakeRedis {
  public:
    // Far beyond every bound of a reply: reaching it means the peer kept reading.
    static constexpr std::size_t kMaxFloodBytes = std::size_t{256} << 20;
    static constexpr std::size_t kMaxConnections = 8;
    static constexpr std::size_t kMaxRecordedBytes = std::size_t{1} << 20;

    explicit FakeRedis(std::vector<FakeRedisStep> script,
                       std::size_t maxConnections = kMaxConnections);
    // Stops listening and waits for the script to end (bounded by the steps' own timeouts).
    ~FakeRedis();
    FakeRedis(const FakeRedis&) = delete;
    FakeRedis& operator=(const FakeRedis&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Bytes written by flood steps so far, over all connections.
    std::size_t flooded() const { return flooded_; }
    // Connections accepted so far.
    std::size_t connections() const { return accepted_; }
    // Everything read from the node so far, over all connections.
    std::string received() const;

  private:
    void run();
    void play(int fd);

    std::vector<FakeRedisStep> script_;
    std::size_t maxConnections_;
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex receivedMutex_;
    std::string received_;
    roomchat::UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> flooded_{0};
    std::vector<roomchat::UniqueFd> served_;  // written by the listening thread only
    std::vector<std::thread> players_;
    std::thread thread_;
};

}  // namespace testing_support
