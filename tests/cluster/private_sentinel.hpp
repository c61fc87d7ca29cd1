// A Redis Sentinel of the test's own (Debian's redis-sentinel, never the system service) on a
// loopback port, watching a primary of the test's, with a configuration file in a directory of
// its own (a sentinel rewrites its file as it learns). Killed in the destructor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/cluster/redis_process.hpp"

namespace testing_support {

struct SentinelOptions {
    int primaryPort = 0;
    std::string masterName;
    int quorum = 2;
    // A primary silent this long is down for this sentinel.
    std::chrono::milliseconds downAfter{1000};
    // A failover's steps, and the wait before a failed one is tried again (twice this).
    std::chrono::milliseconds failoverTimeout{4000};
    // The primary's password (sentinel auth-pass); empty: none.
    std::string authPass{};
};

class PrivateSentinel {
  public:
    explicit PrivateSentinel(SentinelOptions options);

    int port() const { return process_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    bool ready() const { return ready_; }
    // Waits until the sentinel's log holds the text: "+slave slave 127.0.0.1:P", "+sentinel
    // sentinel ID 127.0.0.1 P @ NAME", "+switch-master NAME ...".
    bool logs(const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::string log() const;

  private:
    RedisProcess::Launch launch();

    SentinelOptions options_;
    RedisProcess process_{"sentinel"};
    bool ready_ = false;
};

}  // namespace testing_support
