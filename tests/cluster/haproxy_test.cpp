// Debian's HAProxy in front of two roomchat-server nodes and a private Redis, configured as
// docs/CLUSTER.md shows: TCP mode, a PROXY v2 header to the nodes, health checks. Clients come
// from loopback aliases (127.0.0.2, ...) and the nodes count each by its own address, not the
// balancer's; the balancer spreads them over both nodes, and they chat across them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "shared/wire.hpp"
#include "tests/cluster/cluster_nodes.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

const std::string kOk = encodeUsernameReply(roomchat::UsernameReply::claimed);

// The configuration of docs/CLUSTER.md with the test's ports, and faster checks so the test
// need not wait for them; plus a monitor frontend that answers once HAProxy listens.
std::string haproxyConfig(int front, int monitor, int node1, int node2) {
    return "global\n"
           "    maxconn 1000\n"
           "defaults\n"
           "    mode tcp\n"
           "    timeout connect 5s\n"
           "    timeout client 30s\n"
           "    timeout server 30s\n"
           "    timeout tunnel 1d\n"
           "    option clitcpka\n"
           "    option srvtcpka\n"
           "frontend roomchat\n"
           "    bind 127.0.0.1:" +
           std::to_string(front) +
           "\n"
           "    default_backend nodes\n"
           "backend nodes\n"
           "    balance leastconn\n"
           "    option redispatch\n"
           "    retries 2\n"
           "    default-server send-proxy-v2 check inter 200ms fall 3 rise 2\n"
           "    server node1 127.0.0.1:" +
           std::to_string(node1) +
           "\n"
           "    server node2 127.0.0.1:" +
           std::to_string(node2) +
           "\n"
           "frontend ready\n"
           "    mode http\n"
           "    bind 127.0.0.1:" +
           std::to_string(monitor) +
           "\n"
           "    monitor-uri /ready\n";
}

class Balancer {
  public:
    Balancer(int node1, int node2) {
        char dir[] = "/tmp/roomchat-haproxy-XXXXXX";
        dir_ = ::mkdtemp(dir) != nullptr ? dir : "/tmp";
        file_ = dir_ + "/haproxy.cfg";
        std::ofstream(file_) << haproxyConfig(front_.port(), monitor_.port(), node1, node2);
        // -db: in the foreground, without forking.
        process_ = std::make_unique<ChildProcess>(ROOMCHAT_HAPROXY,
                                                  std::vector<std::string>{"-f", file_, "-db"},
                                                  std::vector<std::string>{});
        // The ports are held closed until HAProxy (SO_REUSEADDR) listens on them; it binds
        // every frontend before it accepts on any. Bounded to 200 tries, 50 ms apart.
        for (int i = 0; i < 200 && !ready_; ++i) {
            int fd = connectLoopback(monitor_.port());
            ready_ = fd >= 0;
            if (fd >= 0) {
                ::close(fd);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Balancer() {
        ::kill(process_->pid(), SIGTERM);
        process_->finish();
        ::unlink(file_.c_str());
        ::rmdir(dir_.c_str());
    }
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    bool ready() const { return ready_; }
    int port() const { return front_.port(); }
    std::string log() const { return process_->errorSoFar(); }

  private:
    ClosedPort front_;
    ClosedPort monitor_;
    std::string dir_;
    std::string file_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// A TLS client through the balancer from a loopback alias; a read gives up after 20 s.
std::unique_ptr<RawTls> client(const Balancer& balancer, const char* source) {
    auto c = std::make_unique<RawTls>(balancer.port(), source);
    timeval limit{20, 0};
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return c;
}

// Reads records until one is the text (a notice may come first); bounded to 10 records.
bool receives(RawTls& c, const std::string& text) {
    for (int i = 0; i < 10; ++i) {
        std::string got = c.next();
        if (got == text) {
            return true;
        }
        if (got.front() == '<') {
            return false;
        }
    }
    return false;
}

// Which node logs the text: 0 for the first, 1 for the second, -1 for neither within 20 s.
int loggedBy(ServerProcess& first, ServerProcess& second, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
        if (first.logs(text, std::chrono::milliseconds(100))) {
            return 0;
        }
        if (second.logs(text, std::chrono::milliseconds(100))) {
            return 1;
        }
    }
    return -1;
}

TEST(HaproxyInFront, ClientsCountedByTheirOwnAddressesChatAcrossNodes) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    ClusterSecret secret(std::string(48, 'h'));
    const std::vector<std::string> behind{"--trusted-proxy", "127.0.0.1/32", "--per-source", "1"};
    ServerProcess a(nodeArgs("127.0.0.1:" + redis.portText(), secret, behind));
    ServerProcess b(nodeArgs("127.0.0.1:" + redis.portText(), secret, behind));
    ASSERT_TRUE(a.port() > 0 && b.port() > 0) << a.log() << b.log();
    Balancer balancer(a.port(), b.port());
    ASSERT_TRUE(balancer.ready()) << balancer.log();
    // The health checks reach both nodes and cost them nothing.
    const std::string checks =
        "health checks from 127.0.0.1: closed without a session; not logged again";
    ASSERT_TRUE(a.logs(checks)) << a.log();
    ASSERT_TRUE(b.logs(checks)) << b.log();

    // leastconn: the second client goes to the node without the first.
    auto ann = client(balancer, "127.0.0.2");
    ASSERT_EQ(ann->enter(kRoomA, "ann"),
              encodeRoomReply(roomchat::RoomReplyKind::created) + " " + kOk);
    auto ben = client(balancer, "127.0.0.3");
    ASSERT_EQ(ben->enter(kRoomA, "ben"),
              encodeRoomReply(roomchat::RoomReplyKind::joined, 1) + " " + kOk);
    int annNode = loggedBy(a, b, "proxied 127.0.0.2:");
    int benNode = loggedBy(a, b, "proxied 127.0.0.3:");
    ASSERT_NE(annNode, -1);
    ASSERT_EQ(benNode, 1 - annNode) << "both clients on one node";

    ASSERT_TRUE(ann->write("hello from two"));
    EXPECT_TRUE(receives(*ben, "ann: hello from two"));
    ASSERT_TRUE(ben->write("hello from three"));
    EXPECT_TRUE(receives(*ann, "ben: hello from three"));

    // --per-source 1 counts 127.0.0.2, not the balancer: of two more connections from it, the
    // one that lands on ann's node is refused (the other may land beside ben, where it has
    // none), while a third address still enters.
    auto more1 = client(balancer, "127.0.0.2");
    bool first = more1->handshake();
    auto more2 = client(balancer, "127.0.0.2");
    bool second = more2->handshake();
    EXPECT_FALSE(first && second);
    EXPECT_NE(loggedBy(a, b, "refused 127.0.0.2"), -1);
    auto cara = client(balancer, "127.0.0.4");
    EXPECT_EQ(cara->enter(kRoomA, "cara"),
              encodeRoomReply(roomchat::RoomReplyKind::joined, 2) + " " + kOk);
    EXPECT_TRUE(receives(*ann, "* cara joined"));

    for (ServerProcess* node : {&a, &b}) {
        for (const char* line : {"handshake failed from 127.0.0.1", "PROXY header refused",
                                 "timed out from 127.0.0.1", "refused 127.0.0.1"}) {
            EXPECT_EQ(node->log().find(line), std::string::npos) << node->log();
        }
    }
}

}  // namespace
