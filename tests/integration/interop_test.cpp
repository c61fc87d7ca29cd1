// The chat with TLS clients we did not write: each enters a room where a roomchat client waits,
// claims a name, sends a message and receives one. The chat sessions run on GnuTLS; these are
// the clients users and operators reach it with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

// Sends each read of its standard input as one record and prints what arrives, like s_client.
const char* const kPythonClient = R"(
import os, socket, ssl, sys, threading
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.load_verify_locations(sys.argv[2])
conn = context.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))),
                           server_hostname="localhost")
print("version", conn.version(), flush=True)
def receive():
    try:
        while True:
            data = conn.recv(16384)
            if not data:
                break
            sys.stdout.write(data.decode() + "\n")
            sys.stdout.flush()
    except (OSError, ssl.SSLError):
        pass
threading.Thread(target=receive, daemon=True).start()
while True:
    data = os.read(0, 4096)
    if not data:
        break
    conn.sendall(data)
conn.unwrap()
)";

struct Client {
    const char* name;
    std::string binary;
    std::vector<std::string> args;  // "{port}" and "{ca}" are filled in
    // The most text the client takes in a record, as it asks in its ClientHello and the server
    // grants.
    std::size_t recordText = 16384;
};

// Longer than the small records below: 2,000 bytes of ASCII, and 1,500 of 1- to 4-byte UTF-8
// sequences, so that the record's end falls inside sequences of every length.
const std::string kLongAscii = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}();
const std::string kLongUtf8 = [] {
    std::string text;
    for (int i = 0; i < 150; ++i) {
        text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    }
    return text;
}();

// What is wrong with the records in which `shown` (what the client printed, the line feeds it
// puts between records taken out) carries the messages, or "" when nothing is: each record is
// "alice: " and a part, at most `recordText` bytes, no shorter than a UTF-8 sequence's cut must
// make it, starting a sequence; the parts put together give the messages, in order.
std::string partsProblem(std::string shown, const std::vector<std::string>& messages,
                         std::size_t recordText) {
    const std::string name = "alice: ";
    std::erase(shown, '\n');
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < shown.size();) {
        if (shown.compare(at, name.size(), name) != 0) {
            return "no name at byte " + std::to_string(at);
        }
        at += name.size();
        std::size_t next = std::min(shown.find(name, at), shown.size());
        parts.push_back(shown.substr(at, next - at));
        at = next;
    }
    std::size_t part = 0;
    for (const std::string& message : messages) {
        std::string whole;
        while (whole.size() < message.size() && part < parts.size()) {
            const std::string& p = parts[part++];
            if (p.empty() || (static_cast<unsigned char>(p[0]) & 0xC0) == 0x80) {
                return "part " + std::to_string(part) + " starts inside a sequence";
            }
            if (name.size() + p.size() > recordText) {
                return "part " + std::to_string(part) + " over the record size";
            }
            whole += p;
            if (whole.size() < message.size() && name.size() + p.size() + 3 < recordText) {
                return "part " + std::to_string(part) + " cut short: " + std::to_string(p.size());
            }
        }
        if (whole != message) {
            return "message of " + std::to_string(message.size()) + " bytes came as " +
                   std::to_string(whole.size());
        }
    }
    return part == parts.size() ? "" : "more parts than messages";
}

class Interop : public ::testing::TestWithParam<Client> {};

