#include "chat_server.hpp"

#include <cerrno>
#include <csignal>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "address.hpp"
#include "tls_context.hpp"

namespace roomchat::server {
namespace {

// TCP keepalive finds a dead peer of an idle member: first probe after 2 minutes of silence,
// then every 20 s, given up after 5 unanswered, so a member gone without a word is freed after
// under 4 minutes.
constexpr int kKeepaliveIdleSeconds = 120;
constexpr int kKeepaliveIntervalSeconds = 20;
constexpr int kKeepaliveProbes = 5;

void tuneAccepted(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof(int));
}

}  // namespace

Result<std::unique_ptr<ChatServer>> ChatServer::create(const Options& options) {
    auto ctx = serverTlsContext(options.certFile, options.keyFile);
    if (!ctx) {
        return fail(ctx.error());
    }
    std::size_t maxConnections = options.maxConnections;
    if (maxConnections == 0) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        maxConnections = defaultMaxConnections(static_cast<std::size_t>(files.rlim_cur));
    }
    std::unique_ptr<ChatServer> server(new ChatServer(options, std::move(*ctx), maxConnections));
    if (auto listening = server->listen(options.listen); !listening) {
        return fail("cannot listen on " + options.listen + ": " + listening.error());
    }
    return server;
}

ChatServer::ChatServer(const Options& options, SslCtxPtr ctx, std::size_t maxConnections)
    : ctx_(std::move(ctx)),
      acceptor_(io_),
      signals_(io_),
      acceptPause_(io_),
      logSweep_(io_),
      admission_(Admission::Caps{maxConnections, options.perSource, options.perSourceSetup,
                                 options.maxSetup}),
      repeats_(std::chrono::seconds(options.logInterval)),
      random_(std::random_device{}()) {
    limits_.handshakeTime = std::chrono::seconds(options.handshakeSeconds);
    limits_.setupTime = std::chrono::seconds(options.setupSeconds);
    limits_.queueBytes = options.queueBytes;
    limits_.rate = static_cast<double>(options.rate);
    limits_.rateBytes = static_cast<double>(options.rateBytes);
}

ChatServer::~ChatServer() = default;

Status ChatServer::listen(const std::string& address) {
    auto hp = splitAddress(address);
    if (!hp) {
        return fail(hp.error());
    }
    std::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    auto found = resolver.resolve(hp->host, hp->port, asio::ip::resolver_base::passive, ec);
    if (ec) {
        return fail(ec.message());
    }
    std::string lastError = "no address";
    for (const auto& entry : found) {
        auto endpoint = entry.endpoint();
        acceptor_.close(ec);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor_.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            lastError = ec.message();
            continue;
        }
        auto bound = acceptor_.local_endpoint(ec);
        listenAddress_ = socketAddressText(bound.data());
        return success();
    }
    acceptor_.close(ec);
    return fail(lastError);
}

void ChatServer::run() {
    logLine({"listening on ", listenAddress_});
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](std::error_code ec, int signal) {
        if (!ec) {
            stop(signal);
        }
    });
    sweepLog();
    accept();
    io_.run();
}

void ChatServer::accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
        if (stopping_ || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors or memory: the backlog waits a moment rather than the loop
            // spinning on the same failure.
            repeats_.note("accept failed", "here", ec.message(), std::chrono::steady_clock::now());
            acceptPause_.expires_after(std::chrono::milliseconds(100));
            acceptPause_.async_wait([this](std::error_code waited) {
                if (!waited && !stopping_) {
                    accept();
                }
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void ChatServer::admit(asio::ip::tcp::socket socket) {
    std::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) {
        return;  // already gone
    }
    std::string source = sourceKey(peer.data());
    std::string host = peer.address().to_string();
    Verdict verdict =
        admission_.admit(source, std::uniform_real_distribution<double>(0.0, 1.0)(random_));
    if (verdict != Verdict::admit) {
        repeats_.note("refused", host, verdictText(verdict), std::chrono::steady_clock::now());
        return;  // the socket closes here
    }
    tuneAccepted(socket.native_handle());
    auto session = Session::create(*this, ctx_.get(), std::move(socket), nextId_++, source, host);
    if (!session) {
        admission_.closed(source, true);
        repeats_.note("refused", host, session.error(), std::chrono::steady_clock::now());
        return;
    }
    sessions_[(*session)->id()] = *session;
    (*session)->start();
}

Room* ChatServer::enterRoom(const std::string& id, bool& created) {
    auto& room = rooms_[id];
    created = !room;
    if (created) {
        room = std::make_unique<Room>(id);
    }
    ++room->entered;
    return room.get();
}

void ChatServer::leaveRoom(Room* room) {
    if (--room->entered == 0) {
        rooms_.erase(room->id());
    }
}

void ChatServer::forget(std::uint64_t id, const std::string& source, bool wasSettingUp) {
    admission_.closed(source, wasSettingUp);
    sessions_.erase(id);
}

void ChatServer::sweepLog() {
    repeats_.sweep(std::chrono::steady_clock::now());
    logSweep_.expires_after(std::chrono::seconds(1));
    logSweep_.async_wait([this](std::error_code ec) {
        if (!ec && !stopping_) {
            sweepLog();
        }
    });
}

void ChatServer::stop(int signal) {
    logLine({"stopping on signal ", std::to_string(signal)});
    stopping_ = true;
    std::error_code ec;
    acceptor_.close(ec);
    acceptPause_.cancel();
    logSweep_.cancel();
    auto everyone = std::move(sessions_);
    sessions_.clear();
    for (auto& [id, session] : everyone) {
        session->stopNow();
    }
    repeats_.sweep(std::chrono::steady_clock::time_point::max());
    logLine({"stopped; closed ", std::to_string(everyone.size()), " connections"});
    io_.stop();
}

}  // namespace roomchat::server
