#include "server/cluster/cluster.hpp"

#include <utility>

#include <openssl/rand.h>

#include "server/cluster/claims.hpp"
#include "server/cluster/redis_link.hpp"
#include "server/cluster/room_channels.hpp"
#include "shared/countdown.hpp"
#include "shared/hex.hpp"

namespace roomchat::cluster {
namespace {

std::string randomNodeId() {
    unsigned char bytes[8] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Only when the system has no randomness; the time still tells nodes apart in practice.
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(now);
            now >>= 8;
        }
    }
    return hexEncode(bytes, sizeof bytes);
}

}  // namespace

// The composition: the link reports to it, and it ties the claims and the channels together
// where one event concerns both (an entry, a release, an outage's end).
struct Cluster::Impl : RedisLink::Owner, std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, ClusterConfig c)
        : config(std::make_shared<const ClusterConfig>(std::move(c))),
          node(randomNodeId()),
          link(RedisLink::create(io.get_executor(), config, *this)),
          claims(Claims::create(link, config, node)),
          channels(RoomChannels::create(link, config, node)),
          tickTimer(io) {}
    ~Impl() { link->stop(); }

    std::shared_ptr<const ClusterConfig> config;
    const std::string node;
    std::shared_ptr<RedisLink> link;
    std::shared_ptr<Claims> claims;
    std::shared_ptr<RoomChannels> channels;
    asio::steady_timer tickTimer;  // the claims' refresh and the key check
    std::function<void(bool)> stateHandler;

    // --- what the link reports ---

    // Up on a new pair: put back every local member and subscription, then report up.
    void linkUp() override { registerAll(); }

    void linkDown() override {
        tickTimer.cancel();
        channels->lost();
        if (stateHandler) {
            stateHandler(false);
        }
    }

    void keyDisagrees() override { scheduleTick(); }

    void published(std::string_view channel, std::string_view payload) override {
        channels->received(channel, payload);
    }

    // --- the tick ---

    // Every third of the TTL: the key check, then the claims' refresh while up, or the
    // re-registration when the check agrees again.
    void scheduleTick() {
        auto due = link->onThisPair([self = shared_from_this()] { self->tick(); });
        tickTimer.expires_after(config->claimTtl / 3);
        tickTimer.async_wait([due](asio::error_code ec) {
            if (!ec) {
                due();
            }
        });
    }

    void tick() {
        auto self = shared_from_this();
        link->check([self] {
            if (!self->link->up()) {
                self->registerAll();
                return;
            }
            self->claims->refreshAll([](bool) {});
            self->scheduleTick();
        });
    }

    // The key checks agree on this pair: every room's subscription and claims again, and then,
    // if the pair still stands, the node is up.
    void registerAll() {
        auto self = shared_from_this();
        // One arrival for this call itself, so the rooms' answers cannot finish it early.
        auto all = Countdown::create(1 + 2 * claims->rooms(),
                                     link->onThisPair([self] { self->restored(); }));
        channels->resubscribeAll([all](Status) { all->arrive(); });
        claims->refreshAll([all](bool) { all->arrive(); });
        all->arrive();
    }

    void restored() {
        std::uint64_t dropped = channels->takeDropped();
        link->restored("re-registered " + std::to_string(claims->members()) + " members in " +
                       std::to_string(claims->rooms()) + " rooms, resubscribed; " +
                       std::to_string(dropped) + " publications were dropped meanwhile");
        if (link->stopped()) {
            return;  // stopped by the start's callback
        }
        scheduleTick();
        if (stateHandler) {
            stateHandler(true);
        }
    }

    // --- the server's calls ---

    void enterRoom(const std::string& roomId, MemberId member,
                   std::function<void(Result<Entered>)> done) {
        if (link->stopped()) {
            return;
        }
        if (!link->up()) {
            done(fail("Redis unavailable"));
            return;
        }
        if (claims->holds(member)) {
            done(fail("member " + std::to_string(member) + " has entered a room already"));
            return;
        }
        const RoomKeys& keys = claims->add(roomId, member);

        // Answered once both the entry is counted and the room's channel is subscribed, so the
        // member hears everything published after its entry.
        struct Join {
            std::string failure;
            Entered entered{};
        };
        auto join = std::make_shared<Join>();
        auto self = shared_from_this();
        auto both = Countdown::create(2, [self, join, member, done = std::move(done)] {
            if (!join->failure.empty()) {
                self->release(member);
                done(fail(join->failure));
            } else {
                done(join->entered);
            }
        });
        auto step = [self, join, both](Status s) {
            if (self->link->stopped()) {
                return;
            }
            if (!s && join->failure.empty()) {
                join->failure = s.error();
            }
            both->arrive();
        };
        channels->whenSubscribed(roomId, keys, step);
        claims->enter(member, [join, step](Result<Entered> entered) {
            if (entered) {
                join->entered = *entered;
                step(success());
            } else {
                step(fail(entered.error()));
            }
        });
    }

    void claimName(MemberId member, const std::string& canonicalKey, const std::string& display,
                   std::function<void(Result<Claim>)> done) {
        if (link->stopped()) {
            return;
        }
        if (!link->up()) {
            done(fail("Redis unavailable"));
            return;
        }
        claims->claim(member, canonicalKey, display, std::move(done));
    }

    void release(MemberId member, std::function<void()> done = {}) {
        if (auto emptied = claims->release(member, std::move(done))) {
            channels->close(*emptied);
        }
    }

    void stop() {
        link->stop();
        tickTimer.cancel();
        stateHandler = nullptr;
        claims->clear();
        channels->stop();
    }
};

Cluster::Cluster(asio::io_context& io, ClusterConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(config))) {}

Cluster::~Cluster() {
    stop();
}

void Cluster::start(std::function<void(Status)> done) {
    impl_->link->start(std::move(done));
}

void Cluster::stop(std::function<void()> stopped) {
    impl_->stop();
    if (stopped) {
        asio::post(impl_->link->executor(), std::move(stopped));
    }
}

void Cluster::enterRoom(const std::string& roomId, MemberId member,
                        std::function<void(Result<Entered>)> done) {
    impl_->enterRoom(roomId, member, std::move(done));
}

void Cluster::claimName(MemberId member, const std::string& canonicalKey,
                        const std::string& display, std::function<void(Result<Claim>)> done) {
    impl_->claimName(member, canonicalKey, display, std::move(done));
}

void Cluster::release(MemberId member, std::function<void()> done) {
    if (!impl_->link->stopped()) {
        impl_->release(member, std::move(done));
    }
}

void Cluster::publish(const std::string& roomId, std::string_view bytes) {
    if (!impl_->link->stopped()) {
        impl_->channels->publish(roomId, bytes);
    }
}

void Cluster::onDelivery(
    std::function<void(const std::string& roomId, std::string_view bytes)> handler) {
    impl_->channels->onDelivery(std::move(handler));
}

void Cluster::onStateChange(std::function<void(bool up)> handler) {
    impl_->stateHandler = std::move(handler);
}

void Cluster::onConflict(std::function<void(MemberId)> handler) {
    impl_->claims->onConflict(std::move(handler));
}

bool Cluster::up() const {
    return impl_->link->up();
}

const std::string& Cluster::nodeId() const {
    return impl_->node;
}

Counters Cluster::counters() const {
    Counters counts = impl_->channels->counters();
    counts.conflicts = impl_->claims->conflicts();
    return counts;
}

}  // namespace roomchat::cluster
