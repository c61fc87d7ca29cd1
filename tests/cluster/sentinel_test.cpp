// A Cluster node that asks sentinels for its primary: all of them are asked, and only an address
// that more than half of them name, and that is a reachable primary (ROLE "master"), is taken.
// Sentinels played by FakeRedis; the primary and its replica are real.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_harness.hpp"
#include "tests/cluster/fake_redis.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/support/loopback.hpp"

using namespace roomchat::cluster;
using testing_support::FakeRedis;
using testing_support::FakeRedisStep;
using testing_support::IoThread;
using testing_support::Node;
using testing_support::nodeConfig;
using testing_support::PrivateRedis;
using testing_support::RedisOptions;

namespace {

using Kind = FakeRedisStep::Kind;

std::string bulk(const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// A sentinel that answers PING, then gives this reply to the question (and to SUBSCRIBE on the
// connection that follows switches, which takes any answer as subscribed).
std::unique_ptr<FakeRedis> sentinel(const std::string& reply) {
    return std::make_unique<FakeRedis>(std::vector<FakeRedisStep>{
        {Kind::read, ""}, {Kind::send, "+PONG\r\n"}, {Kind::read, ""}, {Kind::send, reply}});
}

std::string names(int port) {
    return "*2\r\n" + bulk("127.0.0.1") + bulk(std::to_string(port));
}

TEST(SentinelDiscovery, TakesOnlyAPrimaryNamedByAMajority) {
    PrivateRedis primary;
    ASSERT_TRUE(primary.ready());
    PrivateRedis replica(RedisOptions{.extra = {"--replicaof", "127.0.0.1", primary.portText(),
                                                "--repl-diskless-load", "on-empty-db"}});
    ASSERT_TRUE(replica.ready());
    testing_support::ClosedPort nobody;
    const std::string name = "chat";
    const std::string unreachable = "Redis primary chat unreachable: no sentinel named it (";
    const std::string noMajority = "Redis primary chat unreachable: no majority of the ";

    struct Case {
        const char* title;
        std::vector<std::string> replies;  // one sentinel each; empty: a closed port
        // "up", or the start's failure from its start; {N} stands for the N-th sentinel's port.
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"two of three sentinels name it, one is down",
         {"", names(primary.port()), names(primary.port())},
         "up"},
        {"both of two sentinels name it", {names(primary.port()), names(primary.port())}, "up"},
        {"one of two sentinels names it, the other is down",
         {"", names(primary.port())},
         noMajority +
             "2 sentinels named one primary (sentinel 127.0.0.1:{0}: cannot connect: Connection "
             "refused; sentinel 127.0.0.1:{1}: names 127.0.0.1:" +
             primary.portText() + ")"},
        {"one of two sentinels names it, the other does not know it",
         {"$-1\r\n", names(primary.port())},
         noMajority +
             "2 sentinels named one primary (sentinel 127.0.0.1:{0}: does not know it; "
             "sentinel 127.0.0.1:{1}: names 127.0.0.1:" +
             primary.portText() + ")"},
        {"a replica is not taken",
         {names(replica.port())},
         "Redis primary chat at 127.0.0.1:" + replica.portText() +
             " unreachable: named by the sentinels, but its role is \"slave\", not the "
             "primary's"},
        {"a sentinel that does not know the name",
         {"$-1\r\n"},
         unreachable + "sentinel 127.0.0.1:{0}: does not know it)"},
        {"an address that is not one",
         {"*2\r\n" + bulk("evil\nhost") + bulk("6379")},
         unreachable + "sentinel 127.0.0.1:{0}: unexpected reply: [\"evil\\nhost\", \"6379\"])"},
        {"an error",
         {"-IDONTKNOW no such master\r\n"},
         unreachable + "sentinel 127.0.0.1:{0}: \"IDONTKNOW no such master\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::unique_ptr<FakeRedis>> fakes;
        std::vector<std::string> ports;
        auto config = nodeConfig(0);
        config.host.clear();
        config.port.clear();
        config.masterName = name;
        for (const auto& reply : c.replies) {
            fakes.push_back(reply.empty() ? nullptr : sentinel(reply));
            ports.push_back(fakes.back() ? std::to_string(fakes.back()->port()) : nobody.text());
            config.sentinels.push_back({"127.0.0.1", ports.back()});
        }
        IoThread io;
        Node node(io.io, config);
        auto started = node.start();
        // An even number of sentinels is worth a warning, whatever they answer.
        std::vector<std::string> warnings;
        if (c.replies.size() == 2) {
            warnings.push_back(
                "an even number of sentinels (2): a primary counts only when 2 of them name it, "
                "so 0 may be down, no more than with 1; run three or five");
        }
        EXPECT_EQ(node.events.with("log cluster: warning: "), warnings);
        if (c.outcome == "up") {
            EXPECT_TRUE(started.ok()) << started.error();
            EXPECT_TRUE(node.events.waitFor(
                "log cluster: Redis primary chat at 127.0.0.1:" + primary.portText() + " up"));
            continue;
        }
        ASSERT_FALSE(started.ok());
        std::string expected = c.outcome;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const std::string mark = "{" + std::to_string(i) + "}";
            if (auto at = expected.find(mark); at != std::string::npos) {
                expected.replace(at, mark.size(), ports[i]);
            }
        }
        EXPECT_EQ(started.error(), expected);
    }
}

// A sentinel that confirms the subscription to +switch-master and then drops the connection, for
// ever: the node's backoff grows as for any failure (it starts afresh only after a subscription
// that stood), so the flapping costs a few connections and log lines, not a storm.
TEST(SentinelFollowing, AFlappingSentinelCostsFewReconnects) {
    PrivateRedis primary;
    ASSERT_TRUE(primary.ready());
    const std::size_t kMaxServed = 200;  // far above what the node should make in the test
    FakeRedis flapper({{Kind::read, ""},
                       {Kind::send, "+PONG\r\n"},
                       {Kind::read, ""},
                       {Kind::send, names(primary.port())},
                       {Kind::close, ""}},
                      kMaxServed);
    auto config = nodeConfig(0);
    config.host.clear();
    config.port.clear();
    config.masterName = "chat";
    config.sentinels.push_back({"127.0.0.1", std::to_string(flapper.port())});
    // The server's own backoff (--help of roomchat-server does not change it).
    config.reconnectMin = std::chrono::milliseconds(100);
    config.reconnectMax = std::chrono::milliseconds(5000);
    IoThread io;
    Node node(io.io, config);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.start().ok());
    ASSERT_TRUE(node.events.waitFor("log cluster: following failovers of chat through sentinel"));
    std::this_thread::sleep_until(started + std::chrono::seconds(5));
    // One question for the primary, then the connections that follow switches: at 0, 0.1, 0.3,
    // 0.7, 1.5 and 3.1 s with the doubling backoff.
    std::size_t connections = flapper.connections();
    EXPECT_LE(connections, 10u);
    EXPECT_GE(connections, 3u);  // asked, followed, and followed again after the drop
    EXPECT_LE(node.events.count("log "), 10u);
    EXPECT_TRUE(node.up());
}

}  // namespace
