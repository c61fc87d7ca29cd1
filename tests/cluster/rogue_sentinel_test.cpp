// One sentinel is hostile: asked for the primary, and in a +switch-master of its own, it names a
// fake primary of its own. The node takes only what more than half of the sentinels name, so the
// fake primary never hears from the node (let alone its password) and the sentinels never get
// the password either: beside two honest sentinels the node serves on the real primary and no
// member is disconnected; beside one honest sentinel that is down or refuses the node, the rogue
// is half of them, and the node does not start; listed twice, it still has one vote.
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
#include "tests/support/loopback.hpp"

using namespace testing_support;

namespace {

const std::string kMaster = "roomchat-test";
const std::string kPassword = "the-data-password-4f1c9e";
const std::string kSentinelPassword = "the-sentinel-password-77d2";

std::string bulk(const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// The sentinels beside the rogue.
enum class Partner {
    honest,    // a real sentinel watching the real primary
    down,      // a closed port
    refusing,  // refuses the sentinels' password
};

struct RogueCase {
    const char* title;
    std::vector<Partner> partners;
    // The node's log once it has asked: "up", or the start's failure, where {R}, {F}, {P} and
    // {M} stand for the ports of the rogue, its fake primary, the partner and the real primary.
    std::string outcome;
    // The rogue is listed a second time, as localhost, right after its first entry.
    bool rogueTwice = false;
};

TEST(RogueSentinel, NeverGetsThePasswordToItsPrimary) {
    PrivateRedis primary(RedisOptions{.password = kPassword});
    ASSERT_TRUE(primary.ready());
    const std::string noMajority =
        "cluster: Redis primary " + kMaster +
        " unreachable: no majority of the 2 sentinels named one primary (sentinel 127.0.0.1:{R}: "
        "names 127.0.0.1:{F}; sentinel 127.0.0.1:{P}: ";
    const std::vector<RogueCase> cases = {
        {"one rogue of three", {Partner::honest, Partner::honest}, "up"},
        {"one rogue of two, the other down",
         {Partner::down},
         noMajority + "cannot connect: Connection refused)"},
        {"one rogue of two, the other refusing the node",
         {Partner::refusing},
         noMajority + "Redis refused us: \"WRONGPASS invalid username-password pair or user is "
                      "disabled.\")"},
        {"one rogue listed twice beside one honest",
         {Partner::honest},
         "cluster: Redis primary " + kMaster +
             " unreachable: no majority of the 3 sentinels named one primary (sentinel "
             "127.0.0.1:{R}: names 127.0.0.1:{F}; sentinel localhost:{R}: names 127.0.0.1:{F} (the "
             "same sentinel as sentinel 127.0.0.1:{R}, counted once); sentinel 127.0.0.1:{P}: "
             "names "
             "127.0.0.1:{M})",
         true},
    };
    for (const RogueCase& c : cases) {
        SCOPED_TRACE(c.title);
        // The fake primary answers whatever it is sent as a Redis primary would, and keeps it.
        FakeRedis fakePrimary({{FakeRedisStep::Kind::read, ""},
                               {FakeRedisStep::Kind::send, "+OK\r\n"},
                               {FakeRedisStep::Kind::read, ""},
                               {FakeRedisStep::Kind::send, "*1\r\n" + bulk("master")},
                               {FakeRedisStep::Kind::read, ""}});
        const std::string fakePort = std::to_string(fakePrimary.port());
        // The rogue answers PING (or AUTH), names the fake primary when asked, and then announces
        // a switch to it on the same connection (the one that follows switches takes the answer
        // to SUBSCRIBE as the subscription's confirmation).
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
        std::unique_ptr<ClosedPort> down;
        std::unique_ptr<FakeRedis> refusing;
        std::vector<std::string> partners;
        for (Partner p : c.partners) {
            if (p == Partner::honest) {
                honest.push_back(std::make_unique<PrivateSentinel>(SentinelOptions{
                    .primaryPort = primary.port(), .masterName = kMaster, .authPass = kPassword}));
                ASSERT_TRUE(honest.back()->ready()) << honest.back()->log();
                partners.push_back(honest.back()->address());
            } else if (p == Partner::down) {
                down = std::make_unique<ClosedPort>();
                partners.push_back("127.0.0.1:" + down->text());
            } else {
                refusing = std::make_unique<FakeRedis>(std::vector<FakeRedisStep>{
                    {FakeRedisStep::Kind::read, ""},
                    {FakeRedisStep::Kind::send,
                     "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
                    {FakeRedisStep::Kind::read, ""}});
                partners.push_back(refusing->address());
            }
        }

        ClusterSecret secret(std::string(48, 's'));
        ClusterSecret password(kPassword);
        ClusterSecret sentinelPassword(kSentinelPassword);
        // The rogue comes first: it is the sentinel the node follows for switches.
        std::vector<std::string> args{
            "--redis-master-name",   kMaster,         "--cluster-secret-file", secret.path(),
            "--redis-password-file", password.path(), "--redis-sentinel",      rogue.address()};
        if (c.rogueTwice) {
            args.insert(args.end(),
                        {"--redis-sentinel", "localhost:" + std::to_string(rogue.port())});
        }
        for (const auto& address : partners) {
            args.insert(args.end(), {"--redis-sentinel", address});
        }
        if (refusing) {
            args.insert(args.end(), {"--redis-sentinel-password-file", sentinelPassword.path()});
        }
        ServerProcess node(args);
        if (c.outcome == "up") {
            ASSERT_GT(node.port(), 0) << node.log();
            ASSERT_TRUE(node.logs("cluster: Redis primary " + kMaster +
                                  " at 127.0.0.1:" + primary.portText() + " up"))
                << node.log();
            Chatter alice(node, kRoomA, "alice");
            ASSERT_TRUE(alice.sees(kReady));
            Chatter bob(node, kRoomA, "bob");
            ASSERT_TRUE(bob.sees(kReady));

            // The rogue's announcement was heard, and the sentinels asked: the majority stays
            // put.
            ASSERT_TRUE(
                node.logs("cluster: a sentinel announced a switch of the primary to "
                          "127.0.0.1:" +
                          fakePort + ", which the sentinels do not confirm"))
                << node.log();
            // A claim refresh and the key check run every third of the claim TTL (15 s by
            // default): wait past the point where the fake primary's conflicts once disconnected
            // a member.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            alice.say("still here");
            EXPECT_TRUE(bob.sees("Roommate: alice: still here\n"));
            bob.say("me too");
            EXPECT_TRUE(alice.sees("Roommate: bob: me too\n"));
            EXPECT_EQ(node.log().find("name conflict"), std::string::npos) << node.log();
            EXPECT_EQ(node.log().find(" down ("), std::string::npos) << node.log();
            EXPECT_GE(rogue.connections(), 2u);  // asked, and followed
        } else {
            // Half of two is no majority, nor is one sentinel under two names beside one honest:
            // the node never listens, and says why.
            std::string expected = c.outcome;
            const std::string partner = partners.front().substr(partners.front().rfind(':') + 1);
            for (const auto& [mark, port] :
                 {std::pair<std::string, std::string>{"{R}", std::to_string(rogue.port())},
                  {"{F}", fakePort},
                  {"{P}", partner},
                  {"{M}", primary.portText()}}) {
                for (auto at = expected.find(mark); at != std::string::npos;
                     at = expected.find(mark, at + port.size())) {
                    expected.replace(at, mark.size(), port);
                }
            }
            EXPECT_TRUE(node.logs(expected + "\n")) << node.log();
            EXPECT_TRUE(node.logs("cannot join the cluster; exiting\n")) << node.log();
            EXPECT_EQ(node.port(), 0) << node.log();
            EXPECT_EQ(node.stop().exitCode, 2) << node.log();
            EXPECT_GE(rogue.connections(), 1u);  // asked
        }

        EXPECT_EQ(fakePrimary.connections(), 0u);
        EXPECT_EQ(fakePrimary.received().find(kPassword), std::string::npos);
        EXPECT_EQ(rogue.received().find(kPassword), std::string::npos);
    }
}

}  // namespace
