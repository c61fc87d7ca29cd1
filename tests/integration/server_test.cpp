// The companion server, end to end: real clients in real rooms, and a server that survives bad
// input and still serves afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client/connection.hpp"
#include "tests/integration/server_peers.hpp"
#include "tests/integration/session.hpp"

using namespace testing_support;

namespace {

TEST(Server, RoomsRelayAndNotices) {
    ServerProcess server;
    ASSERT_GT(server.port(), 0) << server.log();

    Chatter alice(server, kRoomA, "alice");
    ASSERT_TRUE(alice.sees("This room wasn't exist, created new\n"));
    ASSERT_TRUE(alice.sees(kReady));

    Chatter bob(server, kRoomA, "alice bob");  // alice is taken
    ASSERT_TRUE(bob.sees("Joined existing room (members online: 1)\n"));
    ASSERT_TRUE(bob.sees("Username alice does already claimed, try another one\n"));
    ASSERT_TRUE(bob.sees("Success! Claimed username bob\n" +
                         std::string("Starting service for reading for new messages...\n\n") +
                         kReady));
    ASSERT_TRUE(alice.sees("Roommate: * bob joined\n"));

    Chatter carol(server, kRoomA, "carol");
    ASSERT_TRUE(carol.sees("Joined existing room (members online: 2)\n"));
    ASSERT_TRUE(carol.sees(kReady));
    ASSERT_TRUE(alice.sees("Roommate: * carol joined\n"));
    ASSERT_TRUE(bob.sees("Roommate: * carol joined\n"));

    Chatter dave(server, kRoomB, "alice");  // the same name is free in another room
    ASSERT_TRUE(dave.sees("This room wasn't exist, created new\n"));
    ASSERT_TRUE(dave.sees(kReady));

    alice.say("hello all");
    EXPECT_TRUE(bob.sees("Roommate: alice: hello all\n"));
    EXPECT_TRUE(carol.sees("Roommate: alice: hello all\n"));
    dave.say("only in room B");

    Outcome carolEnd = carol.quit();
    EXPECT_EQ(carolEnd.exitCode, 0);
    EXPECT_TRUE(alice.sees("Roommate: * carol left\n"));
    EXPECT_TRUE(bob.sees("Roommate: * carol left\n"));

    bob.say("last word");
    EXPECT_TRUE(alice.sees("Roommate: bob: last word\n"));

    Outcome daveEnd = dave.quit();
    Outcome aliceEnd = alice.quit();
    Outcome bobEnd = bob.quit();
    // Nothing comes back to its sender, and nothing crosses rooms.
    EXPECT_EQ(aliceEnd.out.find("Roommate: alice:"), std::string::npos);
    EXPECT_EQ(bobEnd.out.find("room B"), std::string::npos);
    EXPECT_EQ(aliceEnd.out.find("room B"), std::string::npos);
    EXPECT_EQ(daveEnd.out.find("Roommate: "), std::string::npos) << daveEnd.out;
    for (const Outcome* o : {&aliceEnd, &bobEnd, &daveEnd}) {
        EXPECT_EQ(o->exitCode, 0);
        EXPECT_EQ(o->err, o == &bobEnd ? kNameRefusedHint : "");
    }
    // The client heard only "taken"; the log says why.
    EXPECT_TRUE(server.logs("username refused from 127.0.0.1: held in the room\n")) << server.log();

    // Room IDs and message texts stay out of the log.
    std::string log = server.log();
    EXPECT_EQ(log.find(kRoomA), std::string::npos);
    EXPECT_EQ(log.find("hello all"), std::string::npos);
    Outcome stopped = server.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
}

TEST(Server, StopEndsEveryConnectionWithCloseNotify) {
    ServerProcess server;
    Chatter alice(server, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));
    Outcome stopped = server.stop();
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_TRUE(alice.sees("Server unexpectedly closed connection: EOF\n"));
    EXPECT_EQ(alice.quit().exitCode, 0);
}

// ---- Bad input -------------------------------------------------------------------------------

