// The sentinels of a primary: asked for its address, and followed through its failovers. The
// Cluster owns one of these when it is given sentinels instead of a Redis address, and decides
// what to do with the answers; this module only talks to the sentinels.
//
// No one sentinel is trusted: an address counts only when a majority of the configured sentinels
// name it (see ask()), and a switch that one of them announces is only a reason to ask them all.
// The sentinels get their own password, never the primary's.
//
// Threading: every call is made on the executor given to create(), and every callback runs there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cluster/resp_connection.hpp"
#include "shared/result.hpp"

namespace roomchat::cluster {

// A host as a sentinel names it: a name or an address literal, nothing a log line or a resolver
// could take for something else.
bool plainHost(const std::string& host);
// A decimal port from 1 to 65535.
bool plainPort(const std::string& port);

struct PrimaryAddress {
    std::string host;
    std::string port;
    bool operator==(const PrimaryAddress&) const = default;
};

// "+switch-master <name> <old host> <old port> <new host> <new port>", as a sentinel publishes
// it: fields apart by single blanks, exactly five of them.
struct SwitchMaster {
    std::string name;
    PrimaryAddress to;
    bool plainAddress = false;  // the new host and port pass plainHost and plainPort
};
// Nothing when the text has not five fields; its address is checked apart (plainAddress), since
// only a switch of the caller's own primary with a bad address is worth a log line.
std::optional<SwitchMaster> parseSwitchMaster(std::string_view text);

// How many of `configured` sentinels must name a primary: more than half of them.
std::size_t majorityOf(std::size_t configured);
// The line logged at start when the sentinels are an even number, which rides out no more
// failures than one sentinel fewer would; nothing for an odd number.
std::optional<std::string> evenCountWarning(std::size_t configured);

struct SentinelsConfig {
    std::vector<PrimaryAddress> addresses;  // the sentinels themselves
    std::string masterName;
    // Sent with AUTH to the sentinels (their own requirepass, not the primary's password); empty:
    // PING, and nothing secret goes to them.
    std::string password;
    // The first retry of a lost sentinel connection; doubled after each further failure up to
    // reconnectMax.
    std::chrono::milliseconds reconnectMin{100};
    std::chrono::milliseconds reconnectMax{5000};
};

class Sentinels : public std::enable_shared_from_this<Sentinels> {
  public:
    using Log = std::function<void(const std::string&)>;

    // tls null: plain TCP. log gets lines without the "cluster: " prefix; the first may be the
    // warning of evenCountWarning().
    static std::shared_ptr<Sentinels> create(Executor executor, SentinelsConfig config,
                                             std::shared_ptr<asio::ssl::context> tls,
                                             RespLimits limits, Log log);

    // Asks every sentinel at once for the primary's address. An address is taken when more than
    // half of the configured sentinels name it (majorityOf), and never on fewer: with two
    // sentinels both must name it, since one alone may be a hostile one whose honest partner is
    // down. A sentinel that cannot be reached, does not know the primary or gives any other
    // answer counts against every address. Sentinels listed twice (by the same name, or by two
    // names of one address, as localhost beside 127.0.0.1) vote once: the majority is still one
    // of all that are listed. done runs once, unless cancelAsk() or stop() comes first; its
    // failure lists each sentinel's answer.
    void ask(std::function<void(Result<PrimaryAddress>)> done);
    void cancelAsk();
    bool asking() const { return asking_; }

    // One sentinel at a time, subscribed to +switch-master; when it fails, the next one, after a
    // backoff that goes back to its minimum only once a subscription has stood for kStableWatch,
    // so a sentinel that confirms and drops costs a few connections, not a storm. onSwitch hears
    // each announced switch of the primary to a plain address: a hint, to be confirmed by ask().
    void follow(std::function<void(const PrimaryAddress&)> onSwitch);
    // The following connection, if it stands, is PINGed: a silent sentinel shows through the
    // reply timeout.
    void ping();
    // Closes everything; no callback runs after this.
    void stop();

    // "sentinel H:P" of the index-th sentinel (modulo their number).
    std::string text(std::size_t index) const;

    static constexpr std::chrono::seconds kStableWatch{10};

  private:
    Sentinels(Executor executor, SentinelsConfig config, std::shared_ptr<asio::ssl::context> tls,
              RespLimits limits, Log log);

    void askOne(std::uint64_t agen, std::size_t index);
    void answered(std::uint64_t agen, std::size_t index, std::optional<PrimaryAddress> named,
                  const std::string& why, std::vector<asio::ip::tcp::endpoint> reached = {});
    // The earlier listed sentinel that the index-th one's answer came from too, if any.
    std::optional<std::size_t> sameAs(std::size_t index) const;
    void watch();
    void watchFailed(std::uint64_t wgen, const std::string& why);
    void switched(std::string_view channel, std::string_view payload);

    Executor executor_;
    SentinelsConfig config_;
    std::shared_ptr<asio::ssl::context> tls_;
    RespLimits limits_;
    Log log_;
    bool stopped_ = false;

    // The question in flight: one connection and one answer per sentinel.
    struct Answer {
        bool done = false;
        std::optional<PrimaryAddress> named;
        std::string why;                               // when nothing is named
        std::vector<asio::ip::tcp::endpoint> reached;  // where its host resolved to
    };
    std::vector<std::shared_ptr<RespConnection>> asks_;
    std::vector<Answer> answers_;
    std::function<void(Result<PrimaryAddress>)> askDone_;
    std::uint64_t askGeneration_ = 0;  // answers of older questions are ignored
    bool asking_ = false;

    // The connection that follows switches.
    std::shared_ptr<RespConnection> watch_;
    std::function<void(const PrimaryAddress&)> onSwitch_;
    asio::steady_timer watchTimer_;
    std::chrono::milliseconds watchBackoff_;
    std::size_t watchNext_ = 0;
    std::uint64_t watchGeneration_ = 0;
    std::string watchFailure_;  // repeated identical failures are logged once
    // When the current subscription was confirmed; none while unconfirmed.
    std::optional<std::chrono::steady_clock::time_point> watchSince_;
    std::optional<std::size_t> followLogged_;  // the sentinel last logged as followed
};

}  // namespace roomchat::cluster
