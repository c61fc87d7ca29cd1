#include "cluster.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <openssl/rand.h>

#include "countdown.hpp"
#include "envelope.hpp"
#include "escape.hpp"
#include "hex.hpp"
#include "keyed_hash.hpp"
#include "resp_connection.hpp"
#include "room_scripts.hpp"
#include "tls.hpp"

namespace roomchat::cluster {
namespace {

// Dropped publications are counted for this many rooms and causes at once; further ones are
// counted under one catch-all room, "others".
constexpr std::size_t kMaxDropCounts = 256;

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

// A host as a sentinel names it: a name or an address literal, nothing a log line or a resolver
// could take for something else.
bool plainHost(const std::string& host) {
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '_';
    });
}

bool plainPort(const std::string& port) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
}

std::uint64_t unixMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

struct Cluster::Impl : std::enable_shared_from_this<Impl> {
    struct Member {
        std::string roomId;
        std::string owner;
        std::string nameTag;  // empty until a name is won
        std::string display;
    };
    struct Room {
        RoomKeys keys;
        std::string digest;
        std::set<MemberId> members;
        std::uint64_t stream = 0;  // also tells this Room apart from an earlier one with its ID
        std::uint64_t seq = 0;
        bool subscribed = false;
        std::vector<std::function<void(Status)>> subscribeWaiters;
        ReplayGuard guard;  // what this node has received in the room, by sender stream
    };
    // Publications dropped for one cause in one room since `since`: the first was logged.
    struct DropCount {
        std::chrono::steady_clock::time_point since;
        std::uint64_t more = 0;
    };

    Impl(asio::io_context& io, ClusterConfig c)
        : strand(asio::make_strand(io)),
          config(std::move(c)),
          node(randomNodeId()),
          keyCheck(keyCheckValue(config.secret)),
          sealer(config.secret),
          retryTimer(strand),
          refreshTimer(strand),
          dropTimer(strand),
          backoff(config.reconnectMin),
          watchTimer(strand),
          watchBackoff(config.reconnectMin),
          host(config.host),
          port(config.port) {}

    Strand strand;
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
    std::map<std::pair<std::string, std::string>, DropCount> drops;  // (room digest, cause)
    std::atomic<bool> isUp{false};
    bool stopped = false;
    std::uint64_t generation = 0;  // of the connection pair; callbacks of older pairs are ignored
    std::chrono::milliseconds backoff;
    std::string lastFailure;  // repeated identical failures are logged once
    std::chrono::steady_clock::time_point downSince{};
    bool everUp = false;
    std::uint64_t dropped = 0;  // publications dropped while down, reported when back
    Counters counters;
    std::uint64_t nextStream = 1;
    std::function<void(Status)> startDone;
    std::unordered_map<MemberId, Member> members;
    std::unordered_map<std::string, Room> rooms;            // by room ID
    std::unordered_map<std::string, std::string> channels;  // channel -> room ID
    std::function<void(const std::string&, std::string_view)> deliveryHandler;
    std::function<void(bool)> stateHandler;
    std::function<void(MemberId)> conflictHandler;

    // The primary through the sentinels: where it was last named, which sentinel to ask first,
    // the question in flight, and the connection that follows switches.
    asio::steady_timer watchTimer;
    std::chrono::milliseconds watchBackoff;
    std::string host;  // of the pair: --redis, or the primary the sentinels named last
    std::string port;
    bool retrying = false;  // retryTimer is armed
    std::size_t sentinelFirst = 0;
    std::size_t watchNext = 0;
    std::uint64_t watchGeneration = 0;
    std::string watchFailure;  // repeated identical failures are logged once
    std::shared_ptr<RespConnection> ask;
    std::shared_ptr<RespConnection> watch;

    bool viaSentinels() const { return !config.sentinels.empty(); }

    // "Redis at H:P", or with sentinels "Redis primary NAME at H:P" (once named).
    std::string where() const {
        if (!viaSentinels()) {
            return "Redis at " + host + ":" + port;
        }
        std::string text = "Redis primary " + config.masterName;
        return host.empty() ? text : text + " at " + host + ":" + port;
    }

