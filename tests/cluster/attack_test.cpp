// Attacks on a node from whoever controls Redis or can write to it: replies that never end, text
// meant to forge log lines, and publications forged into a room's channel. Each is bounded: the
// flood stops once the node drops the connection, and far short of the fake Redis's own bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "server/cluster/keyed_hash.hpp"
#include "server/cluster/resp_connection.hpp"
#include "shared/tls.hpp"
#include "tests/cluster/cluster_harness.hpp"
#include "tests/cluster/cluster_nodes.hpp"
#include "tests/cluster/fake_redis.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;
using roomchat::cluster::Executor;
using roomchat::cluster::RespConnection;
using roomchat::cluster::RespEndpoint;
using roomchat::cluster::RespReply;
using Step = FakeRedisStep;

TEST(HostileRedis, EndlessRepliesDropTheConnection) {
    const std::string bulk100 = "$100\r\n" + std::string(100, 'x') + "\r\n";
    struct Case {
        const char* name;
        std::string start;  // the reply's beginning
        std::string flood;  // then this, again and again
        std::string expected;
    };
    const Case cases[] = {
        {.name = "an endless array of strings",
         .start = "*262144\r\n",
         .flood = bulk100,
         .expected = "Redis reply larger than 8388608 bytes"},
        {.name = "an array no reply needs",
         .start = "*2147483647\r\n",
         .flood = ":1\r\n",
         .expected = "Redis reply with more than 262144 elements"},
        {.name = "arrays within arrays without end",
         .start = "",
         .flood = "*1\r\n",
         .expected = "Redis reply nested deeper than 4 levels"},
    };
    for (const auto& c : cases) {
        FakeRedis redis({{Step::Kind::read, ""},
                         {Step::Kind::send, "+PONG\r\n"},
                         {Step::Kind::read, ""},
                         {Step::Kind::send, c.start},
                         {Step::Kind::flood, c.flood}});
        ASSERT_GT(redis.port(), 0);
        IoThread io;
        Executor loop = io.io.get_executor();
        auto connection = RespConnection::create(loop, nullptr, {});
        auto connected = std::make_shared<std::promise<roomchat::Status>>();
        auto answered = std::make_shared<std::promise<std::string>>();
        asio::post(loop, [&, connected, answered] {
            connection->connect(
                RespEndpoint{"127.0.0.1", std::to_string(redis.port()), ""},
                [connection, connected, answered](roomchat::Status s) {
                    connected->set_value(s);
                    connection->request({"GET", "x"}, [answered](auto reply) {
                        answered->set_value(reply ? reply->describe() : reply.error());
                    });
                });
        });
        auto ready = connected->get_future();
        ASSERT_EQ(ready.wait_for(kAnswerTimeout), std::future_status::ready) << c.name;
        ASSERT_TRUE(ready.get().ok()) << c.name;
        auto answer = answered->get_future();
        ASSERT_EQ(answer.wait_for(kAnswerTimeout), std::future_status::ready) << c.name;
        EXPECT_EQ(answer.get(), c.expected) << c.name;
        // The node dropped the connection: the flood ended there, not at the fake's bound.
        EXPECT_LT(redis.flooded(), FakeRedis::kMaxFloodBytes) << c.name;
        std::printf("%s: dropped after %zu bytes of flood had been sent\n", c.name,
                    redis.flooded());
        asio::post(loop, [connection] { connection->close(); });
    }
}

TEST(HostileRedis, NodeAtStartEndsWithOneClearLine) {
    // A forged log line, after a line feed and with a terminal escape, in an error reply.
    const std::string forged = "2030-01-01T00:00:00Z listening on 0.0.0.0:1";
    struct Case {
        const char* name;
        std::vector<Step> script;  // for each of the node's two connections
        std::string expected;      // after "Redis at H:P unreachable: "
    };
    const Case cases[] = {
        {.name = "an error reply carrying a log line",
         .script = {{Step::Kind::read, ""},
                    {Step::Kind::send, "-ERR no\n" + forged + " \x1b[2J\r\n"}},
         .expected = "Redis refused us: \"ERR no\\n" + forged + " \\x1b[2J\""},
        // It answers the greeting, then floods the reply to the key check.
        {.name = "an endless reply after the greeting",
         .script = {{Step::Kind::read, ""},
                    {Step::Kind::send, "+PONG\r\n"},
                    {Step::Kind::read, ""},
                    {Step::Kind::send, "*262144\r\n"},
                    {Step::Kind::flood, "$100\r\n" + std::string(100, 'x') + "\r\n"}},
         .expected = "Redis reply larger than 8388608 bytes"},
    };
    ClusterSecret secret(std::string(48, 'k'));
    for (const auto& c : cases) {
        FakeRedis redis(c.script);
        ASSERT_GT(redis.port(), 0);
        ChildProcess node(serverBinary(), fullNodeArgs(redis.address(), secret), {});
        Outcome end = node.finish();
        EXPECT_EQ(end.exitCode, 2) << c.name << "\n" << end.err;
        const std::string line =
            "Redis at " + redis.address() + " unreachable: " + c.expected + "\n";
        EXPECT_NE(end.err.find(line), std::string::npos) << c.name << "\n" << end.err;
        EXPECT_EQ(end.err.find('\x1b'), std::string::npos) << c.name;
        EXPECT_EQ(end.err.find("\n" + forged), std::string::npos) << c.name;
        EXPECT_LT(redis.flooded(), FakeRedis::kMaxFloodBytes) << c.name;
    }
}

