// malloc_trim walks the whole heap, so whoever can make the server trim can make it spend that
// time: members who join and leave one at a time must not trim it every few hundred
// milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/attack/attack_harness.hpp"
#include "tests/integration/metrics_scrape.hpp"

using namespace testing_support;

namespace {

TEST(HeapTrim, JoinsAndLeavesOneAtATimeTrimRarely) {
    ServerProcess server({"--metrics-listen", "127.0.0.1:0"});
    int metrics = metricsPort(server);
    ASSERT_TRUE(server.port() > 0 && metrics > 0) << server.log();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int joins = 0;
    while (std::chrono::steady_clock::now() < until) {
        RawTls member(server.port());
        std::string replies = member.enter(kRoomA, "m" + std::to_string(joins));
        ASSERT_TRUE(replies.ends_with(" ok")) << replies;  // "c ok", or "j1 ok" beside the last
        ++joins;
    }
    std::string trims = valueOf(scrape(metrics), "roomchat_heap_trims_total");
    ASSERT_NE(trims, "missing");
    EXPECT_LE(std::stoi(trims), 4) << joins << " joins and leaves";
}

}  // namespace
