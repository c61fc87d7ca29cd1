// A program of the Redis family (redis-server, redis-sentinel) of the test's own, never the
// system's service: a working directory of its own, removed at the end; a loopback port held
// from the start to the end, through kills and starts, so that nothing else can take it
// meanwhile (both programs set SO_REUSEADDR, so they may listen there); its log, which is its
// standard output. Killed in the destructor. PrivateRedis and PrivateSentinel say what to run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback.hpp"

namespace testing_support {

class RedisProcess {
  public:
    enum class Launch { ready, portTaken, failed };

    // The working directory is /tmp/roomchat-<kind>-XXXXXX; dir() is empty when it cannot be
    // made.
    explicit RedisProcess(const std::string& kind);
    ~RedisProcess();
    RedisProcess(const RedisProcess&) = delete;
    RedisProcess& operator=(const RedisProcess&) = delete;

    const std::string& dir() const { return dir_; }
    int port() const { return port_; }
    // A port given by the test rather than one of its own.
    void usePort(int port) { port_ = port; }
    // Holds a port of its own and launches on it. The port is held, so only a program that binds
    // this very port with SO_REUSEADDR can have got there first; should one have, another port.
    // Bounded to 5 ports.
    Launch launchOnOwnPort(const std::function<Launch()>& launch);

    // Runs the program (after killing the one before, if any) and waits until its log holds
    // `readyText`: ready, or portTaken when it could not bind the port ("Address already in
    // use"), else failed. A program that failed is left as it is, its log kept.
    Launch run(const std::string& program, const std::vector<std::string>& args,
               const std::string& readyText);
    bool running() const { return process_ != nullptr; }
    // SIGKILL, as a crash.
    void kill();

    // Waits until the log holds the text.
    bool logs(const std::string& text, std::chrono::milliseconds timeout) const;
    std::string log() const;

  private:
    std::string dir_;
    std::optional<ClosedPort> ownPort_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace testing_support
