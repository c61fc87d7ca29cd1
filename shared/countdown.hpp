// Runs an action once a known number of things have happened: the join point of several
// callbacks on one thread or strand. Shared by the callbacks it waits for; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace roomchat {

class Countdown {
  public:
    // `done` runs at the count's last arrive(), once.
    static std::shared_ptr<Countdown> create(std::size_t count, std::function<void()> done) {
        return std::make_shared<Countdown>(count, std::move(done));
    }
    Countdown(std::size_t count, std::function<void()> done)
        : count_(count), done_(std::move(done)) {}

    // More things to wait for, before the count has reached zero.
    void add(std::size_t more) { count_ += more; }
    void arrive() {
        if (count_ == 0 || --count_ != 0 || !done_) {
            return;
        }
        auto done = std::move(done_);
        done_ = nullptr;
        done();
    }

  private:
    std::size_t count_;
    std::function<void()> done_;
};

}  // namespace roomchat
