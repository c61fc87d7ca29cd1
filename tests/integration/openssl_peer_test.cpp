// TLS failures against a peer we did not write: openssl s_server.
#include <gtest/gtest.h>

#include <csignal>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_process.hpp"
#include "test_pki.hpp"

using namespace testing_support;

namespace {

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// openssl s_server on a loopback port, ready once it says ACCEPT.
class OpensslServer {
  public:
    OpensslServer(const CertFiles& cert, std::vector<std::string> extra)
        : port_(freePort()), process_("/usr/bin/openssl", arguments(cert, extra), {}) {
        ready_ = process_.waitForOutput("ACCEPT", std::chrono::seconds(10));
    }
    ~OpensslServer() { ::kill(process_.pid(), SIGTERM); }

    bool ready() const { return ready_; }
    int port() const { return port_; }

  private:
    std::vector<std::string> arguments(const CertFiles& cert,
                                       const std::vector<std::string>& extra) {
        std::vector<std::string> args{"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                      "-cert",    cert.cert, "-key",
                                      cert.key};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    int port_;
    ChildProcess process_;
    bool ready_ = false;
};

std::string failedConnect(const std::string& address) {
    return "System arguments specified, using first argument as address: " + address +
           "\nTrying to connect to " + address + "\n\nError while connecting to the server\n";
}

TEST(OpensslPeer, ServerOfferingOnlyTls11IsRefused) {
    OpensslServer server(TestPki::get().localhost, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(server.ready());
    std::string address = "localhost:" + std::to_string(server.port());

    // The server really does speak TLS 1.1 to a client that offers it.
    ChildProcess probe("/usr/bin/openssl",
                       {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                        "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
                       {});
    Outcome probed = probe.finish();
    ASSERT_NE(probed.out.find("Protocol  : TLSv1.1"), std::string::npos) << probed.out;

    Outcome run = runClient({address}, "");
    EXPECT_EQ(run.out, failedConnect(address));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
}

TEST(OpensslPeer, CertificateForAnotherHostIsRefused) {
    OpensslServer server(TestPki::get().otherHost, {});
    ASSERT_TRUE(server.ready());
    std::string address = "localhost:" + std::to_string(server.port());
    Outcome run = runClient({address}, "");
    EXPECT_EQ(run.out, failedConnect(address));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
}

TEST(OpensslPeer, MatchingCertificateConnects) {
    OpensslServer server(TestPki::get().localhost, {});
    ASSERT_TRUE(server.ready());
    std::string address = "localhost:" + std::to_string(server.port());
    Outcome run = runClient({address}, "");
    EXPECT_EQ(maskPorts(run.out),
              "System arguments specified, using first argument as address: " + address + "\n" +
                  connectedReport(address, "127.0.0.1") +
                  "Do you know your room? (y/N): Error while reading CMDIN: EOF\n");
    EXPECT_EQ(run.exitCode, 1);
}

}  // namespace