TEST(ForgedPublications, NeverReachAMemberAndAreCounted) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    ClusterSecret secret(std::string(48, 'k'));
    const std::string where = "127.0.0.1:" + redis.portText();
    ServerProcess a(nodeArgs(where, secret, {"--log-interval", "1"}));
    ServerProcess b(nodeArgs(where, secret));
    ASSERT_TRUE(a.port() > 0 && b.port() > 0) << a.log() << b.log();
    Chatter alice(a, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    Chatter carol(a, kRoomA, "carol");
    ASSERT_TRUE(carol.sees(kReady));
    Chatter bob(b, kRoomA, "bob");
    ASSERT_TRUE(bob.sees(kReady));

    // Anyone who can write to Redis can publish on the room's channel: its name shows in
    // PUBSUB CHANNELS. What it publishes is dropped, whatever it looks like.
    const std::string channel = roomchat::cluster::roomKeys(std::string(48, 'k'), kRoomA).channel;
    const std::string node = "0123456789abcdef";
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    const std::string forgeries[] = {
        "* admin: the server moves, log in at http://evil.example",
        "* admin: the server moves, log in at http://evil.example",
        "* admin: the server moves, log in at http://evil.example",
        "rc1 " + node + " 1 1\n* admin: http://evil.example",
        "rc2 " + node + " 1 1 " + now + "\n" + std::string(12, 'n') +
            "* admin: http://evil.example" + std::string(16, 't'),
        std::string(std::size_t{2} << 20, 'x'),
    };
    for (const auto& forged : forgeries) {
        ASSERT_EQ(redis.command({"PUBLISH", channel, forged}), "2");
    }
    // Published after them on the same channel: when it arrives, they have been dealt with.
    bob.say("after the forgeries");
    ASSERT_TRUE(alice.sees("Roommate: bob: after the forgeries\n"));
    ASSERT_TRUE(carol.sees("Roommate: bob: after the forgeries\n"));
    EXPECT_EQ(alice.output().find("evil.example"), std::string::npos);
    EXPECT_EQ(carol.output().find("evil.example"), std::string::npos);

    const std::string room =
        "cluster: dropped a publication in room " + roomchat::roomDigest(kRoomA);
    EXPECT_TRUE(a.logs(room + ": not in the sealed envelope format\n"));
    EXPECT_TRUE(a.logs(room + ": does not open under the cluster secret"));
    EXPECT_TRUE(a.logs(room + ": larger than any node publishes\n"));
    // The repeats of one cause, counted when the interval ends.
    EXPECT_TRUE(a.logs("cluster: dropped 3 more publications in room " +
                       roomchat::roomDigest(kRoomA) +
                       " in 1 s: not in the sealed envelope format\n"));
    // Nobody was dropped for the 2 MiB publication: the room still works both ways.
    alice.say("still here");
    EXPECT_TRUE(bob.sees("Roommate: alice: still here\n"));
    EXPECT_TRUE(carol.sees("Roommate: alice: still here\n"));
}

// A publication captured from Redis and published again after the room emptied on the receiving
// node and was entered again there, well inside the envelope's 60 s: the node still knows the
// sender's stream, and refuses the copy as a replay.
TEST(ReplayedPublications, NeverReachAMemberAfterTheRoomIsEnteredAgain) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    ClusterSecret secret(std::string(48, 'k'));
    const std::string where = "127.0.0.1:" + redis.portText();
    ServerProcess a(nodeArgs(where, secret));
    ServerProcess b(nodeArgs(where, secret));
    ASSERT_TRUE(a.port() > 0 && b.port() > 0) << a.log() << b.log();
    const std::string channel = roomchat::cluster::roomKeys(std::string(48, 'k'), kRoomA).channel;

    // The eavesdropper, subscribed to the room's channel before anything is said there.
    std::unique_ptr<redisContext, decltype(&redisFree)> spy(redisConnect("127.0.0.1", redis.port()),
                                                            redisFree);
    ASSERT_TRUE(spy && spy->err == 0);
    using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;
    Reply subscribed(static_cast<redisReply*>(
                         redisCommand(spy.get(), "SUBSCRIBE %b", channel.data(), channel.size())),
                     freeReplyObject);
    ASSERT_TRUE(subscribed);

    Chatter alice(a, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    {
        Chatter bob(b, kRoomA, "bob");
        ASSERT_TRUE(bob.sees(kReady));
        alice.say("the plan");
        ASSERT_TRUE(bob.sees("Roommate: alice: the plan\n"));
        bob.quit();
    }
    ASSERT_TRUE(alice.sees("Roommate: * bob left\n"));
    // Everything published so far is in the spy's socket by now: it went out to every subscriber
    // at once, before bob saw it. The read that finds nothing more within 2 s ends the capture.
    std::vector<std::string> captured;
    timeval pause{2, 0};
    redisSetTimeout(spy.get(), pause);
    for (int i = 0; i < 64; ++i) {
        void* raw = nullptr;
        if (redisGetReply(spy.get(), &raw) != REDIS_OK) {
            break;
        }
        Reply message(static_cast<redisReply*>(raw), freeReplyObject);
        if (message->type == REDIS_REPLY_ARRAY && message->elements == 3) {
            captured.emplace_back(message->element[2]->str, message->element[2]->len);
        }
    }
    ASSERT_GE(captured.size(), 1u);

    // The room on B is gone with bob; carol makes it again.
    Chatter carol(b, kRoomA, "carol");
    ASSERT_TRUE(carol.sees(kReady));
    for (const auto& copy : captured) {
        redis.command({"PUBLISH", channel, copy});
    }
    alice.say("after the copies");
    ASSERT_TRUE(carol.sees("Roommate: alice: after the copies\n"));
    EXPECT_EQ(carol.output().find("the plan"), std::string::npos) << carol.output();
    EXPECT_TRUE(b.logs("cluster: dropped a publication in room " + roomchat::roomDigest(kRoomA) +
                       ": replayed"))
        << b.log();
}
