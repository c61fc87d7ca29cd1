#include "server/cluster/cluster.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <openssl/rand.h>

#include "server/cluster/envelope.hpp"
#include "server/cluster/keyed_hash.hpp"
#include "server/cluster/resp_connection.hpp"
#include "server/cluster/room_scripts.hpp"
#include "server/cluster/sentinel.hpp"
#include "shared/countdown.hpp"
#include "shared/escape.hpp"
#include "shared/hex.hpp"
#include "shared/repeat_log.hpp"
#include "shared/tls.hpp"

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

std::string millis(std::chrono::milliseconds ms) {
    return std::to_string(ms.count()) + " ms";
}

std::uint64_t unixMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

struct Cluster::Impl : std::enable_shared_from_this<Impl> {
    struct ClaimedMember {
        std::string roomId;
        std::string owner;
        std::string nameTag;  // empty until a name is won
        std::string display;
    };
    struct RoomRecord {
        RoomKeys keys;
        std::string digest;
        std::set<MemberId> members;
        std::uint64_t stream = 0;  // also tells this record apart from an earlier one with its ID
        std::uint64_t seq = 0;
        bool subscribed = false;
        std::vector<std::function<void(Status)>> subscribeWaiters;
    };
    Impl(asio::io_context& io, ClusterConfig c)
        : executor(io.get_executor()),
          config(std::move(c)),
          node(randomNodeId()),
          keyCheck(keyCheckValue(config.secret)),
          sealer(config.secret),
          retryTimer(executor),
          refreshTimer(executor),
          dropTimer(executor),
          drops(
              config.logInterval, [this](std::string_view line) { log(std::string(line)); },
              dropFormat()),
          backoff(config.reconnectMin),
          host(config.host),
          port(config.port),
          hintTimer(executor) {}

    Executor executor;
    ClusterConfig config;
    const std::string node;
    const std::string keyCheck;
    EnvelopeSealer sealer;
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<RespConnection> cmd;  // requests and PUBLISH
    std::shared_ptr<RespConnection> sub;  // SUBSCRIBE, in subscriber mode
    asio::steady_timer retryTimer;
    asio::steady_timer refreshTimer;  // the claims' refresh and the key check
    asio::steady_timer dropTimer;     // ends the interval of the dropped publications' counts
    // Dropped publications, counted by cause (the "what") and room digest (the "source").
    RepeatLog drops;
    bool isUp = false;
    bool stopped = false;
    std::uint64_t generation = 0;  // of the connection pair; callbacks of older pairs are ignored
    std::chrono::milliseconds backoff;
    std::string lastFailure;  // repeated identical failures are logged once
    std::chrono::steady_clock::time_point downSince{};
    bool everUp = false;
    std::uint64_t dropped = 0;  // publications dropped while down, reported when back
    Counters counters;
    std::uint64_t nextStream = 1;
    // What this node has received, by sender stream, for all rooms: kept when a room empties.
    ReplayGuard replays;
    std::function<void(Status)> startDone;
    std::unordered_map<MemberId, ClaimedMember> members;
    std::unordered_map<std::string, RoomRecord> rooms;      // by room ID
    std::unordered_map<std::string, std::string> channels;  // channel -> room ID
    std::function<void(const std::string&, std::string_view)> deliveryHandler;
    std::function<void(bool)> stateHandler;
    std::function<void(MemberId)> conflictHandler;

    // The primary through the sentinels, and where they named it last.
    std::shared_ptr<Sentinels> sentinels;
    std::string host;  // of the pair: --redis, or the primary the sentinels named last
    std::string port;
    bool retrying = false;  // retryTimer is armed
    // Switches announced by the followed sentinel are hints, checked with all the sentinels at
    // most once per kHintSpacing; one that comes sooner waits, the latest kept.
    static constexpr std::chrono::seconds kHintSpacing{2};
    asio::steady_timer hintTimer;
    std::optional<PrimaryAddress> heldHint;
    std::chrono::steady_clock::time_point nextHintCheck{};
    std::string unconfirmedLogged;  // the announced address last logged as not confirmed

