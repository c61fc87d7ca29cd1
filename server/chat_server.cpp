#include "server/chat_server.hpp"

#include <algorithm>
#include <csignal>
#include <ctime>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "server/listener.hpp"
#include "server/service_notify.hpp"
#include "server/tls_credentials.hpp"
#include "shared/address.hpp"

namespace roomchat::server {
namespace {

// TCP keepalive finds a dead peer of an idle member: first probe after 2 minutes of silence,
// then every 20 s, given up after 5 unanswered, so a member gone without a word is freed after
// under 4 minutes.
constexpr int kKeepaliveIdleSeconds = 120;
constexpr int kKeepaliveIntervalSeconds = 20;
constexpr int kKeepaliveProbes = 5;

// The kernel's send buffer of one member, asked for with SO_SNDBUF (Linux doubles it for its
// own bookkeeping, so a member holds at most about 256 KiB of kernel memory for sending). TCP's
// autotuning would otherwise let a member that never reads hold up to tcp_wmem's maximum (4 MiB
// by default). 128 KiB keeps a member on a 100 ms path above 1 MB/s, far above any chat.
constexpr int kSendBufferBytes = 128 * 1024;

void tuneAccepted(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof(int));
}

}  // namespace

Result<std::unique_ptr<ChatServer>> ChatServer::create(const Options& options) {
    auto credentials = loadServerCredentials(options.certFile, options.keyFile);
    if (!credentials) {
        return fail(credentials.error());
    }
    std::size_t maxConnections = options.maxConnections;
    if (maxConnections == 0) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        maxConnections = defaultMaxConnections(static_cast<std::size_t>(files.rlim_cur));
    }
    std::unique_ptr<ChatServer> server(
        new ChatServer(options, std::move(*credentials), maxConnections));
    server->commons_.counters().certificateLoaded = std::time(nullptr);
    if (auto listening = server->listen(options.listen); !listening) {
        return fail("cannot listen on " + options.listen + ": " + listening.error());
    }
    if (auto metrics = server->openMetrics(options.metricsListen); !metrics) {
        return fail("cannot serve metrics on " + options.metricsListen + ": " + metrics.error());
    }
    if (options.clustered()) {
        if (auto joined = server->joinCluster(options); !joined) {
            return fail(joined.error());
        }
    }
    // Once nothing else can keep the server from starting: a refused start says only why.
    logCertificate("certificate", options.certFile, server->credentials_->leaf.get(),
                   std::time(nullptr));
    return server;
}

ChatServer::ChatServer(const Options& options, std::shared_ptr<const ServerCredentials> credentials,
                       std::size_t maxConnections)
    : credentials_(std::move(credentials)),
      certFile_(options.certFile),
      keyFile_(options.keyFile),
      acceptor_(io_),
      signals_(io_),
      acceptPause_(io_),
      commons_(io_, options),
      admission_(Admission::Caps{maxConnections, options.perSource, options.perSourceSetup,
                                 options.maxSetup}),
      random_(std::random_device{}()),
      trustedProxies_(options.trustedProxies),
      proxyAccept_(io_, *this, commons_.repeats(), commons_.limits().handshakeTime),
      heapTrim_(io_, [this] { return admission_.settingUp() != 0; }),
      local_(rooms_) {}

ChatServer::~ChatServer() = default;

Status ChatServer::joinCluster(const Options& options) {
    auto cluster = ClusterDirectory::create(io_, options, rooms_, [this](std::uint64_t member) {
        if (auto it = sessions_.find(member); it != sessions_.end()) {
            it->second->evict("its name is held on another node");
        }
    });
    if (!cluster) {
        return fail(cluster.error());
    }
    cluster_ = std::move(*cluster);
    return success();
}

Status ChatServer::openMetrics(const std::string& address) {
    if (address.empty()) {
        return success();
    }
    metrics_ =
        std::make_unique<MetricsEndpoint>(io_, [this] { return renderMetrics(metricsSnapshot()); });
    if (auto opened = metrics_->open(address); !opened) {
        return opened;
    }
    logLine({"metrics on http://", metrics_->address(), "/metrics"});
    metrics_->start();
    return success();
}

