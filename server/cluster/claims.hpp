// The node's members as Redis holds them: per member its room and owner text
// ("<node id>:<member id>") and, once won, its name's tag; per room its keys and the members here.
// Entries, claims, refreshes and releases are the room scripts (room_scripts.hpp), sent on the
// link's command connection. A refresh that finds a member's name held by another owner (Redis
// lost it in an outage, and another node claimed it meanwhile) is a conflict: logged, counted and
// reported through onConflict.
//
// Threading: runs on its link's executor; no answer reaches a caller once the link has stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/cluster/config.hpp"
#include "server/cluster/keyed_hash.hpp"
#include "shared/result.hpp"

namespace roomchat::cluster {

class RedisLink;

// The server's own id for a connection, unique within this node for the node's life.
using MemberId = std::uint64_t;

struct Entered {
    bool created;                // this entry created the room, on every node's view
    std::size_t claimedMembers;  // members of the room with a claimed name, on all nodes
};

enum class Claim { won, taken };

class Claims : public std::enable_shared_from_this<Claims> {
  public:
    static std::shared_ptr<Claims> create(std::shared_ptr<RedisLink> link,
                                          std::shared_ptr<const ClusterConfig> config,
                                          std::string node);

    // The member entered a room and was not released since.
    bool holds(MemberId member) const { return members_.count(member) != 0; }
    // Adds the member to its room here (the room's record made when it is new) and returns the
    // room's keys; enter() then counts the entry in Redis.
    const RoomKeys& add(const std::string& roomId, MemberId member);
    // Counts an added member's entry in the room in Redis, while the link is up.
    void enter(MemberId member, std::function<void(Result<Entered>)> done);
    // Claims a name for a member held here, while the link is up.
    void claim(MemberId member, const std::string& canonicalKey, const std::string& display,
               std::function<void(Result<Claim>)> done);
    // Forgets the member, and tells Redis if the link is up; `done`, if given, runs once Redis
    // has answered, or posted when it is not told. The room's ID when the member was its last here
    // (the room's record is gone then), nothing otherwise and for a member not held.
    std::optional<std::string> release(MemberId member, std::function<void()> done);

    // Refreshes every room's claims and puts back what Redis lost; `each` runs once per room,
    // with whether Redis answered (not once the link has stopped).
    void refreshAll(std::function<void(bool)> each);

    std::size_t members() const { return members_.size(); }
    std::size_t rooms() const { return rooms_.size(); }
    std::uint64_t conflicts() const { return conflicts_; }

    void onConflict(std::function<void(MemberId)> handler) {
        conflictHandler_ = std::move(handler);
    }
    // At the cluster's stop: everything forgotten, without telling Redis.
    void clear();

  private:
    struct Member {
        std::string roomId;
        std::string owner;
        std::string nameTag;  // empty until a name is won
        std::string display;
    };
    struct Room {
        RoomKeys keys;
        std::string digest;  // names the room in log lines
        std::set<MemberId> members;
    };

    Claims(std::shared_ptr<RedisLink> link, std::shared_ptr<const ClusterConfig> config,
           std::string node);

    std::vector<std::string> script(const char* body, const RoomKeys& keys) const;
    std::string ttlArg() const;
    void refresh(const Room& room, std::function<void(bool)> done);
    void conflicted(const std::string& ownerText);

    std::shared_ptr<RedisLink> link_;
    std::shared_ptr<const ClusterConfig> config_;
    const std::string node_;
    std::unordered_map<MemberId, Member> members_;
    std::unordered_map<std::string, Room> rooms_;  // by room ID
    std::uint64_t conflicts_ = 0;
    std::function<void(MemberId)> conflictHandler_;
};

}  // namespace roomchat::cluster
