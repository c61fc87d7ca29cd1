// Peers of the companion server for its tests: the server itself as a child process, real
// roomchat clients, and a bare TLS client that does what a well-behaved client would not.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/test_pki.hpp"

namespace testing_support {

inline const std::string kRoomA(128, 'A');
inline const std::string kRoomB(128, 'B');
inline const std::string kReady = "Now you can write messages\n\n";

class ServerProcess {
  public:
    // `extra` after the test certificate and the listening address (a flag given again takes
    // the later value); `env` added to the environment.
    explicit ServerProcess(std::vector<std::string> extra = {}, std::vector<std::string> env = {})
        : process_(serverBinary(), arguments(std::move(extra)), env) {
        const std::string marker = "listening on 127.0.0.1:";
        if (process_.waitForError(marker + "")) {
            std::string err = process_.errorSoFar();
            auto at = err.find(marker) + marker.size();
            port_ = std::stoi(err.substr(at, err.find('\n', at) - at));
        }
    }
    ~ServerProcess() { stop(); }

    int port() const { return port_; }
    int pid() const { return process_.pid(); }
    std::string address() const { return "localhost:" + std::to_string(port_); }
    bool running() const { return ::kill(process_.pid(), 0) == 0 && !stopped_; }
    std::string log() const { return process_.errorSoFar(); }
    // Waits until the log holds the text: a line may still be on its way through the pipe.
    bool logs(const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return process_.waitForError(text, timeout);
    }

    Outcome stop() {
        if (!stopped_) {
            stopped_ = true;
            ::kill(process_.pid(), SIGTERM);
            outcome_ = process_.finish();
            // A sanitizer report in the server would only show in its log.
            EXPECT_EQ(outcome_.err.find("Sanitizer"), std::string::npos) << outcome_.err;
        }
        return outcome_;
    }

  private:
    static std::vector<std::string> arguments(std::vector<std::string> extra) {
        const TestPki& pki = TestPki::get();
        std::vector<std::string> args{"--cert",          pki.localhost.cert, "--key",
                                      pki.localhost.key, "--listen",         "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ChildProcess process_;
    int port_ = 0;
    bool stopped_ = false;
    Outcome outcome_;
};

// A roomchat client in a room under a name, ready to chat.
class Chatter {
  public:
    Chatter(const ServerProcess& server, const std::string& room, const std::string& names)
        : process_(clientBinary(), {server.address()}, {TestPki::get().certFileEnv()}) {
        process_.write("y " + room + "\n" + names + "\n");
    }
    bool sees(const std::string& text) { return process_.waitForOutput(text); }
    void say(const std::string& line) { process_.write(line + "\n"); }
    std::string output() const { return process_.outputSoFar(); }
    Outcome quit() { return process_.finish(); }

  private:
    ChildProcess process_;
};

// A TCP connection to 127.0.0.1:port from the given loopback source address, or -1.
inline int connectFrom(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    // Each write leaves at once, as the real client's do.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A bare TLS client that does what a well-behaved client would not. Its SSL object may be
// tuned (version, ciphers, a session to resume) before the handshake.
class RawTls {
  public:
    explicit RawTls(int port, const char* source = "127.0.0.1") {
        // OpenSSL writes to the socket with write(2): a server that has already closed must
        // give this test EPIPE, not end it with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = connectFrom(source, port);
        connected_ = fd_ >= 0;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
    }
    ~RawTls() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;

    SSL* ssl() { return ssl_; }
    bool handshake() {
        bool ok = connected_ && SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return ok;
    }
    // Handshake, room request and username; the two replies joined by a blank.
    std::string enter(const std::string& room, const std::string& name) {
        if (!handshake() || !write(room)) {
            return "no connection";
        }
        std::string roomReply = read();
        write(name);
        return roomReply + " " + read();
    }
    bool write(const std::string& bytes) {
        std::size_t written = 0;
        bool ok = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
        ERR_clear_error();
        return ok;
    }
    // Records written together leave in one TCP segment, so they reach the server at once.
    void writeTogether(const std::vector<std::string>& records) {
        int on = 1;
        int off = 0;
        setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        for (const auto& record : records) {
            write(record);
        }
        setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    // One record, or "<close_notify>" for the server's clean end, or "<eof>" for any other.
    std::string next() {
        char buffer[512];
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) == 1) {
            return std::string(buffer, got);
        }
        bool clean = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return clean ? "<close_notify>" : "<eof>";
    }
    std::string read() {
        std::string got = next();
        return got.front() == '<' ? "" : got;
    }
    void sendPlain(const std::string& bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void reset() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// True when a new client can still enter a room, claim a name and chat.
inline bool servesANewClient(const ServerProcess& server, const std::string& room) {
    Chatter one(server, room, "one");
    Chatter two(server, room, "two");
    if (!one.sees(kReady) || !two.sees(kReady)) {
        return false;
    }
    two.say("ping");
    return one.sees("Roommate: two: ping\n");
}

}  // namespace testing_support
