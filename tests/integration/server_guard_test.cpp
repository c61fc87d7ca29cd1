// The companion server under pressure: floods from one source, slow people, fast senders,
// clients out of step with the protocol, odd usernames and TLS that it must refuse.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <cstring>

#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

// Each search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa". No match gives 0.
std::size_t countOf(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

// ---- Admission ------------------------------------------------------------------------------

struct FloodCase {
    // Becomes the test's name suffix in the generator below, so it must be unique and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::vector<std::string> flags;
    int members;  // from 127.0.0.1, entered and idle
    int bare;     // from 127.0.0.1, TCP only
    std::string refusal;
};

class FloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodTest, AnotherSourceStillGetsIn) {
    const FloodCase& c = GetParam();
    ServerProcess server(c.flags);
    ASSERT_GT(server.port(), 0) << server.log();
    // Holds the peers open until the test ends. RawTls closes its socket in the destructor, so a
    // local in the loop would free its place under the cap at once.
    std::vector<std::unique_ptr<RawTls>> members;
    for (int i = 0; i < c.members; ++i) {
        // The first entrant creates the room and reads "c ok". Later ones read how many were there
        // before them: with four members, "j1 ok", "j2 ok", "j3 ok".
        members.push_back(std::make_unique<RawTls>(server.port()));
        ASSERT_EQ(members.back()->enter(kRoomA, "m" + std::to_string(i)),
                  i == 0 ? "c ok" : "j" + std::to_string(i) + " ok");
    }
    std::vector<int> bare;
    for (int i = 0; i < c.bare; ++i) {
        int fd = connectFrom("127.0.0.1", server.port());
        // The TCP connect must succeed even beyond the server's cap. With 300 connections and a
        // set-up cap of 10, the refusals show in the log and not in connect().
        ASSERT_GE(fd, 0);
        bare.push_back(fd);
    }
    // One more from the flooding source is turned away...
    RawTls late(server.port());
    EXPECT_FALSE(late.handshake());
    EXPECT_TRUE(server.logs("refused 127.0.0.1: " + c.refusal + "\n")) << server.log();
    // ...while two people from another address meet and talk.
    RawTls alice(server.port(), "127.0.0.2");
    RawTls bob(server.port(), "127.0.0.2");
    EXPECT_EQ(alice.enter(kRoomB, "alice"), "c ok");
    EXPECT_EQ(bob.enter(kRoomB, "bob"), "j1 ok");
    // alice has to take the join notice first: read() returns one record at a time, in order, and
    // bob's message comes behind it.
    EXPECT_EQ(alice.read(), "* bob joined");
    bob.write("hi");
    EXPECT_EQ(alice.read(), "bob: hi");
    // Repeated refusals are counted, not logged one by one.
    if (c.bare > 0) {
        // The wait for this summary line must come before the count, so that the log already holds
        // the result of at least one interval. The "1" is the --log-interval of the case.
        EXPECT_TRUE(server.logs(" more in 1 s\n")) << server.log();
        // For 300 bare connections this allows fewer than 75 lines, summaries included, where
        // logging each refusal would give far more.
        EXPECT_LT(countOf(server.log(), "refused 127.0.0.1"), static_cast<std::size_t>(c.bare / 4))
            << server.log();
    }
    // Kept open until here, so that alice and bob got in while the flood was still holding its
    // connections.
    for (int fd : bare) {
        ::close(fd);
    }
    EXPECT_EQ(server.stop().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FloodTest,
                         ::testing::Values(FloodCase{"IdleMembers",
                                                     {"--per-source", "4", "--log-interval", "1"},
                                                     4,
                                                     0,
                                                     "too many connections from this source"},
                                           FloodCase{
                                               "BareConnections",
                                               {"--per-source-setup", "10", "--log-interval", "1"},
                                               0,
                                               300,
                                               "too many connections in set-up from this source"}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Time limits ----------------------------------------------------------------------------

// A person connects, reads the question, and answers only after the handshake limit has
// passed, at each of the two questions: the set-up limit, meant for people, still lets them in.
TEST(ServerTime, APersonMayTakeLongerThanTheHandshake) {
    // The two limits lie far apart on purpose: one second is soon over while the person waits, and
    // sixty leave ample room for both pauses.
    ServerProcess server({"--handshake-timeout", "1", "--setup-timeout", "60"});
    ChildProcess person(clientBinary(), {server.address()}, {TestPki::get().certFileEnv()});
    // A bare connection opened after the person's is timed out by the handshake limit; once the
    // log says so, that limit has passed for the person too. Each comes from its own address,
    // so its log line is its own.
    auto limitPassed = [&](const char* witness) {
        int fd = connectFrom(witness, server.port());
        // Waits for the log with the socket still open, since closing it early would end the
        // connection before the limit could. The check on fd comes first, so a failed connect
        // returns false without waiting.
        bool logged = fd >= 0 && server.logs(std::string("handshake timed out from ") + witness);
        if (fd >= 0) {
            ::close(fd);
        }
        return logged;
    };
    // The question must be on screen before the witness connects. Only then is the witness the
    // younger connection, and its timeout proof that the person's limit is over.
    ASSERT_TRUE(person.waitForOutput("Do you know your room? (y/N): "));
    ASSERT_TRUE(limitPassed("127.0.0.2")) << server.log();
    person.write("y " + kRoomA + "\n");
    ASSERT_TRUE(person.waitForOutput("Enter your new username: "));  // the room was answered
    ASSERT_TRUE(limitPassed("127.0.0.3")) << server.log();
    person.write("alice\n");
    EXPECT_TRUE(person.waitForOutput(kReady)) << person.outputSoFar();
    // The text leaves out the start of the line, so it catches both "handshake timed out from" and
    // "set-up timed out from" for the person's address.
    EXPECT_EQ(server.log().find("timed out from 127.0.0.1"), std::string::npos) << server.log();
}

struct TimeoutCase {
    const char* name;
    std::vector<std::string> flags;
    bool handshake;        // whether the client completes the TLS handshake
    std::string roomPart;  // what it sends of the room request, then nothing
    // As returned by RawTls::next(). Not looked at when handshake is false, since that branch
    // reads the raw socket.
    std::string ending;    // what the client reads at the end
    std::string logged;
};

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, EndsTheConnection) {
    const TimeoutCase& c = GetParam();
    ServerProcess server(c.flags);
    RawTls raw(server.port());
    if (c.handshake) {
        ASSERT_TRUE(raw.handshake());
        if (!c.roomPart.empty()) {
            raw.write(c.roomPart);
        }
        // Blocks until the server acts, so the client stays silent for the whole limit.
        // "<close_notify>" shows an orderly TLS end, where a dropped connection would give
        // "<eof>".
        EXPECT_EQ(raw.next(), c.ending);
    } else {
        char byte = 0;
        // 0 means that the server closed the connection in order and sent nothing before. A reset
        // would give -1 and a stray byte 1, and both fail the test.
        EXPECT_EQ(::recv(raw.fd(), &byte, 1, 0), 0);
    }
    EXPECT_TRUE(server.logs(c.logged)) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeoutTest,
                         ::testing::Values(TimeoutCase{"SilentTcp",
                                                       {"--handshake-timeout", "1"},
                                                       false,
                                                       "",
                                                       "",
                                                       "handshake timed out from 127.0.0.1\n"},
                                           TimeoutCase{"NoRoomRequest",
                                                       {"--setup-timeout", "1"},
                                                       true,
                                                       "",
                                                       "<close_notify>",
                                                       "set-up timed out from 127.0.0.1\n"},
                                           TimeoutCase{"ShortRoomRequest",
                                                       {"--setup-timeout", "1"},
                                                       true,
                                                       "short",
                                                       "<close_notify>",
                                                       "set-up timed out from 127.0.0.1\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Fairness -------------------------------------------------------------------------------

TEST(ServerFairness, FloodingSenderIsSlowedWhileOthersKeepUp) {
    ServerProcess server({"--rate", "20"});
    RawTls flood(server.port());
    ASSERT_EQ(flood.enter(kRoomA, "flood"), "c ok");
    // Each client is waited for before the next one starts. That fixes the order of entry, so one
    // is sure to be in the room when two joins and gets the notice.
    Chatter one(server, kRoomA, "one");
    ASSERT_TRUE(one.sees(kReady));
    Chatter two(server, kRoomA, "two");
    ASSERT_TRUE(two.sees(kReady));
    ASSERT_TRUE(one.sees("Roommate: * two joined\n"));
    // Four times its burst, without pause.
    for (int i = 0; i < 160; ++i) {
        ASSERT_TRUE(flood.write("m" + std::to_string(i)));
    }
    // The flooding client connected first, hence #1.
    EXPECT_TRUE(server.logs("slowed #1: over its rate\n")) << server.log();
    // Everything arrives, in order, and nobody is cut off for it.
    EXPECT_TRUE(one.sees("Roommate: flood: m158\nRoommate: flood: m159\n"));
    EXPECT_TRUE(two.sees("Roommate: flood: m159\n"));
    two.say("still here");
    EXPECT_TRUE(one.sees("Roommate: two: still here\n"));
    std::string got;
    while (got != "two: still here" && got.front() != '<') {
        got = flood.next();
    }
    // The notices that one and two joined are still unread in front of this message, so the loop
    // has to read past them. A marker starting with '<' would end it early and fail here.
    EXPECT_EQ(got, "two: still here");
    // Looked up while both chatters are still in the room, before quit() ends their connections.
    EXPECT_EQ(server.log().find("left"), std::string::npos) << server.log();
    EXPECT_EQ(one.quit().exitCode, 0);
    EXPECT_EQ(two.quit().exitCode, 0);
}

// ---- Protocol -------------------------------------------------------------------------------

struct DesyncCase {
    const char* name;
    // Each flight is written at once (one TCP segment), then one reply is read.
    std::vector<std::vector<std::string>> flights;
    // One entry for each flight, in order. Flights {room} and {"alice"} answered with "c" and "ok"
    // give "c ok".
    std::string replies;  // joined by blanks
    bool protocolError;
};

class DesyncTest : public ::testing::TestWithParam<DesyncCase> {};

TEST_P(DesyncTest, Replies) {
    const DesyncCase& c = GetParam();
    ServerProcess server;
    RawTls raw(server.port());
    ASSERT_TRUE(raw.handshake());
    std::string replies;
    for (const auto& flight : c.flights) {
        // Each string becomes a TLS record of its own, and the corked socket sends them together.
        // An empty flight sends nothing, so that step only reads.
        raw.writeTogether(flight);
        replies += (replies.empty() ? "" : " ") + raw.next();
    }
    EXPECT_EQ(replies, c.replies);
    if (c.protocolError) {
        EXPECT_TRUE(server.logs("protocol error #1 from 127.0.0.1: ")) << server.log();
    }
    EXPECT_EQ(server.stop().exitCode, 0);
    // Checks both ways: a case without a protocol error must not log one. Absence can be judged
    // only after stop(), when the server has ended and can add no more lines.
    EXPECT_EQ(c.protocolError, server.log().find("protocol error") != std::string::npos);
}

// Gives 22 flights for 22 replies: the room for "c", twenty blank names for an "e" each, and an
// empty flight that reads the server's close without sending a 21st name.
std::vector<std::vector<std::string>> twentyBadNames() {
    std::vector<std::vector<std::string>> flights{{kRoomA}};
    for (int i = 0; i < 20; ++i) {
        flights.push_back({" "});
    }
    flights.push_back({});
    return flights;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A room request is 128 bytes, so kRoomA plus one byte is already too long, while the same bytes
// split 50 and 78 are put together and accepted. In LongNameRefusedWhole the 300-byte name must
// draw exactly one "e"; if its tail were judged as another name, an extra reply would stand where
// the "ok" for the 44-byte name is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesyncTest,
    ::testing::Values(
        DesyncCase{"RoomAndNameInOneRecord", {{kRoomA + "alice"}}, "<close_notify>", true},
        DesyncCase{"RoomOf129Bytes", {{kRoomA + "x"}}, "<close_notify>", true},
        DesyncCase{"RoomThenNameBeforeTheReply", {{kRoomA, "alice"}}, "<close_notify>", true},
        DesyncCase{"RoomInTwoRecords",
                   {{kRoomA.substr(0, 50), kRoomA.substr(50)}, {"alice"}},
                   "c ok",
                   false},
        DesyncCase{"LongNameRefusedWhole",
                   {{kRoomA}, {std::string(300, 'n')}, {std::string(44, 'n')}},
                   "c e ok",
                   false},
        DesyncCase{
            "TwoNamesBeforeTheReply", {{kRoomA}, {"alice", "bob"}}, "c <close_notify>", true},
        DesyncCase{"TwentyRefusedNamesEndIt", twentyBadNames(),
                   "c" + repeated(" e", 20) + " <close_notify>", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Names that look or fold alike are one name; names with hidden characters are none.
TEST(ServerNames, OneNameHowEverItIsWritten) {
    ServerProcess server;
    RawTls alice(server.port());
    ASSERT_EQ(alice.enter(kRoomA, "alice"), "c ok");
    RawTls other(server.port());
    ASSERT_TRUE(other.handshake());
    // Done step by step instead of with enter(), because many names are tried on this one
    // connection after the room reply.
    ASSERT_TRUE(other.write(kRoomA));
    ASSERT_EQ(other.read(), "j1");
    // Some literals are split because a hex escape takes in every hex digit that follows: unsplit,
    // the "ce" or "ec" after it would become part of the escape. The eight names stay below the
    // twenty refusals that end a connection.
    for (const char* name :
         {"Alice", "ALICE", "\xD0\xB0lice",
          "\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x89\xEF\xBD\x83\xEF\xBD\x85", "alice\xE2\x80\x8B",
          "\xE2\x80\xAE"
          "ecila",
          "ali\xC2\x9B"
          "ce",
          "al\xFFice"}) {
        other.write(name);
        EXPECT_EQ(other.read(), "e") << name;
    }
    other.write("b\xC3\xA9la");
    EXPECT_EQ(other.read(), "ok");
    // This is the first record alice gets after entering, so the refused attempts were not
    // announced to the room.
    EXPECT_EQ(alice.read(), "* b\xC3\xA9la joined");
    // The log shows a readable name as it is, an emoji included.
    EXPECT_TRUE(server.logs("as \"b\xC3\xA9la\"\n")) << server.log();
    RawTls smiley(server.port());
    ASSERT_EQ(smiley.enter(kRoomA, "\xF0\x9F\x98\x80"), "j2 ok");
    EXPECT_TRUE(server.logs("as \"\xF0\x9F\x98\x80\"\n")) << server.log();
}

// ---- TLS ------------------------------------------------------------------------------------

struct CipherCase {
    const char* name;
    const char* offered;  // TLS 1.2 suites, the client's order
    const char* chosen;   // "" when the handshake must fail
};

class CipherTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherTest, Tls12) {
    const CipherCase& c = GetParam();
    ServerProcess server;
    RawTls raw(server.port());
    // SSL_set_cipher_list governs suites up to TLS 1.2 only. Without this cap both sides could
    // agree on TLS 1.3 and the handshake would succeed whatever the list says.
    SSL_set_max_proto_version(raw.ssl(), TLS1_2_VERSION);
    // Fails if the local OpenSSL can use none of the suites, so that a broken offer is not
    // mistaken for a refusal by the server.
    ASSERT_EQ(SSL_set_cipher_list(raw.ssl(), c.offered), 1);
    bool shaken = raw.handshake();
    EXPECT_EQ(shaken, *c.chosen != '\0');
    if (shaken) {
        EXPECT_STREQ(SSL_get_cipher_name(raw.ssl()), c.chosen);
    }
}

// In ServerOrderWins the client puts AES128-GCM last and the server still picks it, so the choice
// follows the server's order. The other cases offer only suites that must be turned down, so they
// expect no handshake.
INSTANTIATE_TEST_SUITE_P(
    Cases, CipherTest,
    ::testing::Values(
        CipherCase{"CbcRefused",
                   "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
                   "AES128-SHA:AES256-SHA256",
                   ""},
        CipherCase{"StaticRsaRefused", "AES128-GCM-SHA256:AES256-GCM-SHA384", ""},
        CipherCase{"ServerOrderWins",
                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                   "ECDHE-ECDSA-AES128-GCM-SHA256",
                   "ECDHE-ECDSA-AES128-GCM-SHA256"}),
    [](const auto& p) { return std::string(p.param.name); });

class ResumptionTest : public ::testing::TestWithParam<int> {};

TEST_P(ResumptionTest, Refused) {
    ServerProcess server;
    // Declared outside the block because it has to outlive the first connection, which is closed
    // before the second one starts.
    SSL_SESSION* session = nullptr;
    {
        RawTls first(server.port());
        // Equal minimum and maximum pin the version, as the two versions resume sessions in
        // different ways and each needs its own check.
        SSL_set_min_proto_version(first.ssl(), GetParam());
        SSL_set_max_proto_version(first.ssl(), GetParam());
        // After a reply, any ticket the server sent has been read.
        ASSERT_EQ(first.enter(kRoomA, "first"), "c ok");
        // Takes a reference of its own, so the session survives the SSL_free in RawTls's
        // destructor. SSL_SESSION_free at the end gives it back.
        session = SSL_get1_session(first.ssl());
        ASSERT_NE(session, nullptr);
        // OpenSSL treats a session as unfit for reuse when its connection is freed without a
        // shutdown. The client might then not offer it, and the test would pass without the server
        // having refused anything.
        SSL_shutdown(first.ssl());
    }
    RawTls second(server.port());
    SSL_set_min_proto_version(second.ssl(), GetParam());
    SSL_set_max_proto_version(second.ssl(), GetParam());
    SSL_set_session(second.ssl(), session);
    // Refusing the session must not cost the client its connection: the server falls back to a
    // full handshake.
    EXPECT_TRUE(second.handshake());
    EXPECT_EQ(SSL_session_reused(second.ssl()), 0);
    SSL_SESSION_free(session);
}

INSTANTIATE_TEST_SUITE_P(Versions, ResumptionTest,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION), [](const auto& p) {
                             return p.param == TLS1_2_VERSION ? std::string("Tls12")
                                                              : std::string("Tls13");
                         });

// ---- Sockets --------------------------------------------------------------------------------

// The server's end of our connection, taken from the server process itself.
int serversEnd(int serverPid, int ourFd) {
    // Our local address and port are what the server sees as its peer, so they identify the right
    // socket among its descriptors. Both structures start zeroed, so memcmp is not upset by
    // padding.
    sockaddr_storage ours{};
    socklen_t length = sizeof ours;
    getsockname(ourFd, reinterpret_cast<sockaddr*>(&ours), &length);
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, serverPid, 0));
    if (pidFd < 0) {
        return -1;
    }
    int found = -1;
    // Skips the standard streams and tries the low numbers only, which is enough for a server with
    // a single connection.
    for (int target = 3; target < 64 && found < 0; ++target) {
        // Makes a duplicate in this process that refers to the same open socket, so options read
        // through it are the ones the server set. Fails for unused numbers, or without the rights
        // over the server process.
        int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidFd, target, 0));
        if (fd < 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // Also fails for descriptors that are no connected socket, such as the listening one, and
        // these are closed and passed over.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peerLength == length && std::memcmp(&peer, &ours, length) == 0) {
            found = fd;
        } else {
            ::close(fd);
        }
    }
    ::close(pidFd);
    // The caller owns the descriptor and must close it; -1 means that none matched.
    return found;
}

TEST(ServerSockets, KeepaliveOnAcceptedSockets) {
    ServerProcess server;
    RawTls member(server.port());
    // The reply proves that the server has accepted the connection and is serving it, so its
    // descriptor exists when the search starts.
    ASSERT_EQ(member.enter(kRoomA, "alice"), "c ok");
    int theirs = serversEnd(server.pid(), member.fd());
    ASSERT_GE(theirs, 0) << "no access to the server's descriptors";
    // Both start at 0, so a getsockopt that fails leaves a value that the checks below reject.
    int keepalive = 0;
    int idle = 0;
    socklen_t size = sizeof(int);
    getsockopt(theirs, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size);
    getsockopt(theirs, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    ::close(theirs);
    EXPECT_EQ(keepalive, 1);
    // In seconds. Linux's usual default is 7200, so 120 shows that the server set the value
    // itself.
    EXPECT_EQ(idle, 120);
}

}  // namespace
