// The attacker's side of the attack tests: many sources on loopback (Linux answers on all of
// 127.0.0.0/8, and a client socket bound to 127.0.0.x connects from there), handshaken TLS
// connections that then say nothing, and the server's open descriptors as the kernel counts them.
// Builds on the integration tests' peers (ServerProcess, RawTls, connectFrom).
#pragma once

#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/server_peers.hpp"

namespace testing_support {

// The n-th attacking source, n from 0: 127.0.0.2 on. 127.0.0.1 is left to the test's own peers.
inline std::string attackSource(int n) {
    return "127.0.0." + std::to_string(2 + n);
}

// A connection from `source` that the server admitted and shook hands with, or null when it
// was refused.
inline std::unique_ptr<RawTls> handshakenFrom(int port, const std::string& source) {
    auto tls = std::make_unique<RawTls>(port, source.c_str());
    return tls->handshake() ? std::move(tls) : nullptr;
}

// Whether the server has ended the connection (it sends nothing unasked before a room request),
// waiting up to `within` for it.
inline bool endedByServer(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

// The descriptors the process holds open.
inline std::size_t openDescriptors(int pid) {
    std::size_t count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// Opens a handshaken connection for the n-th source of a flood, or gives null when it was
// refused.
using FloodOpener = std::function<std::unique_ptr<RawTls>(int port, int n)>;

inline std::unique_ptr<RawTls> fromAttackSource(int port, int n) {
    return handshakenFrom(port, attackSource(n));
}

// A figure of the process's memory from /proc/PID/status, in bytes: "VmRSS" now, "VmHWM" at its
// peak so far. 0 when it cannot be read.
inline std::size_t memoryFigure(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoull(line.substr(field.size() + 1)) * 1024;  // "   1234 kB"
        }
    }
    return 0;
}

// Sources that each hold a number of handshaken connections in set-up and never send a room
// request, reconnecting whatever the server ends, as an attacker does.
class SetUpFlood {
  public:
    SetUpFlood(int port, int sources, std::size_t each, FloodOpener open = fromAttackSource)
        : port_(port),
          each_(each),
          open_(std::move(open)),
          held_(static_cast<std::size_t>(sources)) {}

    // Tops every source up to its share, the lightest first, until the flood holds `upTo`
    // connections (by default all it asks for). The server ends a connection only while it
    // admits another, and sends that close_notify before it answers the newcomer's handshake,
    // so once a handshake completes every connection it ended is seen here. Gives the
    // connections attempted, or -1 when that took more than `maxAttempts`.
    int fill(int maxAttempts, std::size_t upTo = SIZE_MAX) {
        for (int attempts = 0;; ++attempts) {
            forgetEnded();
            auto lightest =
                std::min_element(held_.begin(), held_.end(),
                                 [](const auto& a, const auto& b) { return a.size() < b.size(); });
            if (lightest->size() >= each_ || held() >= upTo) {
                return attempts;
            }
            if (attempts == maxAttempts) {
                return -1;
            }
            if (auto tls = open_(port_, static_cast<int>(lightest - held_.begin()))) {
                lightest->push_back(std::move(tls));
            }
        }
    }
    // As fill, for a flood that asks for more than the server lets it hold: it keeps on
    // reconnecting for that many attempts.
    void press(int attempts) { fill(attempts); }
    std::size_t held() const {
        std::size_t count = 0;
        for (const auto& connections : held_) {
            count += connections.size();
        }
        return count;
    }
    // Connections the server has ended so far, and of them those that did not end with
    // close_notify.
    int ended() const { return ended_; }
    int endedWithoutCloseNotify() const { return unclean_; }

  private:
    void forgetEnded() {
        for (auto& connections : held_) {
            std::erase_if(connections, [this](const std::unique_ptr<RawTls>& tls) {
                if (!endedByServer(tls->fd(), std::chrono::milliseconds(0))) {
                    return false;
                }
                ++ended_;
                unclean_ += tls->next() == "<close_notify>" ? 0 : 1;
                return true;
            });
        }
    }

    int port_;
    std::size_t each_;
    FloodOpener open_;
    std::vector<std::vector<std::unique_ptr<RawTls>>> held_;
    int ended_ = 0;
    int unclean_ = 0;
};

}  // namespace testing_support
