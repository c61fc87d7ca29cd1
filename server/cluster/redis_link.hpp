// The node's link to the Redis primary: a command connection (requests and PUBLISH) and a
// subscriber connection (SUBSCRIBE and the publications that arrive), made and lost together as a
// pair. The link finds the primary (one address, or the one a majority of the sentinels name,
// following their switch hints; sentinel.hpp), checks its role and the key check, retries with a
// bounded backoff, and keeps the outages: it logs them, times them and reports them.
//
// It reports to its Owner (the Cluster), which holds the members and the rooms:
// - linkUp: the pair stands on the primary and the key checks agree. The owner puts back what the
//   node holds there, then calls restored(); from there the link is up().
// - linkDown: it was up and is not now (a lost pair, a primary that moved, key checks that came
//   to disagree). Set-ups are refused from here, and the subscriptions are gone.
// - keyDisagrees: the pair stands, but Redis holds another secret's key check. The owner checks
//   again (check()) until the checks agree, and then puts back what it holds as after linkUp.
// - published: a publication on one of the subscribed channels.
//
// Only the link knows which pair is the current one: what an older pair answers is dropped here,
// and the owner ties its own waits to the current pair with onThisPair(). Once the link has
// stopped (stop(), or a failed start) nothing reaches the owner any more.
//
// Threading: runs on the executor it is given, the loop of one thread; every call is made there and
// every callback runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "server/cluster/config.hpp"
#include "server/cluster/resp_connection.hpp"
#include "server/cluster/sentinel.hpp"
#include "shared/result.hpp"

namespace roomchat::cluster {

class RedisLink : public std::enable_shared_from_this<RedisLink> {
  public:
    class Owner {
      public:
        virtual void linkUp() = 0;
        virtual void linkDown() = 0;
        virtual void keyDisagrees() = 0;
        virtual void published(std::string_view channel, std::string_view payload) = 0;

      protected:
        ~Owner() = default;
    };

    // The owner must stay until stop() (its destructor is a good place for that call).
    static std::shared_ptr<RedisLink> create(Executor executor,
                                             std::shared_ptr<const ClusterConfig> config,
                                             Owner& owner);

    // Connects. done(success) once up (after the owner's restored()); when Redis cannot be
    // reached, done(failure) with the reason, or with `optional` done(success) at once while the
    // link keeps retrying. A key check that disagrees when Redis answers at start is a failure,
    // `optional` or not. After a failure the link has stopped.
    void start(std::function<void(Status)> done);
    // Closes everything; nothing reaches the owner after this.
    void stop();
    bool stopped() const { return stopped_; }

    // Reachable, the key checks agree, and the owner has restored what it holds.
    bool up() const { return up_; }
    // The owner has put back what the node holds, after linkUp (or after keyDisagrees, once
    // check() agreed): the link is up, and logs "... up", or "... back after T ms down: " and the
    // summary (what was put back).
    void restored(const std::string& summary);

    // The checks of the owner's periodic tick: the subscriber connection and the followed
    // sentinel are PINGed (a silent one shows through the reply timeout), and the key check is
    // written again. agreed() runs if it agrees, on the pair current now; a disagreement goes to
    // the owner's keyDisagrees.
    void check(std::function<void()> agreed);
    // `f`, to be run only while the pair current now is still the current one and the link has
    // not stopped: for the owner's timers and joins.
    std::function<void()> onThisPair(std::function<void()> f);

    // Requests on the command connection and on the subscriber connection, while the pair stands
    // (up, or restoring after linkUp or check()).
    void request(std::vector<std::string> args, RespConnection::ReplyHandler done);
    void subscriberRequest(std::vector<std::string> args, RespConnection::ReplyHandler done);
    // A PUBLISH on the command connection, its answer only checked: a refusal is logged as
    // refused() does, a lost connection is an outage like any other.
    void publish(std::string_view channel, std::string_view payload);
    // Logs an error reply of Redis on a standing connection (out of memory, a read-only
    // replica...); a lost connection has been logged as "down" already.
    void refused(const std::string& what, const std::string& why) const;

    Executor executor() const { return executor_; }

  private:
    RedisLink(Executor executor, std::shared_ptr<const ClusterConfig> config, Owner& owner);

    bool viaSentinels() const { return !config_->sentinels.empty(); }
    std::string where() const;
    void log(const std::string& line) const { clusterLog(*config_, line); }
    RespLimits limits() const;
    std::string ttlArg() const;
    void finishStart(Status status);

    void connect();
    void connectPair(std::uint64_t gen);
    void closeConnections();
    void stopWatching();
    void connectFailed(const std::string& why);
    void retryLater();
    void connected(std::uint64_t gen);
    void switched(const PrimaryAddress& to);
    void moveTo(const PrimaryAddress& to);
    bool beginOutage(const std::string& line);
    void checkKey(std::uint64_t gen, std::function<void()> agreed);
    void keyDisagrees(const std::string& why, const std::string& advice);
    void goDown(std::uint64_t gen, const std::string& why);

    Executor executor_;
    std::shared_ptr<const ClusterConfig> config_;
    Owner& owner_;
    const std::string keyCheck_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::shared_ptr<RespConnection> cmd_;  // requests and PUBLISH
    std::shared_ptr<RespConnection> sub_;  // SUBSCRIBE, in subscriber mode
    asio::steady_timer retryTimer_;
    bool stopped_ = false;
    bool up_ = false;
    std::uint64_t generation_ = 0;  // of the pair; callbacks of older pairs are ignored
    std::chrono::milliseconds backoff_;
    std::string lastFailure_;  // repeated identical failures are logged once
    std::chrono::steady_clock::time_point downSince_{};
    bool everUp_ = false;
    std::function<void(Status)> startDone_;

    // The primary through the sentinels, and where they named it last.
    std::shared_ptr<Sentinels> sentinels_;
    std::string host_;  // of the pair: --redis, or the primary the sentinels named last
    std::string port_;
    bool retrying_ = false;  // retryTimer_ is armed
    // Switches announced by the followed sentinel are hints, checked with all the sentinels at
    // most once per kHintSpacing; one that comes sooner waits, the latest kept.
    static constexpr std::chrono::seconds kHintSpacing{2};
    asio::steady_timer hintTimer_;
    std::optional<PrimaryAddress> heldHint_;
    std::chrono::steady_clock::time_point nextHintCheck_{};
    std::string unconfirmedLogged_;  // the announced address last logged as not confirmed
};

}  // namespace roomchat::cluster
