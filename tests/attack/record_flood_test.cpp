// A member that floods the server with records that carry no message: key updates, each asking
// for one in return. They cost the server a key derivation each, and once OpenSSL handled any
// number of them in one read, so the others in the room waited for seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <openssl/bio.h>

#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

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

}  // namespace
