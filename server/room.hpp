// A room: the members who claimed a name in it, found by their name's key, and the delivery of
// one message to all of them but its sender.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace roomchat::server {

class Session;
// A message as it leaves the server: formatted once, shared by every member's queue.
using SharedText = std::shared_ptr<const std::string>;

class Room {
  public:
    explicit Room(const std::string& id);

    const std::string& id() const { return id_; }
    const std::string& digest() const { return digest_; }
    std::size_t named() const { return members_.size(); }
    bool taken(const std::string& key) const { return members_.count(key) != 0; }

    void join(Session* member, const std::string& key) { members_[key] = member; }
    void leave(const std::string& key) { members_.erase(key); }
    // To every named member except the sender; a member whose queue is full drops out later,
    // never during this loop.
    void deliver(const SharedText& text, const Session* sender);

    // Members inside, named or still choosing a name: the room lasts while there are any.
    std::size_t entered = 0;

  private:
    std::string id_;
    std::string digest_;
    std::unordered_map<std::string, Session*> members_;  // by canonicalUsernameKey
};

}  // namespace roomchat::server