MetricsSnapshot ChatServer::metricsSnapshot() const {
    MetricsSnapshot s;
    s.counters = commons_.counters();
    s.rooms = rooms_.size();
    // Admission counts a connection as in set-up from accept until it has claimed a name.
    s.members = admission_.connections() - admission_.settingUp();
    s.handshaking = static_cast<std::size_t>(s.counters.accepted - s.counters.handshakesEnded);
    s.settingUp = admission_.settingUp() - std::min(s.handshaking, admission_.settingUp());
    if (cluster_) {
        s.cluster = cluster_->counters();
        s.redisUp = cluster_->redisUp();
    }
    if (auto expiry = certificateExpiry(credentials_->leaf.get()); expiry) {
        s.certificateExpiry = *expiry;
    }
    s.heapTrims = heapTrim_.trims();
    s.process = readProcessFigures(descriptors_.count());
    return s;
}

Status ChatServer::listen(const std::string& address) {
    auto bound = listenOn(io_, acceptor_, address);
    if (!bound) {
        return fail(bound.error());
    }
    listenAddress_ = std::move(*bound);
    return success();
}

int ChatServer::run() {
    // Caught from the start, so a signal that follows the "listening on" line at once, or comes
    // while the cluster is still being joined, still stops the node cleanly.
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.add(SIGHUP);
    waitForSignal();
    if (!cluster_) {
        serve();
        io_.run();
        return exitCode_;
    }
    // Nobody is accepted before the cluster has answered: a node that cannot reach Redis at
    // start exits rather than serving rooms that other nodes cannot see.
    cluster_->start([this](Status started) {
        if (stopping_) {
            return;
        }
        if (!started) {
            logLine({"cannot join the cluster; exiting"});  // the cluster has logged why
            exitCode_ = 2;
            io_.stop();
            return;
        }
        serve();
    });
    io_.run();
    return exitCode_;
}

void ChatServer::serve() {
    logLine({"listening on ", listenAddress_});
    // What stays open from now on (listeners, the loop's own descriptors, the cluster's links)
    // is read once; the connections are counted as they come and go.
    descriptors_.calibrate();
    commons_.sweepLog();
    accept();
    // The socket has listened since create(), and in a cluster the join has just succeeded.
    ready_ = true;
    notifyReady();
}

void ChatServer::waitForSignal() {
    signals_.async_wait([this](std::error_code ec, int signal) {
        if (ec || stopping_) {
            return;
        }
        if (signal != SIGHUP) {
            stop(signal);
            return;
        }
        reload();
        waitForSignal();
    });
}

void ChatServer::reload() {
    // Before READY=1 the manager is still waiting for the start, which a reload does not end.
    if (ready_) {
        notifyReloading();
    }
    const std::time_t now = std::time(nullptr);
    auto credentials = loadServerCredentials(certFile_, keyFile_);
    X509* cert = credentials ? (*credentials)->leaf.get() : nullptr;
    if (std::string refusal = credentials ? reloadRefusal(cert, certFile_, now) : "";
        !refusal.empty()) {
        credentials = fail(refusal);
    }
    if (!credentials) {
        ++commons_.counters().reloadFailures;
        logLine({"certificate not reloaded, the old one stays: ", credentials.error()});
    } else {
        // The old credentials are freed once the last connection made with them has ended.
        credentials_ = std::move(*credentials);
        commons_.counters().certificateLoaded = now;
        logCertificate("reloaded certificate", certFile_, cert, now);
    }
    if (ready_) {
        notifyReady();
    }
}

void ChatServer::accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
        if (stopping_ || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors or memory: the backlog waits a moment rather than the loop
            // spinning on the same failure.
            commons_.repeats().note("accept failed", "here", ec.message(),
                                    std::chrono::steady_clock::now());
            acceptPause_.expires_after(std::chrono::milliseconds(100));
            acceptPause_.async_wait([this](std::error_code waited) {
                if (!waited && !stopping_) {
                    accept();
                }
            });
            return;
        }
        std::error_code peerEc;
        auto peer = socket.remote_endpoint(peerEc);
        if (peerEc) {
            accept();  // already gone
            return;
        }
        std::uint64_t id = nextId_++;
        if (!trustedProxies_.empty() && trustedProxies_.contains(peer.data())) {
            readProxyHeader(std::move(socket), id);
        } else {
            admit(std::move(socket), peer.data(), id);
        }
        accept();
    });
}

