// A TLS server on loopback that plays one connection through a script of steps, and records what
// the client sent and whether the client ended with close_notify.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace testing_support {

struct Step {
    enum class Kind {
        handshake,    // complete the TLS handshake
        expect,       // read until these exact bytes have arrived
        skip,         // read until as many bytes as `bytes` holds have arrived, whatever they are
        send,         // send the bytes as one TLS record
        closeNotify,  // send close_notify, then keep listening
        hangUp,       // close the TCP connection without close_notify
        reset,        // reset the TCP connection
        rawRead,      // before the handshake: read whatever the client sent first
        rawSend,      // before the handshake: send plain bytes
        waitSignal,   // wait until the test calls signal()
    };
    Kind kind;
    std::string bytes;
};

namespace steps {
inline Step handshake() {
    return {Step::Kind::handshake, {}};
}
inline Step expect(std::string b) {
    return {Step::Kind::expect, std::move(b)};
}
inline Step skip(std::size_t count) {
    return {Step::Kind::skip, std::string(count, '?')};
}
inline Step send(std::string b) {
    return {Step::Kind::send, std::move(b)};
}
inline Step closeNotify() {
    return {Step::Kind::closeNotify, {}};
}
inline Step hangUp() {
    return {Step::Kind::hangUp, {}};
}
inline Step reset() {
    return {Step::Kind::reset, {}};
}
inline Step rawRead() {
    return {Step::Kind::rawRead, {}};
}
inline Step rawSend(std::string b) {
    return {Step::Kind::rawSend, std::move(b)};
}
inline Step waitSignal() {
    return {Step::Kind::waitSignal, {}};
}
}  // namespace steps

class ScriptedServer {
  public:
    struct Options {
        bool ipv6 = false;
        const CertFiles* cert = nullptr;  // the localhost certificate when null
    };

    explicit ScriptedServer(std::vector<Step> script);
    ScriptedServer(std::vector<Step> script, Options options);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT", "[::1]:PORT" or, with a host name, "localhost:PORT".
    std::string address(const std::string& host = "") const;

    // Lets a waitSignal step go on.
    void signal();

    // Waits for the script and the listening after it to end (bounded); then the results below
    // are final.
    void finish();

    std::string received() const;               // every application byte the client sent
    std::vector<std::string> pieces() const;    // the same, one entry per TLS record
    bool sawCloseNotify() const;                // the client ended with close_notify
    bool handshakeFailed() const;               // the TLS handshake did not complete
    std::string serverName() const;             // the SNI the client sent, empty if none
    std::vector<std::string> problems() const;  // script steps that did not go as written

  private:
    void run();
    bool readMore(void* ssl);

    std::vector<Step> script_;
    Options options_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable signalled_;
    int signals_ = 0;
    std::string received_;
    std::vector<std::string> pieces_;
    bool sawCloseNotify_ = false;
    bool handshakeFailed_ = false;
    std::string serverName_;
    std::vector<std::string> problems_;
};

}  // namespace testing_support
