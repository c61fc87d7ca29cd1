/*
 * Joins this node's rooms to their Redis channels. publish() numbers and seals a message, sends it
 * and remembers the sealed bytes in echoes_, because Redis also returns it to this node as a
 * subscriber; received() discards such echoes, opens the rest, has replays_ check them and hands
 * the bodies to deliveryHandler_. rooms_ and byName_ describe the same rooms by id and by channel
 * name, so they must change together. When the link fails, lost() marks the rooms unsubscribed but
 * keeps them, and resubscribeAll() subscribes them anew.
 */
#include "server/cluster/room_channels.hpp"

#include <algorithm>
#include <utility>

#include "server/cluster/redis_link.hpp"
#include "shared/tls.hpp"

namespace roomchat::cluster {
namespace {

// Wall-clock time, since it is sealed into messages for other nodes; a steady clock has no meaning
// outside its own machine.
std::uint64_t unixMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::shared_ptr<RoomChannels> RoomChannels::create(std::shared_ptr<RedisLink> link,
                                                   std::shared_ptr<const ClusterConfig> config,
                                                   std::string node) {
    return std::shared_ptr<RoomChannels>(
        new RoomChannels(std::move(link), std::move(config), std::move(node)));
}

// The later initialisers read config_ and link_, not the parameters, which have been moved from.
// Members are initialised in the order of their declaration, so those two must be declared ahead
// of the ones that use them.
RoomChannels::RoomChannels(std::shared_ptr<RedisLink> link,
                           std::shared_ptr<const ClusterConfig> config, std::string node)
    : link_(std::move(link)),
      config_(std::move(config)),
      node_(std::move(node)),
      sealer_(config_->secret),
      dropTimer_(link_->executor()),
      drops_(
          config_->logInterval, [this](std::string_view line) { log(std::string(line)); },
          dropFormat()) {}

// --- subscriptions ---

void RoomChannels::whenSubscribed(const std::string& roomId, const RoomKeys& keys,
                                  std::function<void(Status)> done) {
    auto [it, fresh] = rooms_.try_emplace(roomId);
    Channel& channel = it->second;
    if (fresh) {
        channel.name = keys.channel;
        channel.tag = keys.tag;
        channel.digest = roomDigest(roomId);
        // A new number for each entry, so a room left and joined again is told apart from its
        // earlier self, both by late SUBSCRIBE replies and among the echoes.
        channel.stream = nextStream_++;
        byName_[channel.name] = roomId;
    }
    if (channel.subscribed) {
        done(success());
        return;
    }
    // Waiters present mean that a SUBSCRIBE is already under way, and this caller shares its
    // answer. A failed one clears them and leaves subscribed false, so the next call tries again.
    if (channel.waiters.empty()) {
        subscribe(roomId, channel);
    }
    channel.waiters.push_back(std::move(done));
}

void RoomChannels::subscribe(const std::string& roomId, const Channel& channel) {
    auto self = shared_from_this();
    // The reply finds its room by id and number, not by reference, as the entry may be gone by
    // then. If the room was left as 7 and rejoined as 8, the reply for 7 is ignored.
    auto token = channel.stream;
    link_->subscriberRequest({"SUBSCRIBE", channel.name},
                             [self, roomId, token](Result<RespReply> reply) {
                                 if (self->link_->stopped()) {
                                     return;
                                 }
                                 auto it = self->rooms_.find(roomId);
                                 if (it == self->rooms_.end() || it->second.stream != token) {
                                     return;  // left since; its UNSUBSCRIBE followed this
                                 }
                                 it->second.subscribed = reply.ok();
                                 // Taken out before the calls, because a waiter may close the room
                                 // or join another and so change rooms_.
                                 auto waiters = std::move(it->second.waiters);
                                 it->second.waiters.clear();
                                 Status s = reply ? success() : Status(fail(reply.error()));
                                 for (auto& w : waiters) {
                                     w(s);
                                 }
                             });
}

void RoomChannels::close(const std::string& roomId) {
    auto it = rooms_.find(roomId);
    if (it == rooms_.end()) {
        return;
    }
    // Without a link there is nothing to undo: Redis drops subscriptions along with their
    // connection.
    if (link_->up()) {
        link_->subscriberRequest({"UNSUBSCRIBE", it->second.name}, [](Result<RespReply>) {});
    }
    byName_.erase(it->second.name);
    // Saved before the erase and called after it, so a waiter finds the room already gone and may
    // join it anew.
    auto waiters = std::move(it->second.waiters);
    rooms_.erase(it);
    for (auto& w : waiters) {
        w(fail("room left"));
    }
}

// The sequence numbers stay, so that receivers can notice what is missed. The echoes go, because
// those not yet returned may never come and would block the front of the queue.
void RoomChannels::lost() {
    for (auto& entry : rooms_) {
        entry.second.subscribed = false;
    }
    echoes_.clear();
    echoBytes_ = 0;
}

void RoomChannels::resubscribeAll(std::function<void(Status)> each) {
    for (auto& [roomId, channel] : rooms_) {
        channel.subscribed = false;
        subscribe(roomId, channel);
        // Joins any waiters already there, and is called once for each room whose SUBSCRIBE is
        // answered or which is closed first.
        channel.waiters.push_back(each);
    }
}

// --- messages ---

void RoomChannels::publish(const std::string& roomId, std::string_view bytes) {
    auto it = rooms_.find(roomId);
    if (it == rooms_.end()) {
        return;  // no member of ours is there to speak
    }
    Channel& channel = it->second;
    // Refused before a number is taken, so an oversized message leaves no hole in the sequence.
    if (bytes.size() > kMaxEnvelopeBody) {
        ++counters_.droppedOut;
        log("not published in room " + channel.digest + ": " + std::to_string(bytes.size()) +
            " bytes, over the " + std::to_string(kMaxEnvelopeBody) + " of a message");
        return;
    }
    // Counted even when dropped, so receivers see the hole in the sequence and log it.
    const std::uint64_t seq = ++channel.seq;
    if (!link_->up()) {
        // Counts only losses to a missing link, until takeDropped() collects them; droppedOut
        // covers the other causes too and is not reset there.
        ++dropped_;
        ++counters_.droppedOut;
        return;
    }
    auto sealed = sealer_.seal(node_, channel.stream, seq, unixMillis(), bytes, channel.tag);
    if (!sealed) {
        ++counters_.droppedOut;
        log("not published in room " + channel.digest + ": " + sealed.error());
        return;
    }
    ++counters_.published;
    link_->publish(channel.name, *sealed);
    // The oldest echoes make room. One evicted early is still recognised in received() by its node
    // name, at the cost of opening it. A message larger than the whole bound is kept alone, as the
    // loop ends on an empty queue.
    while (!echoes_.empty() && echoBytes_ + sealed->size() > kMaxEchoBytes) {
        echoBytes_ -= echoes_.front().sealed.size();
        echoes_.pop_front();
    }
    echoBytes_ += sealed->size();
    echoes_.push_back(Echo{channel.stream, std::move(*sealed)});
}

// Compares only with the front, since echoes normally return in the order sent, and so spares
// opening our own messages. False does not prove that the message is another node's.
bool RoomChannels::ownEcho(const Channel& channel, std::string_view payload) {
    if (echoes_.empty() || echoes_.front().stream != channel.stream ||
        echoes_.front().sealed != payload) {
        return false;
    }
    echoBytes_ -= echoes_.front().sealed.size();
    echoes_.pop_front();
    return true;
}

// Called for a message of ours that was not at the front. The echoes ahead of it were passed over,
// so they go as well and the front matches again: with A, B and C queued, the arrival of C removes
// all three.
void RoomChannels::forgetEchoesThrough(const Channel& channel, std::string_view payload) {
    auto match = std::find_if(echoes_.begin(), echoes_.end(), [&](const Echo& echo) {
        return echo.stream == channel.stream && echo.sealed == payload;
    });
    if (match == echoes_.end()) {
        return;
    }
    for (auto it = echoes_.begin(); it != std::next(match); ++it) {
        echoBytes_ -= it->sealed.size();
    }
    echoes_.erase(echoes_.begin(), std::next(match));
}

void RoomChannels::received(std::string_view name, std::string_view payload) {
    if (link_->stopped()) {
        return;
    }
    auto byName = byName_.find(name);
    if (byName == byName_.end()) {
        return;  // a room we have just left
    }
    const std::string& roomId = byName->second;
    // Cannot throw as long as both maps are changed together.
    Channel& channel = rooms_.at(roomId);
    if (ownEcho(channel, payload)) {
        return;  // delivered locally when it was sent
    }
    // The node name and the sequence number are read only after this has succeeded, with the same
    // room tag that publish() sealed with.
    auto e = sealer_.open(payload, channel.tag);
    if (!e) {
        droppedPublication(channel, e.error());
        return;
    }
    if (e->node == node_) {
        forgetEchoesThrough(channel, payload);
        return;  // delivered locally when it was sent
    }
    // Gives the count of messages missed before this one, or the reason to refuse it. A gap is
    // only counted and logged; the message itself is still delivered.
    auto lost = replays_.admit(*e, std::chrono::system_clock::now());
    if (!lost) {
        droppedPublication(channel, lost.error());
        return;
    }
    if (*lost > 0) {
        ++counters_.gaps;
        counters_.lost += *lost;
        log("lost " + std::to_string(*lost) + " messages from node " + e->node + " in room " +
            channel.digest + " while Redis was unavailable");
    }
    ++counters_.received;
    if (deliveryHandler_) {
        deliveryHandler_(roomId, e->body);
    }
}

std::uint64_t RoomChannels::takeDropped() {
    return std::exchange(dropped_, 0);
}

RepeatLog::Format RoomChannels::dropFormat() {
    RepeatLog::Format f;
    f.first = [](const std::string& why, const std::string& room, std::string_view) {
        return "dropped a publication in room " + room + ": " + why;
    };
    f.repeated = [](const std::string& why, const std::string& room, std::size_t count,
                    std::chrono::seconds span) {
        return "dropped " + std::to_string(count) + " more publications in room " + room + " in " +
               std::to_string(span.count()) + " s: " + why;
    };
    return f;
}

// What reaches a channel and is not delivered: the first of a cause in a room is logged at once,
// the rest counted and logged when the interval ends. Anyone who can write to Redis can publish,
// so this is bounded in lines and in memory (the repeat log's bound).
void RoomChannels::droppedPublication(const Channel& channel, const std::string& why) {
    ++counters_.droppedIn;
    // Read before note(), which adds an entry. A sweep already waiting must not be re-armed, or a
    // steady stream of drops would postpone it without end.
    bool sweeping = !drops_.empty();
    drops_.note(why, channel.digest, "", std::chrono::steady_clock::now());
    if (!sweeping) {
        sweepDropsLater();
    }
}

void RoomChannels::sweepDropsLater() {
    auto self = shared_from_this();
    dropTimer_.expires_after(config_->logInterval);
    dropTimer_.async_wait([self](asio::error_code ec) {
        if (ec || self->link_->stopped()) {
            return;
        }
        self->drops_.sweep(std::chrono::steady_clock::now());
        // Re-arms only while causes remain; after that the next drop starts the timer again.
        if (!self->drops_.empty()) {
            self->sweepDropsLater();
        }
    });
}

// Waiters are discarded without being called. A SUBSCRIBE reply or a publication that arrives
// later is turned away by the link's stopped() check.
void RoomChannels::stop() {
    dropTimer_.cancel();
    deliveryHandler_ = nullptr;
    rooms_.clear();
    byName_.clear();
    echoes_.clear();
    echoBytes_ = 0;
}

}  // namespace roomchat::cluster
