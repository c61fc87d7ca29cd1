/*
 * Keeps the last known window width in one atomic, so threads share it without a lock; a query
 * yielding 0 leaves it unchanged.
 */
#include "client/window_size.hpp"

#include <atomic>

#include "client/platform/console_io.hpp"

namespace roomchat {

namespace {

std::atomic<std::size_t> windowWidth{0};

}  // namespace

std::size_t terminalColumns() {
    return windowWidth.load(std::memory_order_relaxed);
}

void readWindowSize() {
    if (std::size_t columns = windowColumns(); columns > 0) {
        windowWidth.store(columns, std::memory_order_relaxed);
    }
}

}  // namespace roomchat