void ChatServer::readProxyHeader(asio::ip::tcp::socket socket, std::uint64_t id) {
    // A wait holds a descriptor, so it counts against --max-connections, and only a share of
    // them may wait at once: a silent one gives its place to the newest.
    Admission::Decision decision = admission_.awaitHeader(id);
    if (decision.verdict != Verdict::admit) {
        std::error_code ec;
        auto proxy = socket.remote_endpoint(ec);
        commons_.counters().refusal(decision.verdict);
        commons_.repeats().note("refused", hostText(proxy.data()), verdictText(decision.verdict),
                                std::chrono::steady_clock::now());
        return;  // the socket closes here
    }
    proxyAccept_.shed(decision.shed);
    proxyAccept_.wait(std::move(socket), id);
}

void ChatServer::proxied(asio::ip::tcp::socket socket, const sockaddr* source, std::uint64_t id) {
    admit(std::move(socket), source, id);
}

void ChatServer::headerWaitEnded(std::uint64_t id) {
    admission_.headerDone(id);
}

void ChatServer::admit(asio::ip::tcp::socket socket, const sockaddr* peer, std::uint64_t id) {
    std::string source = sourceKey(peer);
    // The log counts repeated events by the source that admission counts, so that a host
    // cannot spread its events over the addresses of its /64.
    std::string host = sourceText(source);
    auto now = std::chrono::steady_clock::now();
    Admission::Decision decision = admission_.admit(
        source, id, std::uniform_real_distribution<double>(0.0, 1.0)(random_), now);
    if (decision.verdict != Verdict::admit) {
        commons_.counters().refusal(decision.verdict);
        commons_.repeats().note("refused", host, verdictText(decision.verdict), now);
        return;  // the socket closes here
    }
    if (auto shed = sessions_.find(decision.shed); shed != sessions_.end()) {
        commons_.repeats().note("set-up shed from", sourceText(decision.shedSource),
                                "its slot given to a newcomer", now);
        auto victim = shed->second;  // the server's reference goes as it closes
        victim->shedSetUp();
    }
    tuneAccepted(socket.native_handle());
    Directory& directory = cluster_ ? static_cast<Directory&>(*cluster_) : local_;
    Session::Ties ties{*this, commons_, rooms_, directory};
    auto session = Session::create(ties, credentials_, std::move(socket), id, source, host);
    if (!session) {
        admission_.closed(source, id);
        commons_.repeats().note("refused", host, session.error(), now);
        return;
    }
    ++commons_.counters().accepted;
    sessions_[id] = *session;
    (*session)->start();
}

void ChatServer::setUpDone(std::uint64_t id, const std::string& source) {
    admission_.setUpDone(source, id);
    heapTrim_.setUpsEnded();
}

void ChatServer::forget(std::uint64_t id, const std::string& source) {
    admission_.closed(source, id);
    sessions_.erase(id);
    heapTrim_.setUpsEnded();
}

void ChatServer::setUpTimedOut(const std::string& source) {
    ++commons_.counters().setupTimeouts;
    auto penalty = admission_.setUpTimedOut(source, std::chrono::steady_clock::now());
    if (penalty > std::chrono::steady_clock::duration::zero()) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(penalty).count();
        commons_.repeats().note("set-ups keep timing out from", sourceText(source),
                                "refused for " + std::to_string(seconds) + " s",
                                std::chrono::steady_clock::now());
    }
}

void ChatServer::stop(int signal) {
    notifyStopping();
    logLine({"stopping on signal ", std::to_string(signal)});
    stopping_ = true;
    std::error_code ec;
    acceptor_.close(ec);
    acceptPause_.cancel();
    proxyAccept_.close();
    if (metrics_) {
        metrics_->close();
    }
    heapTrim_.stop();
    auto everyone = std::move(sessions_);
    sessions_.clear();
    for (auto& [id, session] : everyone) {
        session->announceLeaving();
        session->stopNow();
    }
    // The rooms hold their members: with both gone nothing refers to a closed session.
    rooms_.clear();
    commons_.stop();
    logLine({"stopped; closed ", std::to_string(everyone.size()), " connections"});
    if (!cluster_) {
        io_.stop();
        return;
    }
    // Names and counts are given back at once rather than left to expire, within a bound.
    std::vector<std::uint64_t> members;
    members.reserve(everyone.size());
    for (auto& [id, session] : everyone) {
        members.push_back(id);
    }
    cluster_->stop(members, [this] { io_.stop(); });
}

}  // namespace roomchat::server
