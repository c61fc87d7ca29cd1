/*
 * Does two separate jobs with the sentinels: it puts one question to all of them and counts their
 * answers as votes, and it holds one subscription that moves on to the next sentinel whenever it
 * fails. Each job has a generation counter that its callbacks capture, so one that arrives after
 * its question or connection was given up is dropped. An announced switch only reaches the
 * caller's handler, which has to start the vote itself. Stopping ends both jobs for good.
 */
#include "server/cluster/sentinel.hpp"

#include <algorithm>
#include <charconv>

#include "shared/escape.hpp"

namespace roomchat::cluster {

// The colon admits IPv6 literals such as "::1". Only the characters and the length are checked, so
// "..." passes too; blanks, quotes and control characters do not.
bool plainHost(const std::string& host) {
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '_';
    });
}

// The number must use up the whole text: "6379x" stops early, "+1" and "" do not parse, and
// "70000" parses but is out of range. Leading zeros pass.
bool plainPort(const std::string& port) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
}

std::optional<SwitchMaster> parseSwitchMaster(std::string_view text) {
    std::vector<std::string_view> fields;
    // One field more than a switch has is enough to refuse it: the loop stops there.
    for (std::size_t at = 0; at <= text.size() && fields.size() <= 5;) {
        // The last field finds no blank, so it runs to the end of the text and at becomes size +
        // 1, which ends the loop. A doubled or trailing blank yields an empty field, so "m a 1 b 2
        // " has six and is refused.
        auto blank = std::min(text.find(' ', at), text.size());
        fields.push_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    if (fields.size() != 5) {
        return std::nullopt;
    }
    SwitchMaster s{std::string(fields[0]), {std::string(fields[3]), std::string(fields[4])}};
    s.plainAddress = plainHost(s.to.host) && plainPort(s.to.port);
    return s;
}

// 3 gives 2, 4 gives 3, 5 gives 3. Two such majorities would have to share a voter, so at most one
// address can reach it.
std::size_t majorityOf(std::size_t configured) {
    return configured / 2 + 1;
}

// With 4 sentinels 3 must agree and 1 may be down, the same as with 3; with 2 none may be down.
std::optional<std::string> evenCountWarning(std::size_t configured) {
    if (configured == 0 || configured % 2 != 0) {
        return std::nullopt;
    }
    return "warning: an even number of sentinels (" + std::to_string(configured) +
           "): a primary counts only when " + std::to_string(majorityOf(configured)) +
           " of them name it, so " + std::to_string(configured - majorityOf(configured)) +
           " may be down, no more than with " + std::to_string(configured - 1) +
           "; run three or five";
}

std::shared_ptr<Sentinels> Sentinels::create(Executor executor, SentinelsConfig config,
                                             std::shared_ptr<asio::ssl::context> tls,
                                             RespLimits limits, Log log) {
    auto sentinels = std::shared_ptr<Sentinels>(
        new Sentinels(executor, std::move(config), std::move(tls), limits, std::move(log)));
    // The count is read from config_ because the parameter has been moved from by now.
    if (auto warning = evenCountWarning(sentinels->config_.addresses.size())) {
        sentinels->log_(*warning);
    }
    return sentinels;
}

Sentinels::Sentinels(Executor executor, SentinelsConfig config,
                     std::shared_ptr<asio::ssl::context> tls, RespLimits limits, Log log)
    : executor_(executor),
      config_(std::move(config)),
      tls_(std::move(tls)),
      limits_(limits),
      log_(std::move(log)),
      watchTimer_(executor),
      watchBackoff_(config_.reconnectMin) {}

// The modulo lets watchNext_ be passed as it is, since it grows without wrapping. The list of
// sentinels must not be empty.
std::string Sentinels::text(std::size_t index) const {
    const PrimaryAddress& s = config_.addresses[index % config_.addresses.size()];
    return "sentinel " + s.host + ":" + s.port;
}

void Sentinels::ask(std::function<void(Result<PrimaryAddress>)> done) {
    if (stopped_) {
        return;
    }
    // A question still in flight is replaced, and its callback is dropped without being run. This
    // comes before the new state is set because it clears askDone_ and asking_.
    cancelAsk();
    askDone_ = std::move(done);
    asking_ = true;
    answers_.assign(config_.addresses.size(), Answer{});
    for (std::size_t i = 0; i < config_.addresses.size(); ++i) {
        askOne(askGeneration_, i);
    }
}

void Sentinels::cancelAsk() {
    // Raised before the connections are closed, so that any callback the closing sets off already
    // counts as old.
    ++askGeneration_;
    asking_ = false;
    askDone_ = nullptr;
    for (auto& conn : asks_) {
        conn->close();
    }
    asks_.clear();
}

void Sentinels::askOne(std::uint64_t agen, std::size_t index) {
    const PrimaryAddress& s = config_.addresses[index];
    auto conn = RespConnection::create(executor_, tls_, limits_);
    asks_.push_back(conn);
    auto self = shared_from_this();
    // Checked first in both callbacks below, which can run after a majority was found, a newer
    // question was asked or everything was stopped.
    auto current = [self, agen] { return !self->stopped_ && agen == self->askGeneration_; };
    auto none = [self, agen, index](const std::string& why) {
        self->answered(agen, index, std::nullopt, why);
    };
    conn->connect({s.host, s.port, config_.password}, [self, conn, none, current, agen,
                                                       index](Status connected) {
        if (!current()) {
            return;
        }
        if (!connected) {
            none(connected.error());
            return;
        }
        conn->request({"SENTINEL", "get-master-addr-by-name", self->config_.masterName},
                      [self, conn, none, current, agen, index](Result<RespReply> reply) {
                          // Each connection serves one question, so it is closed whether or not
                          // the answer still matters.
                          conn->close();
                          if (!current()) {
                              return;
                          }
                          if (!reply) {
                              none(reply.error());
                              return;
                          }
                          const auto& e = reply->elements;
                          if (reply->kind == RespReply::Kind::nil) {
                              none("does not know it");
                              return;
                          }
                          // A host or port that is not plain makes the whole reply count as naming
                          // nothing, so it can never become a vote.
                          if (reply->kind != RespReply::Kind::array || e.size() != 2 ||
                              e[0].kind != RespReply::Kind::string ||
                              e[1].kind != RespReply::Kind::string || !plainHost(e[0].text) ||
                              !plainPort(e[1].text)) {
                              none("unexpected reply: " + reply->describe());
                              return;
                          }
                          self->answered(agen, index, PrimaryAddress{e[0].text, e[1].text}, "",
                                         conn->resolved());
                      });
    });
}

std::optional<std::size_t> Sentinels::sameAs(std::size_t index) const {
    const Answer& a = answers_[index];
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
        const Answer& e = answers_[earlier];
        if (!e.named) {
            continue;
        }
        for (const auto& at : a.reached) {
            if (std::find(e.reached.begin(), e.reached.end(), at) != e.reached.end()) {
                return earlier;
            }
        }
    }
    return std::nullopt;
}

