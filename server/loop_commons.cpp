#include "server/loop_commons.hpp"

#include "server/options.hpp"

namespace roomchat::server {
namespace {

// Queues kept for lending: enough for every member a burst reaches in a room of a thousand, each
// long enough for what a member is sent between two turns under load, and the pool bounded at
// 2 MiB (kPooledQueues * kPooledQueueLength * 16 B). A new queue starts with kFirstQueueLength.
constexpr std::size_t kPooledQueues = 1024;
constexpr std::size_t kPooledQueueLength = 128;
constexpr std::size_t kFirstQueueLength = 16;

}  // namespace

Limits Limits::from(const Options& options) {
    return Limits{std::chrono::seconds(options.handshakeSeconds),
                  std::chrono::seconds(options.setupSeconds), options.queueBytes,
                  static_cast<double>(options.rate), static_cast<double>(options.rateBytes)};
}

LoopCommons::LoopCommons(asio::io_context& io, const Options& options)
    : io_(io),
      limits_(Limits::from(options)),
      repeats_(std::chrono::seconds(options.logInterval)),
      logSweep_(io) {}

void LoopCommons::flushLater(std::shared_ptr<Flushable> connection) {
    toFlush_.push_back(std::move(connection));
    if (flushPosted_) {
        return;
    }
    flushPosted_ = true;
    asio::post(io_, [this] { flushAll(); });
}

void LoopCommons::flushAll() {
    flushPosted_ = false;
    // Connections queued while these flush (a member with more than one turn's worth) go in the
    // next round, after the loop has served others.
    flushing_.swap(toFlush_);
    for (auto& connection : flushing_) {
        connection->flush();
    }
    flushing_.clear();
}

std::vector<SharedText> LoopCommons::lendQueue() {
    if (queues_.empty()) {
        std::vector<SharedText> queue;
        queue.reserve(kFirstQueueLength);
        return queue;
    }
    std::vector<SharedText> queue = std::move(queues_.back());
    queues_.pop_back();
    return queue;
}

void LoopCommons::takeBack(std::vector<SharedText>& queue) {
    queue.clear();
    if (queue.capacity() == 0) {
        return;
    }
    if (queues_.size() < kPooledQueues && queue.capacity() <= kPooledQueueLength) {
        queues_.push_back(std::move(queue));
    }
    std::vector<SharedText>().swap(queue);
}

void LoopCommons::sweepLog() {
    repeats_.sweep(std::chrono::steady_clock::now());
    logSweep_.expires_after(std::chrono::seconds(1));
    logSweep_.async_wait([this](std::error_code ec) {
        if (!ec && !stopped_) {
            sweepLog();
        }
    });
}

void LoopCommons::stop() {
    stopped_ = true;
    logSweep_.cancel();
    repeats_.sweep(std::chrono::steady_clock::time_point::max());
}

}  // namespace roomchat::server
