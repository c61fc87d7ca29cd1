// Two (or three) Cluster nodes in one process sharing a private Redis: what one node claims the
// others see, publications cross in order, claims of a dead node expire, and a Redis restart is
// recovered from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "server/cluster/keyed_hash.hpp"
#include "shared/tls.hpp"
#include "tests/cluster/cluster_harness.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/support/loopback.hpp"

using namespace roomchat::cluster;
using testing_support::IoThread;
using testing_support::kAnswerTimeout;
using testing_support::Node;
using testing_support::nodeConfig;
using testing_support::PrivateRedis;
using testing_support::roomId;

namespace {

// The answer to an entry as one comparable text: "created 0", "joined 2", or the error.
std::string entered(const roomchat::Result<Entered>& r) {
    if (!r) {
        return "error: " + r.error();
    }
    return (r->created ? "created " : "joined ") + std::to_string(r->claimedMembers);
}

std::string claimed(const roomchat::Result<Claim>& r) {
    if (!r) {
        return "error: " + r.error();
    }
    return *r == Claim::won ? "won" : "taken";
}

class ClusterTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(redis.ready()); }

    ClusterConfig config(std::chrono::milliseconds ttl = std::chrono::seconds(15)) const {
        auto c = nodeConfig(redis.port());
        c.claimTtl = ttl;
        return c;
    }

    PrivateRedis redis;
    IoThread io;
};

}  // namespace

TEST_F(ClusterTest, EntriesNamesAndCountsAcrossNodes) {
    Node a(io.io, config());
    Node b(io.io, config());
    ASSERT_TRUE(a.start().ok());
    ASSERT_TRUE(b.start().ok());
    const std::string room = roomId(1);
    // Each step: which node, which member, what it does, the exact answer.
    struct Step {
        Node* node;
        MemberId member;
        const char* action;  // "enter", "claim <name>", "release"
        std::string expected;
    };
    const Step steps[] = {
        {.node = &a, .member = 1, .action = "enter", .expected = "created 0"},
        {.node = &b, .member = 1, .action = "enter", .expected = "joined 0"},
        {.node = &a, .member = 1, .action = "claim alice", .expected = "won"},
        {.node = &b, .member = 1, .action = "claim alice", .expected = "taken"},
        {.node = &b, .member = 1, .action = "claim bob", .expected = "won"},
        {.node = &a, .member = 2, .action = "enter", .expected = "joined 2"},
        {.node = &a, .member = 2, .action = "claim bob", .expected = "taken"},
        // A second claim by one member gives up its first name.
        {.node = &a, .member = 1, .action = "claim carol", .expected = "won"},
        {.node = &a, .member = 2, .action = "claim alice", .expected = "won"},
        {.node = &b, .member = 2, .action = "enter", .expected = "joined 3"},
        {.node = &b, .member = 1, .action = "release", .expected = ""},
        {.node = &b, .member = 2, .action = "claim bob", .expected = "won"},
        {.node = &a, .member = 1, .action = "release", .expected = ""},
        {.node = &a, .member = 2, .action = "release", .expected = ""},
        {.node = &b, .member = 2, .action = "release", .expected = ""},
        // Nobody holds a member of it any more: the room is gone, and created afresh.
        {.node = &b, .member = 3, .action = "enter", .expected = "created 0"},
        {.node = &a, .member = 3, .action = "enter", .expected = "joined 0"},
        {.node = &a, .member = 3, .action = "claim bob", .expected = "won"},
        // Entering twice is a mistake of the caller; claiming without a room too.
        {.node = &a,
         .member = 3,
         .action = "enter",
         .expected = "error: member 3 has entered a room already"},
        {.node = &a,
         .member = 9,
         .action = "claim dave",
         .expected = "error: member 9 has not entered a room"},
    };
    int index = 0;
    for (const auto& s : steps) {
        std::string action = s.action;
        std::string got;
        if (action == "enter") {
            got = entered(s.node->enter(room, s.member));
        } else if (action.rfind("claim ", 0) == 0) {
            got = claimed(s.node->claim(s.member, action.substr(6)));
        } else {
            s.node->release(s.member);
        }
        EXPECT_EQ(got, s.expected) << "step " << index << ": " << action;
        ++index;
    }
}

