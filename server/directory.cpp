/*
 * Settles room entries and name claims, either from this node's own rooms, inside the call, or by
 * passing the question to the cluster and translating its answer into this layer's types. The
 * cluster variant is built from the options and must be started before it is of use. It hands what
 * the rooms publish to the cluster and broadcasts what arrives from it to the rooms here. Once
 * stopping_ is set, arrivals are dropped while the members' releases are still awaited.
 */
#include "server/directory.hpp"

#include "server/cluster/cluster.hpp"
#include "server/cluster/secret_file.hpp"
#include "server/options.hpp"
#include "server/server_log.hpp"
#include "shared/address.hpp"
#include "shared/countdown.hpp"

namespace roomchat::server {

void LocalDirectory::enterRoom(const std::string& roomId, std::uint64_t,
                               std::function<void(Result<RoomEntry>)> done) {
    const Room* room = rooms_.find(roomId);
    // A room not held here is one this entry creates, with nobody named in it yet. For a room with
    // three named members the answer is {false, 3}.
    done(RoomEntry{room == nullptr, room == nullptr ? 0 : room->named()});
}

void LocalDirectory::claimName(std::uint64_t, const Username&,
                               std::function<void(Result<NameClaim>)> done) {
    done(NameClaim::won);  // the set-up has checked the room itself
}

Result<std::unique_ptr<ClusterDirectory>> ClusterDirectory::create(asio::io_context& io,
                                                                   const Options& options,
                                                                   Rooms& rooms,
                                                                   Conflict conflict) {
    cluster::ClusterConfig config;
    // --redis is parsed only when no sentinel is given; otherwise host and port keep their
    // defaults in the config.
    if (options.redisSentinels.empty()) {
        auto hp = splitAddress(options.redis);
        if (!hp) {
            return fail("--redis: " + hp.error());
        }
        config.host = hp->host;
        config.port = hp->port;
    }
    for (const std::string& sentinel : options.redisSentinels) {
        auto hp = splitAddress(sentinel);
        if (!hp) {
            return fail("--redis-sentinel: " + hp.error());
        }
        config.sentinels.push_back({hp->host, hp->port});
    }
    config.masterName = options.redisMasterName;
    config.tls = options.redisTls;
    config.tlsCa = options.redisTlsCa;
    config.optional = options.redisOptional;
    config.claimTtl = std::chrono::seconds(options.claimTtlSeconds);
    config.logInterval = std::chrono::seconds(options.logInterval);
    // One line end at the end is dropped, as an editor adds one: a file saved with it and one
    // without hold the same secret.
    auto secret =
        cluster::loadSecretFile(options.clusterSecretFile, cluster::kMinClusterSecretBytes, true);
    if (!secret) {
        return fail("--cluster-secret-file: " + secret.error());
    }
    config.secret = std::move(*secret);
    // Unlike the cluster secret, a password is optional: with no file named, the config keeps its
    // default. A file that is named but fails to load ends the creation, rather than letting the
    // node start without its password.
    if (!options.redisPasswordFile.empty()) {
        auto password = cluster::loadSecretFile(options.redisPasswordFile, 1, true);
        if (!password) {
            return fail("--redis-password-file: " + password.error());
        }
        config.password = std::move(*password);
    }
    if (!options.redisSentinelPasswordFile.empty()) {
        auto password = cluster::loadSecretFile(options.redisSentinelPasswordFile, 1, true);
        if (!password) {
            return fail("--redis-sentinel-password-file: " + password.error());
        }
        config.sentinelPassword = std::move(*password);
    }
    config.log = [](std::string_view line) { logLine({line}); };
    auto link = std::make_unique<cluster::Cluster>(io, std::move(config));
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<ClusterDirectory>(
        new ClusterDirectory(io, std::move(link), rooms, std::move(conflict)));
}

// The callbacks capture a bare `this`. cluster_ is declared last and so destroyed first, while the
// rooms_ and conflict_ they use still exist.
ClusterDirectory::ClusterDirectory(asio::io_context& io, std::unique_ptr<cluster::Cluster> cluster,
                                   Rooms& rooms, Conflict conflict)
    : rooms_(rooms), conflict_(std::move(conflict)), stopWait_(io), cluster_(std::move(cluster)) {
    rooms_.publishThrough(this);
    // The cluster's callbacks run on the server's one-threaded loop, so they may
    // touch the rooms and the sessions directly.
    cluster_->onDelivery(
        [this](const std::string& roomId, std::string_view bytes) { deliver(roomId, bytes); });
    cluster_->onConflict([this](cluster::MemberId member) { conflict_(member); });
}

// Defaulted here, not in the header, because the header only forward-declares cluster::Cluster and
// the unique_ptr needs the complete type to delete it.
ClusterDirectory::~ClusterDirectory() = default;

void ClusterDirectory::start(std::function<void(Status)> done) {
    cluster_->start(std::move(done));
}

void ClusterDirectory::stop(const std::vector<std::uint64_t>& members,
                            std::function<void()> stopped) {
    stopping_ = true;
    // One arrival for this call, so releases answered at once cannot finish it early.
    auto released = Countdown::create(members.size() + 1, [this] { stopWait_.cancel(); });
    for (std::uint64_t member : members) {
        cluster_->release(member, [released] { released->arrive(); });
    }
    stopWait_.expires_after(kReleaseWait);
    // The error code is ignored on purpose: a cancel by the last release and the expiry of
    // kReleaseWait both lead to closing the links.
    stopWait_.async_wait(
        [this, stopped = std::move(stopped)](std::error_code) { cluster_->stop(stopped); });
    // This must come after async_wait: with no members it is the only arrival, and a cancel before
    // the wait began would cancel nothing, leaving the stop to take the full kReleaseWait.
    released->arrive();
}

bool ClusterDirectory::redisUp() const {
    return cluster_->up();
}

cluster::Counters ClusterDirectory::counters() const {
    return cluster_->counters();
}

void ClusterDirectory::publish(const std::string& roomId, const std::string& text) {
    cluster_->publish(roomId, text);
}

void ClusterDirectory::deliver(const std::string& roomId, std::string_view bytes) {
    if (stopping_) {
        return;
    }
    if (Room* room = rooms_.find(roomId); room != nullptr) {
        // The view is copied once into a shared string, which can outlive this call. Scope::local
        // keeps the text on this node; published again, it would go back to the other nodes.
        room->broadcast(std::make_shared<const std::string>(bytes), nullptr, Scope::local);
    }
}

// A success holds only for the moment: Redis can go away before the set-up asks, so enterRoom()
// and claimName() still report failures through `done`.
Status ClusterDirectory::available() const {
    if (!cluster_->up()) {
        return fail("Redis unavailable");
    }
    return success();
}

void ClusterDirectory::enterRoom(const std::string& roomId, std::uint64_t member,
                                 std::function<void(Result<RoomEntry>)> done) {
    // The callback captures `done` but not `this`, so handling the answer touches nothing in the
    // directory.
    cluster_->enterRoom(roomId, member, [done = std::move(done)](Result<cluster::Entered> entered) {
        if (!entered) {
            done(fail(entered.error()));
            return;
        }
        done(RoomEntry{entered->created, entered->claimedMembers});
    });
}

void ClusterDirectory::claimName(std::uint64_t member, const Username& name,
                                 std::function<void(Result<NameClaim>)> done) {
    cluster_->claimName(member, name.key, name.shown,
                        [done = std::move(done)](Result<cluster::Claim> claim) {
                            if (!claim) {
                                done(fail(claim.error()));
                                return;
                            }
                            // Any result other than won counts as taken, so a value added to
                            // cluster::Claim would turn the name down until it is handled here.
                            done(*claim == cluster::Claim::won ? NameClaim::won : NameClaim::taken);
                        });
}

void ClusterDirectory::release(std::uint64_t member) {
    cluster_->release(member);
}

}  // namespace roomchat::server
