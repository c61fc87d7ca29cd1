// Helpers for driving Cluster nodes from a test: an io_context on a thread of its own, and a node
// wrapper that turns the callbacks into waited-for answers and a record of events (deliveries,
// state changes, conflicts, log lines) that a test waits on with a bounded timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "server/cluster/cluster.hpp"

namespace testing_support {

// Generous: a loaded machine shared with other builds must not fail a test by slowness alone.
inline constexpr std::chrono::seconds kAnswerTimeout{20};

class IoThread {
  public:
    IoThread() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    // The nodes are stopped first (declare them after this); then run() drains and returns.
    ~IoThread() {
        guard_.reset();
        thread_.join();
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// What happened to a node, in order, as lines: "delivered <room> <bytes>", "up", "down",
// "conflict <member>", "log <line>".
class Events {
  public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until `count` events start with the prefix; false when they did not come in time.
    bool waitFor(const std::string& prefix, std::size_t count = 1,
                 std::chrono::milliseconds timeout = kAnswerTimeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return countLocked(prefix) >= count; });
    }
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return countLocked(prefix);
    }
    // The events starting with the prefix, the prefix cut off.
    std::vector<std::string> with(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.rfind(prefix, 0) == 0) {
                out.push_back(e.substr(prefix.size()));
            }
        }
        return out;
    }

  private:
    std::size_t countLocked(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& e : events_) {
            n += e.rfind(prefix, 0) == 0;
        }
        return n;
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

inline std::string testSecret() {
    return std::string(32, 's') + "-test-cluster-secret";
}

inline roomchat::cluster::ClusterConfig nodeConfig(int port) {
    roomchat::cluster::ClusterConfig c;
    c.host = "127.0.0.1";
    c.port = std::to_string(port);
    c.secret = testSecret();
    c.reconnectMin = std::chrono::milliseconds(50);
    c.reconnectMax = std::chrono::milliseconds(500);
    return c;
}

// A room ID as the server would hand it over: 128 letters and digits.
inline std::string roomId(int n) {
    std::string id = "room" + std::to_string(n) + "-";
    while (id.size() < 128) {
        id += "abcdefghijklmnopqrstuvwxyz0123456789";
    }
    id.resize(128);
    return id;
}

// A Cluster runs on the loop it is given and is called there only: the node makes it, calls it
// and ends it on the IoThread's thread, posting each call from the test's thread.
class Node {
  public:
    Node(asio::io_context& io, roomchat::cluster::ClusterConfig config) : io_(io) {
        onLoop([&] {
            cluster_.emplace(io, withLog(std::move(config)));
            cluster_->onDelivery([this](const std::string& room, std::string_view bytes) {
                events.add("delivered " + room.substr(0, 6) + " " + std::string(bytes));
            });
            cluster_->onStateChange([this](bool up) { events.add(up ? "up" : "down"); });
            cluster_->onConflict([this](roomchat::cluster::MemberId m) {
                events.add("conflict " + std::to_string(m));
            });
            nodeId_ = cluster_->nodeId();
        });
    }

    // Stopped and gone on the loop, so no callback can reach `events` once it is gone.
    ~Node() {
        onLoop([&] { cluster_.reset(); });
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    roomchat::Status start() {
        return wait<roomchat::Status>([&](auto done) { cluster_->start(done); });
    }
    roomchat::Result<roomchat::cluster::Entered> enter(const std::string& room,
                                                       roomchat::cluster::MemberId member) {
        return wait<roomchat::Result<roomchat::cluster::Entered>>(
            [&](auto done) { cluster_->enterRoom(room, member, done); });
    }
    roomchat::Result<roomchat::cluster::Claim> claim(roomchat::cluster::MemberId member,
                                                     const std::string& name) {
        return wait<roomchat::Result<roomchat::cluster::Claim>>(
            [&](auto done) { cluster_->claimName(member, name, name, done); });
    }

    // Returns once Redis has it.
    void release(roomchat::cluster::MemberId member) {
        auto done = std::make_shared<std::promise<void>>();
        onLoop([&] { cluster_->release(member, [done] { done->set_value(); }); });
        done->get_future().wait_for(kAnswerTimeout);
    }

    // Posted without waiting: calls reach the node in the order made.
    void publish(const std::string& room, std::string bytes) {
        asio::post(io_, [this, room, bytes = std::move(bytes)]() mutable {
            cluster_->publish(room, std::move(bytes));
        });
    }
    // Any call, posted without waiting, for a test that sends many before the answers come.
    void post(std::function<void(roomchat::cluster::Cluster&)> call) {
        asio::post(io_, [this, call = std::move(call)] { call(*cluster_); });
    }

    bool up() {
        return onLoop([&] { return cluster_->up(); });
    }
    roomchat::cluster::Counters counters() {
        return onLoop([&] { return cluster_->counters(); });
    }
    const std::string& nodeId() const { return nodeId_; }

    Events events;

  private:
    roomchat::cluster::ClusterConfig withLog(roomchat::cluster::ClusterConfig c) {
        c.log = [this](std::string_view line) { events.add("log " + std::string(line)); };
        return c;
    }

    // Runs `call` on the loop and returns what it returns, once it has.
    template <class Call>
    auto onLoop(Call call) -> decltype(call()) {
        std::packaged_task<decltype(call())()> task(std::move(call));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    // Makes the call on the loop and waits, bounded, for the answer it is handed.
    template <class R, class Call>
    R wait(Call call) {
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        onLoop([&] { call([promise](R r) { promise->set_value(std::move(r)); }); });
        if (future.wait_for(kAnswerTimeout) != std::future_status::ready) {
            return roomchat::fail("no answer in time");
        }
        return future.get();
    }

    asio::io_context& io_;
    std::optional<roomchat::cluster::Cluster> cluster_;
    std::string nodeId_;
};

}  // namespace testing_support
