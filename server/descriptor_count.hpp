// The descriptors this process holds, counted as they come and go, so that /metrics need not
// read /proc/self/fd: that scan grows with the connections (1.9 ms at 3,000 of them, on the loop
// that serves everyone), and stat() of the directory gives the count only from Linux 6.2 on
// (Debian 12's 6.1 says 0).
//
// What stays open for the server's life (the standard streams, the listeners, the event loop's
// own descriptors, the signal pipe, the cluster's links) is read once from /proc/self/fd when the
// server starts serving. Every connection that lives past the handler that accepted it (a
// session, a wait for a PROXY header, a scrape) holds a CountedDescriptor as long as its socket.
// The cluster's links that come and go with an outage are the only ones not followed: the count
// is off by at most those few while Redis is away.
#pragma once

#include <cstddef>
#include <optional>

namespace roomchat::server {

class CountedDescriptor {
  public:
    CountedDescriptor() { ++open_; }
    ~CountedDescriptor() { --open_; }
    CountedDescriptor(const CountedDescriptor&) = delete;
    CountedDescriptor& operator=(const CountedDescriptor&) = delete;

    static std::size_t open() { return open_; }

  private:
    // The server's one loop thread is the only one that makes and ends connections.
    static inline std::size_t open_ = 0;
};

// The descriptors in /proc/self/fd, read one by one (less the one that reads them).
std::optional<std::size_t> scanOpenDescriptors();

// Reads /proc/self/fd once; from then on, count() is that figure, less the connections counted
// then, plus those counted now. Empty before calibrate(), or when the directory was unreadable.
class DescriptorCount {
  public:
    void calibrate();
    std::optional<std::size_t> count() const;

  private:
    std::optional<std::size_t> uncounted_;
};

}  // namespace roomchat::server
