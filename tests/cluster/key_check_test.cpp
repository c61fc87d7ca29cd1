// Nodes must share the cluster secret. A node whose secret differs from the running nodes' does
// not start; a running node that finds another node's key check in Redis refuses new set-ups
// until the checks agree; a final line end in the secret file does not make another secret.
#include <gtest/gtest.h>

#include "server/cluster/keyed_hash.hpp"
#include "shared/wire.hpp"
#include "tests/cluster/cluster_harness.hpp"
#include "tests/cluster/cluster_nodes.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

TEST(KeyCheck, NodeWithAnotherSecretDoesNotStart) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    const std::string where = "127.0.0.1:" + redis.portText();
    const std::string secret(48, 'k');
    ClusterSecret first(secret);
    ServerProcess a(nodeArgs(where, first));
    ASSERT_GT(a.port(), 0) << a.log();
    RawTls alice(a.port());
    ASSERT_EQ(alice.enter(kRoomA, "alice"),
              encodeRoomReply(roomchat::RoomReplyKind::created) + " " +
                  encodeUsernameReply(roomchat::UsernameReply::claimed));

    // Logged once by the cluster, and followed by the server's "cannot join the cluster; exiting".
    const std::string refused = "Redis at " + where +
                                ": this node's cluster secret differs from the other nodes' (the "
                                "key check in roomchat:keycheck is not ours); every node needs "
                                "the same secret";
    struct Case {
        const char* name;
        std::string secret;
        std::vector<std::string> more;
        std::string expected;  // the entry into alice's room, or the line the node ends with
    };
    const Case cases[] = {
        {.name = "a final newline",
         .secret = secret + "\n",
         .more = {},
         .expected = encodeRoomReply(roomchat::RoomReplyKind::joined, 1) + " " +
                     encodeUsernameReply(roomchat::UsernameReply::taken)},
        {.name = "a final CR LF",
         .secret = secret + "\r\n",
         .more = {},
         .expected = encodeRoomReply(roomchat::RoomReplyKind::joined, 1) + " " +
                     encodeUsernameReply(roomchat::UsernameReply::taken)},
        {.name = "another secret", .secret = secret + "x", .more = {}, .expected = refused},
        {.name = "another secret, Redis optional",
         .secret = secret + "x",
         .more = {"--redis-optional"},
         .expected = refused},
    };
    for (const auto& c : cases) {
        ClusterSecret file(c.secret);
        if (c.expected != refused) {
            ServerProcess b(nodeArgs(where, file, c.more));
            ASSERT_GT(b.port(), 0) << c.name << "\n" << b.log();
            RawTls late(b.port());
            EXPECT_EQ(late.enter(kRoomA, "alice"), c.expected) << c.name;
            continue;
        }
        ChildProcess b(serverBinary(), fullNodeArgs(where, file, c.more), {});
        Outcome end = b.finish();
        EXPECT_EQ(end.exitCode, 2) << c.name;
        EXPECT_NE(end.err.find(refused + "\n"), std::string::npos) << c.name << "\n" << end.err;
        EXPECT_NE(end.err.find("cannot join the cluster; exiting\n"), std::string::npos) << c.name;
        EXPECT_EQ(end.err.find("listening on"), std::string::npos) << c.name;
    }
    // The running node is untouched by the refused ones.
    EXPECT_TRUE(servesANewClient(a, kRoomB));
}

TEST(KeyCheck, RunningNodeRefusesSetUpsWhileTheCheckDisagrees) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    IoThread io;
    auto config = nodeConfig(redis.port());
    config.claimTtl = std::chrono::milliseconds(600);  // the check runs every 200 ms
    Node a(io.io, config);
    ASSERT_TRUE(a.start().ok());
    ASSERT_TRUE(a.enter(roomId(1), 1).ok());

    // What a node with another secret leaves when it wrote first, say after Redis came back
    // empty.
    ASSERT_EQ(redis.command({"SET", roomchat::cluster::kKeyCheckKey, "another secret's check"}),
              "OK");
    ASSERT_TRUE(a.events.waitFor("down"));
    const std::string line = "log cluster: Redis at 127.0.0.1:" + redis.portText() +
                             ": this node's cluster secret differs from the other nodes' (the key "
                             "check in roomchat:keycheck is not ours); new set-ups refused until "
                             "the key checks agree";
    // Logged again at each check while it lasts.
    ASSERT_TRUE(a.events.waitFor(line, 2));
    EXPECT_FALSE(a.up());
    auto refused = a.enter(roomId(2), 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Redis unavailable");

    // The other check gone (expired with its nodes, or deleted by the operator): ours is
    // written again, the node re-registers its members and comes back.
    ASSERT_EQ(redis.command({"DEL", roomchat::cluster::kKeyCheckKey}), "1");
    ASSERT_TRUE(a.events.waitFor("up", 2));
    auto entered = a.enter(roomId(1), 2);
    ASSERT_TRUE(entered.ok()) << entered.error();
    EXPECT_FALSE(entered->created);
}
