// /metrics of a running server: the figures a chat caused, exactly; no room ID, digest or
// username anywhere in the text; and scrapers that misbehave cost the members nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "server/metrics.hpp"
#include "server/metrics_endpoint.hpp"
#include "shared/tls.hpp"
#include "tests/integration/metrics_scrape.hpp"
#include "tests/integration/server_peers.hpp"
#include "tests/support/promtool.hpp"

using namespace testing_support;
using roomchat::server::MetricsEndpoint;

namespace {

std::string notAfterOf(const std::string& certFile) {
    FILE* f = std::fopen(certFile.c_str(), "r");
    if (f == nullptr) {
        return "unreadable";
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    auto expiry = roomchat::server::certificateExpiry(cert);
    X509_free(cert);
    return expiry ? std::to_string(*expiry) : expiry.error();
}

TEST(Metrics, ShowExactlyWhatAChatDid) {
    ServerProcess server({"--metrics-listen", "127.0.0.1:0", "--per-source", "4"});
    int port = metricsPort(server);
    ASSERT_GT(port, 0) << server.log();

    // Two members chat, a third is in its set-up, a fourth has not begun its handshake, and a
    // fifth is refused for its source.
    RawTls alice(server.port());
    RawTls bob(server.port());
    RawTls carol(server.port());
    std::string aliceReplies = alice.enter(kRoomA, "alice");
    ASSERT_EQ(aliceReplies, "c ok");
    std::string bobReplies = bob.enter(kRoomA, "bob");
    ASSERT_EQ(bobReplies, "j1 ok");
    ASSERT_EQ(alice.read(), "* bob joined");
    ASSERT_TRUE(alice.write("hello"));
    ASSERT_EQ(bob.read(), "alice: hello");
    ASSERT_TRUE(carol.handshake() && carol.write(kRoomA));
    std::string carolReply = carol.read();
    ASSERT_EQ(carolReply, "j2");
    int silent = connectLoopback(server.port());
    int refused = connectLoopback(server.port());
    ASSERT_TRUE(server.logs("refused 127.0.0.1: too many connections from this source"))
        << server.log();

    std::string text = scrape(port);
    const std::size_t received = 3 * kRoomA.size() + 5 + 3 + 5;  // rooms, names, "hello"
    const std::size_t sent = aliceReplies.size() - 1 + bobReplies.size() - 1 + carolReply.size() +
                             std::string("* bob joined").size() +
                             std::string("alice: hello").size();
    const std::pair<std::string, std::string> expected[] = {
        {"roomchat_members", "2"},
        {"roomchat_rooms", "1"},
        {"roomchat_connections_handshaking", "1"},
        {"roomchat_connections_setting_up", "1"},
        {"roomchat_connections_accepted_total", "4"},
        {"roomchat_connections_refused_total{reason=\"per_source\"}", "1"},
        {"roomchat_connections_refused_total{reason=\"setup_cap\"}", "0"},
        {"roomchat_connections_refused_total{reason=\"max_connections\"}", "0"},
        {"roomchat_connections_refused_total{reason=\"penalty\"}", "0"},
        {"roomchat_handshake_failures_total", "0"},
        {"roomchat_handshake_timeouts_total", "0"},
        {"roomchat_setup_timeouts_total", "0"},
        {"roomchat_protocol_errors_total", "0"},
        {"roomchat_messages_received_total", "1"},
        {"roomchat_deliveries_total", "2"},  // the join notice to alice, "hello" to bob
        {"roomchat_received_bytes_total", std::to_string(received)},
        {"roomchat_sent_bytes_total", std::to_string(sent)},
        {"roomchat_senders_slowed_total", "0"},
        {"roomchat_queue_full_drops_total", "0"},
        {"roomchat_certificate_expiry_timestamp_seconds",
         notAfterOf(TestPki::get().localhost.cert)},
    };
    for (const auto& [series, value] : expected) {
        EXPECT_EQ(valueOf(text, series), value) << series << "\n" << text;
    }
    for (const char* series :
         {"process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total"}) {
        EXPECT_NE(valueOf(text, series), "missing") << series;
    }
    EXPECT_EQ(text.find("cluster"), std::string::npos);  // a node alone

    // Nothing that names a room or a member, in a label or anywhere else; the only labels are
    // the refusals' reasons and the build's version.
    for (const std::string& secret :
         {kRoomA, roomchat::roomDigest(kRoomA), std::string("alice"), std::string("bob")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto open = line.find('{');
        if (open != std::string::npos && !line.starts_with("#")) {
            EXPECT_TRUE(line.substr(open).starts_with("{reason=\"") ||
                        line == "roomchat_build_info{version=\"" ROOMCHAT_EXPECTED_VERSION "\"} 1")
                << line;
        }
    }
    EXPECT_EQ(promtoolCheck(text), "status 0") << text;
    ::close(silent);
    ::close(refused);
}

// Each refused name is counted under its reason; the client is told only "taken", the log says
// why.
TEST(Metrics, CountRefusedNamesByReason) {
    ServerProcess server({"--metrics-listen", "127.0.0.1:0"});
    int port = metricsPort(server);
    ASSERT_GT(port, 0) << server.log();
    RawTls alice(server.port());
    ASSERT_EQ(alice.enter(kRoomA, "alice"), "c ok");
    RawTls bob(server.port());
    ASSERT_TRUE(bob.handshake() && bob.write(kRoomA));
    ASSERT_EQ(bob.read(), "j1");
    const std::pair<const char*, const char*> names[] = {
        {"alice", "held in the room"},
        {"ALICE", "looks like a name in the room"},
        {"a1ice", "looks like a name in the room"},
        {"two words", "invalid: holds white space"},
    };
    for (const auto& [name, why] : names) {
        ASSERT_TRUE(bob.write(name));
        EXPECT_EQ(bob.read(), "e") << name;
    }
    EXPECT_TRUE(server.logs("username refused from 127.0.0.1: held in the room\n")) << server.log();
    const std::string text = scrape(port);
    EXPECT_EQ(valueOf(text, "roomchat_usernames_refused_total{reason=\"taken\"}"), "1") << text;
    EXPECT_EQ(valueOf(text, "roomchat_usernames_refused_total{reason=\"look_alike\"}"), "2");
    EXPECT_EQ(valueOf(text, "roomchat_usernames_refused_total{reason=\"invalid\"}"), "1");
    EXPECT_EQ(valueOf(text, "roomchat_build_info{version=\"" ROOMCHAT_EXPECTED_VERSION "\"}"), "1");
    const double now = static_cast<double>(std::time(nullptr));
    const double started = std::stod(valueOf(text, "process_start_time_seconds"));
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 300);
    EXPECT_GT(std::stod(valueOf(text, "process_max_fds")), 64);
    EXPECT_EQ(promtoolCheck(text), "status 0") << text;
}

struct BadScrape {
    const char* name;
    std::string request;
    std::string status;  // the response's first line
};

// Wrong paths, methods, garbage, an oversized request and silent connections get their answer
// or their end, while the members go on chatting; and a real scrape still gets through.
TEST(Metrics, MisbehavingScrapersCostMembersNothing) {
    ServerProcess server({"--metrics-listen", "127.0.0.1:0"});
    int port = metricsPort(server);
    ASSERT_GT(port, 0) << server.log();
    RawTls alice(server.port());
    RawTls bob(server.port());
    ASSERT_EQ(alice.enter(kRoomA, "alice"), "c ok");
    ASSERT_EQ(bob.enter(kRoomA, "bob"), "j1 ok");
    ASSERT_EQ(alice.read(), "* bob joined");
    int said = 0;
    auto chatStillWorks = [&](const std::string& when) {
        std::string line = "line " + std::to_string(++said);
        EXPECT_TRUE(alice.write(line)) << when;
        EXPECT_EQ(bob.read(), "alice: " + line) << when;
    };

    const BadScrape cases[] = {
        {"WrongPath", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"WrongMethod", "DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"NotHttp", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"Oversized", "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(256 * 1024, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const BadScrape& c : cases) {
        std::string response = exchange(port, c.request);
        EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status) << c.name;
        chatStillWorks(c.name);
    }

    // A scrape that has asked, and waits for the next snapshot (the one just made is fresh),
    // then silent connections: one more than the places. A scrape that has asked keeps its
    // place; the newest silent one takes the oldest silent one's, which is closed at once, and a
    // real scrape then takes the next one's.
    scrape(port);
    int asker = connectBounded(port);
    const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    EXPECT_EQ(::send(asker, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::vector<int> silent;
    for (std::size_t i = 0; i <= MetricsEndpoint::kMaxScrapes; ++i) {
        silent.push_back(connectBounded(port));
    }
    EXPECT_EQ(readAll(silent.front()), "");  // closed by the server, not by the bound
    chatStillWorks("while scrapers are silent");
    std::string text = scrape(port);
    EXPECT_EQ(valueOf(text, "roomchat_members"), "2");
    EXPECT_EQ(valueOf(text, "roomchat_messages_received_total"), std::to_string(said));
    std::string asked = readAll(asker);
    EXPECT_EQ(asked.substr(0, asked.find("\r\n")), "HTTP/1.1 200 OK");
    ::close(asker);
    // The last silent one is closed by the time bound of an unfinished request.
    char byte = 0;
    EXPECT_EQ(::recv(silent.back(), &byte, 1, 0), 0);
    chatStillWorks("after the silent scrapers were closed");
    for (int fd : silent) {
        ::close(fd);
    }
    EXPECT_EQ(valueOf(scrape(port), "roomchat_connections_accepted_total"), "2");
}

}  // namespace
