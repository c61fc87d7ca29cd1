/*
 * Plays a fixed script of reads, sends, floods and closes to whoever connects on a loopback port.
 * The constructor opens the port and starts one thread that accepts connections; each connection
 * gets its own thread, which runs the script from the first step. These threads share the stop
 * flag, the flood count and the recorded input, the last under a mutex. The destructor raises the
 * flag and joins the accepting thread, which first joins the others.
 */
#include "tests/cluster/fake_redis.hpp"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

constexpr int kWaitMs = 20000;

// Waits for the descriptor to be ready for `events`, in slices, so a stop is seen within 100 ms.
bool ready(int fd, short events, const std::atomic<bool>& stopping) {
    for (int waited = 0; waited < kWaitMs && !stopping; waited += 100) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, 100);
        // An error or hang-up also counts as ready: the caller's next recv or send then reports
        // it.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

bool sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stopping) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!ready(fd, POLLOUT, stopping)) {
            return false;
        }
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a vanished peer an
        // error here instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FakeRedis::FakeRedis(std::vector<FakeRedisStep> script, std::size_t maxConnections)
    : script_(std::move(script)),
      maxConnections_(maxConnections),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // No thread has started and port_ is not set, which is why the destructor checks
        // joinable().
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

FakeRedis::~FakeRedis() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void FakeRedis::run() {
    // served_ never shrinks, so the limit counts connections ever accepted, not those open at
    // once.
    while (served_.size() < maxConnections_ && ready(listener_.get(), POLLIN, stopping_)) {
        roomchat::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            continue;
        }
        ++accepted_;
        players_.emplace_back([this, raw = fd.get()] { play(raw); });
        served_.push_back(std::move(fd));
    }
    // The players end on their own (a peer gone, a step's timeout) or at the stop; the
    // connections close only after them.
    for (auto& player : players_) {
        player.join();
    }
}

void FakeRedis::play(int fd) {
    for (const auto& step : script_) {
        switch (step.kind) {
            case FakeRedisStep::Kind::read: {
                char buffer[4096];
                ssize_t n = 0;
                if (!ready(fd, POLLIN, stopping_) ||
                    (n = ::recv(fd, buffer, sizeof buffer, 0)) <= 0) {
                    return;
                }
                std::lock_guard lock(receivedMutex_);
                // Keeps only the first kMaxRecordedBytes over all connections: with 10 bytes of
                // room left, a read of 50 records 10, and the step still completes.
                std::size_t room = kMaxRecordedBytes - received_.size();
                received_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
                break;
            }
            case FakeRedisStep::Kind::send:
                if (!sendAll(fd, step.bytes, stopping_)) {
                    return;
                }
                break;
            case FakeRedisStep::Kind::flood:
                // The limit is shared by all connections and checked before each send, so the
                // total can pass it by part of a step.
                while (flooded_ < kMaxFloodBytes && sendAll(fd, step.bytes, stopping_)) {
                    flooded_ += step.bytes.size();
                }
                return;
            // Shuts down without closing, because served_ still owns the descriptor.
            case FakeRedisStep::Kind::close:
                ::shutdown(fd, SHUT_RDWR);
                return;
        }
    }
}

std::string FakeRedis::received() const {
    std::lock_guard lock(receivedMutex_);
    return received_;
}

}  // namespace testing_support