void Sentinels::answered(std::uint64_t agen, std::size_t index, std::optional<PrimaryAddress> named,
                         const std::string& why, std::vector<asio::ip::tcp::endpoint> reached) {
    if (stopped_ || agen != askGeneration_ || answers_[index].done) {
        return;
    }
    answers_[index] = Answer{true, std::move(named), why, std::move(reached)};
    // The tally is made afresh on each answer, because a late answer from lower in the list can
    // turn one already counted into a duplicate.
    const std::size_t configured = answers_.size();
    std::size_t finished = 0;
    std::size_t naming = 0;
    std::vector<std::pair<PrimaryAddress, std::size_t>> votes;
    for (std::size_t i = 0; i < configured; ++i) {
        const Answer& a = answers_[i];
        finished += a.done ? 1 : 0;
        // A sentinel reached under a second name answers twice: its second answer is no vote.
        if (!a.named || sameAs(i)) {
            continue;
        }
        ++naming;
        // Votes are grouped by host and port as text: a name and the address it resolves to are
        // two candidates.
        auto it = std::find_if(votes.begin(), votes.end(),
                               [&](const auto& v) { return v.first == *a.named; });
        if (it == votes.end()) {
            votes.emplace_back(*a.named, 1);
        } else {
            ++it->second;
        }
    }
    // The callback is moved out before cancelAsk() clears it and run last, so it may call ask()
    // again. The address lives in the local votes, which cancelAsk() does not touch.
    auto take = [this](const PrimaryAddress& address) {
        auto done = std::move(askDone_);
        cancelAsk();
        done(address);
    };
    for (const auto& [address, count] : votes) {
        if (count >= majorityOf(configured)) {
            take(address);
            return;
        }
    }
    // Without a majority the question stays open until the last sentinel is done, even when none
    // can be reached any more, so that the failure can list every answer.
    if (finished < configured) {
        return;
    }
    std::string list;
    for (std::size_t i = 0; i < configured; ++i) {
        const Answer& a = answers_[i];
        list += (i == 0 ? "" : "; ") + text(i) + ": " +
                (a.named ? "names " + a.named->host + ":" + a.named->port : a.why);
        if (auto first = a.named ? sameAs(i) : std::nullopt) {
            list += " (the same sentinel as " + text(*first) + ", counted once)";
        }
    }
    auto done = std::move(askDone_);
    cancelAsk();
    done(fail(naming == 0 ? "no sentinel named it (" + list + ")"
                          : "no majority of the " + std::to_string(configured) +
                                " sentinels named one primary (" + list + ")"));
}

