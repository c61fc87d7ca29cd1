// Peers that flood the server with records that carry no message. Key updates, each asking for
// one in return, cost the server a key derivation each, and once OpenSSL handled any number of
// them in one read, so the others in the room waited for seconds. Handshake fragments, empty
// records and warning alerts cost it a record each and GnuTLS gathers a handshake message up to
// the length it declares: each connection has a budget of what it hands GnuTLS, and every record
// without data draws on the sender's rate from the first one on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>

#include <openssl/bio.h>

#include "tests/attack/attack_harness.hpp"
#include "tests/integration/server_peers.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/tls_forge.hpp"

using namespace testing_support;

namespace {

using Version = ForgingClient::Version;

// Writes every byte to a blocking socket; stops when the peer is gone.
void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// The next record that is a message from `sender`, skipping notices; "" when the connection ends.
std::string nextFrom(RawTls& member, const std::string& sender) {
    for (;;) {
        std::string got = member.next();
        if (got.front() == '<') {
            return "";
        }
        if (got.rfind(sender + ": ", 0) == 0) {
            return got;
        }
    }
}

TEST(RecordFlood, KeyUpdatesEndTheSenderWhileOthersKeepUp) {
    ServerProcess server;
    RawTls mallory(server.port());
    ASSERT_EQ(mallory.enter(kRoomA, "mallory"), "c ok");
    RawTls alice(server.port());
    ASSERT_EQ(alice.enter(kRoomA, "alice"), "j1 ok");
    RawTls bob(server.port());
    ASSERT_EQ(bob.enter(kRoomA, "bob"), "j2 ok");
    ASSERT_EQ(alice.read(), "* bob joined");

    // 200,000 key updates that each ask for one back, made in memory and sent as one burst.
    ASSERT_EQ(SSL_version(mallory.ssl()), TLS1_3_VERSION);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(mallory.ssl(), memory);
    for (int i = 0; i < 200000; ++i) {
        ASSERT_EQ(SSL_key_update(mallory.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_do_handshake(mallory.ssl()), 1);
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(memory, &data);
    std::string burst(data, static_cast<std::size_t>(size));
    ASSERT_GT(burst.size(), 4000000u);
    std::thread flood([&] { sendAll(mallory.fd(), burst); });

    // Meanwhile alice talks to bob, one message at a time.
    auto worst = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 40; ++i) {
        std::string text = "m" + std::to_string(i);
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(alice.write(text));
        ASSERT_EQ(nextFrom(bob, "alice"), "alice: " + text);
        worst = std::max(worst, std::chrono::steady_clock::now() - sent);
    }
    EXPECT_TRUE(server.logs("protocol error #1 from 127.0.0.1: too many key updates\n"))
        << server.log();
    ::shutdown(mallory.fd(), SHUT_RDWR);  // the rest of the burst is not needed
    flood.join();
    EXPECT_LT(worst, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
}

// ---- What a connection hands GnuTLS ---------------------------------------------------------

// A handshake message's header: its type and the length it declares.
std::string handshakeHeader(std::uint8_t type, std::uint32_t length) {
    return {static_cast<char>(type), static_cast<char>(length >> 16 & 0xFF),
            static_cast<char>(length >> 8 & 0xFF), static_cast<char>(length & 0xFF)};
}

// A ClientHello that declares 0xFFFFFF bytes, in `records` records of `each` bytes.
std::string hugeClientHello(std::size_t each, std::size_t records) {
    std::string message = handshakeHeader(1, 0xFFFFFF);
    message.resize(each * records, 'x');
    std::string bytes;
    for (std::size_t at = 0; at < message.size(); at += each) {
        bytes += tlsRecord(22, message.substr(at, each));
    }
    return bytes;
}

// A TLS 1.3 post-handshake message (a KeyUpdate) that declares 0xFFFFFF bytes, in `records`
// sealed records of `each` bytes.
std::string hugePostHandshakeMessage(ForgingClient& client, std::size_t each, std::size_t records) {
    std::string message = handshakeHeader(24, 0xFFFFFF);
    message.resize(each * records, 'x');
    std::string bytes;
    for (std::size_t at = 0; at < message.size(); at += each) {
        bytes += client.seal(22, message.substr(at, each));
    }
    return bytes;
}

std::string repeated(const std::function<std::string()>& record, int times) {
    std::string bytes;
    for (int i = 0; i < times; ++i) {
        bytes += record();
    }
    return bytes;
}

// Everything the server sends until it ends the connection (or 15 s pass).
std::string untilTheEnd(int fd) {
    timeval bound{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return readAll(fd);
}

struct HandshakeFloodCase {
    const char* name;
    std::size_t each;     // bytes of the ClientHello per record
    std::size_t records;  // records sent, unless the server ends it first
    std::string reason;   // in the log
};

void PrintTo(const HandshakeFloodCase& c, std::ostream* os) {
    *os << c.name;
}

class HandshakeBudgetTest : public ::testing::TestWithParam<HandshakeFloodCase> {};

// The connection ends at the budget, with a handshake_failure alert, long before its handshake
// timeout, and the log says why.
TEST_P(HandshakeBudgetTest, EndsTheConnectionAtTheBudget) {
    const HandshakeFloodCase& c = GetParam();
    ServerProcess server({"--handshake-timeout", "600"});
    int fd = connectFrom("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    std::string hello = hugeClientHello(c.each, c.records);
    std::thread flood([&] { sendAll(fd, hello); });
    std::string answer = untilTheEnd(fd);
    ::shutdown(fd, SHUT_RDWR);
    flood.join();
    ::close(fd);
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_EQ(answer[0], '\x15');
    EXPECT_EQ(answer.substr(5), "\x02\x28");  // fatal handshake_failure
    EXPECT_TRUE(server.logs("handshake failed from 127.0.0.1: " + c.reason + "\n")) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, HandshakeBudgetTest,
    ::testing::Values(HandshakeFloodCase{"ClientHelloInOneByteRecords", 1, 200,
                                         "more than 64 records of handshake input"},
                      HandshakeFloodCase{"ClientHelloOf16MiB", 16384, 64,
                                         "more than 32 KiB of handshake input"}),
    [](const auto& p) { return std::string(p.param.name); });

struct QuietFloodCase {
    const char* name;
    Version version;
    // The records, sealed in order, and whether a room request goes first.
    std::function<std::string(ForgingClient&)> records;
};

void PrintTo(const QuietFloodCase& c, std::ostream* os) {
    *os << c.name;
}

class QuietBudgetTest : public ::testing::TestWithParam<QuietFloodCase> {};

// Past the handshake, more than 4 KiB of records without data in a row is a protocol error,
// whatever the records are; the sender's rate is lifted here so that only the budget acts.
TEST_P(QuietBudgetTest, EndsTheConnectionAtTheBudget) {
    const QuietFloodCase& c = GetParam();
    ServerProcess server({"--rate", "0"});
    ForgingClient client(connectFrom("127.0.0.1", server.port()), c.version);
    ASSERT_TRUE(client.handshake());
    std::string flood = c.records(client);
    std::thread sender([&] { client.sendRaw(flood); });
    EXPECT_EQ(client.next(), "<close_notify>");
    ::shutdown(client.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(
        server.logs("protocol error #1 from 127.0.0.1: more than 4 KiB of records without data\n"))
        << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, QuietBudgetTest,
    ::testing::Values(
        QuietFloodCase{"PostHandshakeMessageOf16MiB", Version::tls13,
                       [](ForgingClient& c) { return hugePostHandshakeMessage(c, 1024, 64); }},
        QuietFloodCase{
            "EmptyRecords", Version::tls13,
            [](ForgingClient& c) { return repeated([&] { return c.seal(23, ""); }, 400); }},
        QuietFloodCase{
            "EmptyRecordsTls12", Version::tls12,
            [](ForgingClient& c) { return repeated([&] { return c.seal(23, ""); }, 300); }},
        QuietFloodCase{"WarningAlertsTls12", Version::tls12,
                       [](ForgingClient& c) {
                           return repeated([&] { return c.seal(21, "\x01\x5a"); }, 300);
                       }}),
    [](const auto& p) { return std::string(p.param.name); });

// The count is of records in a row: one of data between starts it anew.
TEST(QuietBudget, DataStartsTheCountAnew) {
    ServerProcess server({"--rate", "0"});
    ForgingClient client(connectFrom("127.0.0.1", server.port()), Version::tls13);
    ASSERT_TRUE(client.handshake());
    // Sealed in the order they are sent: each takes the next sequence number.
    std::string records = repeated([&] { return client.seal(23, ""); }, 150);
    records += client.seal(23, kRoomA);
    records += repeated([&] { return client.seal(23, ""); }, 150);
    ASSERT_TRUE(client.sendRaw(records));
    EXPECT_EQ(client.next(), "c");
    ASSERT_TRUE(client.sendRaw(client.seal(23, "alice")));
    EXPECT_EQ(client.next(), "ok");
    EXPECT_EQ(server.log().find("protocol error"), std::string::npos) << server.log();
}

// So does a whole key update: it leaves no handshake message half gathered.
TEST(QuietBudget, AWholeKeyUpdateStartsTheCountAnew) {
    ServerProcess server({"--rate", "0"});
    ForgingClient client(connectFrom("127.0.0.1", server.port()), Version::tls13);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.sendRaw(repeated([&] { return client.seal(23, ""); }, 150)));
    ASSERT_EQ(gnutls_session_key_update(client.session(), 0), 0);
    ASSERT_TRUE(client.sendRaw(repeated([&] { return client.seal(23, ""); }, 150)));
    ASSERT_TRUE(client.write(kRoomA));
    EXPECT_EQ(client.next(), "c");
    EXPECT_EQ(server.log().find("protocol error"), std::string::npos) << server.log();
}

struct ChargeCase {
    const char* name;
    Version version;
    bool enter;  // in a room first, chatting
    std::function<std::string(ForgingClient&)> records;
};

void PrintTo(const ChargeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChargeTest : public ::testing::TestWithParam<ChargeCase> {};

// Every record without data costs its sender one message of the rate, in every state and one
// record per read: three times the burst of 10 slows it.
TEST_P(ChargeTest, RecordsWithoutDataSlowTheSender) {
    const ChargeCase& c = GetParam();
    ServerProcess server({"--rate", "5"});
    ForgingClient client(connectFrom("127.0.0.1", server.port()), c.version);
    ASSERT_TRUE(client.handshake());
    if (c.enter) {
        ASSERT_TRUE(client.write(kRoomA));
        ASSERT_EQ(client.next(), "c");
        ASSERT_TRUE(client.write("mallory"));
        ASSERT_EQ(client.next(), "ok");
    }
    ASSERT_TRUE(client.sendRaw(c.records(client)));
    EXPECT_TRUE(server.logs("slowed #1: over its rate\n")) << server.log();
    EXPECT_EQ(server.log().find("protocol error"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Records, ChargeTest,
    ::testing::Values(
        ChargeCase{"EmptyRecordsInTheSetUp", Version::tls13, false,
                   [](ForgingClient& c) { return repeated([&] { return c.seal(23, ""); }, 30); }},
        ChargeCase{"EmptyRecordsInTheSetUpTls12", Version::tls12, false,
                   [](ForgingClient& c) { return repeated([&] { return c.seal(23, ""); }, 30); }},
        ChargeCase{
            "WarningAlertsInTheSetUpTls12", Version::tls12, false,
            [](ForgingClient& c) { return repeated([&] { return c.seal(21, "\x01\x5a"); }, 30); }},
        ChargeCase{"EmptyRecordsInTheChatTls12", Version::tls12, true,
                   [](ForgingClient& c) { return repeated([&] { return c.seal(23, ""); }, 30); }}),
    [](const auto& p) { return std::string(p.param.name); });

// The handshake's records draw on the rate too.
TEST(Charge, HandshakeFragmentsSlowTheSender) {
    ServerProcess server({"--rate", "5"});
    int fd = connectFrom("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, hugeClientHello(1, 30));
    EXPECT_TRUE(server.logs("slowed #1: over its rate\n")) << server.log();
    ::close(fd);
}

struct MemoryCase {
    const char* name;
    // Opens one hostile connection and feeds it; gives the socket, still open.
    std::function<int(int port)> attack;
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileHandshakeMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

// 16 connections that each feed a handshake message of 16 MiB, 4 MiB of it, add at most 32 MiB
// to the server's peak memory, and each is ended.
TEST_P(HostileHandshakeMemoryTest, SixteenAddAtMost32MiB) {
    const MemoryCase& c = GetParam();
    ServerProcess server({"--handshake-timeout", "600"});
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_TRUE(servesANewClient(server, kRoomA));  // its buffers and pools in use once
    std::size_t before = memoryFigure(server.pid(), "VmRSS");
    ASSERT_GT(before, 0u);
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
        fds.push_back(c.attack(server.port()));
    }
    std::size_t peak = memoryFigure(server.pid(), "VmHWM");
    EXPECT_LE(peak, before + 32 * 1024 * 1024)
        << "before " << before / 1024 << " KiB, peak " << peak / 1024 << " KiB";
    for (int fd : fds) {
        EXPECT_TRUE(endedByServer(fd, std::chrono::seconds(15)));
        ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HostileHandshakeMemoryTest,
    ::testing::Values(MemoryCase{"ClientHelloOf16MiB",
                                 [](int port) {
                                     int fd = connectFrom("127.0.0.1", port);
                                     timeval bound{15, 0};
                                     setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
                                     sendAll(fd, hugeClientHello(16384, 256));
                                     return fd;
                                 }},
                      MemoryCase{"PostHandshakeMessageOf16MiBInTheSetUp",
                                 [](int port) {
                                     ForgingClient client(connectFrom("127.0.0.1", port),
                                                          Version::tls13);
                                     if (!client.handshake()) {
                                         return -1;
                                     }
                                     timeval bound{15, 0};
                                     setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound,
                                                sizeof bound);
                                     client.sendRaw(hugePostHandshakeMessage(client, 16384, 256));
                                     return ::dup(client.fd());
                                 }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
