// The cluster's part of /metrics on real nodes over a private Redis: whether Redis is up, and the
// publications a chat across two nodes sent and received.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/cluster/cluster_nodes.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/integration/metrics_scrape.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

TEST(ClusterMetrics, CountPublicationsAndRedisState) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    ClusterSecret secret(std::string(48, 's'));
    const std::string where = "127.0.0.1:" + redis.portText();
    ServerProcess a(nodeArgs(where, secret, {"--metrics-listen", "127.0.0.1:0"}));
    ServerProcess b(nodeArgs(where, secret, {"--metrics-listen", "127.0.0.1:0"}));
    int metricsA = metricsPort(a);
    int metricsB = metricsPort(b);
    ASSERT_TRUE(a.port() > 0 && b.port() > 0 && metricsA > 0 && metricsB > 0) << a.log() << b.log();

    // A's room is subscribed before alice is in, so A receives everything B publishes after;
    // every publication of A's is handed to Redis while it is up.
    RawTls alice(a.port());
    ASSERT_EQ(alice.enter(kRoomA, "alice"), "c ok");
    RawTls bob(b.port());
    ASSERT_EQ(bob.enter(kRoomA, "bob"), "j1 ok");
    ASSERT_EQ(alice.read(), "* bob joined");
    ASSERT_TRUE(alice.write("one"));
    ASSERT_EQ(bob.read(), "alice: one");
    ASSERT_TRUE(bob.write("two"));
    ASSERT_EQ(alice.read(), "bob: two");

    std::string textA = scrape(metricsA);
    const std::pair<std::string, std::string> expectedA[] = {
        {"roomchat_cluster_redis_up", "1"},
        {"roomchat_cluster_publications_sent_total", "2"},      // alice's join, "one"
        {"roomchat_cluster_publications_received_total", "2"},  // bob's join, "two"
        {"roomchat_cluster_publications_dropped_total{direction=\"out\"}", "0"},
        {"roomchat_cluster_publications_dropped_total{direction=\"in\"}", "0"},
        {"roomchat_cluster_name_conflicts_total", "0"},
        {"roomchat_members", "1"},
        {"roomchat_deliveries_total", "2"},  // the same two, to alice
    };
    for (const auto& [series, value] : expectedA) {
        EXPECT_EQ(valueOf(textA, series), value) << series << "\n" << textA;
    }
    std::string textB = scrape(metricsB);
    EXPECT_EQ(valueOf(textB, "roomchat_cluster_publications_sent_total"), "2");  // join, "two"
    for (const std::string& secretText : {kRoomA, std::string("alice"), std::string("bob")}) {
        EXPECT_EQ(textA.find(secretText), std::string::npos) << secretText;
        EXPECT_EQ(textB.find(secretText), std::string::npos) << secretText;
    }

    EXPECT_EQ(valueOf(textA, "roomchat_cluster_setups_refused_total"), "0");
    EXPECT_EQ(valueOf(textA, "roomchat_cluster_stream_gaps_total"), "0");

    redis.kill();
    ASSERT_TRUE(a.logs("cluster: Redis at " + where + " down")) << a.log();
    EXPECT_EQ(valueOf(scrape(metricsA), "roomchat_cluster_redis_up"), "0");
    // A newcomer is refused while the cluster cannot answer: close_notify after its room request.
    RawTls carol(a.port());
    ASSERT_TRUE(carol.handshake() && carol.write(kRoomA));
    EXPECT_EQ(carol.next(), "<close_notify>");
    EXPECT_EQ(valueOf(scrape(metricsA), "roomchat_cluster_setups_refused_total"), "1");
}

}  // namespace
