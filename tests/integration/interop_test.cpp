// The chat with TLS clients we did not write: each enters a room where a roomchat client waits,
// claims a name, sends a message and receives one. The chat sessions run on GnuTLS; these are
// the clients users and operators reach it with.
#include <gtest/gtest.h>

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
};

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
        Client{"python_ssl", "/usr/bin/python3", {"-c", kPythonClient, "{port}", "{ca}"}}),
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
