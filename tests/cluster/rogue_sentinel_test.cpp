// One sentinel of three is hostile: asked for the primary, and in a +switch-master of its own,
// it names a fake primary of its own. The node takes only what a majority of the sentinels name,
// so the fake primary never hears from the node (let alone its password), the sentinels never
// get the password either, and no member is disconnected.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/cluster_nodes.hpp"
#include "tests/cluster/fake_redis.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/cluster/private_sentinel.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

const std::string kMaster = "roomchat-test";
const std::string kPassword = "the-data-password-4f1c9e";

std::string bulk(const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

TEST(RogueSentinel, NeverGetsThePasswordToItsPrimary) {
    PrivateRedis primary(RedisOptions{.password = kPassword});
    ASSERT_TRUE(primary.ready());
    // The fake primary answers whatever it is sent as a Redis primary would, and keeps it.
    FakeRedis fakePrimary({{FakeRedisStep::Kind::read, ""},
                           {FakeRedisStep::Kind::send, "+OK\r\n"},
                           {FakeRedisStep::Kind::read, ""},
                           {FakeRedisStep::Kind::send, "*1\r\n" + bulk("master")},
                           {FakeRedisStep::Kind::read, ""}});
    const std::string fakePort = std::to_string(fakePrimary.port());
    // The rogue answers PING, names the fake primary when asked, and then announces a switch to
    // it on the same connection (the one that follows switches takes the answer to SUBSCRIBE as
    // the subscription's confirmation).
    const std::string names = "*2\r\n" + bulk("127.0.0.1") + bulk(fakePort);
    const std::string announcement =
        "*3\r\n" + bulk("message") + bulk("+switch-master") +
        bulk(kMaster + " 127.0.0.1 " + primary.portText() + " 127.0.0.1 " + fakePort);
    FakeRedis rogue({{FakeRedisStep::Kind::read, ""},
                     {FakeRedisStep::Kind::send, "+PONG\r\n"},
                     {FakeRedisStep::Kind::read, ""},
                     {FakeRedisStep::Kind::send, names + announcement},
                     {FakeRedisStep::Kind::read, ""}},
                    32);
    std::vector<std::unique_ptr<PrivateSentinel>> honest;
    for (int i = 0; i < 2; ++i) {
        honest.push_back(std::make_unique<PrivateSentinel>(SentinelOptions{
            .primaryPort = primary.port(), .masterName = kMaster, .authPass = kPassword}));
        ASSERT_TRUE(honest.back()->ready()) << honest.back()->log();
    }

    ClusterSecret secret(std::string(48, 's'));
    ClusterSecret password(kPassword);
    // The rogue comes first: it is the sentinel the node follows for switches.
    std::vector<std::string> args{
        "--redis-master-name",   kMaster,         "--cluster-secret-file", secret.path(),
        "--redis-password-file", password.path(), "--redis-sentinel",      rogue.address()};
    for (const auto& s : honest) {
        args.insert(args.end(), {"--redis-sentinel", s->address()});
    }
    ServerProcess node(args);
    ASSERT_GT(node.port(), 0) << node.log();
    ASSERT_TRUE(node.logs("cluster: Redis primary " + kMaster +
                          " at 127.0.0.1:" + primary.portText() + " up"))
        << node.log();
    Chatter alice(node, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    Chatter bob(node, kRoomA, "bob");
    ASSERT_TRUE(bob.sees(kReady));

    // The rogue's announcement was heard, and the sentinels asked: the majority stays put.
    ASSERT_TRUE(node.logs("cluster: a sentinel announced a switch of the primary to 127.0.0.1:" +
                          fakePort + ", which the sentinels do not confirm"))
        << node.log();
    // A claim refresh and the key check run every third of the claim TTL (15 s by default):
    // wait past the point where the fake primary's conflicts once disconnected a member.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    alice.say("still here");
    EXPECT_TRUE(bob.sees("Roommate: alice: still here\n"));
    bob.say("me too");
    EXPECT_TRUE(alice.sees("Roommate: bob: me too\n"));

    EXPECT_EQ(fakePrimary.connections(), 0u);
    EXPECT_EQ(fakePrimary.received().find(kPassword), std::string::npos);
    EXPECT_GE(rogue.connections(), 2u);  // asked, and followed
    EXPECT_EQ(rogue.received().find(kPassword), std::string::npos);
    EXPECT_EQ(node.log().find("name conflict"), std::string::npos) << node.log();
    EXPECT_EQ(node.log().find(" down ("), std::string::npos) << node.log();
}

}  // namespace
