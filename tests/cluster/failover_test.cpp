// Two roomchat-server nodes that find their Redis through three sentinels: the primary is killed
// in the middle of a chat across the nodes, a sentinel promotes the replica, and the nodes follow
// it: cross-node delivery resumes, names stay unique and counts right.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shared/wire.hpp"
#include "tests/cluster/cluster_nodes.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/cluster/private_sentinel.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

const std::string kMaster = "roomchat-test";

// The whole failover, generously: a busy machine shared with other builds.
constexpr std::chrono::seconds kFailoverBound{60};

class SentinelFailover : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(primary.ready());
        // The replica loads the primary's data straight from the socket, at once: no file in
        // the working directory, no wait for more replicas to share the transfer.
        replica = std::make_unique<PrivateRedis>(
            RedisOptions{.extra = {"--replicaof", "127.0.0.1", primary.portText(),
                                   "--repl-diskless-load", "on-empty-db"}});
        ASSERT_TRUE(replica->ready());
        ASSERT_TRUE(replica->logs("MASTER <-> REPLICA sync: Finished with success"))
            << replica->log();
        for (int i = 0; i < 3; ++i) {
            sentinels.push_back(std::make_unique<PrivateSentinel>(
                SentinelOptions{.primaryPort = primary.port(), .masterName = kMaster}));
            ASSERT_TRUE(sentinels.back()->ready()) << sentinels.back()->log();
        }
        // A failover needs a sentinel that knows the replica and is known by a majority: each
        // learns of the replica from the primary and of the others through the primary's
        // hello channel.
        for (const auto& s : sentinels) {
            ASSERT_TRUE(s->logs("+slave slave 127.0.0.1:" + replica->portText())) << s->log();
            for (const auto& other : sentinels) {
                if (other != s) {
                    ASSERT_TRUE(
                        s->logs(" 127.0.0.1 " + std::to_string(other->port()) + " @ " + kMaster))
                        << s->log();
                }
            }
        }
    }

    std::unique_ptr<ServerProcess> node() {
        std::vector<std::string> args{"--redis-master-name", kMaster, "--cluster-secret-file",
                                      secret.path()};
        for (const auto& s : sentinels) {
            args.insert(args.end(), {"--redis-sentinel", s->address()});
        }
        auto n = std::make_unique<ServerProcess>(args);
        EXPECT_GT(n->port(), 0) << n->log();
        // Switches are followed from the start, so the failover is seen as it happens.
        EXPECT_TRUE(n->logs("cluster: following failovers of " + kMaster + " through sentinel"))
            << n->log();
        return n;
    }

    PrivateRedis primary{RedisOptions{.extra = {"--repl-diskless-sync-delay", "0"}}};
    std::unique_ptr<PrivateRedis> replica;
    std::vector<std::unique_ptr<PrivateSentinel>> sentinels;
    ClusterSecret secret{std::string(48, 'f')};
};

TEST_F(SentinelFailover, PrimaryKilledMidChat) {
    auto a = node();
    auto b = node();
    ASSERT_TRUE(a->port() > 0 && b->port() > 0);
    const std::string first = "cluster: Redis primary " + kMaster + " at 127.0.0.1:";
    EXPECT_TRUE(a->logs(first + primary.portText() + " up")) << a->log();

    Chatter alice(*a, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    Chatter bob(*b, kRoomA, "bob");
    ASSERT_TRUE(bob.sees("Joined existing room (members online: 1)\n"));
    ASSERT_TRUE(bob.sees(kReady));
    alice.say("before");
    ASSERT_TRUE(bob.sees("Roommate: alice: before\n"));
    bob.say("hello alice");
    ASSERT_TRUE(alice.sees("Roommate: bob: hello alice\n"));

    auto killed = std::chrono::steady_clock::now();
    primary.kill();
    // Sent while no primary can be reached: A delivers it to its own members only.
    alice.say("while no primary");

    // Each node is back on the promoted replica, with its members registered there again.
    const std::string back = first + replica->portText() + " back after";
    ASSERT_TRUE(a->logs(back, kFailoverBound)) << a->log();
    ASSERT_TRUE(b->logs(back, kFailoverBound)) << b->log();
    alice.say("after");
    ASSERT_TRUE(bob.sees("Roommate: alice: after\n"));
    auto delivered = std::chrono::steady_clock::now();
    std::printf(
        "failover: %lld ms from SIGKILL of the primary to the first cross-node delivery\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(delivered - killed).count()));
    for (const auto& s : sentinels) {
        EXPECT_TRUE(s->logs("+switch-master " + kMaster)) << s->log();
    }
    // Publications of one node arrive in order: the lost one would have come before "after".
    EXPECT_EQ(bob.output().find("while no primary"), std::string::npos);
    bob.say("and back");
    EXPECT_TRUE(alice.sees("Roommate: bob: and back\n"));

    // alice's name, claimed on A before the failover, is still hers on B; the count holds both.
    Chatter carol(*b, kRoomA, "ALICE carol");
    EXPECT_TRUE(carol.sees("Joined existing room (members online: 2)\n"));
    EXPECT_TRUE(carol.sees("Username ALICE does already claimed, try another one\n"));
    EXPECT_TRUE(carol.sees(kReady));
    EXPECT_TRUE(alice.sees("Roommate: * carol joined\n"));
    RawTls dave(a->port());
    EXPECT_EQ(dave.enter(kRoomA, "bob"), encodeRoomReply(roomchat::RoomReplyKind::joined, 3) + " " +
                                             encodeUsernameReply(roomchat::UsernameReply::taken));
}

}  // namespace