    std::string sentinelText(std::size_t index) const {
        const SentinelAddress& s = config.sentinels[index % config.sentinels.size()];
        return "sentinel " + s.host + ":" + s.port;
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
            auto context = redisTlsContext();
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
            watchSentinels();
        }
        connect();
    }

    void connect() {
        auto gen = ++generation;
        retrying = false;
        if (viaSentinels()) {
            askSentinel(gen, 0, "");
        } else {
            connectPair(gen);
        }
    }

    // Asks the sentinels in turn, from the one that answered last, for the primary's address;
    // the first answer is taken, and when none answers it is a failed attempt like any other.
    void askSentinel(std::uint64_t gen, std::size_t tried, std::string failures) {
        if (tried == config.sentinels.size()) {
            connectFailed("no sentinel named it (" + failures + ")");
            return;
        }
        std::size_t index = (sentinelFirst + tried) % config.sentinels.size();
        const SentinelAddress& s = config.sentinels[index];
        ask = RespConnection::create(strand, tls, limits());
        auto conn = ask;
        auto self = shared_from_this();
        auto next = [self, gen, tried, failures, index](const std::string& why) {
            self->askSentinel(
                gen, tried + 1,
                failures + (failures.empty() ? "" : "; ") + self->sentinelText(index) + ": " + why);
        };
        conn->connect(
            {s.host, s.port, config.password}, [self, gen, conn, next, index](Status connected) {
                if (self->stopped || gen != self->generation) {
                    return;
                }
                if (!connected) {
                    next(connected.error());
                    return;
                }
                conn->request({"SENTINEL", "get-master-addr-by-name", self->config.masterName},
                              [self, gen, conn, next, index](Result<RespReply> reply) {
                                  conn->close();
                                  if (self->stopped || gen != self->generation) {
                                      return;
                                  }
                                  if (!reply) {
                                      next(reply.error());
                                      return;
                                  }
                                  const auto& e = reply->elements;
                                  if (reply->kind == RespReply::Kind::nil) {
                                      next("does not know it");
                                      return;
                                  }
                                  if (reply->kind != RespReply::Kind::array || e.size() != 2 ||
                                      e[0].kind != RespReply::Kind::string ||
                                      e[1].kind != RespReply::Kind::string ||
                                      !plainHost(e[0].text) || !plainPort(e[1].text)) {
                                      next("unexpected reply: " + reply->describe());
                                      return;
                                  }
                                  self->sentinelFirst = index;
                                  self->host = e[0].text;
                                  self->port = e[1].text;
                                  self->connectPair(gen);
                              });
            });
    }

    void connectPair(std::uint64_t gen) {
        cmd = RespConnection::create(strand, tls, limits());
        sub = RespConnection::create(strand, tls, limits());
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
        for (auto* c : {&cmd, &sub, &ask}) {
            if (*c) {
                (*c)->close();
            }
        }
    }

    // At a failed start and at stop: the following of the sentinels ends too.
    void stopWatching() {
        ++watchGeneration;
        if (watch) {
            watch->close();
        }
        watchTimer.cancel();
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

    // --- following the sentinels ---

    // One sentinel at a time, subscribed to +switch-master; when it fails, the next one.
    void watchSentinels() {
        auto wgen = ++watchGeneration;
        std::size_t index = watchNext % config.sentinels.size();
        const SentinelAddress& s = config.sentinels[index];
        watch = RespConnection::create(strand, tls, limits());
        auto conn = watch;
        auto self = shared_from_this();
        conn->connect({s.host, s.port, config.password}, [self, wgen, conn,
                                                          index](Status connected) {
            if (self->stopped || wgen != self->watchGeneration) {
                return;
            }
            if (!connected) {
                self->watchFailed(wgen, connected.error());
                return;
            }
            conn->onDown([self, wgen](const std::string& why) { self->watchFailed(wgen, why); });
            conn->subscriberMode([self](const RespReply& push) { self->switched(push); });
            conn->request({"SUBSCRIBE", "+switch-master"}, [self, wgen, conn,
                                                            index](Result<RespReply> reply) {
                if (self->stopped || wgen != self->watchGeneration) {
                    return;
                }
                if (!reply) {
                    if (!conn->closed()) {
                        self->watchFailed(wgen, "SUBSCRIBE refused: " + reply.error());
                    }
                    return;
                }
                self->watchBackoff = self->config.reconnectMin;
                self->watchFailure.clear();
                self->log("following failovers of " + self->config.masterName + " through " +
                          self->sentinelText(index));
            });
        });
    }

    void watchFailed(std::uint64_t wgen, const std::string& why) {
        if (stopped || wgen != watchGeneration) {
            return;
        }
        ++watchGeneration;
        watch->close();
        if (why != watchFailure) {
            log(sentinelText(watchNext) + " lost for following failovers (" + why +
                "); trying the next one");
            watchFailure = why;
        }
        ++watchNext;
        auto self = shared_from_this();
        watchTimer.expires_after(watchBackoff);
        watchBackoff = std::min(watchBackoff * 2, config.reconnectMax);
        watchTimer.async_wait([self](asio::error_code ec) {
            if (!ec && !self->stopped) {
                self->watchSentinels();
            }
        });
    }

    // "+switch-master <name> <old host> <old port> <new host> <new port>": for our primary, the
    // pair moves at once, unless it already stands (or is being made) on the new address.
    void switched(const RespReply& push) {
        if (stopped || push.elements[1].text != "+switch-master") {
            return;
        }
        const std::string& text = push.elements[2].text;
        std::vector<std::string> fields;
        for (std::size_t at = 0; at <= text.size() && fields.size() <= 5;) {
            auto blank = std::min(text.find(' ', at), text.size());
            fields.push_back(text.substr(at, blank - at));
            at = blank + 1;
        }
        if (fields.size() != 5 || fields[0] != config.masterName) {
            return;  // another primary's, or not a switch this node can read
        }
        if (!plainHost(fields[3]) || !plainPort(fields[4])) {
            log("a sentinel announced a switch to an address that is not one: " +
                escapeForLog(text));
            return;
        }
        bool settled =
            !retrying && (!ask || ask->closed()) && host == fields[3] && port == fields[4];
        if (settled) {
            return;
        }
        std::string why = "the sentinels switched the primary to " + fields[3] + ":" + fields[4];
        bool wasUp = isUp.exchange(false);
        ++generation;
        closeConnections();
        refreshTimer.cancel();
        retryTimer.cancel();
        backoff = config.reconnectMin;
        if (wasUp) {
            for (auto& entry : rooms) {
                entry.second.subscribed = false;
            }
            downSince = std::chrono::steady_clock::now();
            lastFailure = why;
            log(where() + " down (" + why +
                "); local members keep chatting, new set-ups refused, messages to other nodes "
                "dropped until the new primary is up");
        } else {
            log(why);
        }
        connect();
        if (wasUp && stateHandler) {
            stateHandler(false);
        }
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
        bool wasUp = isUp.exchange(false);
        if (wasUp) {
            downSince = std::chrono::steady_clock::now();
        }
        scheduleTick(gen);
        if (wasUp && stateHandler) {
            stateHandler(false);
        }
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
        bool wasUp = isUp.exchange(false);
        ++generation;  // whatever the old pair still reports is stale from here on
        closeConnections();
        refreshTimer.cancel();
        if (!wasUp) {
            // The pair failed before the node came up on it (in the key check or the
            // re-registration): one more failed attempt, with its backoff and its start
            // failure, not a fresh outage, or a Redis that breaks every connection it accepts
            // would be reconnected to and logged without pause.
            connectFailed(why);
            return;
        }
        for (auto& entry : rooms) {
            entry.second.subscribed = false;
        }
        downSince = std::chrono::steady_clock::now();
        lastFailure = why;
        log(where() + " down (" + why +
            "); local members keep chatting, new set-ups refused, messages to other nodes "
            "dropped until it is back");
        backoff = config.reconnectMin;
        retryLater();
        if (stateHandler) {
            stateHandler(false);
        }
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
            if (self->watch && !self->watch->closed()) {
                self->watch->request({"PING"}, [](Result<RespReply>) {});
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

    void refresh(Room& room, std::function<void(bool)> done) {
        auto args = script(scripts::kRefresh, room.keys);
        args.push_back(ttlArg());
        for (MemberId id : room.members) {
            const Member& m = members.at(id);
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

    void subscribe(const std::string& roomId, Room& room) {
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
        Room& room = it->second;
        if (fresh) {
            room.keys = roomKeys(config.secret, roomId);
            room.digest = roomDigest(roomId);
            room.stream = nextStream++;
            channels[room.keys.channel] = roomId;
        }
        room.members.insert(member);
        members[member] = Member{roomId, owner(member), {}, {}};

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
                asio::post(strand, std::move(done));
            }
            return;
        }
        auto roomIt = rooms.find(it->second.roomId);
        Room& room = roomIt->second;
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
            asio::post(strand, std::move(done));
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
        Room& room = it->second;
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
        Room& room = rooms.at(roomId);
        auto e = sealer.open(push.elements[2].text, room.keys.tag);
        if (!e) {
            droppedPublication(room, e.error());
            return;
        }
        if (e->node == node) {
            return;  // delivered locally when it was sent
        }
        auto lost = room.guard.admit(*e, std::chrono::system_clock::now());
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

    // What reaches a channel and is not delivered: the first of a cause in a room is logged at
    // once, the rest counted and logged when the interval ends. Anyone who can write to Redis
    // can publish, so this is bounded in lines and in memory.
    void droppedPublication(const Room& room, const std::string& why) {
        ++counters.droppedIn;
        auto key = std::make_pair(room.digest, why);
        if (drops.size() >= kMaxDropCounts && drops.find(key) == drops.end()) {
            key.first = "others";
        }
        auto [entry, fresh] = drops.try_emplace(key, DropCount{std::chrono::steady_clock::now()});
        if (!fresh) {
            ++entry->second.more;
            return;
        }
        log("dropped a publication in room " + key.first + ": " + why);
        if (drops.size() == 1) {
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
            auto now = std::chrono::steady_clock::now();
            for (auto it = self->drops.begin(); it != self->drops.end();) {
                if (now - it->second.since < self->config.logInterval) {
                    ++it;
                    continue;
                }
                if (it->second.more > 0) {
                    self->log("dropped " + std::to_string(it->second.more) +
                              " more publications in room " + it->first.first + " in " +
                              std::to_string(self->config.logInterval.count()) +
                              " s: " + it->first.second);
                }
                it = self->drops.erase(it);
            }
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
    asio::post(impl_->strand,
               [impl = impl_, done = std::move(done)]() mutable { impl->start(std::move(done)); });
}

void Cluster::stop(std::function<void()> stopped) {
    asio::post(impl_->strand, [impl = impl_, stopped = std::move(stopped)] {
        impl->stop();
        if (stopped) {
            stopped();
        }
    });
}

void Cluster::enterRoom(const std::string& roomId, MemberId member,
                        std::function<void(Result<Entered>)> done) {
    asio::post(impl_->strand, [impl = impl_, roomId, member, done = std::move(done)]() mutable {
        impl->enterRoom(roomId, member, std::move(done));
    });
}

void Cluster::claimName(MemberId member, const std::string& canonicalKey,
                        const std::string& display, std::function<void(Result<Claim>)> done) {
    asio::post(impl_->strand,
               [impl = impl_, member, canonicalKey, display, done = std::move(done)]() mutable {
                   impl->claimName(member, canonicalKey, display, std::move(done));
               });
}

void Cluster::release(MemberId member, std::function<void()> done) {
    asio::post(impl_->strand, [impl = impl_, member, done = std::move(done)]() mutable {
        if (!impl->stopped) {
            impl->release(member, std::move(done));
        }
    });
}

void Cluster::publish(const std::string& roomId, std::string bytes) {
    asio::post(impl_->strand, [impl = impl_, roomId, bytes = std::move(bytes)]() mutable {
        if (!impl->stopped) {
            impl->publish(roomId, std::move(bytes));
        }
    });
}

void Cluster::onDelivery(
    std::function<void(const std::string& roomId, std::string_view bytes)> handler) {
    asio::post(impl_->strand, [impl = impl_, handler = std::move(handler)]() mutable {
        if (!impl->stopped) {
            impl->deliveryHandler = std::move(handler);
        }
    });
}

void Cluster::onStateChange(std::function<void(bool up)> handler) {
    asio::post(impl_->strand, [impl = impl_, handler = std::move(handler)]() mutable {
        if (!impl->stopped) {
            impl->stateHandler = std::move(handler);
        }
    });
}

void Cluster::onConflict(std::function<void(MemberId)> handler) {
    asio::post(impl_->strand, [impl = impl_, handler = std::move(handler)]() mutable {
        if (!impl->stopped) {
            impl->conflictHandler = std::move(handler);
        }
    });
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
