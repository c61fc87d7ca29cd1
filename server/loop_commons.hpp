// What every connection on the server's one loop shares: the limits from the command line, the
// counters that /metrics shows, the repeat log, the record pumps' scratch buffers, the pool of
// message queues and the list of connections with output to encrypt. The server holds one, which
// outlives every session; it is only ever touched on the loop's thread, so nothing is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "server/chat_room.hpp"
#include "server/server_counters.hpp"
#include "server/server_log.hpp"
#include "server/tls_pump.hpp"

namespace roomchat::server {

struct Options;

// What one connection may take, from the command line.
struct Limits {
    static Limits from(const Options& options);

    std::chrono::seconds handshakeTime;
    std::chrono::seconds setupTime;
    std::size_t queueBytes;
    double rate;
    double rateBytes;
};

// A connection with messages to encrypt and send once the current handler is done.
class Flushable {
  public:
    virtual void flush() = 0;

  protected:
    ~Flushable() = default;
};

class LoopCommons {
  public:
    LoopCommons(asio::io_context& io, const Options& options);
    LoopCommons(const LoopCommons&) = delete;
    LoopCommons& operator=(const LoopCommons&) = delete;

    asio::io_context& io() { return io_; }
    const Limits& limits() const { return limits_; }
    ServerRepeatLog& repeats() { return repeats_; }
    PumpBuffers& pumpBuffers() { return buffers_; }
    ServerCounters& counters() { return counters_; }
    const ServerCounters& counters() const { return counters_; }

    // The connection is flushed, with every other one that asked, in one posted handler once
    // the current one is done.
    void flushLater(std::shared_ptr<Flushable> connection);
    // Message queues are lent to sessions while they have something queued and taken back
    // empty, so a delivery to an idle member allocates nothing and an idle member holds no queue.
    std::vector<SharedText> lendQueue();
    void takeBack(std::vector<SharedText>& queue);

    // Writes the repeat log's counts as their intervals end, checking once a second, until
    // stop().
    void sweepLog();
    // The server is stopping: the counts still held are written now.
    void stop();

  private:
    void flushAll();

    asio::io_context& io_;
    Limits limits_;
    ServerRepeatLog repeats_;
    asio::steady_timer logSweep_;
    bool stopped_ = false;
    ServerCounters counters_;
    PumpBuffers buffers_;
    // Connections with messages to encrypt and send, flushed together in one posted handler.
    std::vector<std::shared_ptr<Flushable>> toFlush_;
    std::vector<std::shared_ptr<Flushable>> flushing_;
    bool flushPosted_ = false;
    std::vector<std::vector<SharedText>> queues_;
};

}  // namespace roomchat::server
