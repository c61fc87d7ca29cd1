// A node in a cluster tells its service manager READY=1 only once it has joined: a node that
// cannot join, because Redis is unreachable or holds another cluster's key check, exits without
// ever saying it was ready.
#include <gtest/gtest.h>

#include "tests/cluster/cluster_nodes.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/integration/server_peers.hpp"
#include "tests/support/notify_socket.hpp"

using namespace testing_support;

TEST(ClusterReady, ReadyOnlyOnceJoined) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    const std::string where = "127.0.0.1:" + redis.portText();
    ClusterSecret secret(std::string(48, 'k'));
    NotifySocket joined;
    ASSERT_TRUE(joined.ok());
    ServerProcess node(nodeArgs(where, secret), {joined.env()});
    ASSERT_GT(node.port(), 0) << node.log();
    EXPECT_EQ(joined.next(), "READY=1");
    RawTls member(node.port());
    EXPECT_TRUE(member.handshake());

    const ClosedPort closed;
    ClusterSecret another(std::string(48, 'x'));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string why;  // in the log before "cannot join the cluster; exiting"
    };
    const Case cases[] = {
        {"Redis unreachable", fullNodeArgs("127.0.0.1:" + closed.text(), secret), "unreachable"},
        {"another cluster's secret", fullNodeArgs(where, another),
         "this node's cluster secret differs"},
    };
    for (const Case& c : cases) {
        NotifySocket manager;
        ASSERT_TRUE(manager.ok());
        ChildProcess refused(serverBinary(), c.args, {manager.env()});
        Outcome end = refused.finish();
        EXPECT_EQ(end.exitCode, 2) << c.name << "\n" << end.err;
        EXPECT_NE(end.err.find(c.why), std::string::npos) << c.name << "\n" << end.err;
        EXPECT_NE(end.err.find("cannot join the cluster; exiting"), std::string::npos)
            << c.name << "\n"
            << end.err;
        // The process has ended: anything it sent is already in the socket.
        EXPECT_EQ(manager.pending(), "") << c.name;
    }

    // stop() sends SIGTERM and waits for the end; a second SIGTERM could come after the
    // server's handler is gone.
    EXPECT_EQ(node.stop().exitCode, 0);
    EXPECT_EQ(joined.pending(), "STOPPING=1");
    EXPECT_EQ(joined.pending(), "");
}
