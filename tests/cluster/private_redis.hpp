// A redis-server of the test's own (never the system service) on a free loopback port, without
// persistence, killed in the destructor. kill() and start() simulate a crash and a restart on the
// same port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client_process.hpp"
#include "test_pki.hpp"

namespace testing_support {

struct RedisOptions {
    bool tls = false;         // TLS only, with this certificate; the plain port stays closed
    CertFiles certificate{};  // for tls
    std::string password{};   // requirepass
    int port = 0;             // 0: a free one
};

class PrivateRedis {
  public:
    explicit PrivateRedis(RedisOptions options = {});
    ~PrivateRedis();
    PrivateRedis(const PrivateRedis&) = delete;
    PrivateRedis& operator=(const PrivateRedis&) = delete;

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // Whether the server came up and answers (PING on a plain server).
    bool ready() const { return ready_; }
    // SIGKILL, as a crash: every key is gone with it.
    void kill();
    // Again on the same port; waits until it answers.
    bool start();
    // One command over a plain connection, its reply described ("OK", "1", "error: ..."), for
    // the tests that change Redis behind the nodes' backs.
    std::string command(const std::vector<std::string>& args) const;

  private:
    RedisOptions options_;
    int port_;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> server_;
};

}  // namespace testing_support
