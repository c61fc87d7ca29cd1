#include "server/cluster/redis_link.hpp"

#include <algorithm>
#include <utility>

#include "server/cluster/keyed_hash.hpp"
#include "server/cluster/room_scripts.hpp"
#include "shared/countdown.hpp"

namespace roomchat::cluster {
namespace {

std::string millis(std::chrono::milliseconds ms) {
    return std::to_string(ms.count()) + " ms";
}

}  // namespace

std::shared_ptr<RedisLink> RedisLink::create(Executor executor,
                                             std::shared_ptr<const ClusterConfig> config,
                                             Owner& owner) {
    return std::shared_ptr<RedisLink>(new RedisLink(executor, std::move(config), owner));
}

RedisLink::RedisLink(Executor executor, std::shared_ptr<const ClusterConfig> config, Owner& owner)
    : executor_(executor),
      config_(std::move(config)),
      owner_(owner),
      keyCheck_(keyCheckValue(config_->secret)),
      retryTimer_(executor),
      backoff_(config_->reconnectMin),
      host_(config_->host),
      port_(config_->port),
      hintTimer_(executor) {}

// "Redis at H:P", or with sentinels "Redis primary NAME at H:P" (once named).
std::string RedisLink::where() const {
    if (!viaSentinels()) {
        return "Redis at " + host_ + ":" + port_;
    }
    std::string text = "Redis primary " + config_->masterName;
    return host_.empty() ? text : text + " at " + host_ + ":" + port_;
}

RespLimits RedisLink::limits() const {
    RespLimits l;
    l.connectTimeout = config_->connectTimeout;
    l.replyTimeout = config_->replyTimeout;
    return l;
}

std::string RedisLink::ttlArg() const {
    return std::to_string(config_->claimTtl.count());
}

void RedisLink::finishStart(Status status) {
    auto finish = std::move(startDone_);
    startDone_ = nullptr;
    finish(std::move(status));
}

void RedisLink::request(std::vector<std::string> args, RespConnection::ReplyHandler done) {
    cmd_->request(std::move(args), std::move(done));
}

void RedisLink::subscriberRequest(std::vector<std::string> args,
                                  RespConnection::ReplyHandler done) {
    sub_->request(std::move(args), std::move(done));
}

void RedisLink::publish(std::string_view channel, std::string_view payload) {
    cmd_->send({"PUBLISH", channel, payload});
}

void RedisLink::refused(const std::string& what, const std::string& why) const {
    if (cmd_ && !cmd_->closed()) {
        log(what + " refused by Redis: " + why);
    }
}

std::function<void()> RedisLink::onThisPair(std::function<void()> f) {
    return [self = shared_from_this(), gen = generation_, f = std::move(f)] {
        if (!self->stopped_ && gen == self->generation_) {
            f();
        }
    };
}

// --- connection life ---

void RedisLink::start(std::function<void(Status)> done) {
    if (stopped_) {
        return;
    }
    startDone_ = std::move(done);
    if (config_->tls) {
        auto context = redisTlsContext(config_->tlsCa);
        if (!context) {
            log(context.error());  // the server says only that it cannot join
            finishStart(fail(context.error()));
            return;
        }
        tls_ = *context;
    }
    if (viaSentinels()) {
        SentinelsConfig sc;
        for (const auto& a : config_->sentinels) {
            sc.addresses.push_back({a.host, a.port});
        }
        sc.masterName = config_->masterName;
        sc.password = config_->sentinelPassword;
        sc.reconnectMin = config_->reconnectMin;
        sc.reconnectMax = config_->reconnectMax;
        std::weak_ptr<RedisLink> weak = shared_from_this();
        sentinels_ = Sentinels::create(executor_, std::move(sc), tls_, limits(),
                                       [weak](const std::string& line) {
                                           if (auto self = weak.lock()) {
                                               self->log(line);
                                           }
                                       });
        sentinels_->follow([weak](const PrimaryAddress& to) {
            if (auto self = weak.lock()) {
                self->switched(to);
            }
        });
    }
    connect();
}

void RedisLink::connect() {
    auto gen = ++generation_;
    retrying_ = false;
    if (!viaSentinels()) {
        connectPair(gen);
        return;
    }
    auto self = shared_from_this();
    sentinels_->ask([self, gen](Result<PrimaryAddress> named) {
        if (self->stopped_ || gen != self->generation_) {
            return;
        }
        if (!named) {
            self->connectFailed(named.error());
            return;
        }
        self->host_ = named->host;
        self->port_ = named->port;
        self->connectPair(gen);
    });
}

void RedisLink::connectPair(std::uint64_t gen) {
    cmd_ = RespConnection::create(executor_, tls_, limits());
    sub_ = RespConnection::create(executor_, tls_, limits());
    cmd_->onRefused([self = shared_from_this()](const std::string& why) {
        if (!self->stopped_) {
            self->refused("publishing", why);
        }
    });
    RespEndpoint endpoint{host_, port_, config_->password};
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
        if (self->stopped_ || gen != self->generation_) {
            return;
        }
        if (!s && failure->empty()) {
            *failure = s.error();
        }
        both->arrive();
    };
    cmd_->connect(endpoint, one);
    sub_->connect(endpoint, one);
}