void Sentinels::follow(std::function<void(const PrimaryAddress&)> onSwitch) {
    onSwitch_ = std::move(onSwitch);
    watch();
}

void Sentinels::watch() {
    auto wgen = ++watchGeneration_;
    std::size_t index = watchNext_ % config_.addresses.size();
    const PrimaryAddress& s = config_.addresses[index];
    watch_ = RespConnection::create(executor_, tls_, limits_);
    auto conn = watch_;
    auto self = shared_from_this();
    conn->connect({s.host, s.port, config_.password}, [self, wgen, conn, index](Status connected) {
        if (self->stopped_ || wgen != self->watchGeneration_) {
            return;
        }
        if (!connected) {
            self->watchFailed(wgen, connected.error());
            return;
        }
        // Both handlers are set before SUBSCRIBE goes out, so a drop or an announcement right
        // after it is not missed.
        conn->onDown([self, wgen](const std::string& why) { self->watchFailed(wgen, why); });
        conn->subscriberMode([self](std::string_view channel, std::string_view text) {
            self->switched(channel, text);
        });
        conn->request({"SUBSCRIBE", "+switch-master"},
                      [self, wgen, conn, index](Result<RespReply> reply) {
                          if (self->stopped_ || wgen != self->watchGeneration_) {
                              return;
                          }
                          if (!reply) {
                              // A closed connection is left to the onDown handler; one still open
                              // has refused the subscription and is given up here.
                              if (!conn->closed()) {
                                  self->watchFailed(wgen, "SUBSCRIBE refused: " + reply.error());
                              }
                              return;
                          }
                          // The backoff and the failure text start afresh only once this
                          // subscription has stood for kStableWatch (watchFailed).
                          self->watchSince_ = std::chrono::steady_clock::now();
                          if (self->followLogged_ != index) {
                              self->followLogged_ = index;
                              self->log_("following failovers of " + self->config_.masterName +
                                         " through " + self->text(index));
                          }
                      });
    });
}

void Sentinels::watchFailed(std::uint64_t wgen, const std::string& why) {
    if (stopped_ || wgen != watchGeneration_) {
        return;
    }
    // Whatever else this connection reports, closing it included, is now old, so one loss advances
    // to the next sentinel once.
    ++watchGeneration_;
    watch_->close();
    // A subscription that stood long enough makes this a new incident: the shortest wait again,
    // and the same reason is logged again. One that was never confirmed has no watchSince_ and
    // keeps the longer wait.
    if (watchSince_ && std::chrono::steady_clock::now() - *watchSince_ >= kStableWatch) {
        watchBackoff_ = config_.reconnectMin;
        watchFailure_.clear();
        followLogged_.reset();
    }
    watchSince_.reset();
    // Only the reason is compared, so several sentinels failing in turn with the same text give
    // one line.
    if (why != watchFailure_) {
        log_(text(watchNext_) + " lost for following failovers (" + why + "); trying the next one");
        watchFailure_ = why;
    }
    ++watchNext_;
    auto self = shared_from_this();
    // The wait is set before the doubling: with the default limits 100, 200, 400, 800, 1600, 3200,
    // then 5000 ms each time.
    watchTimer_.expires_after(watchBackoff_);
    watchBackoff_ = std::min(watchBackoff_ * 2, config_.reconnectMax);
    watchTimer_.async_wait([self](asio::error_code ec) {
        // The cancel in stop() cannot recall a handler that is already queued with success, hence
        // the check of stopped_ as well.
        if (!ec && !self->stopped_) {
            self->watch();
        }
    });
}

void Sentinels::switched(std::string_view channel, std::string_view text) {
    if (stopped_ || channel != "+switch-master") {
        return;
    }
    auto s = parseSwitchMaster(text);
    if (!s || s->name != config_.masterName) {
        return;  // another primary's, or not a switch this node can read
    }
    if (!s->plainAddress) {
        // The text comes from the network, so it is escaped before it reaches the log.
        log_("a sentinel announced a switch to an address that is not one: " + escapeForLog(text));
        return;
    }
    if (onSwitch_) {
        onSwitch_(s->to);
    }
}

void Sentinels::ping() {
    // Between a failure and the next watch() the connection is closed and there is nothing to
    // ping.
    if (watch_ && !watch_->closed()) {
        watch_->request({"PING"}, [](Result<RespReply>) {});
    }
}

void Sentinels::stop() {
    if (stopped_) {
        return;
    }
    cancelAsk();
    stopped_ = true;
    ++watchGeneration_;
    if (watch_) {
        watch_->close();
    }
    watchTimer_.cancel();
    // Dropping the handler also releases whatever it captured.
    onSwitch_ = nullptr;
}

}  // namespace roomchat::cluster