TEST_F(ClusterTest, ConcurrentFirstEntriesAndClaimsHaveOneWinner) {
    Node a(io.io, config());
    Node b(io.io, config());
    ASSERT_TRUE(a.start().ok());
    ASSERT_TRUE(b.start().ok());
    // 100 rooms; in each, one member per node enters at the same moment, then both claim one
    // name at the same moment. All requests leave before the answers come.
    constexpr int kRooms = 100;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, std::map<std::string, int>> tally;  // room -> answer -> times
    std::size_t answers = 0;
    auto record = [&](int room, std::string text) {
        std::lock_guard lock(mutex);
        ++tally[room][text.substr(0, text.find(' '))];
        ++answers;
        changed.notify_all();
    };
    auto waitFor = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kAnswerTimeout, [&] { return answers >= n; });
    };
    for (int i = 0; i < kRooms; ++i) {
        for (Node* node : {&a, &b}) {
            node->post([&, i](Cluster& cluster) {
                cluster.enterRoom(roomId(1000 + i), MemberId(i),
                                  [&, i](roomchat::Result<Entered> r) { record(i, entered(r)); });
            });
        }
    }
    ASSERT_TRUE(waitFor(2 * kRooms));
    for (int i = 0; i < kRooms; ++i) {
        for (Node* node : {&a, &b}) {
            node->post([&, i](Cluster& cluster) {
                cluster.claimName(MemberId(i), "same", "Same",
                                  [&, i](roomchat::Result<Claim> r) { record(i, claimed(r)); });
            });
        }
    }
    ASSERT_TRUE(waitFor(4 * kRooms));
    std::lock_guard lock(mutex);
    const std::map<std::string, int> once{{"created", 1}, {"joined", 1}, {"taken", 1}, {"won", 1}};
    for (int i = 0; i < kRooms; ++i) {
        EXPECT_EQ(tally[i], once) << "room " << i;
    }
}

TEST_F(ClusterTest, MessagesAndNoticesCrossInOrderOnce) {
    Node a(io.io, config());
    Node b(io.io, config());
    ASSERT_TRUE(a.start().ok());
    ASSERT_TRUE(b.start().ok());
    const std::string shared = roomId(1);
    const std::string bOnly = roomId(2);
    ASSERT_EQ(entered(a.enter(shared, 1)), "created 0");
    ASSERT_EQ(entered(b.enter(shared, 1)), "joined 0");
    ASSERT_EQ(entered(b.enter(bOnly, 2)), "created 0");

    std::vector<std::string> fromA{"* alice joined"};
    for (int i = 0; i < 300; ++i) {
        fromA.push_back("alice: line " + std::to_string(i));
    }
    fromA.push_back("* alice left");
    for (const auto& text : fromA) {
        a.publish(shared, text);
    }
    // Published in this order on one connection: when A has the second, the first would have come
    // before it had A been listening in that room.
    b.publish(bOnly, "bob: only here");
    b.publish(shared, "bob: hello");

    ASSERT_TRUE(b.events.waitFor("delivered ", fromA.size()));
    ASSERT_TRUE(a.events.waitFor("delivered "));
    std::vector<std::string> expectedAtB;
    for (const auto& text : fromA) {
        expectedAtB.push_back("room1- " + text);
    }
    EXPECT_EQ(b.events.with("delivered "), expectedAtB);
    EXPECT_EQ(a.events.with("delivered "), std::vector<std::string>{"room1- bob: hello"});
}