void RedisLink::closeConnections() {
    for (auto* c : {&cmd_, &sub_}) {
        if (*c) {
            (*c)->close();
        }
    }
    if (sentinels_) {
        sentinels_->cancelAsk();
    }
}

// At a failed start and at stop: the following of the sentinels ends too.
void RedisLink::stopWatching() {
    if (sentinels_) {
        sentinels_->stop();
    }
}

void RedisLink::connectFailed(const std::string& why) {
    closeConnections();
    if (startDone_) {
        if (!config_->optional) {
            log(where() + " unreachable: " + why);
            stopped_ = true;
            stopWatching();
            finishStart(fail(where() + " unreachable: " + why));
            return;
        }
        log(where() + " unreachable (" + why +
            "); starting alone, new set-ups refused until it answers");
        lastFailure_ = why;
        downSince_ = std::chrono::steady_clock::now();
        finishStart(success());
    } else if (why != lastFailure_) {
        log(where() + " still unreachable: " + why + "; retrying every " +
            millis(config_->reconnectMax) + " at most");
        lastFailure_ = why;
    }
    retryLater();
}

void RedisLink::retryLater() {
    auto self = shared_from_this();
    retrying_ = true;
    retryTimer_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, config_->reconnectMax);
    retryTimer_.async_wait([self](asio::error_code ec) {
        if (!ec && !self->stopped_) {
            self->connect();
        }
    });
}

// Both connections stand: first make sure the nodes in Redis share our secret (and, named by a
// sentinel, that it is still the primary: a sentinel's answer may be a moment old).
void RedisLink::connected(std::uint64_t gen) {
    auto self = shared_from_this();
    cmd_->onDown([self, gen](const std::string& why) { self->goDown(gen, why); });
    sub_->onDown([self, gen](const std::string& why) { self->goDown(gen, why); });
    sub_->subscriberMode([self](std::string_view channel, std::string_view payload) {
        if (!self->stopped_) {
            self->owner_.published(channel, payload);
        }
    });
    auto agreed = [self] { self->owner_.linkUp(); };
    if (!viaSentinels()) {
        checkKey(gen, agreed);
        return;
    }
    cmd_->request({"ROLE"}, [self, gen, agreed](Result<RespReply> reply) {
        if (self->stopped_ || gen != self->generation_) {
            return;
        }
        if (reply && reply->kind == RespReply::Kind::array && !reply->elements.empty() &&
            reply->elements[0].kind == RespReply::Kind::string &&
            reply->elements[0].text == "master") {
            self->checkKey(gen, agreed);
        } else if (reply) {
            std::string role = reply->kind == RespReply::Kind::array && !reply->elements.empty()
                                   ? reply->elements[0].describe()
                                   : reply->describe();
            self->goDown(gen,
                         "named by the sentinels, but its role is " + role + ", not the primary's");
        } else if (!self->cmd_->closed()) {
            self->goDown(gen, "ROLE refused: " + reply.error());
        }  // else the connection is lost: goDown has it
    });
}

// The followed sentinel announced a switch of our primary. One sentinel alone is not believed:
// all of them are asked (connect() when the pair is down and waiting, a question of its own when
// it is up), and the pair moves only to what a majority names.
void RedisLink::switched(const PrimaryAddress& to) {
    if (stopped_) {
        return;
    }
    if (to.host == host_ && to.port == port_ && !retrying_) {
        return;  // the pair stands there, or is being made there
    }
    // Held while another check is too recent, while the sentinels are being asked anyway, and
    // while a pair is being made: each of these ends within the reply and connect timeouts.
    auto now = std::chrono::steady_clock::now();
    if (now < nextHintCheck_ || sentinels_->asking() || (!up_ && !retrying_)) {
        bool waiting = heldHint_.has_value();
        heldHint_ = to;
        if (!waiting) {
            auto self = shared_from_this();
            hintTimer_.expires_at(std::max(nextHintCheck_, now + kHintSpacing));
            hintTimer_.async_wait([self](asio::error_code ec) {
                if (ec || self->stopped_ || !self->heldHint_) {
                    return;
                }
                PrimaryAddress held = *self->heldHint_;
                self->heldHint_.reset();
                self->switched(held);
            });
        }
        return;
    }
    nextHintCheck_ = now + kHintSpacing;
    if (retrying_) {
        // Down, and the next attempt asks the sentinels anyway: it starts now.
        retryTimer_.cancel();
        backoff_ = config_->reconnectMin;
        connect();
        return;
    }
    auto gen = generation_;
    auto self = shared_from_this();
    sentinels_->ask([self, gen, to](Result<PrimaryAddress> named) {
        if (self->stopped_ || gen != self->generation_) {
            return;
        }
        if (named && (named->host != self->host_ || named->port != self->port_)) {
            self->moveTo(*named);
            return;
        }
        std::string announced = to.host + ":" + to.port;
        if (announced == self->unconfirmedLogged_) {
            return;
        }
        self->unconfirmedLogged_ = announced;
        self->log(
            "a sentinel announced a switch of the primary to " + announced +
            ", which the sentinels do not confirm (" +
            (named ? "the majority names " + self->host_ + ":" + self->port_ : named.error()) +
            "); staying at " + self->host_ + ":" + self->port_);
    });
}