    bool viaSentinels() const { return !config.sentinels.empty(); }

    // "Redis at H:P", or with sentinels "Redis primary NAME at H:P" (once named).
    std::string where() const {
        if (!viaSentinels()) {
            return "Redis at " + host + ":" + port;
        }
        std::string text = "Redis primary " + config.masterName;
        return host.empty() ? text : text + " at " + host + ":" + port;
    }

    void log(const std::string& line) const {
        if (config.log) {
            config.log("cluster: " + line);
        }
    }

    std::string owner(MemberId member) const { return node + ":" + std::to_string(member); }

    RespLimits limits() const {
        RespLimits l;
        l.connectTimeout = config.connectTimeout;
        l.replyTimeout = config.replyTimeout;
        return l;
    }

    std::vector<std::string> script(const char* body, const RoomKeys& keys) const {
        return {"EVAL",     std::string(scripts::kPrelude) + body, "3", keys.members, keys.names,
                keys.owners};
    }

    std::string ttlArg() const { return std::to_string(config.claimTtl.count()); }

    // --- connection life ---

    void start(std::function<void(Status)> done) {
        if (stopped) {
            return;
        }
        startDone = std::move(done);
        if (config.tls) {
            auto context = redisTlsContext(config.tlsCa);
            if (!context) {
                auto finish = std::move(startDone);
                startDone = nullptr;
                log(context.error());  // the server says only that it cannot join
                finish(fail(context.error()));
                return;
            }
            tls = *context;
        }
        if (viaSentinels()) {
            SentinelsConfig sc;
            for (const auto& a : config.sentinels) {
                sc.addresses.push_back({a.host, a.port});
            }
            sc.masterName = config.masterName;
            sc.password = config.sentinelPassword;
            sc.reconnectMin = config.reconnectMin;
            sc.reconnectMax = config.reconnectMax;
            std::weak_ptr<Impl> weak = shared_from_this();
            sentinels = Sentinels::create(executor, std::move(sc), tls, limits(),
                                          [weak](const std::string& line) {
                                              if (auto self = weak.lock()) {
                                                  self->log(line);
                                              }
                                          });
            sentinels->follow([weak](const PrimaryAddress& to) {
                if (auto self = weak.lock()) {
                    self->switched(to);
                }
            });
        }
        connect();
    }

    void connect() {
        auto gen = ++generation;
        retrying = false;
        if (!viaSentinels()) {
            connectPair(gen);
            return;
        }
        auto self = shared_from_this();
        sentinels->ask([self, gen](Result<PrimaryAddress> named) {
            if (self->stopped || gen != self->generation) {
                return;
            }
            if (!named) {
                self->connectFailed(named.error());
                return;
            }
            self->host = named->host;
            self->port = named->port;
            self->connectPair(gen);
        });
    }

    void connectPair(std::uint64_t gen) {
        cmd = RespConnection::create(executor, tls, limits());
        sub = RespConnection::create(executor, tls, limits());
        RespEndpoint endpoint{host, port, config.password};
        auto failure = std::make_shared<std::string>();
        auto self = shared_from_this();
        auto both = Countdown::create(2, [self, gen, failure] {
            if (!failure->empty()) {
                self->connectFailed(*failure);
            } else {
                self->connected(gen);
            }
        });
        auto one = [self, gen, both, failure](Status s) {
            if (self->stopped || gen != self->generation) {
                return;
            }
            if (!s && failure->empty()) {
                *failure = s.error();
            }
            both->arrive();
        };
        cmd->connect(endpoint, one);
        sub->connect(endpoint, one);
    }

    void closeConnections() {
        for (auto* c : {&cmd, &sub}) {
            if (*c) {
                (*c)->close();
            }
        }
        if (sentinels) {
            sentinels->cancelAsk();
        }
    }

