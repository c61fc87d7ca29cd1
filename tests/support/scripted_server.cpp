/*
 * Plays a list of steps to one TLS client from a background thread, over a blocking socket. The
 * constructor binds and listens before it starts the thread, so a client may connect as soon as it
 * returns. run() accepts one connection, walks the script and, if the TLS connection is still
 * usable, reads on until the client closes; decrypted bytes reach received_ and pieces_ through
 * readMore(). The results and the signal count are shared under mutex_, and the results are final
 * once finish() has joined the thread.
 */
#include "tests/support/scripted_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/loopback.hpp"

namespace testing_support {
namespace {

constexpr int kIoTimeoutSeconds = 15;

// Bounds each blocking receive and send on the connection, so a client that goes silent makes the
// SSL call fail instead of keeping finish() waiting for ever.
void setTimeouts(int fd) {
    timeval tv{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Runs an SSL call on the blocking socket again while it was only interrupted. A socket with a
// timeout (SO_RCVTIMEO, SO_SNDTIMEO) gives EINTR when this process is stopped and continued, as
// a loaded machine may do to it; that is not the client's doing.
template <class Call>
int uninterrupted(SSL* ssl, Call call) {
    for (;;) {
        // A failing call need not set errno, so an EINTR left from earlier would otherwise pass
        // for an interruption of this call.
        errno = 0;
        int result = call();
        int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
        bool interrupted =
            errno == EINTR && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                               error == SSL_ERROR_SYSCALL);
        if (!interrupted) {
            return result;
        }
        // SSL_get_error also looks at the thread's error queue; an entry left there would misjudge
        // the next attempt.
        ERR_clear_error();
    }
}

// The port of the connected socket's peer, or -1.
int peerPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<Step> script)
    : ScriptedServer(std::move(script), Options{}) {}

ScriptedServer::ScriptedServer(std::vector<Step> script, Options options)
    : script_(std::move(script)), options_(options) {
    int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (options_.ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 4) != 0) {
        problems_.push_back(std::string("listen: ") + std::strerror(errno));
    }
    // The address was bound with port 0, from its zero initialisation, so the kernel picked a free
    // port; it is read back here.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // Started in the body, when all members exist: run() uses mutex_ and the results, which are
    // declared after thread_ and so constructed after it.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    // Frees a script still held at a waitSignal step, which would otherwise wait out its time
    // limit. The listening socket is closed only after the join, because run() polls and accepts
    // on it.
    signal();
    finish();
    ::close(listenFd_);
}

std::string ScriptedServer::address(const std::string& host) const {
    std::string h = !host.empty() ? host : options_.ipv6 ? "[::1]" : "127.0.0.1";
    return h + ":" + std::to_string(port_);
}

void ScriptedServer::signal() {
    std::lock_guard lock(mutex_);
    // Counted rather than flagged: a signal sent before the script reaches its waitSignal step is
    // kept, and two signals let two such steps pass.
    ++signals_;
    signalled_.notify_all();
}

void ScriptedServer::finish() {
    // A joined thread is no longer joinable, so a second call, such as the destructor's after a
    // test's own, does nothing.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string ScriptedServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}
bool ScriptedServer::sawCloseNotify() const {
    std::lock_guard lock(mutex_);
    return sawCloseNotify_;
}
bool ScriptedServer::handshakeFailed() const {
    std::lock_guard lock(mutex_);
    return handshakeFailed_;
}
std::vector<std::string> ScriptedServer::pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_;
}
std::string ScriptedServer::serverName() const {
    std::lock_guard lock(mutex_);
    return serverName_;
}
std::vector<std::string> ScriptedServer::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

// Reads one piece into received_. False at the end of the stream, with close_notify noted.
bool ScriptedServer::readMore(void* sslObject) {
    auto* ssl = static_cast<SSL*>(sslObject);
    // Larger than the 16384 bytes of plaintext that a TLS record may carry, so no record is split
    // over two entries of pieces_.
    char buffer[65536];
    std::size_t got = 0;
    if (uninterrupted(ssl, [&] { return SSL_read_ex(ssl, buffer, sizeof buffer, &got); }) == 1) {
        std::lock_guard lock(mutex_);
        received_.append(buffer, got);
        pieces_.emplace_back(buffer, got);  // SSL_read never returns more than one record
        return true;
    }
    // SSL_read_ex returns 0 on failure, hence the 0 here. A time-out or a TCP close without
    // close_notify gives another error and leaves the flag unset.
    if (SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN) {
        std::lock_guard lock(mutex_);
        sawCloseNotify_ = true;
    }
    ERR_clear_error();
    return false;
}

void ScriptedServer::run() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutSeconds * 1000) != 1) {
        std::lock_guard lock(mutex_);
        problems_.push_back("no client connected");
        return;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    setTimeouts(fd);

    // options_.cert is a borrowed pointer read on this thread, after the constructor may have
    // returned, so the caller's CertFiles must stay alive as long as the server.
    const CertFiles& cert = options_.cert ? *options_.cert : TestPki::get().localhost;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
    // One application record per write, as the protocol's one-read replies need.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);

    auto problem = [this](std::string what) {
        std::lock_guard lock(mutex_);
        problems_.push_back(std::move(what));
    };
    bool open = true;          // the TCP connection is still ours to use
    bool listenAfter = false;  // after the script, read until the client closes
    std::size_t expected = 0;  // bytes of received_ accounted for by expect steps
    for (const Step& step : script_) {
        // A failed handshake, an early end of the stream, a hang-up or a reset clears open, and
        // the steps after it are not played.
        if (!open) {
            break;
        }
        switch (step.kind) {
            case Step::Kind::handshake:
                if (uninterrupted(ssl, [&] { return SSL_accept(ssl); }) != 1) {
                    std::lock_guard lock(mutex_);
                    handshakeFailed_ = true;
                    open = false;
                    ERR_clear_error();
                } else {
                    // Set only here, so a script without a completed handshake never tries to read
                    // TLS data at the end.
                    listenAfter = true;
                    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                    std::lock_guard lock(mutex_);
                    serverName_ = name ? name : "";
                }
                break;
            case Step::Kind::skip:
            case Step::Kind::expect: {
                // expected is a running total, since one record may carry the bytes of several
                // steps. With expect("room") and then expect("alice") it goes from 0 to 4 to 9; if
                // all 9 bytes came at once, the second step reads nothing more and compares from
                // offset 4.
                expected += step.bytes.size();
                // Locks for the size alone: readMore() takes mutex_ itself, so the lock must not
                // be held across the loop.
                auto receivedSize = [this] {
                    std::lock_guard lock(mutex_);
                    return received_.size();
                };
                while (receivedSize() < expected) {
                    if (!readMore(ssl)) {
                        problem("connection ended while expecting " + std::to_string(expected) +
                                " bytes");
                        // This break leaves only the reading loop. An expect step still compares
                        // what did arrive, and so may record a second problem that shows it.
                        open = listenAfter = false;
                        break;
                    }
                }
                std::string got;
                {
                    std::lock_guard lock(mutex_);
                    // substr throws when the start lies past the end, as it can after an early
                    // end: with expected at 9, a 5-byte step and only 2 bytes received, from is 4
                    // and got stays empty.
                    std::size_t from = expected - step.bytes.size();
                    got = from < received_.size() ? received_.substr(from, step.bytes.size()) : "";
                }
                if (step.kind == Step::Kind::expect && got != step.bytes) {
                    problem("expected \"" + step.bytes + "\" but got \"" + got + "\"");
                }
                break;
            }
            case Step::Kind::send: {
                std::size_t written = 0;
                if (uninterrupted(ssl, [&] {
                        return SSL_write_ex(ssl, step.bytes.data(), step.bytes.size(), &written);
                    }) != 1) {
                    ERR_clear_error();
                    problem("send failed");
                }
                break;
            }
            case Step::Kind::closeNotify:
                // A first SSL_shutdown sends close_notify without waiting for the client's. open
                // and listenAfter stay as they are, so the client's answer can still be read and
                // noted.
                SSL_shutdown(ssl);
                break;
            // shutdown() ends the connection while fd stays a valid descriptor, which the cleanup
            // after the loop closes.
            case Step::Kind::hangUp:
                ::shutdown(fd, SHUT_RDWR);
                open = listenAfter = false;
                break;
            case Step::Kind::reset: {
                // Asked before the close, after which the descriptor no longer leads to the peer;
                // waitUntilClosed() needs this port to find the client's end.
                const int clientPort = peerPort(fd);
                // Lingering switched on with a time of zero makes close() send a reset instead of
                // an orderly end.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(fd);
                // Keeps the cleanup from closing the same number again, which another thread may
                // have been given by then.
                fd = -1;
                open = listenAfter = false;
                // The script goes on, and finish() returns, only once the client's end has
                // seen the reset: what the client does next meets a reset connection.
                if (!waitUntilClosed(clientPort, port_)) {
                    problem("the client's end did not see the reset");
                }
                break;
            }
            case Step::Kind::rawRead: {
                // Takes bytes straight off the socket, past the TLS layer: they do not appear in
                // received_, and a later handshake step would not see them.
                char buffer[4096];
                ssize_t got = -1;
                do {
                    got = ::recv(fd, buffer, sizeof buffer, 0);
                } while (got < 0 && errno == EINTR);
                if (got <= 0) {
                    problem("nothing arrived before the handshake");
                }
                break;
            }
            case Step::Kind::rawSend:
                ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
                break;
            case Step::Kind::waitSignal: {
                std::unique_lock lock(mutex_);
                if (!signalled_.wait_for(lock, std::chrono::seconds(kIoTimeoutSeconds),
                                         [this] { return signals_ > 0; })) {
                    // Pushed directly because mutex_ is already held here; problem() would lock it
                    // a second time.
                    problems_.push_back("no signal from the test");
                } else {
                    // Uses up one signal, so the next waitSignal step needs one of its own.
                    --signals_;
                }
                break;
            }
        }
    }
    // Collects what the client sends after the last step, and its close_notify if it sends one; a
    // read that times out ends the loop too.
    if (open && listenAfter) {
        while (readMore(ssl)) {
        }
    }
    // SSL_set_fd leaves ownership of the socket with the caller, so SSL_free does not close fd.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace testing_support
