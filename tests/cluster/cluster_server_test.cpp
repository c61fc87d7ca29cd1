// roomchat-server nodes sharing rooms through a private Redis, driven by real roomchat clients and
// bare TLS clients: counts, names, messages and notices across nodes, a node killed, Redis
// restarted and absent.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "server/cluster/keyed_hash.hpp"
#include "server/username_profile.hpp"
#include "shared/wire.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

// Claims of a killed node must expire within this; kept short so the test is quick.
constexpr const char* kClaimTtl = "2";

// The cluster secret, in a 0600 file of the test's own, removed at the end.
class SecretFile {
  public:
    explicit SecretFile(mode_t mode = 0600) {
        char dir[] = "/tmp/roomchat-cluster-XXXXXX";
        dir_ = ::mkdtemp(dir) != nullptr ? dir : "/tmp";
        path_ = dir_ + "/secret";
        std::ofstream(path_) << text();
        ::chmod(path_.c_str(), mode);
    }
    ~SecretFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    static std::string text() { return std::string(48, 'k'); }

  private:
    std::string dir_;
    std::string path_;
};

std::vector<std::string> nodeArgs(const PrivateRedis& redis, const SecretFile& secret,
                                  std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--redis",
                                  "127.0.0.1:" + redis.portText(),
                                  "--cluster-secret-file",
                                  secret.path(),
                                  "--claim-ttl",
                                  kClaimTtl};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string roomNumber(int n) {
    std::string id = "cluster-room-" + std::to_string(n) + "-";
    id.resize(128, 'x');
    return id;
}

const std::string kOk = encodeUsernameReply(roomchat::UsernameReply::claimed);
const std::string kTaken = encodeUsernameReply(roomchat::UsernameReply::taken);
const std::string kCreated = encodeRoomReply(roomchat::RoomReplyKind::created);

class ClusterServer : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(redis.ready()); }
    std::unique_ptr<ServerProcess> node(std::vector<std::string> more = {}) {
        auto n = std::make_unique<ServerProcess>(nodeArgs(redis, secret, std::move(more)));
        EXPECT_GT(n->port(), 0) << n->log();
        return n;
    }
    PrivateRedis redis;
    SecretFile secret;
};

TEST_F(ClusterServer, CountsNamesMessagesAndNoticesCrossNodes) {
    auto a = node();
    auto b = node();
    auto c = node();
    ASSERT_TRUE(a->port() > 0 && b->port() > 0 && c->port() > 0);

    Chatter alice(*a, kRoomA, "alice");
    ASSERT_TRUE(alice.sees("This room wasn't exist, created new\n"));
    ASSERT_TRUE(alice.sees(kReady));

    // Case and confusables hold across nodes: "ALICE" on B, Cyrillic and fullwidth on C.
    Chatter bob(*b, kRoomA, "ALICE bob");
    ASSERT_TRUE(bob.sees("Joined existing room (members online: 1)\n"));
    ASSERT_TRUE(bob.sees("Username ALICE does already claimed, try another one\n"));
    ASSERT_TRUE(bob.sees(kReady));
    ASSERT_TRUE(alice.sees("Roommate: * bob joined\n"));

    Chatter carol(*c, kRoomA, "\xD0\xB0lice \xEF\xBD\x81lice carol");
    ASSERT_TRUE(carol.sees("Joined existing room (members online: 2)\n"));
    ASSERT_TRUE(carol.sees(kReady));
    ASSERT_TRUE(alice.sees("Roommate: * carol joined\n"));
    ASSERT_TRUE(bob.sees("Roommate: * carol joined\n"));

    for (const char* line : {"one", "two", "three", "four", "five"}) {
        alice.say(line);
    }
    const std::string inOrder =
        "Roommate: alice: one\nRoommate: alice: two\nRoommate: alice: three\n"
        "Roommate: alice: four\nRoommate: alice: five\n";
    EXPECT_TRUE(bob.sees(inOrder));
    EXPECT_TRUE(carol.sees(inOrder));
    bob.say("from b");
    EXPECT_TRUE(alice.sees("Roommate: bob: from b\n"));
    EXPECT_TRUE(carol.sees("Roommate: bob: from b\n"));

    Outcome carolEnd = carol.quit();
    EXPECT_TRUE(alice.sees("Roommate: * carol left\n"));
    EXPECT_TRUE(bob.sees("Roommate: * carol left\n"));
    Outcome bobEnd = bob.quit();
    EXPECT_TRUE(alice.sees("Roommate: * bob left\n"));
    Outcome aliceEnd = alice.quit();

    // Exactly once: each message once on each other node, never back to its sender.
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(bobEnd.out, "Roommate: alice: three\n"), 1u);
    EXPECT_EQ(count(carolEnd.out, "Roommate: bob: from b\n"), 1u);
    EXPECT_EQ(count(aliceEnd.out, "Roommate: alice:"), 0u);
    for (const Outcome* o : {&aliceEnd, &bobEnd, &carolEnd}) {
        EXPECT_EQ(o->exitCode, 0) << o->err;
    }
    // A room that every member left is created afresh, wherever it is entered.
    RawTls again(c->port());
    EXPECT_EQ(again.enter(kRoomA, "dave"), kCreated + " " + kOk);
    EXPECT_EQ(a->log().find(kRoomA), std::string::npos);
    EXPECT_EQ(a->log().find("three"), std::string::npos);
}