TEST_F(ClusterTest, DeadNodeClaimsExpireWithinTheTtl) {
    const auto ttl = std::chrono::seconds(2);
    Node b(io.io, config(ttl));
    ASSERT_TRUE(b.start().ok());
    const std::string room = roomId(1);
    ASSERT_EQ(entered(b.enter(room, 1)), "created 0");
    ASSERT_EQ(claimed(b.claim(1, "bob")), "won");
    auto a = std::make_unique<Node>(io.io, config(ttl));
    ASSERT_TRUE(a->start().ok());
    ASSERT_EQ(entered(a->enter(room, 1)), "joined 1");
    ASSERT_EQ(claimed(a->claim(1, "alice")), "won");
    ASSERT_EQ(entered(b.enter(room, 2)), "joined 2");
    ASSERT_EQ(claimed(b.claim(2, "alice")), "taken");

    // A stops refreshing and cleans nothing up, as under SIGKILL.
    a.reset();
    auto died = std::chrono::steady_clock::now();
    auto expiry = redis.claimExpiry(testing_support::testSecret(), room, "alice");
    ASSERT_TRUE(expiry);
    ASSERT_LE(*expiry - redis.clock(), std::chrono::milliseconds(ttl).count());
    ASSERT_TRUE(redis.waitPast(*expiry));
    ASSERT_EQ(claimed(b.claim(2, "alice")), "won");
    auto freed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - died);
    RecordProperty("name_freed_after_ms", static_cast<int>(freed.count()));
    std::printf("name of the dead node freed after %lld ms (TTL %lld ms)\n",
                static_cast<long long>(freed.count()),
                static_cast<long long>(std::chrono::milliseconds(ttl).count()));
    // B's own claim, older than A's, outlived it: B refreshes.
    ASSERT_EQ(entered(b.enter(room, 3)), "joined 2");
    EXPECT_EQ(claimed(b.claim(3, "bob")), "taken");
}

TEST_F(ClusterTest, RedisRestartRecoveredWithConflictReported) {
    const auto ttl = std::chrono::seconds(3);
    Node a(io.io, config(ttl));
    Node b(io.io, config(ttl));
    ASSERT_TRUE(a.start().ok());
    ASSERT_TRUE(b.start().ok());
    const std::string room = roomId(1);
    ASSERT_EQ(entered(a.enter(room, 1)), "created 0");
    ASSERT_EQ(claimed(a.claim(1, "alice")), "won");
    ASSERT_EQ(entered(b.enter(room, 1)), "joined 1");
    ASSERT_EQ(claimed(b.claim(1, "bob")), "won");

    // B hears A once before the outage: a gap is seen in a sequence B knows.
    a.publish(room, "alice: before");
    ASSERT_TRUE(b.events.waitFor("delivered "));

    redis.kill();
    ASSERT_TRUE(a.events.waitFor("down"));
    ASSERT_TRUE(b.events.waitFor("down"));
    const std::string where = "127.0.0.1:" + redis.portText();
    // One line for the fault; its reason is the end of file, or a reset when a request was on
    // its way.
    auto downLines = a.events.with("log cluster: Redis at " + where + " down (");
    ASSERT_EQ(downLines.size(), 1u);
    EXPECT_TRUE(downLines[0].ends_with(
        "); local members keep chatting, new set-ups refused, messages to other nodes dropped "
        "until it is back"))
        << downLines[0];
    EXPECT_EQ(entered(a.enter(room, 2)), "error: Redis unavailable");
    a.publish(room, "alice: lost in the outage");

    ASSERT_TRUE(redis.start());
    // The second "up" of each: the first came with start().
    ASSERT_TRUE(a.events.waitFor("up", 2));
    ASSERT_TRUE(b.events.waitFor("up", 2));
    EXPECT_EQ(a.events.count("log cluster: Redis at " + where + " back after "), 1u);
    // Re-registered: a newcomer sees both names, and the room as existing.
    Node c(io.io, config(ttl));
    ASSERT_TRUE(c.start().ok());
    ASSERT_EQ(entered(c.enter(room, 1)), "joined 2");
    // Resubscribed both ways; the publication lost in the outage is logged as lost.
    a.publish(room, "alice: after");
    b.publish(room, "bob: back");
    ASSERT_TRUE(b.events.waitFor("delivered ", 2));
    ASSERT_TRUE(a.events.waitFor("delivered "));
    EXPECT_EQ(b.events.with("delivered "),
              (std::vector<std::string>{"room1- alice: before", "room1- alice: after"}));
    EXPECT_EQ(a.events.with("delivered "), std::vector<std::string>{"room1- bob: back"});
    EXPECT_EQ(b.events.count("log cluster: lost 1 messages from node " + a.nodeId() + " in room " +
                             roomchat::roomDigest(room) + " while Redis was unavailable"),
              1u);
    // The same, for the metrics: one gap, one publication in it.
    roomchat::cluster::Counters seen = b.counters();
    EXPECT_EQ(seen.gaps, 1u);
    EXPECT_EQ(seen.lost, 1u);

    // Redis loses everything again, and C claims alice before A's next refresh: one name, one
    // holder, so A is told to disconnect its alice.
    ASSERT_EQ(redis.command({"FLUSHALL"}), "OK");
    ASSERT_EQ(claimed(c.claim(1, "alice")), "won");
    ASSERT_TRUE(a.events.waitFor("conflict "));
    EXPECT_EQ(a.events.with("conflict "), std::vector<std::string>{"1"});
    EXPECT_EQ(a.events.count("log cluster: name conflict: member 1 (\"alice\") in room " +
                             roomchat::roomDigest(room) +
                             " lost its name to a claim on another node while Redis was away; "
                             "disconnect it"),
              1u);
    EXPECT_EQ(b.events.count("conflict "), 0u);
}

