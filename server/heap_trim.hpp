// Gives the heap's free pages back to the system once a burst of handshakes is over.
//
// A handshake holds OpenSSL's record buffers and key exchange, about 40 KB, and frees them when
// it ends; a burst of them leaves that memory free between the long-lived objects of the members
// who stayed, and glibc returns none of it by itself. malloc_trim(0) gives back every free page
// inside the heap (about 12 KB per member after a burst of a thousand), but it walks the whole
// heap to do so: about 1.75 ms at 1,200 members. Whoever can connect decides when set-ups end,
// so a trim runs only when the free heap is worth it (mallinfo2's free bytes at least
// kWorthBytes) and at most once per kInterval, whatever the connections do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <asio.hpp>

namespace roomchat::server {

class HeapTrim {
  public:
    static constexpr std::chrono::seconds kInterval{5};
    static constexpr std::size_t kWorthBytes = 1 << 20;

    // `busy` says whether a connection is in its handshake or set-up now: a trim waits until
    // nobody is.
    HeapTrim(asio::io_context& io, std::function<bool()> busy);

    // The last handshake or set-up of a burst may have ended: a trim is considered as soon as the
    // interval since the last one allows.
    void setUpsEnded();
    void stop();
    // Trims run since the start, for /metrics.
    std::uint64_t trims() const { return trims_; }

  private:
    void consider();

    std::function<bool()> busy_;
    asio::steady_timer timer_;
    bool armed_ = false;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t trims_ = 0;
};

}  // namespace roomchat::server
