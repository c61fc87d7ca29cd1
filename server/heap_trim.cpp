#include "server/heap_trim.hpp"

#include <malloc.h>

namespace roomchat::server {

HeapTrim::HeapTrim(asio::io_context& io, std::function<bool()> busy)
    : busy_(std::move(busy)), timer_(io) {}

void HeapTrim::setUpsEnded() {
    if (armed_ || stopped_ || busy_()) {
        return;
    }
    armed_ = true;
    // The first one at once (the clock's epoch is the boot, long past).
    auto now = std::chrono::steady_clock::now();
    timer_.expires_after(last_ + kInterval <= now ? std::chrono::steady_clock::duration::zero()
                                                  : last_ + kInterval - now);
    timer_.async_wait([this](std::error_code ec) {
        armed_ = false;
        if (!ec && !stopped_ && !busy_()) {
            consider();
        }
    });
}

void HeapTrim::consider() {
    // mallinfo2 walks the same free lists as the trim, but without a system call per free page:
    // it costs a fraction of a trim, and at most once per interval.
    last_ = std::chrono::steady_clock::now();
    if (mallinfo2().fordblks < kWorthBytes) {
        return;
    }
    malloc_trim(0);
    ++trims_;
}

void HeapTrim::stop() {
    stopped_ = true;
    timer_.cancel();
}

}  // namespace roomchat::server