    // At a failed start and at stop: the following of the sentinels ends too.
    void stopWatching() {
        if (sentinels) {
            sentinels->stop();
        }
    }

    void connectFailed(const std::string& why) {
        closeConnections();
        if (startDone) {
            auto finish = std::move(startDone);
            startDone = nullptr;
            if (!config.optional) {
                log(where() + " unreachable: " + why);
                stopped = true;
                stopWatching();
                finish(fail(where() + " unreachable: " + why));
                return;
            }
            log(where() + " unreachable (" + why +
                "); starting alone, new set-ups refused until it answers");
            lastFailure = why;
            downSince = std::chrono::steady_clock::now();
            finish(success());
        } else if (why != lastFailure) {
            log(where() + " still unreachable: " + why + "; retrying every " +
                millis(config.reconnectMax) + " at most");
            lastFailure = why;
        }
        retryLater();
    }

    void retryLater() {
        auto self = shared_from_this();
        retrying = true;
        retryTimer.expires_after(backoff);
        backoff = std::min(backoff * 2, config.reconnectMax);
        retryTimer.async_wait([self](asio::error_code ec) {
            if (!ec && !self->stopped) {
                self->connect();
            }
        });
    }

    // Both connections stand: first make sure the nodes in Redis share our secret (and, named by
    // a sentinel, that it is still the primary: a sentinel's answer may be a moment old).
    void connected(std::uint64_t gen) {
        auto self = shared_from_this();
        cmd->onDown([self, gen](const std::string& why) { self->goDown(gen, why); });
        sub->onDown([self, gen](const std::string& why) { self->goDown(gen, why); });
        sub->subscriberMode([self](const RespReply& push) { self->received(push); });
        if (!viaSentinels()) {
            checkKey(gen, [self, gen] { self->registerAll(gen); });
            return;
        }
        cmd->request({"ROLE"}, [self, gen](Result<RespReply> reply) {
            if (self->stopped || gen != self->generation) {
                return;
            }
            if (reply && reply->kind == RespReply::Kind::array && !reply->elements.empty() &&
                reply->elements[0].kind == RespReply::Kind::string &&
                reply->elements[0].text == "master") {
                self->checkKey(gen, [self, gen] { self->registerAll(gen); });
            } else if (reply) {
                std::string role = reply->kind == RespReply::Kind::array && !reply->elements.empty()
                                       ? reply->elements[0].describe()
                                       : reply->describe();
                self->goDown(
                    gen, "named by the sentinels, but its role is " + role + ", not the primary's");
            } else if (!self->cmd->closed()) {
                self->goDown(gen, "ROLE refused: " + reply.error());
            }  // else the connection is lost: goDown has it
        });
    }

    // The followed sentinel announced a switch of our primary. One sentinel alone is not
    // believed: all of them are asked (connect() when the pair is down and waiting, a question
    // of its own when it is up), and the pair moves only to what a majority names.
    void switched(const PrimaryAddress& to) {
        if (stopped) {
            return;
        }
        if (to.host == host && to.port == port && !retrying) {
            return;  // the pair stands there, or is being made there
        }
        // Held while another check is too recent, while the sentinels are being asked anyway, and
        // while a pair is being made: each of these ends within the reply and connect timeouts.
        auto now = std::chrono::steady_clock::now();
        if (now < nextHintCheck || sentinels->asking() || (!isUp && !retrying)) {
            bool waiting = heldHint.has_value();
            heldHint = to;
            if (!waiting) {
                auto self = shared_from_this();
                hintTimer.expires_at(std::max(nextHintCheck, now + kHintSpacing));
                hintTimer.async_wait([self](asio::error_code ec) {
                    if (ec || self->stopped || !self->heldHint) {
                        return;
                    }
                    PrimaryAddress held = *self->heldHint;
                    self->heldHint.reset();
                    self->switched(held);
                });
            }
            return;
        }
        nextHintCheck = now + kHintSpacing;
        if (retrying) {
            // Down, and the next attempt asks the sentinels anyway: it starts now.
            retryTimer.cancel();
            backoff = config.reconnectMin;
            connect();
            return;
        }
        auto gen = generation;
        auto self = shared_from_this();
        sentinels->ask([self, gen, to](Result<PrimaryAddress> named) {
            if (self->stopped || gen != self->generation) {
                return;
            }
            if (named && (named->host != self->host || named->port != self->port)) {
                self->moveTo(*named);
                return;
            }
            std::string announced = to.host + ":" + to.port;
            if (announced == self->unconfirmedLogged) {
                return;
            }
            self->unconfirmedLogged = announced;
            self->log(
                "a sentinel announced a switch of the primary to " + announced +
                ", which the sentinels do not confirm (" +
                (named ? "the majority names " + self->host + ":" + self->port : named.error()) +
                "); staying at " + self->host + ":" + self->port);
        });
    }

