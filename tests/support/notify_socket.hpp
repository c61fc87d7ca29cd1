// A service manager's notification socket, for the tests: a datagram socket of the test's own
// that a server started with env() in its environment tells its states to (sd_notify(3)).
#pragma once

#include <chrono>
#include <string>

#include "shared/platform/posix/descriptor.hpp"

namespace testing_support {

class NotifySocket {
  public:
    // Bound in a fresh temporary folder, removed with it in the destructor.
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return static_cast<bool>(socket_); }
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }
    // The next datagram, waited for up to the timeout; empty when none came.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // A datagram already received, without waiting; empty when there is none. Once the sender
    // has ended, everything it sent is already here.
    std::string pending() { return next(std::chrono::milliseconds(0)); }

  private:
    std::string dir_;
    std::string path_;
    roomchat::UniqueFd socket_;
};

}  // namespace testing_support
