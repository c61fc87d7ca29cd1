// Where room entries and name claims are decided: on this node alone, or for every node of a
// cluster through Redis. A set-up asks its directory and goes on when the answer comes; the
// local directory answers at once, inside the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "result.hpp"
#include "username_profile.hpp"

namespace roomchat::cluster {
class Cluster;
}

namespace roomchat::server {

class Rooms;

struct RoomEntry {
    bool created;                // this entry created the room
    std::size_t claimedMembers;  // members of the room with a claimed name
};

enum class NameClaim { won, taken };

class Directory {
  public:
    virtual ~Directory() = default;
    // Whether set-ups may ask now; the failure says why not.
    virtual Status available() const = 0;
    virtual void enterRoom(const std::string& roomId, std::uint64_t member,
                           std::function<void(Result<RoomEntry>)> done) = 0;
    virtual void claimName(std::uint64_t member, const Username& name,
                           std::function<void(Result<NameClaim>)> done) = 0;
    // The member left, or never finished entering. Unknown members are ignored.
    virtual void release(std::uint64_t member) = 0;
};

// A node alone: the rooms it holds are all the rooms there are, and a name free in the room is
// free everywhere.
class LocalDirectory final : public Directory {
  public:
    explicit LocalDirectory(const Rooms& rooms) : rooms_(rooms) {}
    Status available() const override { return success(); }
    void enterRoom(const std::string& roomId, std::uint64_t member,
                   std::function<void(Result<RoomEntry>)> done) override;
    void claimName(std::uint64_t member, const Username& name,
                   std::function<void(Result<NameClaim>)> done) override;
    void release(std::uint64_t) override {}

  private:
    const Rooms& rooms_;
};

// A node of a cluster: entries and claims are decided in Redis for every node.
class ClusterDirectory final : public Directory {
  public:
    explicit ClusterDirectory(cluster::Cluster& cluster) : cluster_(cluster) {}
    Status available() const override;
    void enterRoom(const std::string& roomId, std::uint64_t member,
                   std::function<void(Result<RoomEntry>)> done) override;
    void claimName(std::uint64_t member, const Username& name,
                   std::function<void(Result<NameClaim>)> done) override;
    void release(std::uint64_t member) override;

  private:
    cluster::Cluster& cluster_;
};

}  // namespace roomchat::server