    // The majority of the sentinels named another primary while the pair stood: the pair moves
    // there at once.
    void moveTo(const PrimaryAddress& to) {
        std::string why = "the sentinels switched the primary to " + to.host + ":" + to.port;
        ++generation;
        closeConnections();
        refreshTimer.cancel();
        retryTimer.cancel();
        retrying = false;
        backoff = config.reconnectMin;
        if (beginOutage(where() + " down (" + why +
                        "); local members keep chatting, new set-ups refused, messages to other "
                        "nodes dropped until the new primary is up")) {
            lastFailure = why;
        } else {
            log(why);
        }
        host = to.host;
        port = to.port;
        connectPair(generation);
    }

    // The node was up and goes down now: set-ups are refused from here, the rooms need their
    // subscriptions again, the outage is timed for the "back after" line, `line` (unless empty)
    // is logged, and the server hears of it. False, and nothing done, when it was down already.
    bool beginOutage(const std::string& line) {
        if (!isUp) {
            return false;
        }
        isUp = false;
        for (auto& entry : rooms) {
            entry.second.subscribed = false;
        }
        downSince = std::chrono::steady_clock::now();
        if (!line.empty()) {
            log(line);
        }
        if (stateHandler) {
            stateHandler(false);
        }
        return true;
    }

    // Writes or refreshes the key check; `agreed` runs when Redis holds ours, and otherwise the
    // node refuses set-ups (or, at start, does not start).
    void checkKey(std::uint64_t gen, std::function<void()> agreed) {
        auto self = shared_from_this();
        cmd->request({"EVAL", scripts::kKeyCheck, "1", kKeyCheckKey, keyCheck, ttlArg()},
                     [self, gen, agreed](Result<RespReply> reply) {
                         if (self->stopped || gen != self->generation) {
                             return;
                         }
                         if (reply && reply->kind == RespReply::Kind::string &&
                             reply->text == self->keyCheck) {
                             agreed();
                         } else if (reply) {
                             self->keyDisagrees(gen,
                                                "this node's cluster secret differs from the "
                                                "other nodes' (the key check in " +
                                                    std::string(kKeyCheckKey) + " is not ours)",
                                                "; every node needs the same secret");
                         } else if (!self->cmd->closed()) {
                             self->keyDisagrees(gen, "the key check was refused: " + reply.error(),
                                                "");
                         }  // else the connection is lost: goDown has it
                     });
    }

    // Another secret's check in Redis (or none could be written): sharing rooms now would split
    // them. At start the node does not start; running, it stays down for set-ups, logs it once
    // per refresh interval, and checks again until the values agree.
    void keyDisagrees(std::uint64_t gen, const std::string& why, const std::string& advice) {
        std::string line = where() + ": " + why;
        if (startDone) {
            auto finish = std::move(startDone);
            startDone = nullptr;
            log(line + advice);
            closeConnections();
            stopped = true;
            stopWatching();
            finish(fail(line + advice));
            return;
        }
        log(line + "; new set-ups refused until the key checks agree");
        beginOutage("");
        scheduleTick(gen);
    }

