// Waiting in tests for something another process does: the condition is asked again every
// interval until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// True once `holds()` is true; false if it is still false when `timeout` has passed.
template <typename Holds>
bool pollUntil(Holds&& holds, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (holds()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace testing_support
