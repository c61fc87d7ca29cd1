// The chat server: accepts TLS connections, puts each member into the room its room request
// names, takes its username, and passes every message on to the other members of the room.
//
// Each member has a thread that reads from it (set-up, then its messages) and a thread that
// writes to it from a bounded queue, so a member that stops reading never holds up the others:
// when its queue overflows it is disconnected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "connection.hpp"
#include "options.hpp"
#include "result.hpp"

namespace roomchat::server {

// 1 to 64 bytes, with no control bytes and no white space.
bool acceptableUsername(std::string_view name);

struct Limits {
    std::size_t maxConnections = 1024;
    std::size_t outgoingQueueBytes = 1 << 20;
    std::chrono::milliseconds setupTime = std::chrono::seconds(30);
    std::size_t usernameReadBytes = 256;
    std::size_t messageReadBytes = 16384;
};

struct Member;
struct Room;

class ChatServer {
  public:
    static Result<std::unique_ptr<ChatServer>> create(const Options& options);
    ~ChatServer();

    std::string listenAddress() const { return listenAddress_; }

    // Accepts connections until stop() is called.
    void run();
    // Stops accepting and ends every connection with close_notify.
    void stop();

  private:
    ChatServer(SslCtxPtr ctx, UniqueFd listener, std::string listenAddress, Limits limits);

    void accept(UniqueFd socket);
    void serve(const std::shared_ptr<Member>& member);
    Status setUp(const std::shared_ptr<Member>& member);
    Status enterRoom(const std::shared_ptr<Member>& member);
    Status claimName(const std::shared_ptr<Member>& member);
    void relay(const std::shared_ptr<Member>& member);
    void leave(const std::shared_ptr<Member>& member, const std::string& why);
    void broadcast(const std::shared_ptr<Member>& sender, const std::string& text);
    void enqueue(const std::shared_ptr<Member>& member, const std::string& text);
    void writeQueued(const std::shared_ptr<Member>& member);
    void watchSetUpTimes();

    SslCtxPtr ctx_;
    UniqueFd listener_;
    std::string listenAddress_;
    Limits limits_;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::uint64_t> nextId_ = 1;

    std::mutex mutex_;  // guards the rooms, the members and every member's room and name
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Member>> members_;
};

}  // namespace roomchat::server