    // The key check agrees: put back every local member and subscription, then report up.
    void registerAll(std::uint64_t gen) {
        auto self = shared_from_this();
        // One arrival for this loop itself, so the rooms' answers cannot finish it early.
        auto all = Countdown::create(1, [self] { self->becameUp(); });
        auto finished = [self, gen, all](bool) {
            if (!self->stopped && gen == self->generation) {
                all->arrive();
            }
        };
        for (auto& [roomId, room] : rooms) {
            room.subscribed = false;
            all->add(2);
            subscribe(roomId, room);
            room.subscribeWaiters.push_back([finished](Status s) { finished(s.ok()); });
            refresh(room, finished);
        }
        finished(true);
    }

    void becameUp() {
        backoff = config.reconnectMin;
        lastFailure.clear();
        isUp = true;
        std::string note = where() + (everUp ? " back" : " up");
        if (everUp || downSince != std::chrono::steady_clock::time_point{}) {
            auto down = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - downSince);
            note += " after " + millis(down) + " down: re-registered " +
                    std::to_string(members.size()) + " members in " + std::to_string(rooms.size()) +
                    " rooms, resubscribed; " + std::to_string(dropped) +
                    " publications were dropped meanwhile";
        }
        everUp = true;
        dropped = 0;
        log(note);
        scheduleTick(generation);
        if (startDone) {
            auto finish = std::move(startDone);
            startDone = nullptr;
            finish(success());
        }
        if (stateHandler && !stopped) {
            stateHandler(true);
        }
    }

    void goDown(std::uint64_t gen, const std::string& why) {
        if (stopped || gen != generation) {
            return;
        }
        ++generation;  // whatever the old pair still reports is stale from here on
        closeConnections();
        refreshTimer.cancel();
        if (!beginOutage(where() + " down (" + why +
                         "); local members keep chatting, new set-ups refused, messages to other "
                         "nodes dropped until it is back")) {
            // The pair failed before the node came up on it (in the key check or the
            // re-registration): one more failed attempt, with its backoff and its start
            // failure, not a fresh outage, or a Redis that breaks every connection it accepts
            // would be reconnected to and logged without pause.
            connectFailed(why);
            return;
        }
        lastFailure = why;
        backoff = config.reconnectMin;
        retryLater();
    }

    void stop() {
        if (stopped) {
            return;
        }
        stopped = true;
        isUp = false;
        ++generation;
        closeConnections();
        stopWatching();
        retryTimer.cancel();
        refreshTimer.cancel();
        dropTimer.cancel();
        hintTimer.cancel();
        startDone = nullptr;
        deliveryHandler = nullptr;
        stateHandler = nullptr;
        conflictHandler = nullptr;
        members.clear();
        rooms.clear();
        channels.clear();
    }

    // --- claims ---

    // Every third of the TTL: the key check, then the claims' refresh while up, or the
    // re-registration when the check agrees again.
    void scheduleTick(std::uint64_t gen) {
        auto self = shared_from_this();
        refreshTimer.expires_after(config.claimTtl / 3);
        refreshTimer.async_wait([self, gen](asio::error_code ec) {
            if (ec || self->stopped || gen != self->generation) {
                return;
            }
            // A subscriber connection that went silent shows here, through the reply timeout.
            self->sub->request({"PING"}, [](Result<RespReply>) {});
            if (self->sentinels) {
                self->sentinels->ping();
            }
            self->checkKey(gen, [self, gen] {
                if (!self->isUp) {
                    self->registerAll(gen);
                    return;
                }
                for (auto& entry : self->rooms) {
                    self->refresh(entry.second, [](bool) {});
                }
                self->scheduleTick(gen);
            });
        });
    }

    void refresh(RoomRecord& room, std::function<void(bool)> done) {
        auto args = script(scripts::kRefresh, room.keys);
        args.push_back(ttlArg());
        for (MemberId id : room.members) {
            const ClaimedMember& m = members.at(id);
            args.push_back(m.owner);
            args.push_back(m.nameTag);
        }
        auto self = shared_from_this();
        cmd->request(std::move(args), [self, done](Result<RespReply> reply) {
            if (self->stopped) {
                return;
            }
            if (reply) {
                for (const auto& owner : reply->elements) {
                    self->conflicted(owner.text);
                }
            } else {
                self->refused("refreshing claims", reply.error());
            }
            done(reply.ok());
        });
    }

    // An error reply on a standing connection (Redis out of memory, a read-only replica...) is
    // logged here; a lost connection has been logged as "down" already.
    void refused(const std::string& what, const std::string& why) {
        if (cmd && !cmd->closed()) {
            log(what + " refused by Redis: " + why);
        }
    }

    void conflicted(const std::string& ownerText) {
        auto colon = ownerText.rfind(':');
        if (colon == std::string::npos || ownerText.compare(0, colon, node) != 0) {
            return;
        }
        MemberId id = std::strtoull(ownerText.c_str() + colon + 1, nullptr, 10);
        auto it = members.find(id);
        if (it == members.end() || it->second.nameTag.empty()) {
            return;
        }
        log("name conflict: member " + std::to_string(id) + " (" +
            escapeForLog(it->second.display) + ") in room " + rooms.at(it->second.roomId).digest +
            " lost its name to a claim on another node while Redis was away; disconnect it");
        it->second.nameTag.clear();
        ++counters.conflicts;
        if (conflictHandler) {
            conflictHandler(id);
        }
    }

    // --- rooms ---

    void subscribe(const std::string& roomId, RoomRecord& room) {
        auto self = shared_from_this();
        auto token = room.stream;
        sub->request({"SUBSCRIBE", room.keys.channel},
                     [self, roomId, token](Result<RespReply> reply) {
                         if (self->stopped) {
                             return;
                         }
                         auto it = self->rooms.find(roomId);
                         if (it == self->rooms.end() || it->second.stream != token) {
                             return;  // left since; its UNSUBSCRIBE followed this
                         }
                         it->second.subscribed = reply.ok();
                         auto waiters = std::move(it->second.subscribeWaiters);
                         it->second.subscribeWaiters.clear();
                         Status s = reply ? success() : Status(fail(reply.error()));
                         for (auto& w : waiters) {
                             w(s);
                         }
                     });
    }

    void enterRoom(const std::string& roomId, MemberId member,
                   std::function<void(Result<Entered>)> done) {
        if (stopped) {
            return;
        }
        if (!isUp) {
            done(fail("Redis unavailable"));
            return;
        }
        if (members.count(member) != 0) {
            done(fail("member " + std::to_string(member) + " has entered a room already"));
            return;
        }
        auto [it, fresh] = rooms.try_emplace(roomId);
        RoomRecord& room = it->second;
        if (fresh) {
            room.keys = roomKeys(config.secret, roomId);
            room.digest = roomDigest(roomId);
            room.stream = nextStream++;
            channels[room.keys.channel] = roomId;
        }
        room.members.insert(member);
        members[member] = ClaimedMember{roomId, owner(member), {}, {}};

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
            if (self->stopped) {
                return;
            }
            if (!s && join->failure.empty()) {
                join->failure = s.error();
            }
            both->arrive();
        };
        if (room.subscribed) {
            step(success());
        } else {
            if (room.subscribeWaiters.empty()) {
                subscribe(roomId, room);
            }
            room.subscribeWaiters.push_back(step);
        }
        auto args = script(scripts::kEnter, room.keys);
        args.push_back(owner(member));
        args.push_back(ttlArg());
        cmd->request(std::move(args), [join, step](Result<RespReply> reply) {
            if (!reply) {
                step(fail(reply.error()));
                return;
            }
            if (reply->elements.size() != 2) {
                step(fail("unexpected reply to entering: " + reply->describe()));
                return;
            }
            join->entered.created = reply->elements[0].integer == 1;
            join->entered.claimedMembers =
                static_cast<std::size_t>(std::max(0LL, reply->elements[1].integer));
            step(success());
        });
    }

    void claimName(MemberId member, const std::string& canonicalKey, const std::string& display,
                   std::function<void(Result<Claim>)> done) {
        if (stopped) {
            return;
        }
        if (!isUp) {
            done(fail("Redis unavailable"));
            return;
        }
        auto it = members.find(member);
        if (it == members.end()) {
            done(fail("member " + std::to_string(member) + " has not entered a room"));
            return;
        }
        std::string tag = nameTag(config.secret, canonicalKey);
        auto args = script(scripts::kClaim, rooms.at(it->second.roomId).keys);
        args.push_back(it->second.owner);
        args.push_back(tag);
        args.push_back(ttlArg());
        auto self = shared_from_this();
        cmd->request(std::move(args), [self, member, tag, display, done](Result<RespReply> reply) {
            if (self->stopped) {
                return;
            }
            if (!reply) {
                done(fail(reply.error()));
                return;
            }
            bool won = reply->integer == 1;
            auto m = self->members.find(member);
            if (won && m != self->members.end()) {
                m->second.nameTag = tag;
                m->second.display = display;
            }
            done(won ? Claim::won : Claim::taken);
        });
    }

    void release(MemberId member, std::function<void()> done = {}) {
        auto it = members.find(member);
        if (it == members.end()) {
            if (done) {
                asio::post(executor, std::move(done));
            }
            return;
        }
        auto roomIt = rooms.find(it->second.roomId);
        RoomRecord& room = roomIt->second;
        if (isUp) {
            auto args = script(scripts::kRelease, room.keys);
            args.push_back(it->second.owner);
            auto self = shared_from_this();
            cmd->request(std::move(args), [self, done = std::move(done)](Result<RespReply> reply) {
                if (self->stopped) {
                    return;
                }
                if (!reply) {
                    self->refused("releasing a member", reply.error());
                }
                if (done) {
                    done();
                }
            });
        } else if (done) {
            asio::post(executor, std::move(done));
        }
        room.members.erase(member);
        members.erase(it);
        if (room.members.empty()) {
            if (isUp) {
                sub->request({"UNSUBSCRIBE", room.keys.channel}, [](Result<RespReply>) {});
            }
            channels.erase(room.keys.channel);
            // Whoever still waits for the subscription hears of the failure, not silence.
            auto waiters = std::move(room.subscribeWaiters);
            rooms.erase(roomIt);
            for (auto& w : waiters) {
                w(fail("room left"));
            }
        }
    }

    // --- messages ---

    void publish(const std::string& roomId, std::string bytes) {
        auto it = rooms.find(roomId);
        if (it == rooms.end()) {
            return;  // no member of ours is there to speak
        }
        RoomRecord& room = it->second;
        if (bytes.size() > kMaxEnvelopeBody) {
            ++counters.droppedOut;
            log("not published in room " + room.digest + ": " + std::to_string(bytes.size()) +
                " bytes, over the " + std::to_string(kMaxEnvelopeBody) + " of a message");
            return;
        }
        // Counted even when dropped, so receivers see the hole in the sequence and log it.
        Envelope e{node, room.stream, ++room.seq, unixMillis(), std::move(bytes)};
        if (!isUp) {
            ++dropped;
            ++counters.droppedOut;
            return;
        }
        auto sealed = sealer.seal(e, room.keys.tag);
        if (!sealed) {
            ++counters.droppedOut;
            log("not published in room " + room.digest + ": " + sealed.error());
            return;
        }
        ++counters.published;
        auto self = shared_from_this();
        cmd->request({"PUBLISH", room.keys.channel, std::move(*sealed)},
                     [self](Result<RespReply> reply) {
                         if (!reply && !self->stopped) {
                             self->refused("publishing", reply.error());
                         }
                     });
    }

    void received(const RespReply& push) {
        if (stopped) {
            return;
        }
        auto channel = channels.find(push.elements[1].text);
        if (channel == channels.end()) {
            return;  // a room we have just left
        }
        const std::string& roomId = channel->second;
        RoomRecord& room = rooms.at(roomId);
        auto e = sealer.open(push.elements[2].text, room.keys.tag);
        if (!e) {
            droppedPublication(room, e.error());
            return;
        }
        if (e->node == node) {
            return;  // delivered locally when it was sent
        }
        auto lost = replays.admit(*e, std::chrono::system_clock::now());
        if (!lost) {
            droppedPublication(room, lost.error());
            return;
        }
        if (*lost > 0) {
            ++counters.gaps;
            counters.lost += *lost;
            log("lost " + std::to_string(*lost) + " messages from node " + e->node + " in room " +
                room.digest + " while Redis was unavailable");
        }
        ++counters.received;
        if (deliveryHandler) {
            deliveryHandler(roomId, e->body);
        }
    }

    static RepeatLog::Format dropFormat() {
        RepeatLog::Format f;
        f.first = [](const std::string& why, const std::string& room, std::string_view) {
            return "dropped a publication in room " + room + ": " + why;
        };
        f.repeated = [](const std::string& why, const std::string& room, std::size_t count,
                        std::chrono::seconds span) {
            return "dropped " + std::to_string(count) + " more publications in room " + room +
                   " in " + std::to_string(span.count()) + " s: " + why;
        };
        return f;
    }

    // What reaches a channel and is not delivered: the first of a cause in a room is logged at
    // once, the rest counted and logged when the interval ends. Anyone who can write to Redis
    // can publish, so this is bounded in lines and in memory (the repeat log's bound).
    void droppedPublication(const RoomRecord& room, const std::string& why) {
        ++counters.droppedIn;
        bool sweeping = !drops.empty();
        drops.note(why, room.digest, "", std::chrono::steady_clock::now());
        if (!sweeping) {
            sweepDropsLater();
        }
    }

    void sweepDropsLater() {
        auto self = shared_from_this();
        dropTimer.expires_after(config.logInterval);
        dropTimer.async_wait([self](asio::error_code ec) {
            if (ec || self->stopped) {
                return;
            }
            self->drops.sweep(std::chrono::steady_clock::now());
            if (!self->drops.empty()) {
                self->sweepDropsLater();
            }
        });
    }
};