TEST(ClusterStart, RedisAbsentOrRefusing) {
    // Closed for the "absent" case; the Redis of each later case listens on it.
    const testing_support::ClosedPort closed;
    const int port = closed.port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string serverPassword;  // empty: no server at all
        std::string password;
        std::string expected;  // start's answer: "ok" or the error
    };
    const Case cases[] = {
        {.name = "absent",
         .serverPassword = "",
         .password = "",
         .expected = "Redis at " + where + " unreachable: cannot connect: Connection refused"},
        {.name = "no password",
         .serverPassword = "right-password",
         .password = "",
         .expected = "Redis at " + where +
                     " unreachable: Redis refused us: \"NOAUTH Authentication required.\""},
        {.name = "wrong password",
         .serverPassword = "right-password",
         .password = "wrong-password",
         .expected = "Redis at " + where +
                     " unreachable: Redis refused us: \"WRONGPASS invalid username-password "
                     "pair or user is disabled.\""},
        {.name = "right password",
         .serverPassword = "right-password",
         .password = "right-password",
         .expected = "ok"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<PrivateRedis> redis;
        if (!c.serverPassword.empty()) {
            redis = std::make_unique<PrivateRedis>(
                testing_support::RedisOptions{.password = c.serverPassword, .port = port});
            ASSERT_TRUE(redis->ready()) << c.name;
        }
        IoThread io;
        auto config = nodeConfig(port);
        config.password = c.password;
        Node node(io.io, config);
        auto started = node.start();
        EXPECT_EQ(started.ok() ? "ok" : started.error(), c.expected) << c.name;
        if (!started.ok()) {
            EXPECT_EQ(node.events.count("log cluster: " + c.expected), 1u) << c.name;
        }
    }
}

TEST(ClusterStart, OptionalStartsAloneAndJoinsWhenRedisComes) {
    // Closed until Redis comes there.
    const testing_support::ClosedPort closed;
    const int port = closed.port();
    IoThread io;
    auto config = nodeConfig(port);
    config.optional = true;
    Node node(io.io, config);
    ASSERT_TRUE(node.start().ok());
    EXPECT_FALSE(node.up());
    EXPECT_EQ(node.events.with("log "),
              std::vector<std::string>{"cluster: Redis at 127.0.0.1:" + std::to_string(port) +
                                       " unreachable (cannot connect: Connection refused); "
                                       "starting alone, new set-ups refused until it answers"});
    EXPECT_EQ(entered(node.enter(roomId(1), 1)), "error: Redis unavailable");
    PrivateRedis redis(testing_support::RedisOptions{.port = port});
    ASSERT_TRUE(redis.ready());
    ASSERT_TRUE(node.events.waitFor("up"));
    EXPECT_EQ(entered(node.enter(roomId(1), 1)), "created 0");
}

