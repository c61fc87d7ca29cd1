// Plain sockets on 127.0.0.1 for the tests.
#pragma once

#include <chrono>
#include <string>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/tls.hpp"

namespace testing_support {

// A port on 127.0.0.1 where nothing listens, for as long as this object lives: a socket bound
// there without listen(), so a connection is refused and no other socket can take the port, not
// even one the system picks for a connect() or a bind to port 0. SO_REUSEADDR is set, so a
// server that sets it too and binds this very port may still listen there: redis-server does,
// which lets a test start Redis on a port that was closed until then. Without a port (a
// failure to bind), port() is 0.
class ClosedPort {
  public:
    ClosedPort();

    int port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

  private:
    roomchat::UniqueFd socket_;
    int port_ = 0;
};

// A TCP connection to 127.0.0.1:port, or -1; from `source` (another loopback address) when
// given.
int connectLoopback(int port, const char* source = nullptr);

// Everything the peer sends on fd until it closes (or until the socket's receive time-out, if one
// is set).
std::string readAll(int fd);

// Waits until no TCP socket on this host goes from localPort to remotePort, as when the peer's
// end of a connection that was reset has seen the reset and closed (on loopback the kernel most
// often handles the reset within the call that sent it, but may defer it). False when the socket
// is still there at the timeout.
bool waitUntilClosed(int localPort, int remotePort,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testing_support