Cluster::Cluster(asio::io_context& io, ClusterConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(config))) {}

Cluster::~Cluster() {
    stop();
}

void Cluster::start(std::function<void(Status)> done) {
    impl_->start(std::move(done));
}

void Cluster::stop(std::function<void()> stopped) {
    impl_->stop();
    if (stopped) {
        asio::post(impl_->executor, std::move(stopped));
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
    if (!impl_->stopped) {
        impl_->release(member, std::move(done));
    }
}

void Cluster::publish(const std::string& roomId, std::string bytes) {
    if (!impl_->stopped) {
        impl_->publish(roomId, std::move(bytes));
    }
}

void Cluster::onDelivery(
    std::function<void(const std::string& roomId, std::string_view bytes)> handler) {
    if (!impl_->stopped) {
        impl_->deliveryHandler = std::move(handler);
    }
}

void Cluster::onStateChange(std::function<void(bool up)> handler) {
    if (!impl_->stopped) {
        impl_->stateHandler = std::move(handler);
    }
}

void Cluster::onConflict(std::function<void(MemberId)> handler) {
    if (!impl_->stopped) {
        impl_->conflictHandler = std::move(handler);
    }
}

bool Cluster::up() const {
    return impl_->isUp;
}

const std::string& Cluster::nodeId() const {
    return impl_->node;
}

Counters Cluster::counters() const {
    return impl_->counters;
}

}  // namespace roomchat::cluster