TEST_F(ClusterServer, ConcurrentClaimsOfOneNameHaveOneWinner) {
    auto a = node();
    auto b = node();
    ASSERT_TRUE(a->port() > 0 && b->port() > 0);
    constexpr int kRounds = 100;
    int oneWinner = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string room = roomNumber(round);
        RawTls first(a->port());
        RawTls second(b->port());
        ASSERT_TRUE(first.handshake() && second.handshake());
        ASSERT_TRUE(first.write(room) && second.write(room));
        ASSERT_FALSE(first.read().empty());
        ASSERT_FALSE(second.read().empty());
        // Both names are on the wire before either answer is read.
        first.write(round % 2 == 0 ? "zed" : "ZED");
        second.write("zed");
        std::string one = first.read();
        std::string two = second.read();
        oneWinner += (one == kOk && two == kTaken) || (one == kTaken && two == kOk);
    }
    EXPECT_EQ(oneWinner, kRounds);
}

TEST_F(ClusterServer, KilledNodeFreesItsNamesWithinTheTtl) {
    auto a = node();
    auto b = node();
    ASSERT_TRUE(a->port() > 0 && b->port() > 0);
    Chatter alice(*a, kRoomB, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    RawTls early(b->port());
    EXPECT_EQ(early.enter(kRoomB, "alice"),
              encodeRoomReply(roomchat::RoomReplyKind::joined, 1) + " " + kTaken);

    ::kill(a->pid(), SIGKILL);
    // Reaped: whatever A wrote to Redis before it died is queued there ahead of the questions
    // below, which come on new connections.
    a->stop();
    auto expiry = redis.claimExpiry(SecretFile::text(), kRoomB,
                                    roomchat::server::canonicalUsernameKey("alice"));
    ASSERT_TRUE(expiry);
    ASSERT_LE(*expiry - redis.clock(), std::stoll(kClaimTtl) * 1000);
    ASSERT_TRUE(redis.waitPast(*expiry));
    // Then alice's name and count are free at once; the room lasts, since `early` is still in it
    // on B.
    RawTls late(b->port());
    EXPECT_EQ(late.enter(kRoomB, "alice"),
              encodeRoomReply(roomchat::RoomReplyKind::joined, 0) + " " + kOk);
}

TEST_F(ClusterServer, RedisRestartedMidChatRecovers) {
    auto a = node();
    auto b = node();
    ASSERT_TRUE(a->port() > 0 && b->port() > 0);
    Chatter alice(*a, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    Chatter carol(*a, kRoomA, "carol");
    ASSERT_TRUE(carol.sees(kReady));
    Chatter bob(*b, kRoomA, "bob");
    ASSERT_TRUE(bob.sees(kReady));
    alice.say("before");
    ASSERT_TRUE(bob.sees("Roommate: alice: before\n"));

    redis.kill();
    ASSERT_TRUE(a->logs("cluster: Redis at 127.0.0.1:" + redis.portText() + " down"));
    ASSERT_TRUE(b->logs("cluster: Redis at 127.0.0.1:" + redis.portText() + " down"));
    // Local members keep chatting; new set-ups are refused with close_notify and a log line.
    alice.say("during");
    EXPECT_TRUE(carol.sees("Roommate: alice: during\n"));
    RawTls refused(b->port());
    ASSERT_TRUE(refused.handshake());
    refused.write(kRoomA);
    EXPECT_EQ(refused.next(), "<close_notify>");
    EXPECT_TRUE(b->logs("set-up refused, cluster unavailable, from 127.0.0.1"));

    ASSERT_TRUE(redis.start());
    ASSERT_TRUE(a->logs("cluster: Redis at 127.0.0.1:" + redis.portText() + " back"));
    ASSERT_TRUE(b->logs("cluster: Redis at 127.0.0.1:" + redis.portText() + " back"));
    alice.say("after");
    EXPECT_TRUE(bob.sees("Roommate: alice: after\n"));
    // The re-registered names hold again across nodes, and the count is back.
    RawTls late(b->port());
    EXPECT_EQ(late.enter(kRoomA, "carol"),
              encodeRoomReply(roomchat::RoomReplyKind::joined, 3) + " " + kTaken);
    Outcome bobEnd = bob.quit();
    EXPECT_EQ(bobEnd.out.find("Roommate: alice: during"), std::string::npos);
    // A node that is stopped tells the other nodes that its members left.
    Chatter dave(*b, kRoomA, "dave");
    ASSERT_TRUE(dave.sees(kReady));
    EXPECT_EQ(a->stop().exitCode, 0);
    EXPECT_TRUE(dave.sees("Roommate: * alice left\n"));
    EXPECT_TRUE(dave.sees("Roommate: * carol left\n"));
}

TEST_F(ClusterServer, NameHeldElsewhereDisconnectsTheLocalHolder) {
    auto a = node();
    auto b = node();
    ASSERT_TRUE(a->port() > 0 && b->port() > 0);
    Chatter alice(*a, kRoomB, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    Chatter bob(*a, kRoomB, "bob");
    ASSERT_TRUE(bob.sees(kReady));
    Chatter carol(*b, kRoomB, "carol");
    ASSERT_TRUE(carol.sees(kReady));

    // What a claim made elsewhere during an outage leaves behind: another owner of alice's name.
    auto keys = roomchat::cluster::roomKeys(SecretFile::text(), kRoomB);
    auto tag = roomchat::cluster::nameTag(SecretFile::text(),
                                          roomchat::server::canonicalUsernameKey("alice"));
    ASSERT_EQ(redis.command({"HSET", keys.names, tag, "elsewhere:1"}), "0");

    // Found at the next refresh: one name, one holder.
    EXPECT_TRUE(a->logs("its name is held on another node"));
    EXPECT_TRUE(bob.sees("Roommate: * alice left\n"));
    bob.say("after");
    EXPECT_TRUE(carol.sees("Roommate: bob: after\n"));
    // The name is someone else's on the other nodes: no leave notice goes there.
    EXPECT_EQ(carol.output().find("* alice left"), std::string::npos);
    alice.quit();
}

TEST(ClusterStart, RedisAbsentAtStart) {
    SecretFile secret;
    const ClosedPort closed;
    const std::string port = closed.text();
    const TestPki& pki = TestPki::get();
    std::vector<std::string> base{"--cert",          pki.localhost.cert,  "--key",
                                  pki.localhost.key, "--listen",          "127.0.0.1:0",
                                  "--redis",         "127.0.0.1:" + port, "--cluster-secret-file",
                                  secret.path()};
    // A secret that others may read is refused before Redis is asked.
    SecretFile shared(0640);
    std::vector<std::string> sharedSecret = base;
    sharedSecret.back() = shared.path();
    ChildProcess exposed(serverBinary(), sharedSecret, {});
    Outcome exposedEnd = exposed.finish();
    EXPECT_EQ(exposedEnd.exitCode, 2);
    EXPECT_NE(exposedEnd.err.find("readable or writable by group or others"), std::string::npos)
        << exposedEnd.err;

    ChildProcess alone(serverBinary(), base, {});
    Outcome refused = alone.finish();
    EXPECT_EQ(refused.exitCode, 2);
    // The reason once, then what the node does about it.
    const std::string reason = "Redis at 127.0.0.1:" + port + " unreachable";
    auto first = refused.err.find(reason);
    EXPECT_NE(first, std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find(reason, first + 1), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("cannot join the cluster; exiting\n"), std::string::npos)
        << refused.err;

    base.push_back("--redis-optional");
    ServerProcess optional(std::vector<std::string>(base.begin() + 6, base.end()));
    ASSERT_GT(optional.port(), 0) << optional.log();
    EXPECT_TRUE(optional.logs("starting alone, new set-ups refused until it answers"));
    EXPECT_EQ(optional.stop().exitCode, 0);
}

}  // namespace