TEST(ClusterTls, VerifiedAgainstTheTrustedCaAndTheName) {
    const auto& pki = testing_support::TestPki::get();
    // The OpenSSL way of trusting a private CA, read when the Cluster makes its TLS context.
    ASSERT_EQ(setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1), 0);
    struct Case {
        const char* name;
        testing_support::CertFiles certificate;
        std::string host;
        std::string expected;  // "joined 0", or the start of the error
    };
    const Case cases[] = {
        {.name = "by name",
         .certificate = pki.localhost,
         .host = "localhost",
         .expected = "joined 0"},
        {.name = "by address",
         .certificate = pki.localhost,
         .host = "127.0.0.1",
         .expected = "joined 0"},
        {.name = "wrong name",
         .certificate = pki.otherHost,
         .host = "localhost",
         .expected = "TLS handshake: certificate verify failed: hostname mismatch"},
        {.name = "untrusted",
         .certificate = pki.selfSigned,
         .host = "localhost",
         .expected = "TLS handshake: certificate verify failed: self-signed certificate"},
    };
    for (const auto& c : cases) {
        PrivateRedis redis(
            testing_support::RedisOptions{.tls = true, .certificate = c.certificate});
        ASSERT_TRUE(redis.ready()) << c.name;
        IoThread io;
        auto config = nodeConfig(redis.port());
        config.host = c.host;
        config.tls = true;
        Node a(io.io, config);
        Node b(io.io, config);
        auto started = a.start();
        if (!started.ok()) {
            EXPECT_EQ(started.error(),
                      "Redis at " + c.host + ":" + redis.portText() + " unreachable: " + c.expected)
                << c.name;
            continue;
        }
        ASSERT_TRUE(b.start().ok()) << c.name;
        ASSERT_EQ(entered(a.enter(roomId(1), 1)), "created 0") << c.name;
        EXPECT_EQ(entered(b.enter(roomId(1), 1)), c.expected) << c.name;
    }
}

// --redis-tls-ca: a private CA named by its own file, which is then the only one trusted; and the
// client's checks of the name, which the link to Redis shares with the chat client.
TEST(ClusterTls, PrivateCaFromItsOwnFileAndTheClientsNameChecks) {
    const auto& pki = testing_support::TestPki::get();
    // Nothing from the environment: the file given is what is trusted.
    ASSERT_EQ(unsetenv("SSL_CERT_FILE"), 0);
    struct Case {
        const char* name;
        testing_support::CertFiles certificate;
        std::string ca;
        std::string expected;  // "created 0", or the start's failure after "unreachable: "
    };
    const Case cases[] = {
        {"the CA that signed it", pki.localhost, pki.caFile, "created 0"},
        {"another CA", pki.localhost, pki.selfSigned.cert,
         "TLS handshake: certificate verify failed: self-signed certificate in certificate chain"},
        {"a name only in the subject CN", pki.cnOnly, pki.caFile,
         "TLS handshake: certificate verify failed: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateRedis redis(
            testing_support::RedisOptions{.tls = true, .certificate = c.certificate});
        ASSERT_TRUE(redis.ready());
        IoThread io;
        auto config = nodeConfig(redis.port());
        config.host = "localhost";
        config.tls = true;
        config.tlsCa = c.ca;
        Node a(io.io, config);
        auto started = a.start();
        if (c.expected == "created 0") {
            ASSERT_TRUE(started.ok()) << started.error();
            EXPECT_EQ(entered(a.enter(roomId(1), 1)), c.expected);
        } else {
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.error(),
                      "Redis at localhost:" + redis.portText() + " unreachable: " + c.expected);
        }
    }
    IoThread io;
    auto config = nodeConfig(1);
    config.tls = true;
    config.tlsCa = pki.dir + "/no-such-ca.pem";
    Node a(io.io, config);
    auto started = a.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(
        started.error().rfind("TLS context for Redis: cannot read the CA file " + config.tlsCa, 0),
        0u)
        << started.error();
}
