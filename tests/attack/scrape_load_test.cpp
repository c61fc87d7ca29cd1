// A scraper in a tight loop beside thousands of idle connections: /metrics neither reads the
// descriptor table per scrape nor renders more often than once per snapshot interval, so the
// members' round trips stay short and the descriptor count stays true. And a flood of scrapes
// that ask and never read the answer does not lock the real scraper out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/attack/attack_harness.hpp"
#include "tests/integration/metrics_scrape.hpp"

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;

// The median of `count` round trips from one member to another, in milliseconds.
double medianRoundTrip(RawTls& from, RawTls& to, int count) {
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (!from.write("ping") || to.read() != "alice: ping") {
            return 1e9;
        }
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::nth_element(trips.begin(), trips.begin() + count / 2, trips.end());
    return trips[static_cast<std::size_t>(count / 2)];
}

TEST(ScrapeLoad, TightScrapeLoopCostsTheMembersLittle) {
    // Both this process and the server (which inherits the limit) hold one descriptor per idle
    // connection.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    const int idleCount =
        static_cast<int>(std::min<rlim_t>(3000, files.rlim_cur > 200 ? files.rlim_cur - 200 : 0));
    ASSERT_GE(idleCount, 500) << "the descriptor limit is too low for this test";

    ServerProcess server({"--metrics-listen", "127.0.0.1:0", "--handshake-timeout", "3600",
                          "--max-setup", "0", "--per-source", "0", "--per-source-setup", "0",
                          "--rate", "0"});
    int metrics = metricsPort(server);
    ASSERT_TRUE(server.port() > 0 && metrics > 0) << server.log();
    RawTls alice(server.port());
    RawTls bob(server.port());
    ASSERT_EQ(alice.enter(kRoomA, "alice"), "c ok");
    ASSERT_EQ(bob.enter(kRoomA, "bob"), "j1 ok");
    ASSERT_EQ(alice.read(), "* bob joined");

    // Idle connections, accepted and waiting in their handshake.
    std::vector<roomchat::UniqueFd> idle;
    for (int i = 0; i < idleCount; ++i) {
        int fd = connectLoopback(server.port());
        ASSERT_GE(fd, 0) << i;
        idle.emplace_back(fd);
    }
    const auto accepted = Clock::now() + std::chrono::seconds(30);
    while (openDescriptors(server.pid()) < static_cast<std::size_t>(idleCount) &&
           Clock::now() < accepted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Scrapers in a tight loop, as many as are served at once, each scrape on a new connection
    // as soon as the last one is answered.
    std::atomic<bool> scraping{true};
    std::atomic<int> scrapes{0};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 4; ++i) {
        scrapers.emplace_back([&] {
            while (scraping) {
                if (exchange(metrics, "GET /metrics HTTP/1.1\r\n\r\n")
                        .starts_with("HTTP/1.1 200")) {
                    ++scrapes;
                }
            }
        });
    }
    // The best of the medians of rounds of round trips, for at least 3 s and three rounds: a
    // round trip measures the whole machine, which other work may share now and then, while
    // the scrapes' cost would show in every round.
    const auto measuring = Clock::now();
    int scrapesBefore = scrapes;
    double best = 1e9;
    for (int round = 0; round < 3 || Clock::now() - measuring < std::chrono::seconds(3); ++round) {
        best = std::min(best, medianRoundTrip(alice, bob, 300));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - measuring).count();
    const int scraped = scrapes - scrapesBefore;
    scraping = false;
    for (auto& scraper : scrapers) {
        scraper.join();
    }

    EXPECT_LT(best, 0.5) << "median round trip in ms, with " << idleCount << " idle connections";
    // One snapshot per second at most, whatever the scrapers ask, shared by those that wait for
    // it; and they were answered.
    EXPECT_LE(scraped, 4 * (static_cast<int>(seconds) + 2)) << "in " << seconds << " s";
    EXPECT_GE(scraped, 1);

    // The count the server keeps, against the kernel's table.
    std::string text = scrape(metrics);
    double counted = std::atof(valueOf(text, "process_open_fds").c_str());
    double listed = static_cast<double>(openDescriptors(server.pid()));
    EXPECT_GE(listed, idleCount);
    EXPECT_NEAR(counted, listed, 5) << text;
}

// Connections from another host that each ask for /metrics and never read the answer, twenty
// and two hundred a second, beside a scraper that asks every half second: a scrape that has asked
// keeps its place until it is answered, whether or not the loop has read its request yet, and one
// host holds a bounded share of the places and the pool, so the flood ends only connections that
// are draining an answer nobody reads.
TEST(ScrapeLoad, ScrapesThatNeverReadDoNotLockTheScraperOut) {
    struct Flood {
        const char* title;
        std::chrono::milliseconds pace;
        std::size_t atLeast;  // connections the flood opens beside the scraper
    };
    const Flood floods[] = {
        {"twenty a second", std::chrono::milliseconds(50), 40},
        {"two hundred a second", std::chrono::milliseconds(5), 400},
    };
    // The flood holds up to 2,000 descriptors here.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 2100u) << "the descriptor limit is too low for this test";
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.title);
        ServerProcess server({"--metrics-listen", "127.0.0.1:0"});
        int metrics = metricsPort(server);
        ASSERT_TRUE(server.port() > 0 && metrics > 0) << server.log();

        const int kAsks = 8;
        const auto kAskPace = std::chrono::milliseconds(500);
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n";
        std::atomic<bool> asking{true};
        std::vector<roomchat::UniqueFd> flood;  // held open, never read, until the end
        std::thread flooder([&] {
            const auto start = Clock::now();
            // Bounded even if the scraper were to hang: at most 2,000 connections.
            for (int i = 0; asking && i < 2000; ++i) {
                std::this_thread::sleep_until(start + i * f.pace);
                int fd = connectLoopback(metrics, "127.0.0.2");
                if (fd < 0) {
                    continue;
                }
                flood.emplace_back(fd);
                (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
        });
        // Each ask on its time, whether the one before has had its answer or not (an answer may
        // wait up to a snapshot interval).
        std::atomic<int> answered{0};
        std::vector<std::thread> asks;
        const auto start = Clock::now();
        for (int i = 0; i < kAsks; ++i) {
            asks.emplace_back([&, i] {
                std::this_thread::sleep_until(start + i * kAskPace);
                if (exchange(metrics, request).starts_with("HTTP/1.1 200 OK\r\n")) {
                    ++answered;
                }
            });
        }
        for (auto& ask : asks) {
            ask.join();
        }
        asking = false;
        flooder.join();

        EXPECT_GE(4 * answered, 3 * kAsks)
            << answered.load() << " of " << kAsks << " answered, with " << flood.size()
            << " connections flooding";
        EXPECT_GE(flood.size(), f.atLeast);  // the flood did run beside the scraper
        flood.clear();
        // Still serving.
        EXPECT_EQ(valueOf(scrape(metrics), "roomchat_members"), "0");
    }
}

}  // namespace
