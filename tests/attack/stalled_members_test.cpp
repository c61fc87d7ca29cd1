// Members that never read while others chat within their rates. Each is dropped once its queue
// is full; what the kernel held for it must go with it, even while the attacker keeps its end
// of the connection open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

// The kernel's memory for TCP sockets, in bytes, from /proc/net/sockstat.
long long kernelTcpMemory() {
    std::ifstream in("/proc/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TCP:", 0) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string word;
        while (fields >> word) {
            if (word == "mem") {
                long long pages = 0;
                fields >> pages;
                return pages * ::sysconf(_SC_PAGESIZE);
            }
        }
    }
    return -1;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Reads what arrives until `until`; false when the connection ended.
bool readUntil(RawTls& member, std::chrono::steady_clock::time_point until) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (SSL_pending(member.ssl()) == 0) {
            if (left.count() <= 0) {
                return true;
            }
            pollfd p{member.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
        }
        if (member.next().front() == '<') {
            return false;
        }
    }
}

TEST(StalledMembers, KernelMemoryIsFreedWhenTheyAreDropped) {
    constexpr int kStalled = 150;
    constexpr int kSenders = 20;
    constexpr long long kSlack = 64ll << 20;
    const long long before = kernelTcpMemory();
    ASSERT_GE(before, 0);

    ServerProcess server;
    std::vector<std::unique_ptr<RawTls>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawTls>(server.port()));
        std::string reply = stalled.back()->enter(kRoomA, "s" + std::to_string(i));
        ASSERT_EQ(reply.substr(reply.size() - 3), " ok") << reply;
        int small = 4096;
        setsockopt(stalled.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // Each sender keeps well within the default rates: four messages of 4,000 bytes a second.
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            RawTls sender(server.port());
            if (sender.enter(kRoomA, "t" + std::to_string(i)).find("ok") == std::string::npos) {
                return;
            }
            const std::string message(4000, 'x');
            auto next = std::chrono::steady_clock::now();
            while (!done) {
                next += std::chrono::milliseconds(250);
                if (!sender.write(message) || !readUntil(sender, next)) {
                    return;
                }
            }
        });
    }
    // Every stalled member is dropped, and no sender is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count(server.log(), "overflow #") < kStalled &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls the log
    }
    done = true;
    for (auto& sender : senders) {
        sender.join();
    }
    std::string log = server.log();
    EXPECT_EQ(count(log, "overflow #"), static_cast<std::size_t>(kStalled)) << log;

    // Within 10 s the kernel's TCP memory is back near where it was, the stalled ends still open.
    long long now = kernelTcpMemory();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (now > before + kSlack && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polls a system figure
        now = kernelTcpMemory();
    }
    EXPECT_LE(now, before + kSlack) << "before " << before << " bytes, now " << now;
}

}  // namespace
