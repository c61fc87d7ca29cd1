// Where room entries and name claims are decided: on this node alone, or for every node of a
// cluster through Redis. A set-up asks its directory and goes on when the answer comes; the
// local directory answers at once, inside the call. The cluster's directory also owns the node's
// link to the other nodes: the rooms publish through it, and it delivers what the other nodes
// publish to the rooms here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "server/chat_room.hpp"
#include "server/cluster/cluster_counters.hpp"
#include "server/username_profile.hpp"
#include "shared/result.hpp"

namespace roomchat::cluster {
class Cluster;
}

namespace roomchat::server {

struct Options;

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

// A node of a cluster: entries and claims are decided in Redis for every node, and the rooms'
// messages and notices cross to the other nodes through it.
class ClusterDirectory final : public Directory, private Publisher {
  public:
    // The member's name is held on another node now: the member must go.
    using Conflict = std::function<void(std::uint64_t member)>;

    // From the cluster's flags (the addresses, the secret and the password files). The rooms
    // publish through it from now on. Nothing is connected before start().
    static Result<std::unique_ptr<ClusterDirectory>> create(asio::io_context& io,
                                                            const Options& options, Rooms& rooms,
                                                            Conflict conflict);
    ~ClusterDirectory() override;
    ClusterDirectory(const ClusterDirectory&) = delete;
    ClusterDirectory& operator=(const ClusterDirectory&) = delete;

    // Connects to Redis: done(success) once the node may serve (cluster::Cluster::start).
    void start(std::function<void(Status)> done);
    // The node is stopping: the names and counts of `members` are given back rather than left to
    // expire, within kReleaseWait; then the links close and `stopped` runs on the loop. Nothing
    // is delivered to the rooms from now on.
    void stop(const std::vector<std::uint64_t>& members, std::function<void()> stopped);
    // Whether Redis is usable now, and what the node's publications came to.
    bool redisUp() const;
    cluster::Counters counters() const;

    Status available() const override;
    void enterRoom(const std::string& roomId, std::uint64_t member,
                   std::function<void(Result<RoomEntry>)> done) override;
    void claimName(std::uint64_t member, const Username& name,
                   std::function<void(Result<NameClaim>)> done) override;
    void release(std::uint64_t member) override;

    // How long a node that is stopping waits for Redis to take its members' releases. Past it
    // the claims expire by themselves within the claim TTL.
    static constexpr std::chrono::seconds kReleaseWait{2};

  private:
    ClusterDirectory(asio::io_context& io, std::unique_ptr<cluster::Cluster> cluster, Rooms& rooms,
                     Conflict conflict);
    // A message or notice for the room's members on the other nodes.
    void publish(const std::string& roomId, const std::string& text) override;
    void deliver(const std::string& roomId, std::string_view bytes);

    Rooms& rooms_;
    Conflict conflict_;
    asio::steady_timer stopWait_;
    bool stopping_ = false;
    std::unique_ptr<cluster::Cluster> cluster_;
};

}  // namespace roomchat::server
