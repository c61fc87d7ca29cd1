// TLS failures against a peer we did not write: openssl s_server.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/client_process.hpp"
#include "tests/support/test_pki.hpp"

using namespace testing_support;

namespace {

// openssl s_server on a port of 127.0.0.1 that the system picks, ready once it says where it
// accepts.
class OpensslServer {
  public:
    OpensslServer(const CertFiles& cert, const std::vector<std::string>& extra)
        : process_("/usr/bin/openssl", arguments(cert, extra), {}) {
        const std::string port = process_.waitForOutputLine("ACCEPT 127.0.0.1:");
        port_ = port.empty() ? 0 : std::stoi(port);
    }
    ~OpensslServer() { ::kill(process_.pid(), SIGTERM); }

    bool ready() const { return port_ > 0; }
    ChildProcess& process() { return process_; }
    int port() const { return port_; }

  private:
    static std::vector<std::string> arguments(const CertFiles& cert,
                                              const std::vector<std::string>& extra) {
        std::vector<std::string> args{"s_server", "-accept", "127.0.0.1:0", "-cert",
                                      cert.cert,  "-key",    cert.key};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ChildProcess process_;
    int port_ = 0;
};

// What s_server offers, and whether the client must take it. A refused offer is first shown to
// work for a client that asks for it (the probe), so the refusal is the client's own doing.
struct OfferCase {
    const char* name;
    std::vector<std::string> serverOptions;
    std::vector<std::string> probeOptions = {};  // s_client options that get a session
    std::string probeShows = {};                 // what the probe's report must contain
    bool connects = false;
    bool otherHost = false;   // serve the certificate for other.example instead
    std::string reason = {};  // a refusal's reason on standard error, after "roomchat: ADDRESS: "
};

class OpensslOfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OpensslOfferTest, ConnectsOnlyToWhatItMayTrust) {
    const OfferCase& c = GetParam();
    const TestPki& pki = TestPki::get();
    OpensslServer server(c.otherHost ? pki.otherHost : pki.localhost, c.serverOptions);
    ASSERT_TRUE(server.ready());
    if (!c.probeOptions.empty()) {
        std::vector<std::string> args{"s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(server.port())};
        args.insert(args.end(), c.probeOptions.begin(), c.probeOptions.end());
        ChildProcess probe("/usr/bin/openssl", args, {});
        Outcome probed = probe.finish();
        ASSERT_NE(probed.out.find(c.probeShows), std::string::npos) << probed.out;
    }
    std::string address = "localhost:" + std::to_string(server.port());
    Outcome run = runClient({address}, "");
    std::string start =
        "System arguments specified, using first argument as address: " + address + "\n";
    if (c.connects) {
        EXPECT_EQ(maskPorts(run.out),
                  start + connectedReport(address, "127.0.0.1") +
                      "Do you know your room? (y/N): Error while reading CMDIN: EOF\n");
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.out, start + "Trying to connect to " + address +
                               "\n\nError while connecting to the server\n");
        EXPECT_EQ(run.err, "roomchat: " + address + ": " + c.reason + "\n");
    }
    EXPECT_EQ(run.exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, OpensslOfferTest,
    ::testing::Values(
        OfferCase{.name = "OnlyTls11IsRefused",
                  .serverOptions = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
                  .probeOptions = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
                  .probeShows = "Protocol  : TLSv1.1",
                  .connects = false,
                  .reason = "tlsv1 alert protocol version"},
        OfferCase{.name = "OnlyACbcSuiteIsRefused",
                  .serverOptions = {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-AES128-SHA"},
                  .probeOptions = {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"},
                  .probeShows = "Cipher    : ECDHE-ECDSA-AES128-SHA",
                  .connects = false,
                  .reason = "sslv3 alert handshake failure"},
        OfferCase{.name = "OnlyACbcSha384SuiteIsRefused",
                  .serverOptions = {"-no_tls1_3", "-cipher", "ECDHE-ECDSA-AES256-SHA384"},
                  .probeOptions = {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"},
                  .probeShows = "Cipher    : ECDHE-ECDSA-AES256-SHA384",
                  .connects = false,
                  .reason = "sslv3 alert handshake failure"},
        OfferCase{.name = "CertificateForAnotherHostIsRefused",
                  .serverOptions = {},
                  .connects = false,
                  .otherHost = true,
                  .reason = "certificate verify failed: hostname mismatch: the certificate is "
                            "for other.example"},
        OfferCase{.name = "Tls13Connects", .serverOptions = {"-tls1_3"}, .connects = true},
        OfferCase{.name = "Tls12EcdheAesGcmConnects",
                  .serverOptions = {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                  .connects = true},
        OfferCase{.name = "Tls12EcdheChachaConnects",
                  .serverOptions = {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
                  .connects = true}),
    [](const auto& p) { return std::string(p.param.name); });

// TLS 1.3 key updates from the server, again and again, while the client sends thousands of
// lines: every line arrives and neither side sees a TLS error.
TEST(OpensslPeer, KeyUpdatesDuringTheRelay) {
    OpensslServer server(TestPki::get().localhost, {"-tls1_3"});
    ASSERT_TRUE(server.ready());
    ChildProcess& peer = server.process();
    const std::string room(128, 'k');
    ChildProcess client(clientBinary(), {"localhost:" + std::to_string(server.port())},
                        {TestPki::get().certFileEnv()});
    client.write("y " + room + "\nalice\n");
    ASSERT_TRUE(peer.waitForOutput(room));
    peer.write("cx\n");  // s_server takes one-letter lines as commands
    ASSERT_TRUE(peer.waitForOutput(room + "alice"));
    peer.write("ok\n");
    ASSERT_TRUE(client.waitForOutput("Now you can write messages\n\n"));

    constexpr int kLines = 3000;
    std::string expected;
    std::thread typist([&] {
        for (int i = 0; i < kLines; ++i) {
            std::string line = "line " + std::to_string(i) + ";";
            expected += line;
            client.write(line + "\n");
            // A human-like pace, on purpose: the key updates below must land between lines
            // and in the middle of the client's writes, not after a burst that is already sent.
            if (i % 10 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        peer.write("K\n");  // KeyUpdate, asking the client to update its keys too
        // Spread over the typing on purpose, not waiting for any state: 200 updates in 0.4 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    typist.join();
    EXPECT_TRUE(
        peer.waitForOutput("line " + std::to_string(kLines - 1) + ";", std::chrono::seconds(30)));
    Outcome end = client.finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.out.find("Server unexpectedly closed"), std::string::npos);
    EXPECT_EQ(end.out.find("Message wasn't sent"), std::string::npos);
    EXPECT_TRUE(end.out.ends_with("Exiting: EOF\n"));
    // s_server prints what it receives; its own notes about the key updates come in between.
    std::string seen = peer.outputSoFar();
    std::string data;
    for (std::size_t at = seen.find("line 0;"); at < seen.size();) {
        std::size_t next = seen.find("line ", at);
        if (next == std::string::npos) {
            break;
        }
        std::size_t close = seen.find(';', next);
        data += seen.substr(next, close - next + 1);
        at = close + 1;
    }
    EXPECT_EQ(data, expected);
    EXPECT_EQ(seen.find("error"), std::string::npos) << seen.substr(0, 2000);
    // s_server notes each key update it sends as a completed handshake step. It takes "K" as a
    // command only when the line is alone in a read of its input; on a loaded machine several
    // arrive in one read and go to the client as text instead. What matters is that many
    // updates crossed the relay, not that all 200 did.
    int updates = 0;
    for (auto at = seen.find("SSL_do_handshake -> 1"); at != std::string::npos;
         at = seen.find("SSL_do_handshake -> 1", at + 1)) {
        ++updates;
    }
    EXPECT_GE(updates, 20);
}

}  // namespace
