// TLS errors on both sides, as the peer and the operator see them. Records that break TLS after
// the handshake, from a client that forges them: each earns the alert that RFC 8446 names for
// it, and only that, before the server closes; /metrics counts it by kind and the log says why.
// And a client that refuses the server's certificate: the log says so in words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <poll.h>

#include "tests/integration/metrics_scrape.hpp"
#include "tests/integration/server_peers.hpp"
#include "tests/support/tls_forge.hpp"

using namespace testing_support;

namespace {

using Version = ForgingClient::Version;

struct HostileCase {
    const char* name;
    Version version;
    // Sends the hostile record; gives what the client saw meanwhile ("" for nothing).
    std::function<std::string(ForgingClient&)> send;
    std::vector<std::string> alerts;  // what the client receives then, in order
    std::string reason;               // the label of roomchat_tls_errors_total
    std::string log;                  // the log line
};

// A record of data whose last byte (of its tag) is flipped.
std::string badTag(ForgingClient& client) {
    std::string record = client.seal(23, "hello");
    record.back() = static_cast<char>(record.back() ^ 1);
    return record;
}

// What arrives until the server ends the connection: its alerts and records, then whether the
// TCP connection ended with nothing more on it.
std::vector<std::string> untilTheEnd(ForgingClient& client) {
    std::vector<std::string> got;
    for (;;) {
        std::string next = client.next();
        if (next == "<eof>" || next == "<timeout>" || next == "<close_notify>") {
            got.push_back(next);
            return got;
        }
        got.push_back(next);
        if (next.starts_with("<fatal ")) {
            // GnuTLS reads no further after a fatal alert: the socket must be at its end.
            pollfd p{client.fd(), POLLIN, 0};
            char byte = 0;
            bool ended = ::poll(&p, 1, 15000) == 1 && ::recv(client.fd(), &byte, 1, 0) <= 0;
            got.push_back(ended ? "<end>" : "<more>");
            return got;
        }
    }
}

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileRecordTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRecordTest, EarnsItsAlertBeforeTheClose) {
    const HostileCase& c = GetParam();
    ServerProcess server({"--metrics-listen", "127.0.0.1:0"});
    int metrics = metricsPort(server);
    ASSERT_GT(metrics, 0) << server.log();
    ForgingClient client(connectFrom("127.0.0.1", server.port()), c.version);
    ASSERT_TRUE(client.handshake());
    // Entered in a room, past the set-up, so that every state of the session is behind it.
    ASSERT_TRUE(client.write(kRoomA));
    ASSERT_EQ(client.next(), "c");
    ASSERT_TRUE(client.write("mallory"));
    ASSERT_EQ(client.next(), "ok");

    std::string seen = c.send(client);
    std::vector<std::string> got;
    if (!seen.empty()) {
        got.push_back(seen);
    }
    for (const std::string& next : untilTheEnd(client)) {
        got.push_back(next);
    }
    std::vector<std::string> expected = c.alerts;
    expected.push_back("<end>");
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(server.logs("TLS error from 127.0.0.1: " + c.log + "\n")) << server.log();
    std::string text = scrape(metrics);
    EXPECT_EQ(valueOf(text, "roomchat_tls_errors_total{reason=\"" + c.reason + "\"}"), "1") << text;
    EXPECT_TRUE(servesANewClient(server, kRoomB));
}