TEST_P(Interop, EntersARoomAndChats) {
    ServerProcess server;
    ASSERT_GT(server.port(), 0) << server.log();
    Chatter alice(server, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));

    const Client& client = GetParam();
    std::vector<std::string> args;
    for (std::string arg : client.args) {
        if (auto at = arg.find("{port}"); at != std::string::npos) {
            arg.replace(at, 6, std::to_string(server.port()));
        }
        if (arg == "{ca}") {
            arg = TestPki::get().caFile;
        }
        args.push_back(arg);
    }
    ChildProcess peer(client.binary, args, {});
    // One write at a time, each answered before the next, so that each leaves as one record.
    peer.write(kRoomA);
    ASSERT_TRUE(peer.waitForOutput("j1")) << peer.outputSoFar() << peer.errorSoFar();
    peer.write("peer");
    ASSERT_TRUE(peer.waitForOutput("ok")) << peer.outputSoFar();
    ASSERT_TRUE(alice.sees("Roommate: * peer joined\n"));
    peer.write("hello from " + std::string(client.name));
    EXPECT_TRUE(alice.sees("Roommate: peer: hello from " + std::string(client.name) + "\n"));
    alice.say("hello peer");
    EXPECT_TRUE(peer.waitForOutput("alice: hello peer")) << peer.outputSoFar();
    // Messages longer than the client's records come whole, in parts that each name alice.
    alice.say(kLongAscii);
    alice.say(kLongUtf8);
    alice.say("done");
    ASSERT_TRUE(peer.waitForOutput("alice: done")) << peer.outputSoFar();
    std::string seen = peer.outputSoFar();
    std::size_t from = seen.find("alice: hello peer") + std::string("alice: hello peer").size();
    EXPECT_EQ(partsProblem(seen.substr(from, seen.find("alice: done") - from),
                           {kLongAscii, kLongUtf8}, client.recordText),
              "");
    // At the end of its input each ends the connection itself, with close_notify.
    Outcome end = peer.finish();
    EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
    EXPECT_TRUE(alice.sees("Roommate: * peer left\n"));
    EXPECT_EQ(alice.quit().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, Interop,
    ::testing::Values(
        Client{"s_client_tls13",
               "/usr/bin/openssl",
               {"s_client", "-quiet", "-no_ign_eof", "-tls1_3", "-verify_return_error", "-CAfile",
                "{ca}", "-connect", "127.0.0.1:{port}"}},
        Client{"s_client_tls12",
               "/usr/bin/openssl",
               {"s_client", "-quiet", "-no_ign_eof", "-tls1_2", "-verify_return_error", "-CAfile",
                "{ca}", "-connect", "127.0.0.1:{port}"}},
        Client{"gnutls_cli",
               "/usr/bin/gnutls-cli",
               {"--x509cafile", "{ca}", "-p", "{port}", "localhost"}},
        Client{"python_ssl", "/usr/bin/python3", {"-c", kPythonClient, "{port}", "{ca}"}},
        // Clients that ask for small records: record_size_limit in TLS 1.3 (the limit counts
        // the content type byte) and TLS 1.2, max_fragment_length in TLS 1.2 and 1.3.
        Client{"gnutls_cli_record_size_512",
               "/usr/bin/gnutls-cli",
               {"--x509cafile", "{ca}", "--recordsize=512", "-p", "{port}", "localhost"},
               512},
        Client{"gnutls_cli_tls12_record_size_512",
               "/usr/bin/gnutls-cli",
               {"--x509cafile", "{ca}", "--priority=NORMAL:-VERS-TLS1.3", "--recordsize=512", "-p",
                "{port}", "localhost"},
               512},
        Client{"s_client_tls12_max_fragment_1024",
               "/usr/bin/openssl",
               {"s_client", "-quiet", "-no_ign_eof", "-tls1_2", "-maxfraglen", "1024",
                "-verify_return_error", "-CAfile", "{ca}", "-connect", "127.0.0.1:{port}"},
               1024},
        Client{"s_client_tls13_max_fragment_512",
               "/usr/bin/openssl",
               {"s_client", "-quiet", "-no_ign_eof", "-tls1_3", "-maxfraglen", "512",
                "-verify_return_error", "-CAfile", "{ca}", "-connect", "127.0.0.1:{port}"},
               512}),
    [](const ::testing::TestParamInfo<Client>& param) { return std::string(param.param.name); });

// A TLS 1.2 client that asks to renegotiate is refused; the server and the room carry on.
TEST(Interop, RenegotiationIsRefused) {
    ServerProcess server;
    RawTls member(server.port());
    SSL_set_max_proto_version(member.ssl(), TLS1_2_VERSION);
    ASSERT_EQ(member.enter(kRoomA, "mallory"), "c ok");
    ASSERT_EQ(SSL_renegotiate(member.ssl()), 1);
    EXPECT_NE(SSL_do_handshake(member.ssl()), 1);
    ERR_clear_error();
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(servesANewClient(server, kRoomB));
}

}  // namespace
