// The cluster layer: lets several roomchat-server nodes share rooms through one Redis. A node keeps
// its own members and delivers to them itself; Redis holds who is where (claims that expire
// unless refreshed) and carries each room's messages to the other nodes over pub/sub. Room IDs
// and usernames never reach Redis: keys and channels are named by HMAC(cluster secret, room ID),
// names by HMAC(cluster secret, "name4:" + canonical key). Messages cross Redis sealed
// (envelope.hpp): Redis sees their sizes and timing, never their text, and cannot make one.
//
// The nodes must share the secret. Each writes a key check (keyed_hash.hpp) to Redis; a node
// whose check differs from the one there does not start, or, running, refuses new set-ups until
// the checks agree, rather than split rooms with nodes it cannot understand. The check tells
// secrets apart and nothing more: the node sends its own value with the script that writes it, so
// whatever answers may echo it back. It is no check that Redis, or the primary, is the real one.
//
// The work is split by job, each with its own state, composed here: redis_link.hpp (the pair of
// connections to the primary, the sentinels, the key check and the outages), claims.hpp (the
// members and their names in Redis), room_channels.hpp (each room's channel: its subscription,
// the publications out and in). The Cluster adds the tick, the re-registration after an outage,
// the entry into a room (claim and subscription), the release and the stop.
//
// Use:
//   Cluster cluster(io, config);             // config.secret from loadSecretFile()
//   cluster.onDelivery(...); cluster.onStateChange(...); cluster.onConflict(...);
//   cluster.start([](Status s) { if (!s) { log; exit 2; } });
//   per member: enterRoom -> claimName (again after "taken") -> publish the join notice, its
//   messages, the leave notice -> release (always, whatever happened before)
//   at the end: release everyone (waiting for `done`), then stop()
//
// Threading: the Cluster runs on the io_context it is given, which one thread runs (the server's
// loop). Every call is made on that thread and every callback runs there, so a callback may touch
// the server's rooms and sessions directly; a caller on another thread posts its calls to the
// io_context. The io_context must run while the Cluster is in use, and must outlive it.
//
// While Redis is down, or its key check disagrees (up() false), enterRoom and claimName fail at
// once (their callback runs before the call returns), publications are dropped and counted, and
// local members keep chatting through the server. The Cluster reconnects with a bounded backoff;
// when both connections stand again it re-registers every local member and resubscribes every
// local room before reporting up. A member whose name another node claimed in the meantime is
// reported through onConflict and must be disconnected.
//
// With sentinels instead of one address, the Cluster asks them all for the primary (SENTINEL
// get-master-addr-by-name) and takes only an address that a majority of them name (sentinel.hpp);
// only there does the Redis password go, and after AUTH, ROLE checks that it is still the
// primary. A replica, or no majority, is one more failed attempt (backoff, then ask again). A
// third connection, to one sentinel at a time, follows +switch-master: a switch of this primary
// is a hint, on which the Cluster asks all the sentinels again (at most once per 2 s), and the
// pair moves only when the majority names another address. A lost primary is asked for again on
// each retry. A failover is then an outage like the one above, ended by the same
// re-registration on the new primary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/cluster/claims.hpp"
#include "server/cluster/cluster_counters.hpp"
#include "server/cluster/config.hpp"
#include "shared/result.hpp"

namespace asio {
class io_context;
}

namespace roomchat::cluster {

class Cluster {
  public:
    Cluster(asio::io_context& io, ClusterConfig config);
    // Stops (as stop()) and lets the io_context finish what is in flight; no callback runs after.
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Connects to Redis. done(success) once up; when Redis cannot be reached, done(failure) with
    // the reason, or with `optional` done(success) at once while the Cluster keeps retrying.
    // A key check that disagrees with this node's (another cluster secret) is a failure whenever
    // Redis answers at start, `optional` or not.
    void start(std::function<void(Status)> done);

    // Closes the connections without releasing anything: the node's claims then expire within the
    // TTL, as after a crash. Release members first for a clean end. No callback runs after this
    // call, bar the `done` of a release made before it; `stopped` runs after those, in a handler
    // of its own, after which whatever the callbacks reference may go.
    void stop(std::function<void()> stopped = {});

    // A member enters a room by its ID. The room is created when no member of it is held on any
    // node; of simultaneous first entries on several nodes exactly one is told created. Fails when
    // Redis is down; release() the member in every case.
    void enterRoom(const std::string& roomId, MemberId member,
                   std::function<void(Result<Entered>)> done);

    // Claims a name in the member's room for all nodes. canonicalKey decides sameness (the server's
    // case-folded confusable skeleton); display is only logged. Of simultaneous claims of one name
    // exactly one wins. A member may claim again after `taken`.
    void claimName(MemberId member, const std::string& canonicalKey, const std::string& display,
                   std::function<void(Result<Claim>)> done);

    // The member left (or never finished entering): its name comes free and the count drops.
    // Unknown members are ignored. `done`, if given, runs once Redis has done it or cannot be told
    // (then the claims expire within the TTL); release everyone and wait before a clean stop().
    void release(MemberId member, std::function<void()> done = {});

    // Sends bytes (a message or a join/leave notice, as the members will see it) to the room's
    // members on the other nodes, in the order published. The node delivers to its own members
    // itself. Dropped while Redis is down, and ignored for a room with no member on this node.
    void publish(const std::string& roomId, std::string_view bytes);

    // Set the handlers before start(). Bytes another node published in a room this node holds
    // members of. Each arrives once, in the sender's order, while Redis stays up.
    void onDelivery(std::function<void(const std::string& roomId, std::string_view bytes)> handler);
    // Redis became usable (true: also at the first connection) or not (false).
    void onStateChange(std::function<void(bool up)> handler);
    // This member's name is now held by another node: disconnect the member.
    void onConflict(std::function<void(MemberId)> handler);

    // Whether Redis is usable now (reachable, and its key check agrees).
    bool up() const;
    // This node's random id, as it appears in owners and in publications.
    const std::string& nodeId() const;
    Counters counters() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace roomchat::cluster