// The majority of the sentinels named another primary while the pair stood: the pair moves there
// at once.
void RedisLink::moveTo(const PrimaryAddress& to) {
    std::string why = "the sentinels switched the primary to " + to.host + ":" + to.port;
    ++generation_;
    closeConnections();
    retryTimer_.cancel();
    retrying_ = false;
    backoff_ = config_->reconnectMin;
    if (beginOutage(where() + " down (" + why +
                    "); local members keep chatting, new set-ups refused, messages to other "
                    "nodes dropped until the new primary is up")) {
        lastFailure_ = why;
    } else {
        log(why);
    }
    host_ = to.host;
    port_ = to.port;
    connectPair(generation_);
}

// The link was up and goes down now: set-ups are refused from here, the outage is timed for the
// "back after" line, `line` (unless empty) is logged, and the owner hears of it. False, and
// nothing done, when it was down already.
bool RedisLink::beginOutage(const std::string& line) {
    if (!up_) {
        return false;
    }
    up_ = false;
    downSince_ = std::chrono::steady_clock::now();
    if (!line.empty()) {
        log(line);
    }
    owner_.linkDown();
    return true;
}

void RedisLink::check(std::function<void()> agreed) {
    // A subscriber connection that went silent shows here, through the reply timeout.
    sub_->request({"PING"}, [](Result<RespReply>) {});
    if (sentinels_) {
        sentinels_->ping();
    }
    checkKey(generation_, std::move(agreed));
}

// Writes or refreshes the key check; `agreed` runs when Redis holds ours, and otherwise the node
// refuses set-ups (or, at start, does not start).
void RedisLink::checkKey(std::uint64_t gen, std::function<void()> agreed) {
    auto self = shared_from_this();
    cmd_->request(
        {"EVAL", scripts::kKeyCheck, "1", kKeyCheckKey, keyCheck_, ttlArg()},
        [self, gen, agreed](Result<RespReply> reply) {
            if (self->stopped_ || gen != self->generation_) {
                return;
            }
            if (reply && reply->kind == RespReply::Kind::string && reply->text == self->keyCheck_) {
                agreed();
            } else if (reply) {
                self->keyDisagrees(
                    "this node's cluster secret differs from the "
                    "other nodes' (the key check in " +
                        std::string(kKeyCheckKey) + " is not ours)",
                    "; every node needs the same secret");
            } else if (!self->cmd_->closed()) {
                self->keyDisagrees("the key check was refused: " + reply.error(), "");
            }  // else the connection is lost: goDown has it
        });
}

// Another secret's check in Redis (or none could be written): sharing rooms now would split them.
// At start the node does not start; running, it stays down for set-ups, logs it once per check,
// and the owner checks again until the values agree.
void RedisLink::keyDisagrees(const std::string& why, const std::string& advice) {
    std::string line = where() + ": " + why;
    if (startDone_) {
        log(line + advice);
        closeConnections();
        stopped_ = true;
        stopWatching();
        finishStart(fail(line + advice));
        return;
    }
    log(line + "; new set-ups refused until the key checks agree");
    beginOutage("");
    owner_.keyDisagrees();
}

void RedisLink::restored(const std::string& summary) {
    backoff_ = config_->reconnectMin;
    lastFailure_.clear();
    up_ = true;
    std::string note = where() + (everUp_ ? " back" : " up");
    if (everUp_ || downSince_ != std::chrono::steady_clock::time_point{}) {
        auto down = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - downSince_);
        note += " after " + millis(down) + " down: " + summary;
    }
    everUp_ = true;
    log(note);
    if (startDone_) {
        finishStart(success());
    }
}

void RedisLink::goDown(std::uint64_t gen, const std::string& why) {
    if (stopped_ || gen != generation_) {
        return;
    }
    ++generation_;  // whatever the old pair still reports is stale from here on
    closeConnections();
    if (!beginOutage(where() + " down (" + why +
                     "); local members keep chatting, new set-ups refused, messages to other "
                     "nodes dropped until it is back")) {
        // The pair failed before the node came up on it (in the key check or the
        // re-registration): one more failed attempt, with its backoff and its start failure, not
        // a fresh outage, or a Redis that breaks every connection it accepts would be reconnected
        // to and logged without pause.
        connectFailed(why);
        return;
    }
    lastFailure_ = why;
    backoff_ = config_->reconnectMin;
    retryLater();
}

void RedisLink::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    up_ = false;
    ++generation_;
    closeConnections();
    stopWatching();
    retryTimer_.cancel();
    hintTimer_.cancel();
    startDone_ = nullptr;
}

}  // namespace roomchat::cluster