TEST(Server, SurvivesBadInput) {
    // A thousand idle connections want more descriptors than the usual 1024 on both sides.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);

    // No caps per source: every connection here comes from 127.0.0.1.
    ServerProcess server({"--max-connections", "2000", "--per-source", "0", "--per-source-setup",
                          "0", "--max-setup", "0"});
    ASSERT_GT(server.port(), 0);

    {  // garbage instead of a handshake
        RawTls raw(server.port());
        raw.sendPlain("GET / HTTP/1.0\r\n\r\n");
        char buffer[256];
        while (::recv(raw.fd(), buffer, sizeof buffer, 0) > 0) {
        }
    }
    {  // a room request cut short
        RawTls raw(server.port());
        ASSERT_TRUE(raw.handshake());
        raw.write("short");
    }
    {  // a reset in the middle of a message
        RawTls raw(server.port());
        EXPECT_EQ(raw.enter(kRoomA, "mallory"), "c ok");
        raw.write("half a mess");
        raw.reset();
    }
    {  // a username of 10 MB: many records, each judged whole
        setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
        auto connection = roomchat::connectToServer(server.address());
        ASSERT_TRUE(connection) << connection.error();
        std::shared_ptr<roomchat::Connection> shared = *connection;
        ASSERT_TRUE(shared->write(kRoomB));
        char reply[16];
        auto got = shared->read(reply, sizeof reply);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(reply, *got), "c");
        std::thread drain([&] {
            char buffer[4096];
            while (shared->read(buffer, sizeof buffer)) {
            }
        });
        // The server closes while this is still being written, so the write may fail.
        (void)shared->write(std::string(10 << 20, 'u'));
        shared->close();
        drain.join();
        // Records that arrive together are a protocol error; one at a time, 20 refused names.
        // Either way the server ends the connection.
        EXPECT_TRUE(server.logs("protocol error") || server.logs("too many refused names"))
            << server.log();
    }
    std::vector<int> idle;
    // A thousand connections that never speak (fewer where descriptors are scarcer).
    const int idleCount = static_cast<int>(std::min<rlim_t>(1000, files.rlim_cur - 200));
    for (int i = 0; i < idleCount; ++i) {
        int fd = connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    EXPECT_TRUE(servesANewClient(server, std::string(128, 'N')));
    for (int fd : idle) {
        ::close(fd);
    }
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(servesANewClient(server, std::string(128, 'M')));
    EXPECT_EQ(server.stop().exitCode, 0);
}

TEST(Server, StalledMemberIsDisconnected) {
    ServerProcess server({"--rate", "0", "--rate-bytes", "0"});
    RawTls stalled(server.port());
    ASSERT_EQ(stalled.enter(kRoomA, "sleepy"), "c ok");
    // sleepy never reads again; talker floods the room.
    RawTls talker(server.port());
    ASSERT_EQ(talker.enter(kRoomA, "talker"), "j1 ok");
    const std::string chunk(16000, 'x');
    // Loopback socket buffers hold several megabytes before the queue starts to fill.
    for (int i = 0; i < 5000 && server.log().find("overflow") == std::string::npos; ++i) {
        ASSERT_TRUE(talker.write(chunk));
    }
    EXPECT_TRUE(server.logs("outgoing queue full")) << server.log();
    EXPECT_TRUE(servesANewClient(server, kRoomA));
}

// A message as long as a record allows, from a sender with the longest name: with the name in
// front it would need a second record, which would carry no name. The server sends it as two
// messages instead, each whole in one record and each with the name, cut between characters.
TEST(Server, MessageTooLongForOneRecordGoesAsSeveral) {
    ServerProcess server({"--rate-bytes", "0"});
    const std::string name(64, 'n');
    RawTls sender(server.port());
    ASSERT_EQ(sender.enter(kRoomA, name), "c ok");
    RawTls reader(server.port());
    ASSERT_EQ(reader.enter(kRoomA, "reader"), "j1 ok");
    std::string text = "a";
    while (text.size() + 2 <= 16384) {
        text += "\xc3\xa9";  // two bytes each, so the cut falls inside one unless it is moved
    }
    ASSERT_TRUE(sender.write(text));
    const std::string prefix = name + ": ";
    std::string joined;
    int records = 0;
    while (joined.size() < text.size() && records < 4) {
        std::string record(20000, '\0');
        std::size_t got = 0;
        ASSERT_EQ(SSL_read_ex(reader.ssl(), record.data(), record.size(), &got), 1);
        record.resize(got);
        ++records;
        EXPECT_LE(record.size(), 16384u);
        ASSERT_EQ(record.substr(0, prefix.size()), prefix);
        std::string body = record.substr(prefix.size());
        EXPECT_NE(static_cast<unsigned char>(body.front()) & 0xC0, 0x80) << "cut in a character";
        joined += body;
    }
    EXPECT_EQ(records, 2);
    EXPECT_EQ(joined, text);
}

struct BadStart {
    const char* name;
    std::vector<std::string> args;  // "{cert}" and "{key}" name the test's localhost pair
    int exitCode;
    std::string firstLine;       // of stderr, or of stdout for --help and --version
    const char* rest = nullptr;  // what follows the first line, where it matters
};

const char* const kTryHelp = "Try 'roomchat-server --help' for more information.\n";

class ServerOptionsTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(ServerOptionsTest, Refuses) {
    const BadStart& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(arg == "{cert}"  ? TestPki::get().localhost.cert
                       : arg == "{key}" ? TestPki::get().localhost.key
                                        : arg);
    }
    ChildProcess process(serverBinary(), args, {});
    Outcome o = process.finish();
    EXPECT_EQ(o.exitCode, c.exitCode);
    const std::string& text = c.exitCode == 0 ? o.out : o.err;
    EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
    if (c.rest != nullptr) {
        EXPECT_EQ(text.substr(text.find('\n') + 1), c.rest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerOptionsTest,
    ::testing::Values(
        BadStart{"Help",
                 {"--help"},
                 0,
                 "usage: roomchat-server --cert FILE --key FILE [--listen HOST:PORT] "
                 "[--max-connections N] [--setup-timeout SECONDS] [options]"},
        BadStart{"Version", {"--version"}, 0, "roomchat-server " ROOMCHAT_EXPECTED_VERSION, ""},
        BadStart{
            "UnknownOption", {"--bogus"}, 2, "roomchat-server: unknown option: --bogus", kTryHelp},
        BadStart{"NoCertificate",
                 {"--key", "k.pem"},
                 2,
                 "roomchat-server: --cert and --key are required",
                 kTryHelp},
        // Port 0 picks a free port; past 65535 a port would wrap to another one.
        BadStart{"ListenPortPast65535",
                 {"--cert", "{cert}", "--key", "{key}", "--listen", "127.0.0.1:99999"},
                 2,
                 "roomchat-server: cannot listen on 127.0.0.1:99999: the port must be a number "
                 "from 0 to 65535",
                 ""},
        BadStart{"ListenPortNotANumber",
                 {"--cert", "{cert}", "--key", "{key}", "--listen", "127.0.0.1:chat"},
                 2,
                 "roomchat-server: cannot listen on 127.0.0.1:chat: the port must be a number "
                 "from 0 to 65535",
                 ""},
        BadStart{"ListenIpv6WithoutBrackets",
                 {"--cert", "{cert}", "--key", "{key}", "--listen", "::1:7443"},
                 2,
                 "roomchat-server: cannot listen on ::1:7443: too many colons in address",
                 "roomchat-server: hint: an IPv6 address goes in brackets: [::1]:7443\n"},
        BadStart{"MissingValue", {"--cert"}, 2, "roomchat-server: missing value for --cert"},
        BadStart{"RedisWithoutSecret",
                 {"--cert", "c.pem", "--key", "k.pem", "--redis", "127.0.0.1:6379"},
                 2,
                 "roomchat-server: --cluster-secret-file is required with --redis"},
        BadStart{"ClusterFlagWithoutRedis",
                 {"--cert", "c.pem", "--key", "k.pem", "--redis-tls"},
                 2,
                 "roomchat-server: the cluster options need --redis or --redis-sentinel"},
        BadStart{"TimeoutOutOfRange",
                 {"--cert", "c.pem", "--key", "k.pem", "--setup-timeout", "9999999999"},
                 2,
                 "roomchat-server: --setup-timeout needs 1 to 86400 seconds, not 9999999999"},
        BadStart{"TrustedProxyNotANetwork",
                 {"--cert", "c.pem", "--key", "k.pem", "--trusted-proxy", "10.0.0.1/8"},
                 2,
                 "roomchat-server: --trusted-proxy: address has bits set beyond its prefix: "
                 "10.0.0.1/8"},
        BadStart{"UnreadableCertificate",
                 {"--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"},
                 2,
                 "roomchat-server: cannot load certificate /nonexistent/cert.pem: No such file or "
                 "directory",
                 ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A certificate that loads but that clients refuse, now or soon, is named in the log at start,
// one line for each fault; a good one gets no warning.
TEST(ServerCertificate, WarnsAtStart) {
    const TestPki& pki = TestPki::get();
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
    struct Case {
        const char* name;
        CertFiles files;
        std::vector<std::string> warnings;  // each a pattern for a whole log line
    };
    const Case cases[] = {
        {"good", pki.localhost, {}},
        {"no subjectAltName",
         pki.cnOnly,
         {"warning: the certificate has no subjectAltName; clients match names there only and "
          "will refuse it"}},
        // Made a moment ago to end 3 days later: 2 days and some hours are left.
        {"expires in 3 days",
         pki.expiring,
         {"warning: the certificate expires on " + stamp + ", in [23] days"}},
        {"expired",
         pki.expired,
         {"warning: the certificate expired on " + stamp + "; clients will refuse it"}},
    };
    for (const Case& c : cases) {
        ServerProcess server({"--cert", c.files.cert, "--key", c.files.key});
        ASSERT_GT(server.port(), 0) << c.name << server.log();
        const std::string log = server.log();  // everything up to "listening on"
        std::vector<std::string> warnings;
        const std::regex line(stamp + " (warning: .*)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
             it != std::sregex_iterator(); ++it) {
            warnings.push_back((*it)[1]);
        }
        ASSERT_EQ(warnings.size(), c.warnings.size()) << c.name << "\n" << log;
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_TRUE(std::regex_match(warnings[i], std::regex(c.warnings[i])))
                << c.name << ": " << warnings[i];
        }
    }
}

}  // namespace