INSTANTIATE_TEST_SUITE_P(
    Records, HostileRecordTest,
    ::testing::Values(
        HostileCase{"BadTag",
                    Version::tls13,
                    [](ForgingClient& c) { return c.sendRaw(badTag(c)) ? "" : "<unsent>"; },
                    {"<fatal bad_record_mac>"},
                    "bad_record_mac",
                    "Decryption has failed. (sent bad_record_mac)"},
        HostileCase{"BadTagTls12",
                    Version::tls12,
                    [](ForgingClient& c) { return c.sendRaw(badTag(c)) ? "" : "<unsent>"; },
                    {"<fatal bad_record_mac>"},
                    "bad_record_mac",
                    "Decryption has failed. (sent bad_record_mac)"},
        // Longer than any record may be: refused at its header.
        HostileCase{"OversizedRecord",
                    Version::tls13,
                    [](ForgingClient& c) {
                        return c.sendRaw(tlsRecord(23, std::string(16384 + 256 + 1, 'x')))
                                   ? ""
                                   : "<unsent>";
                    },
                    {"<fatal record_overflow>"},
                    "record_overflow",
                    "A TLS record packet with invalid length was received. (sent "
                    "record_overflow)"},
        // A record of the allowed size whose text is one byte too long.
        HostileCase{"OversizedText",
                    Version::tls13,
                    [](ForgingClient& c) {
                        return c.sendRaw(c.seal(23, std::string(16385, 'x'))) ? "" : "<unsent>";
                    },
                    {"<fatal record_overflow>"},
                    "record_overflow",
                    "A TLS record packet with invalid length was received. (sent "
                    "record_overflow)"},
        HostileCase{
            "ChangeCipherSpecAfterTheHandshake",
            Version::tls13,
            [](ForgingClient& c) { return c.sendRaw(tlsRecord(20, "\x01")) ? "" : "<unsent>"; },
            {"<fatal unexpected_message>"},
            "unexpected_message",
            "An unexpected TLS packet was received. (sent unexpected_message)"},
        // A KeyUpdate with two bytes of body instead of one.
        HostileCase{"KeyUpdateTooLong",
                    Version::tls13,
                    [](ForgingClient& c) {
                        return c.sendRaw(c.seal(22, std::string("\x18\x00\x00\x02\x00\x00", 6)))
                                   ? ""
                                   : "<unsent>";
                    },
                    {"<fatal decode_error>"},
                    "decode_error",
                    "Error decoding the received TLS packet. (sent decode_error)"},
        // A KeyUpdate that asks for neither of the two things a key update may ask for.
        HostileCase{"KeyUpdateOfNoKind",
                    Version::tls13,
                    [](ForgingClient& c) {
                        return c.sendRaw(c.seal(22, std::string("\x18\x00\x00\x01\x05", 5)))
                                   ? ""
                                   : "<unsent>";
                    },
                    {"<fatal illegal_parameter>"},
                    "illegal_parameter",
                    "An illegal parameter has been received. (sent illegal_parameter)"},
        // GnuTLS refuses data between the fragments of a handshake message, which the budget
        // of records without data counts on: data starts that count anew.
        HostileCase{"DataBetweenTheFragmentsOfAKeyUpdate",
                    Version::tls13,
                    [](ForgingClient& c) {
                        std::string records = c.seal(22, std::string("\x18\x00\x00\x01", 4));
                        records += c.seal(23, "hello");
                        return c.sendRaw(records) ? "" : "<unsent>";
                    },
                    {"<fatal unexpected_message>"},
                    "unexpected_message",
                    "An unexpected TLS packet was received. (sent unexpected_message)"},
        HostileCase{"EmptyAlert",
                    Version::tls13,
                    [](ForgingClient& c) { return c.sendRaw(c.seal(21, "")) ? "" : "<unsent>"; },
                    {"<fatal unexpected_message>"},
                    "unexpected_message",
                    "An unexpected TLS packet was received. (sent unexpected_message)"},
        HostileCase{"ContentTypeZero",
                    Version::tls13,
                    [](ForgingClient& c) { return c.sendRaw(tlsRecord(0, "x")) ? "" : "<unsent>"; },
                    {"<fatal unexpected_message>"},
                    "unexpected_message",
                    "An unexpected TLS packet was received. (sent unexpected_message)"},
        // Nothing but zeros inside: no content type at all. RFC 8446 asks for
        // unexpected_message; GnuTLS names bad_record_mac, as it does serving by itself.
        HostileCase{"ContentTypeZeroInside",
                    Version::tls13,
                    [](ForgingClient& c) { return c.sendRaw(c.seal(0, "", 4)) ? "" : "<unsent>"; },
                    {"<fatal bad_record_mac>"},
                    "bad_record_mac",
                    "Decryption has failed. (sent bad_record_mac)"},
        // Refused with a warning, which leaves before the alert of the error that follows
        // (GnuTLS fails the next read on the ClientHello it still holds).
        HostileCase{"Renegotiation",
                    Version::tls12,
                    [](ForgingClient& c) {
                        int rc = gnutls_handshake(c.session());
                        return rc == GNUTLS_E_WARNING_ALERT_RECEIVED &&
                                       gnutls_alert_get(c.session()) == GNUTLS_A_NO_RENEGOTIATION
                                   ? "<warning no_renegotiation>"
                                   : "<handshake " + std::to_string(rc) + ">";
                    },
                    {"<warning no_renegotiation>", "<fatal unexpected_message>"},
                    "unexpected_message",
                    "An unexpected TLS packet was received. (sent unexpected_message)"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- The client's refusal -------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::string binary;             // empty for the roomchat client
    std::vector<std::string> args;  // "{address}", "{port}" and "{ca}" are filled in
    bool trustsTheTestCa = false;   // SSL_CERT_FILE names the test CA
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The server's certificate comes from a CA that the client does not trust: the client alerts
// and hangs up, and the operator reads why.
TEST_P(ClientRefusalTest, IsLoggedInWords) {
    const RefusalCase& c = GetParam();
    const TestPki& pki = TestPki::get();
    ServerProcess server({"--cert", pki.untrusted.cert, "--key", pki.untrusted.key});
    ASSERT_GT(server.port(), 0) << server.log();
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        if (arg == "{address}") {
            arg = server.address();
        } else if (arg == "{port}") {
            arg = "127.0.0.1:" + std::to_string(server.port());
        } else if (arg == "{ca}") {
            arg = pki.caFile;
        }
        args.push_back(arg);
    }
    std::vector<std::string> env;
    if (c.trustsTheTestCa) {
        env.push_back(pki.certFileEnv());
    }
    ChildProcess client(c.binary.empty() ? clientBinary() : c.binary, args, env);
    Outcome end = client.finish();
    EXPECT_NE(end.exitCode, 0) << end.out << end.err;
    EXPECT_TRUE(server.logs(
        "handshake failed from 127.0.0.1: the client refused our certificate (unknown CA)\n"))
        << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ClientRefusalTest,
    ::testing::Values(RefusalCase{"RoomchatTls13", "", {"{address}"}, true},
                      RefusalCase{"SClientTls12",
                                  "/usr/bin/openssl",
                                  {"s_client", "-tls1_2", "-verify_return_error", "-CAfile", "{ca}",
                                   "-connect", "{port}"}},
                      RefusalCase{"SClientTls13",
                                  "/usr/bin/openssl",
                                  {"s_client", "-tls1_3", "-verify_return_error", "-CAfile", "{ca}",
                                   "-connect", "{port}"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
