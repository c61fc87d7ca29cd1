// A redis-server of the test's own (never the system service) on a loopback port, without
// persistence, killed in the destructor. kill() and start() simulate a crash and a restart on the
// same port.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cluster/redis_process.hpp"
#include "tests/support/test_pki.hpp"

namespace testing_support {

struct RedisOptions {
    bool tls = false;         // TLS only, with this certificate; the plain port stays closed
    CertFiles certificate{};  // for tls
    std::string password{};   // requirepass
    int port = 0;             // 0: one of its own
    std::vector<std::string> extra{};  // further flags, e.g. {"--replicaof", "127.0.0.1", "P"}
};

class PrivateRedis {
  public:
    explicit PrivateRedis(RedisOptions options = {});

    int port() const { return process_.port(); }
    std::string portText() const { return std::to_string(port()); }
    // Whether the server came up and answers (PING on a plain server).
    bool ready() const { return ready_; }
    // SIGKILL, as a crash: every key is gone with it.
    void kill();
    // Again on the same port; waits until it answers.
    bool start();
    // One command over a plain connection, its reply described ("OK", "1", "error: ..."), for
    // the tests that change Redis behind the nodes' backs.
    std::string command(const std::vector<std::string>& args) const;
    // Waits until the server's log (its standard output) holds the text.
    bool logs(const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string log() const;

    // Redis's clock in ms, as the cluster's room scripts read it (TIME).
    long long clock() const;
    // When the claim on a name (its canonical key) in a room runs out unless its node refreshes
    // it, on Redis's clock in ms; nothing when nobody holds the name.
    std::optional<long long> claimExpiry(const std::string& secret, const std::string& roomId,
                                         const std::string& nameKey) const;
    // Waits until Redis's clock has passed the moment. Nothing announces that a claim ran out:
    // it is a moment on this clock, which the next script that reads the room compares with.
    // Bounded to 10 sleeps; false if the clock is not past the moment then.
    bool waitPast(long long moment) const;

  private:
    RedisProcess::Launch launch();

    RedisOptions options_;
    // Its working directory is its own: nothing another run left (a dump.rdb, which Redis loads
    // at start even without --save) reaches it, and nothing it writes stays behind.
    RedisProcess process_{"redis"};
    bool ready_ = false;
};

}  // namespace testing_support
