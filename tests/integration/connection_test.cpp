// The connection itself, in process: one thread reading while another writes, close while a read
// waits, and writes to a server that is gone. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "client/connection.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scripted_server.hpp"

using namespace roomchat;
using namespace testing_support;
using namespace testing_support::steps;

namespace {

// Waits until the thread is blocked in poll(2), as a read waiting for data is; the kernel shows
// each thread's current system call in /proc. Looks every millisecond, for at most 5 s.
bool blockedInPoll(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::ifstream in(path);
        long call = -1;  // the file says "running" while the thread is not in one
        if (in >> call && (call == SYS_poll || call == SYS_ppoll)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The default disposition, so a SIGPIPE would end this test process.
        std::signal(SIGPIPE, SIG_DFL);
        setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
    }
    // Back to the harness's setting for the tests that run after this one in the same process
    // and write to children.
    void TearDown() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ConnectionTest, ReadsAndWritesAtOnceInTwoThreads) {
    constexpr int kPieces = 300;
    constexpr int kLines = 3000;
    const std::string piece(1000, 's');
    std::string fromClient;
    for (int i = 0; i < kLines; ++i) {
        fromClient += "line " + std::to_string(i) + "|";
    }
    std::vector<Step> script{handshake()};
    for (int i = 0; i < kPieces; ++i) {
        script.push_back(send(piece));
    }
    script.push_back(expect(fromClient));
    script.push_back(closeNotify());
    ScriptedServer server(script);

    auto connection = connectToServer(server.address("localhost"));
    ASSERT_TRUE(connection) << connection.error();
    std::shared_ptr<Connection> shared = *connection;

    std::string received;
    std::string endText;
    std::thread reader([&] {
        for (;;) {
            char buffer[1024];
            auto got = shared->read(buffer, sizeof buffer);
            if (!got) {
                endText = got.error();
                return;
            }
            ASSERT_GE(*got, 1u);
            received.append(buffer, *got);
        }
    });
    for (int i = 0; i < kLines; ++i) {
        auto sent = shared->write("line " + std::to_string(i) + "|", i % 2 == 0);
        ASSERT_TRUE(sent) << sent.error();
    }
    reader.join();
    shared->close();
    server.finish();

    EXPECT_EQ(received, std::string(kPieces * piece.size(), 's'));
    EXPECT_EQ(endText, "EOF");  // the server's close_notify
    EXPECT_EQ(server.received(), fromClient);
    EXPECT_TRUE(server.sawCloseNotify());
    EXPECT_TRUE(server.problems().empty());
}

TEST_F(ConnectionTest, CloseWakesAWaitingReader) {
    ScriptedServer server({handshake(), waitSignal()});
    auto connection = connectToServer(server.address());
    ASSERT_TRUE(connection) << connection.error();
    std::shared_ptr<Connection> shared = *connection;

    std::atomic<bool> readEnded = false;
    std::atomic<pid_t> readerId = 0;
    std::thread reader([&] {
        readerId = ::gettid();
        char buffer[16];
        auto got = shared->read(buffer, sizeof buffer);
        EXPECT_FALSE(got);
        readEnded = true;
    });
    while (readerId == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(blockedInPoll(readerId));
    EXPECT_FALSE(readEnded);
    shared->close();
    reader.join();  // would hang if close waited for the read or did not wake it
    EXPECT_TRUE(shared->closedLocally());
    server.signal();
    server.finish();
    EXPECT_TRUE(server.sawCloseNotify());
}

// Writes to a server that is gone, without a signal: the first may still leave, the first
// failure names the socket's cause, and every later write fails with that same text (OpenSSL
// alone would answer them "bad length").
TEST_F(ConnectionTest, WritesAfterTheServerIsGoneKeepOneCause) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        bool readsCloseNotifyFirst;
    };
    const Case cases[] = {
        {"reset", {handshake(), reset()}, false},
        {"close_notify, then the socket closed", {handshake(), closeNotify(), hangUp()}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        auto connection = connectToServer(server.address());
        ASSERT_TRUE(connection) << connection.error();
        char buffer[16];
        if (c.readsCloseNotifyFirst) {
            auto got = (*connection)->read(buffer, sizeof buffer);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "EOF");
        }
        server.finish();

        // The first write may still leave, unless the reset is in already: the peer's kernel
        // answers it with a reset. Once that reset has closed the socket, writes fail.
        Status sent = (*connection)->write(std::string(4096, 'x'));
        if (sent) {
            const std::string local = (*connection)->localAddress();
            const int localPort = std::stoi(local.substr(local.rfind(':') + 1));
            ASSERT_TRUE(waitUntilClosed(localPort, server.port())) << "no reset came";
            sent = (*connection)->write(std::string(4096, 'x'));
        }
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error() == "Connection reset by peer" || sent.error() == "Broken pipe")
            << sent.error();
        for (int i = 0; i < 2; ++i) {
            auto again = (*connection)->write("more");
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), sent.error());
        }
        EXPECT_FALSE((*connection)->read(buffer, sizeof buffer));
        (*connection)->close();
    }
}

TEST_F(ConnectionTest, ServerCloseNotifyReadsAsEof) {
    ScriptedServer server({handshake(), send("bye"), closeNotify()});
    auto connection = connectToServer(server.address());
    ASSERT_TRUE(connection) << connection.error();
    char buffer[16];
    auto got = (*connection)->read(buffer, sizeof buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "bye");
    got = (*connection)->read(buffer, sizeof buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "EOF");
    (*connection)->close();
    server.finish();
    EXPECT_TRUE(server.sawCloseNotify());
}

TEST_F(ConnectionTest, HangUpWithoutCloseNotifyIsAnError) {
    ScriptedServer server({handshake(), hangUp()});
    auto connection = connectToServer(server.address());
    ASSERT_TRUE(connection) << connection.error();
    char buffer[16];
    auto got = (*connection)->read(buffer, sizeof buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "unexpected eof while reading");
    (*connection)->close();
}

TEST_F(ConnectionTest, AddressesAsText) {
    ScriptedServer server({handshake()}, {.ipv6 = true});
    auto connection = connectToServer(server.address());
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ((*connection)->remoteAddress(), "[::1]:" + std::to_string(server.port()));
    EXPECT_EQ((*connection)->localAddress().rfind("[::1]:", 0), 0u);
    (*connection)->close();
}

}  // namespace
