// A token bucket: `rate` tokens a second, holding at most `burst`. A take may leave it in debt;
// the debt is the time the taker must wait, which is how a sender is slowed rather than cut off.
#pragma once

#include <algorithm>
#include <chrono>

namespace roomchat::server {

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    TokenBucket() = default;
    // rate 0 turns the bucket off: every take is free.
    TokenBucket(double rate, double burst, Clock::time_point now)
        : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

    // Takes `cost` tokens and gives how long to wait until the bucket is out of debt.
    Clock::duration take(double cost, Clock::time_point now) {
        if (rate_ <= 0) {
            return Clock::duration::zero();
        }
        std::chrono::duration<double> elapsed = now - last_;
        last_ = now;
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_) - cost;
        if (tokens_ >= 0) {
            return Clock::duration::zero();
        }
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(-tokens_ / rate_));
    }

  private:
    double rate_ = 0;
    double burst_ = 0;
    double tokens_ = 0;
    Clock::time_point last_{};
};

}  // namespace roomchat::server
