// Each room's channel on this node, for the rooms with a member here: its subscription (made for
// the room's first member, with waiters for those who enter meanwhile, and made again after an
// outage), this node's publications in it (sealed under the room's key and numbered by a stream of
// this node's and a sequence; envelope.hpp), and the other nodes' publications (opened, admitted
// by the replay guard, handed to onDelivery). Publications that cannot go out, and those that
// arrive and are refused, are counted; the refused ones are logged through a repeat log, bounded
// in lines and in memory, since anyone who can write to Redis can publish.
//
// Threading: runs on its link's executor; nothing reaches a caller once the link has stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "server/cluster/cluster_counters.hpp"
#include "server/cluster/config.hpp"
#include "server/cluster/envelope.hpp"
#include "server/cluster/keyed_hash.hpp"
#include "shared/repeat_log.hpp"
#include "shared/result.hpp"

namespace roomchat::cluster {

class RedisLink;

class RoomChannels : public std::enable_shared_from_this<RoomChannels> {
  public:
    using Delivery = std::function<void(const std::string& roomId, std::string_view bytes)>;

    static std::shared_ptr<RoomChannels> create(std::shared_ptr<RedisLink> link,
                                                std::shared_ptr<const ClusterConfig> config,
                                                std::string node);

    // done(success) once the room's channel is subscribed: at once when it is, or when the
    // SUBSCRIBE in flight (or sent now) is answered. The room's channel is made here when it is
    // new (keys: the room's, from the claims). While the link is up.
    void whenSubscribed(const std::string& roomId, const RoomKeys& keys,
                        std::function<void(Status)> done);
    // The room's last member here has gone: its channel is unsubscribed (while up) and forgotten,
    // and whoever waits for its subscription hears of the failure, not silence.
    void close(const std::string& roomId);
    // The link went down, and the subscriptions with its connection.
    void lost();
    // After an outage: every room's channel is subscribed again; `each` runs once per room.
    void resubscribeAll(std::function<void(Status)> each);

    // Sends bytes to the room's members on the other nodes. Nothing for a room without a member
    // here; dropped and counted while the link is down, over kMaxEnvelopeBody, or not sealed.
    void publish(const std::string& roomId, std::string_view bytes);
    // A publication on one of the subscribed channels.
    void received(std::string_view channel, std::string_view payload);

    // The publications dropped while the link was down, since the last call.
    std::uint64_t takeDropped();
    // All but `conflicts`, which the claims count.
    const Counters& counters() const { return counters_; }

    void onDelivery(Delivery handler) { deliveryHandler_ = std::move(handler); }
    // At the cluster's stop: everything forgotten, the repeat log's timer stopped.
    void stop();

  private:
    struct Channel {
        std::string name;          // the Redis channel
        std::string tag;           // the room's tag, which envelopes are sealed for
        std::string digest;        // names the room in log lines
        std::uint64_t stream = 0;  // also tells this record apart from an earlier one with its ID
        std::uint64_t seq = 0;
        bool subscribed = false;
        std::vector<std::function<void(Status)>> waiters;
    };

    RoomChannels(std::shared_ptr<RedisLink> link, std::shared_ptr<const ClusterConfig> config,
                 std::string node);

    void subscribe(const std::string& roomId, const Channel& channel);
    bool ownEcho(const Channel& channel, std::string_view payload);
    void forgetEchoesThrough(const Channel& channel, std::string_view payload);
    void droppedPublication(const Channel& channel, const std::string& why);
    void sweepDropsLater();
    void log(const std::string& line) const { clusterLog(*config_, line); }
    static RepeatLog::Format dropFormat();

    std::shared_ptr<RedisLink> link_;
    std::shared_ptr<const ClusterConfig> config_;
    const std::string node_;
    EnvelopeSealer sealer_;
    // What this node has received, by sender stream, for all rooms: kept when a room empties.
    ReplayGuard replays_;
    std::unordered_map<std::string, Channel> rooms_;  // by room ID
    // Channel names looked up by the views a push arrives as, without a copy.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>
        byName_;  // channel -> room ID
    std::uint64_t nextStream_ = 1;
    asio::steady_timer dropTimer_;  // ends the interval of the dropped publications' counts
    // Dropped publications, counted by cause (the "what") and room digest (the "source").
    RepeatLog drops_;
    std::uint64_t dropped_ = 0;  // publications dropped while down, reported when back
    Counters counters_;
    Delivery deliveryHandler_;
    // This node's publications on their way back to it through its own subscriptions, in the
    // order published, which is the order Redis returns them in: one that comes back byte for
    // byte on its own channel is known without opening it (opened, it would show this node's id
    // and be skipped). Bounded in bytes; one that never comes back (its room left, an outage) is
    // forgotten when a later one does, and past the bound the oldest go: those are opened.
    struct Echo {
        std::uint64_t stream;  // of the channel's record it was published on
        std::string sealed;
    };
    static constexpr std::size_t kMaxEchoBytes = std::size_t{1} << 20;
    std::deque<Echo> echoes_;
    std::size_t echoBytes_ = 0;
};

}  // namespace roomchat::cluster
