// A room: the members who claimed a name in it, found by their name's key, and the delivery of
// one message or notice to all of them but its sender, here and, in a cluster, on the other nodes.
// Rooms holds this node's rooms by their ID, from the first connection that enters one to the
// last that leaves it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace roomchat::server {

// A message as it leaves the server: formatted once, shared by every member's queue.
using SharedText = std::shared_ptr<const std::string>;

// Whoever a room delivers to: a connection in the chat.
class Member {
  public:
    // Queues a message; a member over its queue limit drops out later, never during the call.
    virtual void deliver(const SharedText& text) = 0;

  protected:
    ~Member() = default;
};

// The rooms' link to the other nodes of a cluster.
class Publisher {
  public:
    virtual void publish(const std::string& roomId, const std::string& text) = 0;

  protected:
    ~Publisher() = default;
};

// Where a broadcast goes: to this node's members, to the other nodes, or both.
enum class Scope { local, cluster, everywhere };

// The notices a room hears when a member comes and goes.
std::string joinedNotice(std::string_view name);
std::string leftNotice(std::string_view name);

class Room {
  public:
    // `cluster` is null for a node that works alone.
    Room(const std::string& id, Publisher* cluster);

    const std::string& id() const { return id_; }
    const std::string& digest() const { return digest_; }
    std::size_t named() const { return members_.size(); }
    bool taken(const std::string& key) const { return members_.count(key) != 0; }
    // The name, as shown, of the member who holds the key here; null when nobody does.
    const std::string* holder(const std::string& key) const {
        auto found = members_.find(key);
        return found == members_.end() ? nullptr : &found->second.name;
    }

    // The room holds its members, so none can be reached after it is gone.
    void join(std::shared_ptr<Member> member, const std::string& key, std::string name = {}) {
        members_[key] = Seat{std::move(member), std::move(name)};
    }
    void leave(const std::string& key) { members_.erase(key); }
    // To every named member here except the sender, and to the other nodes, as the scope says.
    void broadcast(const SharedText& text, const Member* sender, Scope scope);

    // Connections inside, named or still choosing a name: the room lasts while there are any.
    void enter() { ++entered_; }
    // True when the last one left.
    bool exit() { return --entered_ == 0; }

  private:
    std::string id_;
    std::string digest_;
    Publisher* cluster_;
    std::size_t entered_ = 0;
    struct Seat {
        std::shared_ptr<Member> member;
        std::string name;  // as shown: a refused name is told apart from a look-alike by it
    };
    std::unordered_map<std::string, Seat> members_;  // by canonicalUsernameKey
};

// The rooms this node holds. A room is made when the first connection enters it and goes when
// the last one leaves, whether it claimed a name or not, so the map is bounded by the
// connections.
class Rooms {
  public:
    // The rooms made from now on publish through `cluster`; a node alone never calls it.
    void publishThrough(Publisher* cluster) { cluster_ = cluster; }

    // The room with this ID, made when it is new; the connection counts as inside it until
    // leave().
    Room* enter(const std::string& id);
    void leave(Room* room);
    // Null when no connection is inside it.
    Room* find(const std::string& id) const;
    std::size_t size() const { return rooms_.size(); }
    // The server is stopping: every room goes, with the members it holds.
    void clear() { rooms_.clear(); }

  private:
    Publisher* cluster_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Room>> rooms_;
};

}  // namespace roomchat::server
